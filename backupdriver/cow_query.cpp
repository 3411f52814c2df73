// SPDX-License-Identifier: GPL-2.0
/*
 * Queries that read the session list without changing it. Each walk holds
 * session_list_lock while it reads into kernel memory and releases it before
 * any copy to user memory; none takes workLock.
 */
#include "cow_control.h"
#include "session.h"
#include "snv_log.h"

// Answers the control device's questions about snapshot sessions. Each handle_ioctl function
// copies a request from user memory into a zeroed kernel buffer, has it filled from the session
// list, copies it back and returns 0 or -1. The array queries share ioctl_get_session_list; the
// string queries pass a worker to handle_string_query, which does their copying. No session
// pointer is followed once session_list_lock is released: what the caller needs is copied into the
// buffer before that.
#define SESSION_ERRMSG_LEN 256

int ioctl_list_locks(void)
{
	cow_session *cs;

	down(&session_list_lock);
	list_for_each_entry (cs, &session_list_head, list) {
		io_thread_info *ti = cs->thread_info;
		int started = atomic_read(&ti->io_threads_started);

		// The index is bounded twice, by the count read once above and by the array's size, so a
		// larger count cannot lead past the array.
		for (int tid = 0; tid < started && tid < (int)ARRAY_SIZE(ti->io_threads); tid++)
			snv_info("SESSION %d: tid: %d, bio_list_count: %d\n", cs->clone_id, tid,
				 atomic_read(&ti->io_threads[tid]->bio_list_count));
	}
	up(&session_list_lock);
	return 0;
}

/* changed_blocks and the padding are left as they are. */
static void fill_entry(session_list *e, cow_session *cs)
{
	e->id = cs->clone_id;
	e->time = cs->snap_info->snap_time;
	e->block_size = cs->blk_size;
	e->sec_get_freez = cs->snap_info->sec_get_freez;
	e->nsec_get_freez = cs->snap_info->nsec_get_freez;
	e->sec_froze = cs->snap_info->sec_froze;
	e->nsec_froze = cs->snap_info->nsec_froze;
	e->mode = cs->mode;
	e->error = atomic_read(&cs->error);
}

// Returns 0 even when sessions are left out, and does not report how many entries were filled;
// those past the last session keep what the caller put there.
int ioctl_get_session_list(session_list *entries, int size)
{
	cow_session *cs;
	int n = 0;

	down(&session_list_lock);
	list_for_each_entry (cs, &session_list_head, list) {
		// Tested before the write, so a size of 0 fills nothing. With size 2 and three sessions,
		// the third pass finds n at 2 and stops.
		if (n >= size)
			break;
		fill_entry(&entries[n++], cs);
	}
	up(&session_list_lock);
	return 0;
}

int handle_ioctlGetSNList(unsigned long arg)
{
	size_t bytes = SNV_SNLIST_ENTRIES * sizeof(session_list);
	session_list *entries = (session_list *)kzalloc(bytes, GFP_KERNEL);

	if (!entries) {
		snv_err("Could not allocate session list.\n");
		return -1;
	}
	// The caller's array is read in first because fill_entry leaves some fields alone: those, and
	// unused entries, go back as they came.
	if (copy_from_user(entries, (const void *)arg, bytes)) {
		kfree(entries);
		return -1;
	}
	ioctl_get_session_list(entries, SNV_SNLIST_ENTRIES);
	if (copy_to_user((void *)arg, entries, bytes)) {
		snv_err("Could not copy session list to user space.\n");
		kfree(entries);
		return -1;
	}
	kfree(entries);
	return 0;
}

/* The largest array kmalloc can give. */
#define SNLIST_MAX_BYTES (4UL << 20)

int handle_ioctlGetSNList2(unsigned long arg)
{
	session_list_request slr;
	session_list *entries = nullptr;

	memset(&slr, 0, sizeof(slr));
	if (copy_from_user(&slr, (const void *)arg, sizeof(slr))) {
		snv_err("Could not copy session list requset from user space.\n");
		return -1;
	}
	// Both factors are widened to signed 64 bits before multiplying, so a size of -1 gives a
	// negative product, refused below, instead of wrapping to a huge one.
	long long bytes = (long long)slr.size * (long long)sizeof(session_list);
	// The allocation is tried only after both range tests pass. A size of 0 still allocates one
	// byte, then fills and copies nothing.
	if (bytes < 0 || (unsigned long long)bytes > SNLIST_MAX_BYTES ||
	    !(entries = (session_list *)kzalloc(bytes ? (size_t)bytes : 1, GFP_KERNEL | __GFP_NOWARN))) {
		snv_err("Could not allocate session list.\n");
		return -1;
	}
	// This array began zeroed and the caller's was not read in, so unused entries go back as
	// zeros.
	ioctl_get_session_list(entries, slr.size);
	if (copy_to_user((void *)slr.sl, entries, (size_t)bytes)) {
		kfree(entries);
		return -1;
	}
	kfree(entries);
	return 0;
}

