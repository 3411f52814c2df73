// SPDX-License-Identifier: GPL-2.0
/* Locks, wait queues and completions: the kernel's own objects, placed in
 * the module's opaque storage (kapi_checks.c holds that they fit). */
#include <linux/completion.h>
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#define KAPI_IMPL
#include "kapi.h"

#define SNV_SPIN(l) ((spinlock_t *)(l))
#define SNV_SEM(s) ((struct semaphore *)(s))
#define SNV_MUTEX(m) ((struct mutex *)(m))
#define SNV_RWSEM(s) ((struct rw_semaphore *)(s))
#define SNV_WQ(w) ((struct wait_queue_head *)(w))
#define SNV_WAIT(e) ((struct wait_queue_entry *)(e))
#define SNV_COMPLETION(c) ((struct completion *)(c))

/*
 * Lock classes. The module names each lock by the expression it initialises
 * it from, and that name is the lock's class, as a static key per init site
 * is in the kernel. Lockdep wants keys in static storage, so each name gets
 * a key from this table; past its end, all further names share the last
 * key. Without lockdep the keys are empty and the names go unused.
 * snv_lock_classes_lock guards snv_lock_names.
 */
#define SNV_LOCK_CLASSES 64
static struct lock_class_key snv_lock_keys[SNV_LOCK_CLASSES];
static const char *snv_lock_names[SNV_LOCK_CLASSES];
static DEFINE_SPINLOCK(snv_lock_classes_lock);

/* [atomic-safe] */
static struct lock_class_key *snv_lock_class(const char *name)
{
	unsigned long flags;
	int i;

	spin_lock_irqsave(&snv_lock_classes_lock, flags);
	for (i = 0; i < SNV_LOCK_CLASSES - 1 && snv_lock_names[i]; i++)
		if (!strcmp(snv_lock_names[i], name))
			break;
	if (!snv_lock_names[i])
		snv_lock_names[i] = name;
	spin_unlock_irqrestore(&snv_lock_classes_lock, flags);
	return &snv_lock_keys[i];
}

static const char *snv_lock_name(const char *name)
{
	return name ? name : "snv_lock";
}

/* ---- spinlocks ------------------------------------------------------- */

void kapi_spin_lock_init(struct kapi_spinlock *lock, const char *name)
{
	name = snv_lock_name(name);
	spin_lock_init(SNV_SPIN(lock));
	lockdep_set_class_and_name(SNV_SPIN(lock), snv_lock_class(name), name);
}

void kapi_spin_lock(struct kapi_spinlock *lock)
{
	spin_lock(SNV_SPIN(lock));
}

void kapi_spin_unlock(struct kapi_spinlock *lock)
{
	spin_unlock(SNV_SPIN(lock));
}

unsigned long kapi_spin_lock_irqsave(struct kapi_spinlock *lock)
{
	unsigned long flags;

	spin_lock_irqsave(SNV_SPIN(lock), flags);
	return flags;
}

void kapi_spin_unlock_irqrestore(struct kapi_spinlock *lock, unsigned long flags)
{
	spin_unlock_irqrestore(SNV_SPIN(lock), flags);
}

/* ---- semaphores: lockdep does not track them, so the name is unused -- */

void kapi_sema_init(struct kapi_semaphore *sem, int count, const char *name)
{
	sema_init(SNV_SEM(sem), count);
}

void kapi_down(struct kapi_semaphore *sem)
{
	down(SNV_SEM(sem));
}

int kapi_down_interruptible(struct kapi_semaphore *sem)
{
	return down_interruptible(SNV_SEM(sem));
}

void kapi_up(struct kapi_semaphore *sem)
{
	up(SNV_SEM(sem));
}

/* ---- mutexes and rw semaphores --------------------------------------- */

void kapi_mutex_init(struct kapi_mutex *lock, const char *name)
{
	name = snv_lock_name(name);
	__mutex_init(SNV_MUTEX(lock), name, snv_lock_class(name));
}

void kapi_mutex_lock(struct kapi_mutex *lock)
{
	mutex_lock(SNV_MUTEX(lock));
}

int kapi_mutex_lock_interruptible(struct kapi_mutex *lock)
{
	return mutex_lock_interruptible(SNV_MUTEX(lock));
}

