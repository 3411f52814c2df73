// SPDX-License-Identifier: GPL-2.0
/* Completions: a count of completes, each taken by one wait. */
#include "sim_internal.h"

#include <climits>
#include <new>

namespace sim
{
namespace
{

constexpr uint32_t COMPLETION_MAGIC = 0x434f4d50;

/* lk guards done and waiters; complete() takes the first waiter off the
 * list (setting its `granted`) as it wakes it. */
struct SimCompletion {
	std::atomic<uint32_t> magic;
	HostLock lk;
	unsigned int done;
	WaitList waiters;
};
static_assert(sizeof(SimCompletion) <= sizeof(kapi_completion) && alignof(SimCompletion) <= 8);

SimCompletion *real(kapi_completion *c)
{
	return reinterpret_cast<SimCompletion *>(c);
}

/* Jiffies left (at least 1) once a complete was taken, 0 on time-out. */
long wait_common(kapi_completion *comp, long timeout, const char *fn)
{
	might_sleep(fn);
	Task *t = cur();
	SimCompletion *c = real(comp);
	check_magic(c->magic, COMPLETION_MAGIC, "completion", comp);
	c->lk.lock();
	if (!c->done) {
		Waiter w{};
		w.task = t;
		bool queued = false;
		do {
			if (!queued || w.granted) {
				w.granted = false;
				c->waiters.push_back(&w);
				queued = true;
			}
			set_task_state(t, TASK_UNINTERRUPTIBLE);
			c->lk.unlock();
			timeout = do_schedule_timeout(t, timeout);
			c->lk.lock();
		} while (!c->done && timeout);
		if (queued && !w.granted)
			c->waiters.remove(&w);
		if (!c->done) {
			c->lk.unlock();
			return timeout;
		}
	}
	if (c->done != UINT_MAX)
		c->done--;
	c->lk.unlock();
	return timeout ? timeout : 1;
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

void kapi_init_completion(struct kapi_completion *comp)
{
	SimCompletion *c = new (comp) SimCompletion{};
	c->magic.store(COMPLETION_MAGIC, std::memory_order_relaxed);
}

void kapi_complete(struct kapi_completion *comp)
{
	SimCompletion *c = real(comp);
	check_magic(c->magic, COMPLETION_MAGIC, "completion", comp);
	c->lk.lock();
	if (c->done != UINT_MAX)
		c->done++;
	if (!c->waiters.empty()) {
		Waiter *w = c->waiters.head;
		c->waiters.remove(w);
		w->granted = true;
		wake_task(w->task, TASK_NORMAL);
	}
	c->lk.unlock();
}

void kapi_wait_for_completion(struct kapi_completion *comp)
{
	wait_common(comp, MAX_SCHEDULE_TIMEOUT, "wait_for_completion");
}

unsigned long kapi_wait_for_completion_timeout(struct kapi_completion *comp, unsigned long timeout)
{
	return (unsigned long)wait_common(comp, (long)timeout, "wait_for_completion_timeout");
}

} /* extern "C" */
