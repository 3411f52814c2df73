// SPDX-License-Identifier: GPL-2.0
/* Module load, the unload sequence and removal. */
#include "copy_pages.h"
#include "snv_entry.h"
#include "cow_control.h"
#include "cow_records.h"
#include "cow_request.h"
#include "cow_iothread.h"
#include "chunk.h"
#include "clone.h"
#include "inside_count.h"
#include "copy_budget.h"
#include "sb.h"
#include "session.h"
#include "snv_log.h"

semaphore workLock;
int shutdown_requested;
atomic_t users;

static bool chrdev_registered;

/* The globals of this file; each other file starts its own. */
static void module_init_globals(void)
{
	shutdown_requested = 0;
	sema_init(&workLock, 1);
	atomic_set(&users, 0);
}

extern "C" int snv_init(void)
{
	int ret;

	if (!extent_init_slabs()) {
		snv_err("Failed to initialize spbm slabs!\n");
		return -1;
	}

	module_init_globals();
	sessions_init();
	iothread_init();
	records_init();
	cts_misses_init();
	clone_init();
	sb_init();
	copy_budget_init();
	copy_pages_init();

	if (inside_count_init(&cow_request_calls)) {
		snv_err("Could not allocate the request entry's count!\n");
		goto fail;
	}

	if (park_init()) {
		snv_err("Could not create the work queue!\n");
		goto fail;
	}

	if (copy_pages_register()) {
		snv_err("Could not register the copy pages' shrinker!\n");
		goto fail;
	}

	if (init_sb_hash()) {
		snv_err("Could not initialize submit_bio hash!\n");
		goto fail;
	}

	/* Without the cache, change records come from the general allocator. */
	record_cache =
		kmem_cache_create("cdp_record_cache", sizeof(change_record), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!record_cache)
		snv_err("Could not create cdp record cache.\n");

	ret = kapi_register_chrdev(SNV_CONTROL_MAJOR, 0, SNV_CONTROL_MINORS, SNV_CONTROL_NAME, &cow_file_opts,
				   __func__);
	if (ret < 0) {
		snv_err("could not register char device\n");
		goto fail;
	}
	chrdev_registered = true;

	snv_info("snv driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", SNV_VERSION_MAJOR, SNV_VERSION_MINOR,
		 SNV_VERSION_MAINT, SNV_VERSION_BUILD, kapi_nr_cpus());
	return 0;

fail:
	if (record_cache) {
		kmem_cache_destroy(record_cache);
		record_cache = nullptr;
	}
	free_sb_hash();
	inside_count_free(&cow_request_calls);
	copy_pages_exit();
	park_exit();
	extent_destory_slabs();
	snv_err("failed to initialize snv driver\n");
	return -1;
}

/* Tasks that came in through a redirected table before it was restored
 * may still be inside the entry, or asleep in it on session_list_lock:
 * what they look up is freed only once they have left. Every disk has its
 * own table back by now: a sum of 0 says that every task inside when it
 * began has left (inside_count.h). */
static void wait_for_entry_callers(void)
{
	while (inside_now(&cow_request_calls))
		msleep(1);
}

/*
 * Tracking stops after every snapshot session: every tracked disk is given
 * back and its session unlinked, so no new record can name one; then the
 * queue is emptied and every drain has left; only then are the sessions
 * freed, so no drain can meet a freed one.
 */
static void stop_tracking(void)
{
	list_head gone = LIST_HEAD_INIT(gone);

	unlink_all_cts(&gone);
	shutdown_flush_changed_recores();
	wait_for_record_drains();
	free_unlinked_cts(&gone);
}

/*
 * Shared by the Unload command and removal; may run twice in one load.
 * Nothing a request may still use is freed before every disk has its own
 * table back and the entry is empty; a disk that cannot be restored fails
 * the sequence and keeps everything.
 */
int snv_unload(void)
{
	down(&workLock);
	shutdown_requested = 1;

	if (stop_all_snv_sessions()) {
		snv_err("could not stop all snv sessions!\n");
		up(&workLock);
		return 1;
	}
	stop_tracking();
	if (!restore_saved_tables()) {
		snv_err("could not give every disk its own submit_bio back!\n");
		up(&workLock);
		return 1;
	}
	wait_for_entry_callers();
	/* Every table is the disk's own and no task is inside the entry: what
	 * is parked goes on to the disks now and parks no more. */
	park_flush();
	shutdown_flush_changed_recores();
	free_sb_hash();
	extent_destory_slabs();

	snv_info("snv driver has been shutdown.\n");
	up(&workLock);
	return 0;
}

/* Removal cannot be refused, and the module's code must not go while a disk
 * may still call it: a failed unload is tried again until it succeeds. */
extern "C" void snv_exit(void)
{
	if (snv_unload()) {
		snv_err("driver cannot be removed yet, retrying every second.\n");
		do
			msleep(1000);
		while (snv_unload());
	}
	if (chrdev_registered) {
		kapi_unregister_chrdev(SNV_CONTROL_MAJOR, 0, SNV_CONTROL_MINORS, SNV_CONTROL_NAME);
		chrdev_registered = false;
	}
	if (record_cache) {
		kmem_cache_destroy(record_cache);
		record_cache = nullptr;
	}
	/* Kept until removal: the unload may run twice in one load. */
	inside_count_free(&cow_request_calls);
	park_exit();
	copy_pages_exit();
	snv_info("driver unloaded.\n");
}
