// SPDX-License-Identifier: GPL-2.0
/* Mutexes: one owner, handed to the first waiter on unlock. */
#include "sim_internal.h"

#include <new>

namespace sim
{
namespace
{

constexpr uint32_t MUTEX_MAGIC = 0x4d555445;

/* lk guards owner and waiters. */
struct SimMutex {
	std::atomic<uint32_t> magic;
	HostLock lk;
	Task *owner;
	WaitList waiters;
	LockClass *cls;
};
// The state is built inside the caller's kapi_mutex, so it must fit there.
static_assert(sizeof(SimMutex) <= sizeof(kapi_mutex) && alignof(SimMutex) <= 8);

SimMutex *real(kapi_mutex *m)
{
	return reinterpret_cast<SimMutex *>(m);
}

// Returns 0 with the current task as owner, or -SIM_EINTR without ownership.
int lock_common(kapi_mutex *lock, int state, const char *fn)
{
	might_sleep(fn);
	Task *t = cur();
	SimMutex *m = real(lock);
	check_magic(m->magic, MUTEX_MAGIC, "mutex", lock);
	// Checked before any wait; lock_acquired follows only once t owns the mutex, so an interrupted
	// wait never reaches it.
	lock_check(t, lock, m->cls, LockKind::Mutex);
	m->lk.lock();
	if (!m->owner) {
		m->owner = t;
	} else {
		// w lives in this stack frame, so it must not stay on the list after return; unlock takes
		// it off when granting.
		Waiter w{};
		w.task = t;
		m->waiters.push_back(&w);
		/* A grant makes t the owner. */
		if (wait_granted(t, m->lk, m->waiters, w, state)) {
			m->lk.unlock();
			return -SIM_EINTR;
		}
	}
	m->lk.unlock();
	lock_acquired(t, lock, m->cls, LockKind::Mutex);
	return 0;
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

void kapi_mutex_init(struct kapi_mutex *lock, const char *name)
{
	SimMutex *m = new (lock) SimMutex{};
	m->cls = lock_class(name);
	// Every other entry point checks this value, so init has to come first.
	m->magic.store(MUTEX_MAGIC, std::memory_order_relaxed);
}

void kapi_mutex_lock(struct kapi_mutex *lock)
{
	lock_common(lock, TASK_UNINTERRUPTIBLE, "mutex_lock");
}

int kapi_mutex_lock_interruptible(struct kapi_mutex *lock)
{
	return lock_common(lock, TASK_INTERRUPTIBLE, "mutex_lock_interruptible");
}

void kapi_mutex_unlock(struct kapi_mutex *lock)
{
	Task *t = cur();
	SimMutex *m = real(lock);
	check_magic(m->magic, MUTEX_MAGIC, "mutex", lock);
	if (t->in_irq)
		violation(std::string("sleep-in-atomic: mutex_unlock of '") + lock_class_name(m->cls) +
			  "' in interrupt context");
	m->lk.lock();
	// Kept because the handoff below overwrites owner, while the later checks concern the task
	// that held the mutex.
	Task *o = m->owner;
	if (!o) {
		m->lk.unlock();
		violation(std::string("bad-unlock: mutex '") + lock_class_name(m->cls) +
			  "' unlocked while not held");
		return;
	}
	if (m->waiters.empty()) {
		m->owner = nullptr;
	} else {
		// Ownership passes directly, with owner never null in between, so a newcomer cannot
		// overtake the queue. If A holds and B and C wait, A's unlock makes B the owner and leaves
		// C first in line.
		Waiter *w = m->waiters.head;
		m->waiters.remove(w);
		m->owner = w->task;
		w->granted = true;
		wake_task(w->task, TASK_NORMAL);
	}
	m->lk.unlock();
	if (o != t)
		violation(std::string("bad-unlock: mutex '") + lock_class_name(m->cls) + "' held by pid " +
			  std::to_string(o->pid) + " unlocked by pid " + std::to_string(t->pid));
	// Released on behalf of the former owner o, even when another task made the call.
	lock_released(o, lock);
}

} /* extern "C" */
