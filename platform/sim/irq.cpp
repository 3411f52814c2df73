// SPDX-License-Identifier: GPL-2.0
/*
 * Simulated interrupt context: one host thread acting as the idle task,
 * with the in-interrupt flag set and interrupts disabled, runs queued
 * functions in order.
 */
#include "sim_internal.h"

#include <cstring>
#include <deque>

namespace sim
{
namespace
{

/* lock guards queue, running and started; cv signals both ways. */
struct Irq {
	Task task;
	std::mutex lock;
	std::condition_variable cv;
	std::deque<std::function<void()>> queue;
	bool running = false;
	bool started = false;
	uint64_t done = 0;
	uint64_t queued = 0;
};

Irq &irq()
{
	static Irq *i = [] {
		Irq *n = new Irq;
		n->task.pid = 0;
		std::strcpy(n->task.comm, "swapper/0");
		n->task.caps = ~0ULL;
		return n;
	}();
	return *i;
}

void run_here(Irq &q, const std::function<void()> &fn)
{
	Task *t = &q.task;
	t->in_irq = true;
	t->irqs_disabled = true;
	fn();
	check_task_clean(t, "interrupt context", true);
}

void irq_loop()
{
	Irq &q = irq();
	std::function<void()> fn;
	bind_permanently(&q.task);
	for (;;) {
		{
			std::unique_lock<std::mutex> l(q.lock);
			q.cv.wait(l, [&] { return !q.queue.empty(); });
			fn = std::move(q.queue.front());
			q.queue.pop_front();
			q.running = true;
		}
		run_here(q, fn);
		fn = nullptr;
		{
			std::lock_guard<std::mutex> l(q.lock);
			q.running = false;
			q.done++;
		}
		q.cv.notify_all();
	}
}

/* Queues fn; returns its ticket (the count of functions run once it is). */
uint64_t enqueue(std::function<void()> fn)
{
	Irq &q = irq();
	uint64_t ticket;
	{
		std::lock_guard<std::mutex> l(q.lock);
		if (!q.started) {
			q.started = true;
			std::thread(irq_loop).detach();
		}
		q.queue.push_back(std::move(fn));
		ticket = ++q.queued;
	}
	q.cv.notify_all();
	return ticket;
}

void wait_ticket(uint64_t ticket)
{
	Irq &q = irq();
	std::unique_lock<std::mutex> l(q.lock);
	q.cv.wait(l, [&] { return q.done >= ticket; });
}

bool on_irq_thread()
{
	return cur() == &irq().task;
}

} // namespace

Task *irq_task()
{
	return &irq().task;
}

void run_in_irq(std::function<void()> fn)
{
	if (on_irq_thread()) {
		fn();
		return;
	}
	wait_ticket(enqueue(std::move(fn)));
}

void run_in_irq_async(std::function<void()> fn)
{
	if (on_irq_thread()) {
		fn();
		return;
	}
	enqueue(std::move(fn));
}

void irq_sync()
{
	if (on_irq_thread())
		return;
	uint64_t ticket;
	{
		Irq &q = irq();
		std::lock_guard<std::mutex> l(q.lock);
		ticket = q.queued;
	}
	wait_ticket(ticket);
}

void irq_reset()
{
	irq_sync();
}

} // namespace sim
