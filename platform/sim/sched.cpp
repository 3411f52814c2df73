// SPDX-License-Identifier: GPL-2.0
/*
 * Sleeping and waking. Each task sleeps on its own host condition variable;
 * as in the kernel, a task first sets its state, then checks its condition,
 * then sleeps, and a waker turns the state back to running. A wake-up that
 * comes between setting the state and sleeping therefore is not lost: the
 * sleep returns at once.
 */
#include "sim_internal.h"

#include <thread>

namespace sim
{

void set_task_state(Task *t, int state)
{
	std::lock_guard<std::mutex> g(t->m);
	t->state.store(state);
}

bool wake_task(Task *t, int mask)
{
	std::lock_guard<std::mutex> g(t->m);
	if (!(t->state.load() & mask))
		return false;
	t->state.store(TASK_RUNNING);
	t->cv.notify_all();
	return true;
}

void sleep_current(Task *t, int64_t deadline_ns)
{
	std::unique_lock<std::mutex> l(t->m);
	for (;;) {
		int s = t->state.load();
		if (s == TASK_RUNNING)
			break;
		/* A pending signal keeps an interruptible (or, if fatal, a killable) task running. */
		if (signal_ends_sleep(t, s))
			break;
		if (deadline_ns != NO_DEADLINE && sim_now_ns() >= deadline_ns)
			break;
		auto until = host_deadline(deadline_ns);
		t->asleep.store(true);
		if (until == std::chrono::steady_clock::time_point::max())
			t->cv.wait(l);
		else
			t->cv.wait_until(l, until);
		t->asleep.store(false);
	}
	t->state.store(TASK_RUNNING);
}

int wait_granted(Task *t, HostLock &lk, WaitList &list, Waiter &w, int state)
{
	for (;;) {
		if (w.granted)
			return 0;
		if (signal_ends_sleep(t, state)) {
			list.remove(&w);
			return -SIM_EINTR;
		}
		set_task_state(t, state);
		lk.unlock();
		sleep_current(t, NO_DEADLINE);
		lk.lock();
	}
}

long do_schedule_timeout(Task *t, long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		sleep_current(t, NO_DEADLINE);
		return timeout;
	}
	if (timeout < 0) {
		violation("sched: schedule_timeout called with the negative timeout " +
			  std::to_string(timeout));
		set_task_state(t, TASK_RUNNING);
		return 0;
	}
	unsigned long expire = jiffies_now() + (unsigned long)timeout;
	sleep_current(t, jiffies_to_sim_ns(expire));
	long left = (long)(expire - jiffies_now());
	return left < 0 ? 0 : left;
}

void notify_all_tasks()
{
	for_each_task([](Task *t) {
		std::lock_guard<std::mutex> g(t->m);
		t->cv.notify_all();
	});
}

} // namespace sim

using namespace sim;

extern "C" {

long kapi_schedule_timeout(long timeout)
{
	might_sleep("schedule_timeout", true);
	return do_schedule_timeout(cur(), timeout);
}

void kapi_schedule(void)
{
	might_sleep("schedule", true);
	Task *t = cur();
	if (t->state.load() == TASK_RUNNING)
		std::this_thread::yield();
	else
		sleep_current(t, NO_DEADLINE);
}

void kapi_io_schedule(void)
{
	might_sleep("io_schedule", true);
	Task *t = cur();
	if (t->state.load() == TASK_RUNNING)
		std::this_thread::yield();
	else
		sleep_current(t, NO_DEADLINE);
}

void kapi_cond_resched(void)
{
	might_sleep("cond_resched", true);
	std::this_thread::yield();
}

void kapi_msleep(unsigned int msecs)
{
	might_sleep("msleep");
	Task *t = cur();
	long timeout = (long)kapi_msecs_to_jiffies(msecs) + 1;
	while (timeout) {
		set_task_state(t, TASK_UNINTERRUPTIBLE);
		timeout = do_schedule_timeout(t, timeout);
	}
}

} /* extern "C" */
