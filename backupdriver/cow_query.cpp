// SPDX-License-Identifier: GPL-2.0
/* Queries that read the session list without changing it. */
#include "cow.h"
#include "session.h"
#include "snv_log.h"

int ioctl_list_locks(void)
{
	cow_session *cs;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		io_thread_info *ti = cs->thread_info;
		int started = atomic_read(&ti->io_threads_started);

		for (int tid = 0; tid < started && tid < (int)ARRAY_SIZE(ti->io_threads); tid++)
			printk(KERN_INFO "%s: INFO: SESSION %d: tid: %d, bio_list_count: %d\n", SNV_PREFIX,
			       cs->clone_id, tid, atomic_read(&ti->io_threads[tid]->bio_list_count));
	}
	up(&session_list_lock);
	return 0;
}
