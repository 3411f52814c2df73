// SPDX-License-Identifier: GPL-2.0
/*
 * Simulated workqueues: one kernel worker thread (a task of no process, as
 * a kworker is) runs queued items in order, in process context, for every
 * workqueue. An item is pending from its queueing until the worker takes
 * it; queueing it while it runs queues it once more, as the kernel clears
 * the pending bit before it calls the function. The machine's RAM size is
 * a setting of the simulation.
 */
#include "sim_internal.h"

#include <cstring>
#include <deque>
#include <new>

struct kapi_workqueue {
	std::string name;
	int queued = 0; /* items of this queue waiting or running, under the worker's lock */
};

namespace sim
{
namespace
{

constexpr uint32_t WORK_MAGIC = 0x574f524b;
constexpr unsigned long DEFAULT_TOTALRAM_PAGES = 1UL << 20; /* 4 GiB */

/* Lives in the module's kapi_work storage; the fields under the worker's lock. */
struct SimWork {
	std::atomic<uint32_t> magic;
	kapi_work_fn fn;
	kapi_workqueue *wq;
	bool pending;
	uint64_t queued_gen; /* raised by every queueing */
	uint64_t done_gen;   /* the queueing whose run has ended */
};
static_assert(sizeof(SimWork) <= sizeof(kapi_work) && alignof(SimWork) <= alignof(kapi_work));

/* lock guards the queue, running and every SimWork; cv signals both ways. */
struct Worker {
	Task task;
	std::mutex lock;
	std::condition_variable cv;
	std::deque<SimWork *> queue;
	SimWork *running = nullptr;
	bool started = false;
};

Worker &worker()
{
	static Worker *w = [] {
		Worker *n = new Worker;
		n->task.pid = 30000;
		std::strcpy(n->task.comm, "kworker/u16:1");
		n->task.caps = ~0ULL;
		return n;
	}();
	return *w;
}

std::atomic<unsigned long> totalram{DEFAULT_TOTALRAM_PAGES};

void worker_loop()
{
	Worker &w = worker();
	bind_permanently(&w.task);
	for (;;) {
		SimWork *item;
		uint64_t gen;
		{
			std::unique_lock<std::mutex> l(w.lock);
			w.cv.wait(l, [&] { return !w.queue.empty(); });
			item = w.queue.front();
			w.queue.pop_front();
			item->pending = false;
			gen = item->queued_gen;
			w.running = item;
		}
		item->fn(reinterpret_cast<kapi_work *>(item));
		check_task_clean(&w.task, "a work item", true);
		{
			std::lock_guard<std::mutex> l(w.lock);
			item->done_gen = gen;
			item->wq->queued--;
			w.running = nullptr;
		}
		w.cv.notify_all();
	}
}

SimWork *sim_work(kapi_work *work)
{
	SimWork *s = reinterpret_cast<SimWork *>(work);
	check_magic(s->magic, WORK_MAGIC, "work item", work);
	return s;
}

bool on_worker()
{
	return cur() == &worker().task;
}

} // namespace

Task *kworker_task()
{
	return &worker().task;
}

void set_totalram_pages(unsigned long pages)
{
	totalram = pages;
}

void work_sync()
{
	Worker &w = worker();
	if (on_worker())
		return;
	std::unique_lock<std::mutex> l(w.lock);
	w.cv.wait(l, [&] { return w.queue.empty() && !w.running; });
}

void work_reset()
{
	work_sync();
	totalram = DEFAULT_TOTALRAM_PAGES;
}

} // namespace sim

using namespace sim;

extern "C" {

struct kapi_workqueue *kapi_alloc_reclaim_workqueue(const char *name, const char *site)
{
	might_sleep("alloc_workqueue");
	if (fault_hit(Fault::Alloc, site))
		return nullptr;
	kapi_workqueue *wq = new kapi_workqueue;
	wq->name = name;
	return wq;
}

void kapi_destroy_workqueue(struct kapi_workqueue *wq)
{
	might_sleep("destroy_workqueue");
	Worker &w = worker();
	{
		std::unique_lock<std::mutex> l(w.lock);
		w.cv.wait(l, [&] { return wq->queued == 0; });
	}
	delete wq;
}

void kapi_init_work(struct kapi_work *work, kapi_work_fn fn)
{
	std::memset((void *)work, 0, sizeof(*work));
	SimWork *s = new (work) SimWork{};
	s->fn = fn;
	s->magic = WORK_MAGIC;
}

int kapi_queue_work(struct kapi_workqueue *wq, struct kapi_work *work)
{
	SimWork *s = sim_work(work);
	Worker &w = worker();
	{
		std::lock_guard<std::mutex> l(w.lock);
		if (s->pending)
			return 0;
		if (!w.started) {
			w.started = true;
			std::thread(worker_loop).detach();
		}
		s->pending = true;
		s->wq = wq;
		s->queued_gen++;
		wq->queued++;
		w.queue.push_back(s);
	}
	w.cv.notify_all();
	return 1;
}

int kapi_flush_work(struct kapi_work *work)
{
	might_sleep("flush_work");
	SimWork *s = sim_work(work);
	Worker &w = worker();
	if (on_worker() && w.running == s) {
		violation("workqueue: flush_work of the running item from itself");
		return 0;
	}
	std::unique_lock<std::mutex> l(w.lock);
	uint64_t target = s->queued_gen;
	if (s->done_gen >= target)
		return 0;
	w.cv.wait(l, [&] { return s->done_gen >= target; });
	return 1;
}

unsigned long kapi_totalram_pages(void)
{
	return totalram.load();
}

} /* extern "C" */