void kapi_mutex_unlock(struct kapi_mutex *lock)
{
	mutex_unlock(SNV_MUTEX(lock));
}

void kapi_init_rwsem(struct kapi_rw_semaphore *sem, const char *name)
{
	name = snv_lock_name(name);
	__init_rwsem(SNV_RWSEM(sem), name, snv_lock_class(name));
}

void kapi_down_read(struct kapi_rw_semaphore *sem)
{
	down_read(SNV_RWSEM(sem));
}

void kapi_up_read(struct kapi_rw_semaphore *sem)
{
	up_read(SNV_RWSEM(sem));
}

void kapi_down_write(struct kapi_rw_semaphore *sem)
{
	down_write(SNV_RWSEM(sem));
}

void kapi_up_write(struct kapi_rw_semaphore *sem)
{
	up_write(SNV_RWSEM(sem));
}

/* ---- assertions that the caller holds a lock ------------------------- */

/* lockdep_assert_held and lockdep_assert_held_write (include/linux/lockdep.h,
 * alike in 5.15, 6.1 and 6.12) warn when lockdep knows the lock is not held
 * and compile to nothing without CONFIG_LOCKDEP. */
void kapi_spin_assert_held(struct kapi_spinlock *lock, const char *site)
{
	lockdep_assert_held(SNV_SPIN(lock));
}

/* struct semaphore has no lockdep map and no owner (include/linux/semaphore.h
 * in all three: lock, count, wait_list), so under lock debugging only that it
 * is taken: a semaphore used as a lock holds count 0 from down() to up(),
 * waiters or not, since up() hands it to a waiter without raising count
 * (kernel/locking/semaphore.c). A racy read, for a warning only. */
void kapi_sem_assert_held(struct kapi_semaphore *sem, const char *site)
{
	lockdep_assert(READ_ONCE(SNV_SEM(sem)->count) == 0);
}

void kapi_rwsem_assert_held_write(struct kapi_rw_semaphore *sem, const char *site)
{
	lockdep_assert_held_write(SNV_RWSEM(sem));
}

/* ---- wait queues ----------------------------------------------------- */

void kapi_init_waitqueue_head(struct kapi_wait_queue_head *wq, const char *name)
{
	name = snv_lock_name(name);
	__init_waitqueue_head(SNV_WQ(wq), name, snv_lock_class(name));
}

void kapi_wake_up(struct kapi_wait_queue_head *wq)
{
	wake_up(SNV_WQ(wq));
}

void kapi_wake_up_interruptible(struct kapi_wait_queue_head *wq)
{
	wake_up_interruptible(SNV_WQ(wq));
}

void kapi_wake_up_all(struct kapi_wait_queue_head *wq)
{
	wake_up_all(SNV_WQ(wq));
}

/* The module's wait loops are non-exclusive waits, as wait_event's are. */
void kapi_init_wait_entry(struct kapi_wait_queue_entry *entry)
{
	init_wait_entry(SNV_WAIT(entry), 0);
}

long kapi_prepare_to_wait_event(struct kapi_wait_queue_head *wq, struct kapi_wait_queue_entry *entry,
				int state)
{
	return prepare_to_wait_event(SNV_WQ(wq), SNV_WAIT(entry), state);
}

void kapi_finish_wait(struct kapi_wait_queue_head *wq, struct kapi_wait_queue_entry *entry)
{
	finish_wait(SNV_WQ(wq), SNV_WAIT(entry));
}

long kapi_schedule_timeout(long timeout)
{
	return schedule_timeout(timeout);
}

/* ---- completions ----------------------------------------------------- */

void kapi_init_completion(struct kapi_completion *c)
{
	init_completion(SNV_COMPLETION(c));
}

void kapi_complete(struct kapi_completion *c)
{
	complete(SNV_COMPLETION(c));
}

void kapi_wait_for_completion(struct kapi_completion *c)
{
	wait_for_completion(SNV_COMPLETION(c));
}

unsigned long kapi_wait_for_completion_timeout(struct kapi_completion *c, unsigned long timeout)
{
	return wait_for_completion_timeout(SNV_COMPLETION(c), timeout);
}
