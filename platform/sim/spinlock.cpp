// SPDX-License-Identifier: GPL-2.0
/* Spinlocks, with the interrupt state that irqsave saves and restores. */
#include "sim_internal.h"

#include <chrono>
#include <new>
#include <random>

namespace sim
{
namespace
{

constexpr uint32_t SPIN_MAGIC = 0x5350494e;

/* The owner is tracked for the unlock checks; lk is the lock itself. */
struct SimSpinlock {
	std::atomic<uint32_t> magic;
	HostLock lk;
	std::atomic<Task *> owner;
	LockClass *cls;
};
// The lock is built inside the caller's kapi_spinlock storage, so a field added here must still
// fit that size and 8-byte alignment.
static_assert(sizeof(SimSpinlock) <= sizeof(kapi_spinlock) && alignof(SimSpinlock) <= 8);

std::atomic<unsigned int> irq_window_ns{0};

/* An interrupt taken as interrupts come back on holds the task up a while. */
void maybe_interrupted()
{
	// Read once, so a concurrent change to 0 cannot slip between the test and the modulo below.
	unsigned int most = irq_window_ns.load(std::memory_order_relaxed);
	if (!most)
		return;
	thread_local std::minstd_rand rng(std::random_device{}());
	// The spin is random below the limit: with 1000 it lasts 0 to 999 ns.
	auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(rng() % most);
	while (std::chrono::steady_clock::now() < until)
		;
}

SimSpinlock *real(kapi_spinlock *l)
{
	return reinterpret_cast<SimSpinlock *>(l);
}

void lock_core(Task *t, kapi_spinlock *l)
{
	SimSpinlock *s = real(l);
	check_magic(s->magic, SPIN_MAGIC, "spinlock", l);
	// Checked before lock(), because a task that deadlocks there would never reach a later check.
	lock_check(t, l, s->cls, LockKind::Spin);
	s->lk.lock();
	s->owner.store(t, std::memory_order_relaxed);
	lock_acquired(t, l, s->cls, LockKind::Spin);
}

/* False when the lock was not held (and is left alone). */
bool unlock_core(Task *t, kapi_spinlock *l)
{
	SimSpinlock *s = real(l);
	check_magic(s->magic, SPIN_MAGIC, "spinlock", l);
	Task *o = s->owner.load(std::memory_order_relaxed);
	if (!o) {
		violation(std::string("bad-unlock: spinlock '") + lock_class_name(s->cls) +
			  "' unlocked while not held");
		return false;
	}
	if (o != t)
		violation(std::string("bad-unlock: spinlock '") + lock_class_name(s->cls) + "' held by pid " +
			  std::to_string(o->pid) + " unlocked by pid " + std::to_string(t->pid));
	// A wrong-task unlock still releases, and it is the recorded owner o, not t, whose acquisition
	// is taken back.
	lock_released(o, l);
	// Cleared while lk is still held; after the unlock it could wipe out the next holder's entry.
	s->owner.store(nullptr, std::memory_order_relaxed);
	s->lk.unlock();
	return true;
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

void kapi_spin_lock_init(struct kapi_spinlock *lock, const char *name)
{
	SimSpinlock *s = new (lock) SimSpinlock{};
	s->cls = lock_class(name);
	s->magic.store(SPIN_MAGIC, std::memory_order_relaxed);
}

void kapi_spin_lock(struct kapi_spinlock *lock)
{
	lock_core(cur(), lock);
}

void kapi_spin_unlock(struct kapi_spinlock *lock)
{
	unlock_core(cur(), lock);
}

unsigned long kapi_spin_lock_irqsave(struct kapi_spinlock *lock)
{
	Task *t = cur();
	// Taken before the state changes, so pairs nest: an inner call returns 0 and its restore
	// leaves interrupts off, while the outer restore, given IRQ_FLAG_IF, turns them on.
	unsigned long flags = t->irqs_disabled ? 0 : IRQ_FLAG_IF;
	t->irqs_disabled = true;
	lock_core(t, lock);
	return flags;
}

void kapi_spin_unlock_irqrestore(struct kapi_spinlock *lock, unsigned long flags)
{
	Task *t = cur();
	unlock_core(t, lock);
	if (!t->in_irq)
		t->irqs_disabled = !(flags & IRQ_FLAG_IF);
	// Runs after the unlock, so the delay does not lengthen the time the lock is held.
	if (!t->in_irq && (flags & IRQ_FLAG_IF))
		maybe_interrupted();
}

void kapi_spin_assert_held(struct kapi_spinlock *lock, const char *site)
{
	SimSpinlock *s = real(lock);
	check_magic(s->magic, SPIN_MAGIC, "spinlock", lock);
	lock_assert_held(lock, s->cls, LockKind::Spin, site);
}

} /* extern "C" */

void sim::set_irq_window(unsigned int max_ns)
{
	irq_window_ns.store(max_ns);
}
