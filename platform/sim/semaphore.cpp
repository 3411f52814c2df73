// SPDX-License-Identifier: GPL-2.0
/*
 * Counting semaphores. As in the kernel, up() hands the count straight to
 * the first waiter. A semaphore initialised with count 1 is a lock for the
 * lock-order checks; other counts are signals and are not tracked.
 */
#include "sim_internal.h"

#include <new>

namespace sim
{
namespace
{

constexpr uint32_t SEM_MAGIC = 0x53454d41;

/* lk guards count, waiters and holder. holder: the task that last took a
 * tracked semaphore, so that an up() by another task finds whose it was. */
struct SimSemaphore {
	std::atomic<uint32_t> magic;
	HostLock lk;
	int count;
	WaitList waiters;
	LockClass *cls;
	Task *holder;
};
static_assert(sizeof(SimSemaphore) <= sizeof(kapi_semaphore) && alignof(SimSemaphore) <= 8);

SimSemaphore *real(kapi_semaphore *s)
{
	return reinterpret_cast<SimSemaphore *>(s);
}

int down_common(kapi_semaphore *sem, int state, const char *fn)
{
	might_sleep(fn);
	Task *t = cur();
	SimSemaphore *s = real(sem);
	check_magic(s->magic, SEM_MAGIC, "semaphore", sem);
	if (s->cls)
		lock_check(t, sem, s->cls, LockKind::Semaphore);
	s->lk.lock();
	if (s->count > 0) {
		s->count--;
	} else {
		Waiter w{};
		w.task = t;
		s->waiters.push_back(&w);
		if (wait_granted(t, s->lk, s->waiters, w, state)) {
			s->lk.unlock();
			return -SIM_EINTR;
		}
	}
	if (s->cls)
		s->holder = t;
	s->lk.unlock();
	if (s->cls)
		lock_acquired(t, sem, s->cls, LockKind::Semaphore);
	return 0;
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

void kapi_sema_init(struct kapi_semaphore *sem, int count, const char *name)
{
	SimSemaphore *s = new (sem) SimSemaphore{};
	s->count = count;
	s->cls = count == 1 ? lock_class(name) : nullptr;
	s->magic.store(SEM_MAGIC, std::memory_order_relaxed);
}

void kapi_down(struct kapi_semaphore *sem)
{
	down_common(sem, TASK_UNINTERRUPTIBLE, "down");
}

int kapi_down_interruptible(struct kapi_semaphore *sem)
{
	return down_common(sem, TASK_INTERRUPTIBLE, "down_interruptible");
}

void kapi_up(struct kapi_semaphore *sem)
{
	Task *t = cur();
	SimSemaphore *s = real(sem);
	check_magic(s->magic, SEM_MAGIC, "semaphore", sem);
	if (s->cls && !lock_released(t, sem)) {
		s->lk.lock();
		Task *h = s->holder;
		s->lk.unlock();
		if (h && h != t)
			lock_released(h, sem);
	}
	s->lk.lock();
	if (s->waiters.empty()) {
		s->count++;
	} else {
		Waiter *w = s->waiters.head;
		s->waiters.remove(w);
		w->granted = true;
		wake_task(w->task, TASK_NORMAL);
	}
	s->lk.unlock();
}

/* One initialised with a count other than 1 is no lock: it never counts as held. */
void kapi_sem_assert_held(struct kapi_semaphore *sem, const char *site)
{
	SimSemaphore *s = real(sem);
	check_magic(s->magic, SEM_MAGIC, "semaphore", sem);
	lock_assert_held(sem, s->cls, LockKind::Semaphore, site);
}

} /* extern "C" */
