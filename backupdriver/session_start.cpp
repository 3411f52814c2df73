// SPDX-License-Identifier: GPL-2.0
/*
 * Starting a built session makes the snapshot exist: flush, freeze, redirect
 * the disk while frozen, list the session, thaw, create its snapshot device.
 * Stopping undoes each step that start carried out, exactly once. Both run
 * with workLock held.
 */
#include "session.h"
#include "clone.h"
#include "copy_budget.h"
#include "cow_control.h"
#include "cow_request.h"
#include "sb.h"
#include "snv_log.h"

/*
 * A start that fails after listing is no new base: a miss it cleared holds
 * again. The tracking stays listed and mapped, and what it recorded
 * meanwhile stays queued.
 */
static void unlist_failed_start(cow_session *cs, bool had_missed)
{
	down(&session_list_lock);
	list_del_init(&cs->list);
	up(&session_list_lock);
	if (cs->cts && had_missed)
		atomic_set(&cs->cts->missed_write, 1);
}

int start_cow_session(cow_session *cs)
{
	int major = (int)MAJOR(cs->dev), minor = (int)MINOR(cs->dev);
	timespec64 t0, t1, t2, diff;
	bool had_missed = false;
	int ret;

	lockdep_assert_held(&workLock);
	if (!cs->bdev) {
		snv_err("could not get block device for device (%d,%d).\n", major, minor);
		return 1;
	}
	if (!cs->ssb) {
		snv_err("could not get saved submit_bio container for device (%d,%d).\n", major, minor);
		return 1;
	}

	for (int i = 0; i < 3; i++)
		fsync_bdev(cs->bdev);

	kapi_disk_prepare_redirect(kapi_bdev_disk(cs->bdev));
	ktime_get_coarse_real_ts64(&t0);
	ret = freeze_bdev(cs->bdev);
	if (ret)
		return ret;
	ktime_get_coarse_real_ts64(&t1);
	cs->snap_info->snap_time = (u64)t1.tv_sec;

	/* While frozen no file-system write reaches the device, so none escapes the copy. */
	if (set_sb(cs->ssb, cs->bdev, cow_request)) {
		snv_err("could not set submit_bio for new session on device (%d,%d)\n", major, minor);
		thaw_bdev(cs->bdev);
		return 1;
	}
	cs->set_sb = 1;

	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	if (cs->cts) {
		/* The tracking session keeps the disk redirected on its own from now on. */
		if (atomic_read(&cs->cts->mapped) == 0) {
			atomic_inc(&cs->cts->mapped);
			inc_mapped(cs->cts->ssb);
		}
		/*
		 * A new snapshot is a new base: recording resumes at its point in
		 * time, while the device is frozen. Whether the agent has heard of
		 * the earlier miss is latched apart (cts_miss.cpp).
		 */
		had_missed = atomic_read(&cs->cts->missed_write);
		cts_clear_error(cs->cts);
		start_cts(cs->cts);
	}
	up(&session_list_lock);

	ret = thaw_bdev(cs->bdev);
	if (ret) {
		snv_err("could not thaw block device (%d,%d).\n", major, minor);
		unlist_failed_start(cs, had_missed);
		return ret;
	}
	ktime_get_coarse_real_ts64(&t2);

	cs->clone_id = blkdev_clone(cs->dev, cs);
	if (cs->clone_id < 0) {
		unlist_failed_start(cs, had_missed);
		snv_err("could not set up clone device for device (%d,%d)\n", major, minor);
		return 1;
	}

	calcTimeDiff(&t0, &t1, &diff);
	cs->snap_info->sec_get_freez = (u64)diff.tv_sec;
	cs->snap_info->nsec_get_freez = (u64)diff.tv_nsec;
	calcTimeDiff(&t0, &t2, &diff);
	cs->snap_info->sec_froze = (u64)diff.tv_sec;
	cs->snap_info->nsec_froze = (u64)diff.tv_nsec;
	session_count++;
	cs->counted = 1;
	return 0;
}

int stop_cow_session(cow_session *cs)
{
	io_thread_info *ti = cs->thread_info;
	int ret = 0;

	lockdep_assert_held(&workLock);
	/* From now on no request takes a new reference. Parked requests come
	 * through once more: writes no longer wait for this session, and its
	 * snapshot reads are failed before its device goes. */
	atomic_inc(&cs->sd);
	park_flush();
	blkdev_unclone(cs->clone_id);

	if (cs->set_sb) {
		if (unset_sb(cs->ssb)) {
			snv_err("could not set submit_bio to original submit_bio for device (%d,%d)\n",
				(int)MAJOR(cs->dev), (int)MINOR(cs->dev));
			ret = 1;
		}
		cs->set_sb = 0;
	}

	atomic_inc(&ti->io_threads_stop);
	if (ti->io_threads[0] && atomic_read(&ti->io_threads[0]->started) > 0)
		wake_up(&ti->io_threads[0]->io_wait);

	/* Every holder drops its own reference; the I/O thread's goes as it leaves. */
	while (get_users(cs) != 0)
		schedule();
	/* Writes parked on its last copies have gone on before stop returns. */
	park_flush();

	if (cs->counted) {
		session_count--;
		cs->counted = 0;
	}
	return ret;
}

void stop_all_cow_sessions(void)
{
	cow_session *cs;

	list_for_each_entry (cs, &session_list_head, list)
		stop_cow_session(cs);
}

void put_all_cow_sessions(void)
{
	cow_session *cs, *next;

	list_for_each_entry_safe (cs, next, &session_list_head, list) {
		down(&session_list_lock);
		list_del_init(&cs->list);
		up(&session_list_lock);
		put_cow_session(cs);
	}
}
