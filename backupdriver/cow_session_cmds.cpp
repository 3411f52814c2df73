// SPDX-License-Identifier: GPL-2.0
/* The commands that start, confirm and stop snapshot sessions, and stop-everything for unload. */
#include "cow_control.h"
#include "clone.h"
#include "sb.h"
#include "session.h"
#include "snv_log.h"

// Starts, confirms and stops snapshot sessions on request from user space, and stops them all at
// unload. Each session handler works on a kernel copy of the caller's request; the start and stop
// handlers also copy it back, carrying the outcome. workLock serialises start and stop, and
// session_list_lock is taken inside it just to look up or unlink a session, so the write path is
// not held up during the slow parts. A stop first flushes and shuts down the session's clone
// device, then stops the session and drops it.
#define THREAD_WAIT_MSECS 30000
#define STOP_ATTEMPTS 5
#define STOP_RETRY_MSECS 1000

/* The request is copied whole into kernel memory, never onto the stack. */
static snap_shot_request *copy_request_in(unsigned long arg)
{
	// The caller owns the returned copy and must kfree it on every path; null stands for a failed
	// allocation as well as a failed copy.
	snap_shot_request *req = (snap_shot_request *)kzalloc(sizeof(*req), GFP_KERNEL);

	if (!req) {
		snv_err("Could not allocate kernel snapshot request.\n");
		return nullptr;
	}
	if (copy_from_user(req, (const void *)arg, sizeof(*req))) {
		snv_err("Could not copy snapshot request from user space.\n");
		kfree(req);
		return nullptr;
	}
	return req;
}

