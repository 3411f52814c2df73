// SPDX-License-Identifier: GPL-2.0
/*
 * The properties a task lent to the module changes on itself: flags, name
 * and priority under the task's alloc_lock, and the signal dispositions of
 * its process. The same in 5.15 and 6.1.
 */
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <linux/signal.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/thread_info.h>

#define KAPI_IMPL
#include "kapi.h"

void kapi_task_lock(struct task_struct *task) __acquires(&task->alloc_lock)
{
	task_lock(task);
}

void kapi_task_unlock(struct task_struct *task) __releases(&task->alloc_lock)
{
	task_unlock(task);
}

/* The caller holds task_lock(task). */
void kapi_task_add_flags(struct task_struct *task, unsigned int flags)
{
	task->flags |= flags;
}

/*
 * The caller holds task_lock(task), the lock set_task_comm takes itself, so
 * this is its copy alone: padded, so no byte of an older, longer name stays
 * behind the terminator for /proc readers that print all 16 bytes.
 */
void kapi_task_set_comm_locked(struct task_struct *task, const char *name)
{
	strscpy_pad(task->comm, name, sizeof(task->comm));
}

unsigned int kapi_task_flags(struct task_struct *task)
{
	return READ_ONCE(task->flags);
}

void kapi_set_user_nice(struct task_struct *task, long nice)
{
	set_user_nice(task, nice);
}

long kapi_task_nice(struct task_struct *task)
{
	return task_nice(task);
}

/*
 * The table is written directly, under siglock as do_sigaction writes it,
 * for every signal but SIGKILL and SIGSTOP: do_sigaction refuses those
 * (sig_kernel_only), and with SIG_IGN in their slots sig_task_ignored
 * would drop them when sent, so that nothing could kill or stop the
 * process or its children, which inherit the table through fork and exec.
 * Interrupts are saved, not just disabled and enabled, so that the call
 * stays safe where they are already off.
 */
void kapi_ignore_catchable_signals(void)
{
	/* Only the task's own exec replaces its sighand: current's is stable here. */
	struct sighand_struct *sighand = rcu_dereference_protected(current->sighand, 1);
	unsigned long flags;
	int i;

	spin_lock_irqsave(&sighand->siglock, flags);
	for (i = 0; i < _NSIG; i++)
		if (!sig_kernel_only(i + 1))
			sighand->action[i].sa.sa_handler = SIG_IGN;
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

/*
 * A fatal signal is queued as SIGKILL in every thread's pending set under
 * siglock before TIF_SIGPENDING is set (complete_signal, signal_wake_up):
 * testing the set under siglock means a kill is either seen here and its
 * flag kept, or sent later and its flag set again.
 */
void kapi_clear_sigpending(void)
{
	struct sighand_struct *sighand = rcu_dereference_protected(current->sighand, 1);
	unsigned long flags;

	spin_lock_irqsave(&sighand->siglock, flags);
	if (!__fatal_signal_pending(current))
		clear_thread_flag(TIF_SIGPENDING);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

int kapi_fatal_signal_pending(void)
{
	return fatal_signal_pending(current);
}
