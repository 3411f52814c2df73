// SPDX-License-Identifier: GPL-2.0
/* The I/O thread a user process lends to a session, and the registry of such threads. */
#include "cow.h"
#include "chunk.h"
#include "session.h"
#include "snv_log.h"

semaphore session_work_lock;
spinlock_t cow_thread_lock;
list_head cow_pids_list = LIST_HEAD_INIT(cow_pids_list);

int add_cow_thread(void)
{
	cow_pid_tracker *t, *cur;
	unsigned long flags;

	t = (cow_pid_tracker *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return 1;
	t->pid = kapi_task_pid(get_current());

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(cur, &cow_pids_list, list) {
		if (cur->pid == t->pid) {
			spin_unlock_irqrestore(&cow_thread_lock, flags);
			kfree(t);
			return 0;
		}
	}
	list_add_tail(&t->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return 0;
}

void remove_cow_thread(void)
{
	list_head gone = LIST_HEAD_INIT(gone);
	cow_pid_tracker *t, *next;
	int pid = kapi_task_pid(get_current());
	unsigned long flags;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry_safe(t, next, &cow_pids_list, list) {
		if (t->pid == pid) {
			list_del(&t->list);
			list_add_tail(&t->list, &gone);
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);

	list_for_each_entry_safe(t, next, &gone, list)
		kfree(t);
}

int is_cow_thread(void)
{
	cow_pid_tracker *t;
	int pid = kapi_task_pid(get_current());
	int found = 0;
	unsigned long flags;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(t, &cow_pids_list, list) {
		if (t->pid == pid) {
			found = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return found;
}

void runIOThread(struct q2_thread_info ti)
{
	extent_map *em = nullptr;
	cow_session *cs;

	if (!init_extent_map(&em)) {
		printk(KERN_ERR "%s: ERROR: could not allocate extent map!\n", SNV_PREFIX);
		goto leave;
	}
	if (add_cow_thread()) {
		printk(KERN_ERR "%s: ERROR: could not add thread!\n", SNV_PREFIX);
		goto leave;
	}

	down(&workLock);
	cs = get_cow_session_by_id(ti.session_id);
	if (!cs) {
		up(&workLock);
		printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n", SNV_PREFIX);
		goto leave;
	}
	inc_users(cs);
	up(&workLock);

	/* Serving the session's queue arrives with the backing-store I/O path. */
	dec_users(cs);

leave:
	if (em)
		free_extent_map(em);
	remove_cow_thread();
}

int handel_RunIOThread(unsigned long arg)
{
	q2_thread_info ti;

	if (copy_from_user(&ti, (const void *)arg, sizeof(ti))) {
		printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", SNV_PREFIX);
		return 1;
	}
	runIOThread(ti);
	return 0;
}
