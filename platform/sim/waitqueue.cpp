// SPDX-License-Identifier: GPL-2.0
/*
 * Wait queues and the pieces of the kernel's wait_event loop. An entry is
 * taken off its queue by the wake-up that wakes its task (the kernel's
 * autoremove_wake_function), so one entry is woken once per wait round.
 */
#include "sim_internal.h"

#include <new>

namespace sim
{
namespace
{

constexpr uint32_t WQ_MAGIC = 0x57514844;
constexpr uint32_t WQE_MAGIC = 0x57514545;
constexpr unsigned int WQ_FLAG_EXCLUSIVE = 0x01;

struct SimWaitEntry {
	uint32_t magic;
	unsigned int flags;
	SimWaitEntry *next;
	SimWaitEntry *prev;
	Task *task;
	bool queued;
};
static_assert(sizeof(SimWaitEntry) <= sizeof(kapi_wait_queue_entry) && alignof(SimWaitEntry) <= 8);

/* lk guards the entry list and the links and `queued` of its entries. */
struct SimWaitHead {
	std::atomic<uint32_t> magic;
	HostLock lk;
	SimWaitEntry *head;
	SimWaitEntry *tail;
};
static_assert(sizeof(SimWaitHead) <= sizeof(kapi_wait_queue_head) && alignof(SimWaitHead) <= 8);

SimWaitHead *real(kapi_wait_queue_head *w)
{
	return reinterpret_cast<SimWaitHead *>(w);
}

SimWaitEntry *real(kapi_wait_queue_entry *e)
{
	return reinterpret_cast<SimWaitEntry *>(e);
}

/* Non-exclusive waiters go first, exclusive ones at the end. */
void add_locked(SimWaitHead *h, SimWaitEntry *e)
{
	if (e->flags & WQ_FLAG_EXCLUSIVE) {
		e->next = nullptr;
		e->prev = h->tail;
		if (h->tail)
			h->tail->next = e;
		else
			h->head = e;
		h->tail = e;
	} else {
		e->prev = nullptr;
		e->next = h->head;
		if (h->head)
			h->head->prev = e;
		else
			h->tail = e;
		h->head = e;
	}
	e->queued = true;
}

void del_locked(SimWaitHead *h, SimWaitEntry *e)
{
	if (e->prev)
		e->prev->next = e->next;
	else
		h->head = e->next;
	if (e->next)
		e->next->prev = e->prev;
	else
		h->tail = e->prev;
	e->next = e->prev = nullptr;
	e->queued = false;
}

/* Wakes every non-exclusive sleeper in mode and nr_exclusive exclusive
 * ones (all of them for 0). */
void wake_common(kapi_wait_queue_head *wq, int mode, int nr_exclusive)
{
	SimWaitHead *h = real(wq);
	check_magic(h->magic, WQ_MAGIC, "wait queue head", wq);
	h->lk.lock();
	for (SimWaitEntry *e = h->head, *next; e; e = next) {
		next = e->next;
		bool woke = wake_task(e->task, mode);
		if (woke)
			del_locked(h, e);
		if (woke && (e->flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
	h->lk.unlock();
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

void kapi_init_waitqueue_head(struct kapi_wait_queue_head *wq, const char *name)
{
	SimWaitHead *h = new (wq) SimWaitHead{};
	h->magic.store(WQ_MAGIC, std::memory_order_relaxed);
}

void kapi_wake_up(struct kapi_wait_queue_head *wq)
{
	wake_common(wq, TASK_NORMAL, 1);
}

void kapi_wake_up_interruptible(struct kapi_wait_queue_head *wq)
{
	wake_common(wq, TASK_INTERRUPTIBLE, 1);
}

void kapi_wake_up_all(struct kapi_wait_queue_head *wq)
{
	wake_common(wq, TASK_NORMAL, 0);
}

void kapi_init_wait_entry(struct kapi_wait_queue_entry *entry)
{
	SimWaitEntry *e = new (entry) SimWaitEntry{};
	e->task = cur();
	e->magic = WQE_MAGIC;
}

long kapi_prepare_to_wait_event(struct kapi_wait_queue_head *wq, struct kapi_wait_queue_entry *entry,
				int state)
{
	Task *t = cur();
	SimWaitHead *h = real(wq);
	SimWaitEntry *e = real(entry);
	check_magic(h->magic, WQ_MAGIC, "wait queue head", wq);
	if (e->magic != WQE_MAGIC || e->task != t) {
		violation("uninit: wait queue entry used without kapi_init_wait_entry by its own task");
		new (entry) SimWaitEntry{WQE_MAGIC, 0, nullptr, nullptr, t, false};
	}
	long ret = 0;
	h->lk.lock();
	if (signal_ends_sleep(t, state)) {
		if (e->queued)
			del_locked(h, e);
		ret = -KAPI_ERESTARTSYS;
	} else {
		if (!e->queued)
			add_locked(h, e);
		set_task_state(t, state);
	}
	h->lk.unlock();
	return ret;
}

void kapi_finish_wait(struct kapi_wait_queue_head *wq, struct kapi_wait_queue_entry *entry)
{
	Task *t = cur();
	SimWaitHead *h = real(wq);
	SimWaitEntry *e = real(entry);
	set_task_state(t, TASK_RUNNING);
	h->lk.lock();
	if (e->queued)
		del_locked(h, e);
	h->lk.unlock();
}

} /* extern "C" */