int handle_ioctlGetSNDev(unsigned long arg)
{
	snap_shot_request *req = (snap_shot_request *)kzalloc(sizeof(*req), GFP_KERNEL);
	cow_session *cs, *found = nullptr;
	int ret = 0;

	if (!req) {
		snv_err("Could not allocate kernel snapshot request.\n");
		return -1;
	}
	if (copy_from_user(req, (const void *)arg, sizeof(*req))) {
		snv_err("Could not copy snapshot request from user space.\n");
		kfree(req);
		return -1;
	}
	down(&session_list_lock);
	list_for_each_entry (cs, &session_list_head, list) {
		if (MAJOR(cs->dev) == (u32)req->major && MINOR(cs->dev) == (u32)req->minor) {
			found = cs;
			// Taken while the lock is held; after the release, found is only compared with null.
			req->id = cs->clone_id;
			break;
		}
	}
	up(&session_list_lock);
	if (!found) {
		kfree(req);
		return -1;
	}
	if (copy_to_user((void *)arg, req, sizeof(*req))) {
		snv_err("Could not copy snapshot request to user space.\n");
		ret = -1;
	}
	kfree(req);
	return ret;
}

/* Copies a stored string with its NUL; 255 when the id names no session. */
static int copy_session_string(get_string *gs, bool backing)
{
	cow_session *cs;
	int ret = 255;

	down(&session_list_lock);
	cs = get_cow_session_by_id(gs->id);
	if (cs) {
		const char *src = backing ? cs->other_info->backing_file : cs->other_info->device_path;
		// Cuts a path that does not fit and still ends it with a NUL.
		snprintf(gs->string, sizeof(gs->string), "%s", src);
		ret = 0;
	}
	up(&session_list_lock);
	return ret;
}

int ioctl_get_real_device_path(get_string *gs)
{
	return copy_session_string(gs, false);
}

int ioctl_get_backing_file(get_string *gs)
{
	return copy_session_string(gs, true);
}

// An unknown id is no failure here: it yields the text NO ERROR and 0.
int ioctl_get_session_error(get_string *gs)
{
	cow_session *cs;

	down(&session_list_lock);
	cs = get_cow_session_by_id(gs->id);
	if (cs) {
		size_t len = strnlen(cs->errorMsg, SESSION_ERRMSG_LEN);
		memcpy(gs->string, cs->errorMsg, len);
		// The buffer still holds the caller's bytes, so the rest is cleared: a 10-character
		// message is followed by 246 zeros.
		memset(gs->string + len, 0, SESSION_ERRMSG_LEN - len);
	} else {
		memset(gs->string, 0, sizeof(gs->string));
		// Copies the eight letters without a NUL; the memset above supplies it.
		memcpy(gs->string, "NO ERROR", 8);
	}
	up(&session_list_lock);
	return 0;
}

static int handle_string_query(unsigned long arg, int (*worker)(get_string *))
{
	get_string *gs = (get_string *)kzalloc(sizeof(*gs), GFP_KERNEL);
	int ret;

	if (!gs) {
		snv_err("Could not allocate string.\n");
		return -1;
	}
	if (copy_from_user(gs, (const void *)arg, sizeof(*gs))) {
		snv_err("Could not copy string request from user space.\n");
		kfree(gs);
		return -1;
	}
	ret = worker(gs);
	// Done even when the worker failed; its result is turned into -1 only after the copy.
	if (copy_to_user((void *)arg, gs, sizeof(*gs))) {
		snv_err("Could not copy string erquest to user space.\n");
		kfree(gs);
		return -1;
	}
	kfree(gs);
	return ret ? -1 : 0;
}

int handle_ioctlGetDevPath(unsigned long arg)
{
	return handle_string_query(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg)
{
	return handle_string_query(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg)
{
	return handle_string_query(arg, ioctl_get_session_error);
}