// Refusals come first, while nothing needs undoing. Success is a non-null return, with the id,
// freeze times and SESSION_STARTED written into req.
cow_session *ioctl_start_snv_session(snap_shot_request *req)
{
	cow_session *cs;

	if (down_interruptible(&workLock))
		return nullptr;
	// Passes at 15 and refuses at 16.
	if (session_count > 15) {
		snv_err("Reached max simultaneous snapshots. Can not create new snapshots!\n");
		goto out;
	}
	if (req->major == CLONE_MAJOR) {
		snv_err("Can not take snapshot of Snavix Device!\n");
		goto out;
	}
	if (shutdown_requested == 1) {
		snv_err("Driver is currently not accepting new Snavix sessions request.\n");
		goto out;
	}
	// workLock is enough to walk the list here, as the stop paths unlink sessions with it held.
	list_for_each_entry (cs, &session_list_head, list) {
		if (strncmp(req->backing_file, cs->other_info->backing_file, sizeof(req->backing_file)) ==
		    0) {
			// Reaches the caller even though the start fails, since handle_ioctlStartSN2 copies
			// req back either way.
			req->id = -2;
			/* Equal to a stored path, so terminated within the field. */
			snv_err("Backing file `%s' is already in use by another active session.\n",
				req->backing_file);
			goto out;
		}
	}
	/* A request the start would refuse is refused before anything is built,
	 * frozen or redirected. */
	if (!(req->mode & USER_SPACE_FILE)) {
		snv_err("Error: USER_SPACE_FILE was not set!\n");
		goto out;
	}

	cs = new_cow_session(req);
	if (!cs) {
		snv_err("could not create new session for device:(%d,%d).\n", req->major, req->minor);
		goto out;
	}
	snv_info("starting new session on device:(%d,%d).\n", (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
	if (start_cow_session(cs)) {
		snv_err("could not start new session for device:(%d,%d).\n", (int)MAJOR(cs->dev),
			(int)MINOR(cs->dev));
		// A start that failed part way is taken down like a running session before its memory is
		// given up.
		stop_cow_session(cs);
		put_cow_session(cs);
		goto out;
	}
	snv_info("session started for device:(%d,%d) with session id: snv%d\n", (int)MAJOR(cs->dev),
		 (int)MINOR(cs->dev), cs->clone_id);
	// Filled in before workLock is released, because a stop may free cs right after.
	req->id = cs->clone_id;
	req->time = cs->snap_info->snap_time;
	req->sec_froze = cs->snap_info->sec_froze;
	req->nsec_froze = cs->snap_info->nsec_froze;
	req->sec_get_freez = cs->snap_info->sec_get_freez;
	req->nsec_get_freez = cs->snap_info->nsec_get_freez;
	req->mode |= SESSION_STARTED;
	up(&workLock);
	return cs;
out:
	up(&workLock);
	return nullptr;
}

// Returns 0 once the clone device is shut down, or at once for a minor outside 0 to 255, and 1 if
// it still refuses after STOP_ATTEMPTS tries. With 5 tries and a 1000 ms sleep after each, giving
// up takes at least 5 seconds, all with workLock held by the callers here.
int bdev_stop_wait_flush(int major, int minor)
{
	if (minor < 0 || minor > 255)
		return 0;
	for (int attempt = 0; attempt < STOP_ATTEMPTS; attempt++) {
		/* The module's own open: it passes the access rule whoever stops. */
		struct block_device *bdev = clone_get_own(MKDEV((u32)major, (u32)minor), FMODE_READ);

		if (IS_ERR(bdev)) {
			// A failed open skips just the flush; the shutdown is still tried.
			snv_warn("failed to get (%d, %d) block device: %ld\n", major, minor, PTR_ERR(bdev));
		} else {
			fsync_bdev(bdev);
			blkdev_put(bdev, FMODE_READ);
		}
		if (blkdev_shutdown(minor) == 0)
			return 0;
		msleep(STOP_RETRY_MSECS);
	}
	return 1;
}

// Returns 0 for an unknown id too, so stopping a session twice is no error; 1 means interrupted or
// still in use.
int ioctl_stop_snv_session(snap_shot_request *req)
{
	cow_session *cs;

	if (down_interruptible(&workLock))
		return 1;
	if (bdev_stop_wait_flush(CLONE_MAJOR, req->id)) {
		snv_err("Can not stop mounted snv session snv%d, please unmount and try again.\n", req->id);
		up(&workLock);
		return 1;
	}

	down(&session_list_lock);
	cs = get_cow_session_by_id(req->id);
	if (!cs) {
		up(&session_list_lock);
		up(&workLock);
		return 0;
	}
	snv_info("stopping snv session snv%d.\n", req->id);
	// Unlinked before the stop, so new writes no longer find the session; copies already claimed
	// hold their own references.
	list_del_init(&cs->list);
	up(&session_list_lock);

	// Tells the caller which backing file was in use; must precede the put, which may free the
	// session.
	snprintf(req->backing_file, sizeof(req->backing_file), "%s", cs->other_info->backing_file);
	stop_cow_session(cs);
	put_cow_session(cs);
	snv_info("snv session snv%d stopped.\n", req->id);
	up(&workLock);
	return 0;
}

/* Called by the unload sequence. */
int stop_all_snv_sessions(void)
{
	cow_session *cs, *next;

	lockdep_assert_held(&workLock);
	// The safe walk is needed because the body unlinks and drops the current entry. A busy device
	// ends it with 1: sessions already stopped stay stopped, the rest keep running.
	list_for_each_entry_safe (cs, next, &session_list_head, list) {
		// Kept in a local for the last message, logged after cs is dropped.
		int id = cs->clone_id;

		if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
			snv_err("Can not stop mounted snv session snv%d, please unmount and try again.\n",
				id);
			return 1;
		}
		snv_info("stopping snv session snv%d.\n", id);
		stop_cow_session(cs);
		down(&session_list_lock);
		list_del_init(&cs->list);
		up(&session_list_lock);
		put_cow_session(cs);
		snv_info("snv session snv%d stopped.\n", id);
	}
	return 0;
}

int handle_ioctlStartSN2(unsigned long arg)
{
	snap_shot_request *req = copy_request_in(arg);
	cow_session *cs;
	int ret;

	if (!req)
		return -1;
	cs = ioctl_start_snv_session(req);
	req->active_sessions = session_count;
	if (copy_to_user((void *)arg, req, sizeof(*req))) {
		snv_err("Could not copy snapshot request to user space.\n");
		/*
		 * The caller never learnt the id: take the session down again, by
		 * the id the start wrote into req under workLock. cs itself is not
		 * read: once workLock was released a stop may have freed it.
		 */
		if (cs)
			ioctl_stop_snv_session(req);
		kfree(req);
		return -1;
	}
	ret = cs ? 0 : -1;
	kfree(req);
	return ret;
}

int handle_ioctlStopSN(unsigned long arg)
{
	snap_shot_request *req = copy_request_in(arg);
	int failed, ret;

	if (!req)
		return -1;
	failed = ioctl_stop_snv_session(req);
	req->active_sessions = session_count;
	// A failed copy also gives -1, even when the session itself was stopped.
	if (copy_to_user((void *)arg, req, sizeof(*req)))
		ret = -1;
	else
		ret = failed ? -1 : 0;
	kfree(req);
	return ret;
}

int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
	snap_shot_request *req = copy_request_in(arg);
	cow_session *cs;
	int ret = 0;

	if (!req)
		return -1;
	down(&workLock);
	cs = get_cow_session_by_id(req->id);
	if (!cs) {
		up(&workLock);
		kfree(req);
		return -1;
	}
	// Taken before workLock is released, so a stop waits for this reference and cs outlives the
	// wait below, which may last 30 seconds without blocking other commands.
	inc_users(cs);
	up(&workLock);

	if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done,
					 msecs_to_jiffies(THREAD_WAIT_MSECS))) {
		snv_err("Backing thread for session %d did not start after %d msecs!\n", req->id,
			THREAD_WAIT_MSECS);
		// A timeout is just reported; the session is left as it is.
		ret = -1;
	}
	kfree(req);
	dec_users(cs);
	return ret;
}

