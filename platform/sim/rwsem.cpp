// SPDX-License-Identifier: GPL-2.0
/*
 * Read-write semaphores. Queued in arrival order: a reader waits behind a
 * queued writer. A release hands the lock to the writer at the head, or to
 * every queued reader when a reader is at the head.
 */
#include "sim_internal.h"

#include <new>

namespace sim
{
namespace
{

constexpr uint32_t RWSEM_MAGIC = 0x5257534d;
constexpr int WAIT_READ = 1;
constexpr int WAIT_WRITE = 2;

/* lk guards readers, writer and waiters. */
struct SimRwsem {
	std::atomic<uint32_t> magic;
	HostLock lk;
	int readers;
	// Null unless held for writing; never set while readers is above zero.
	Task *writer;
	WaitList waiters;
	LockClass *cls;
};
// The struct is laid over the caller's kapi_rw_semaphore storage, so it must fit there.
static_assert(sizeof(SimRwsem) <= sizeof(kapi_rw_semaphore) && alignof(SimRwsem) <= 8);

SimRwsem *real(kapi_rw_semaphore *s)
{
	return reinterpret_cast<SimRwsem *>(s);
}

/* Under lk, with the lock free of a writer. */
void grant_locked(SimRwsem *s)
{
	Waiter *w = s->waiters.head;
	if (!w || s->writer)
		return;
	if (w->kind == WAIT_WRITE) {
		// The writer stays at the head until the last reader leaves, and its presence in the queue
		// makes new readers wait.
		if (s->readers)
			return;
		s->waiters.remove(w);
		s->writer = w->task;
		w->granted = true;
		wake_task(w->task, TASK_NORMAL);
		return;
	}
	// Readers behind a queued writer are let in too: with read, write, read queued, readers
	// becomes 2 and only the writer stays.
	while (w) {
		Waiter *next = w->next;
		if (w->kind == WAIT_READ) {
			s->waiters.remove(w);
			s->readers++;
			w->granted = true;
			wake_task(w->task, TASK_NORMAL);
		}
		w = next;
	}
}

void down_common(kapi_rw_semaphore *sem, bool write)
{
	might_sleep(write ? "down_write" : "down_read");
	Task *t = cur();
	SimRwsem *s = real(sem);
	LockKind kind = write ? LockKind::RwsemWrite : LockKind::RwsemRead;
	check_magic(s->magic, RWSEM_MAGIC, "rw semaphore", sem);
	// Runs before any wait, so the check is made even if the wait never ends.
	lock_check(t, sem, s->cls, kind);
	s->lk.lock();
	// A reader also needs an empty queue; otherwise a steady stream of readers could keep a writer
	// out forever.
	bool free =
		write ? !s->writer && !s->readers && s->waiters.empty() : !s->writer && s->waiters.empty();
	if (free) {
		if (write)
			s->writer = t;
		else
			s->readers++;
	} else {
		// w lives on this stack frame, which is sound because the granter unlinks it before
		// setting granted. The granter also updates readers or writer, so nothing is left to count
		// after the wait.
		Waiter w{};
		w.task = t;
		w.kind = write ? WAIT_WRITE : WAIT_READ;
		s->waiters.push_back(&w);
		wait_granted(t, s->lk, s->waiters, w, TASK_UNINTERRUPTIBLE);
	}
	s->lk.unlock();
	lock_acquired(t, sem, s->cls, kind);
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

void kapi_init_rwsem(struct kapi_rw_semaphore *sem, const char *name)
{
	SimRwsem *s = new (sem) SimRwsem{};
	s->cls = lock_class(name);
	s->magic.store(RWSEM_MAGIC, std::memory_order_relaxed);
}

void kapi_down_read(struct kapi_rw_semaphore *sem)
{
	down_common(sem, false);
}

void kapi_down_write(struct kapi_rw_semaphore *sem)
{
	down_common(sem, true);
}

void kapi_up_read(struct kapi_rw_semaphore *sem)
{
	Task *t = cur();
	SimRwsem *s = real(sem);
	check_magic(s->magic, RWSEM_MAGIC, "rw semaphore", sem);
	s->lk.lock();
	// Tested before the decrement so that the count never goes negative.
	if (s->readers <= 0) {
		s->lk.unlock();
		violation(std::string("bad-unlock: up_read of rw semaphore '") + lock_class_name(s->cls) +
			  "' not held for reading");
		return;
	}
	// While readers remain, the head of any queue is a writer, so nothing can be granted before
	// the count reaches zero.
	if (--s->readers == 0)
		grant_locked(s);
	s->lk.unlock();
	// readers is a bare count without owners, so a release by the wrong task shows only in the
	// per-task lock records, after the count has dropped.
	if (!lock_released(t, sem))
		violation(std::string("bad-unlock: up_read of rw semaphore '") + lock_class_name(s->cls) +
			  "' by pid " + std::to_string(t->pid) + ", which does not hold it");
}

void kapi_up_write(struct kapi_rw_semaphore *sem)
{
	Task *t = cur();
	SimRwsem *s = real(sem);
	check_magic(s->magic, RWSEM_MAGIC, "rw semaphore", sem);
	s->lk.lock();
	Task *o = s->writer;
	if (!o) {
		s->lk.unlock();
		violation(std::string("bad-unlock: up_write of rw semaphore '") + lock_class_name(s->cls) +
			  "' not held for writing");
		return;
	}
	// Must be cleared first: grant_locked returns at once while a writer is set.
	s->writer = nullptr;
	grant_locked(s);
	s->lk.unlock();
	// A release by another task is reported but still takes effect, and the record is removed from
	// o, the task that took the lock.
	if (o != t)
		violation(std::string("bad-unlock: up_write of rw semaphore '") + lock_class_name(s->cls) +
			  "' held by pid " + std::to_string(o->pid) + " by pid " + std::to_string(t->pid));
	lock_released(o, sem);
}

void kapi_rwsem_assert_held_write(struct kapi_rw_semaphore *sem, const char *site)
{
	SimRwsem *s = real(sem);
	check_magic(s->magic, RWSEM_MAGIC, "rw semaphore", sem);
	lock_assert_held(sem, s->cls, LockKind::RwsemWrite, site);
}

} /* extern "C" */