int handle_ioctlNoThreadShutdown(unsigned long arg)
{
	snap_shot_request *req = copy_request_in(arg);
	cow_session *cs;

	if (!req)
		return -1;
	down(&workLock);
	cs = get_cow_session_by_id(req->id);
	// Returns 0 when the session is gone or has at least one thread started; -1 means it had none
	// and was shut down.
	if (!cs || atomic_read(&cs->thread_info->io_threads_started) >= 1) {
		up(&workLock);
		kfree(req);
		return 0;
	}
	invalidate_session(cs, "NO THREADS");
	snv_err("snavix session snv%d had no threads running, shutting down!\n", cs->clone_id);
	// Released first because ioctl_stop_snv_session takes workLock itself and would deadlock. If
	// another stop gets in between, the id is no longer found and that call returns 0.
	up(&workLock);
	ioctl_stop_snv_session(req);
	kfree(req);
	return -1;
}

// Plain substring search; strncmp ends at the terminator of hay, so a short remainder is not read
// past.
static bool contains(const char *hay, const char *needle)
{
	size_t n = strlen(needle);

	for (; *hay; hay++)
		if (strncmp(hay, needle, n) == 0)
			return true;
	return false;
}

int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg)
{
	// offset starts at 1, so a look-up that leaves it untouched is refused.
	unsigned long addr = 0, offset = 1;
	char name[256];

	if (copy_from_user(&addr, (const void *)arg, sizeof(addr))) {
		snv_err("could not copy default_request_fn_addr from user space.\n");
		return -ENOMEM;
	}
	if (!addr) {
		snv_err("invalid default request function address\n");
		return -EINVAL;
	}
	kapi_symbol_name(addr, name, sizeof(name));
	// The order matters: kapi_set_mq_submit_bio runs last, after the address has resolved to the
	// very start of a symbol with a matching name.
	if (!contains(name, "blk_mq_submit_bio") || kapi_symbol_offset(addr, &offset) || offset != 0 ||
	    kapi_set_mq_submit_bio((submit_bio_fn)addr)) {
		snv_err("invalid default request fn (%s) instead of (%s)\n", name, "blk_mq_submit_bio");
		return -EINVAL;
	}
	default_request_fn = (submit_bio_fn)addr;
	snv_info("setting default request function\n");
	return 0;
}
