// SPDX-License-Identifier: GPL-2.0
/*
 * The simulated clock: simulated time runs at a chosen multiple of host
 * time, and jiffies (HZ 250), timed sleeps and the coarse wall clock all
 * follow it.
 */
#include "sim_internal.h"

#include <deque>

namespace sim
{
namespace
{

/* The kernel starts jiffies five minutes before the 32-bit wrap. */
constexpr unsigned long INITIAL_JIFFIES = (unsigned long)(unsigned int)(-300 * 250);
constexpr int64_t NS_PER_JIFFY = 4'000'000;
constexpr long MAX_JIFFY_OFFSET = ((~0UL >> 1) >> 1) - 1;

/* Simulated ns = sim_base + (host ns - host_base) * scale. */
struct Params {
	int64_t sim_base;
	int64_t host_base;
	double scale;
};

/*
 * Readers load `cur` and never lock; a change appends a new Params (old
 * ones stay valid for readers that still hold them) under `lock`.
 * last_seen keeps readings monotonic across changes.
 */
struct Clock {
	std::mutex lock;
	std::deque<Params> all;
	std::atomic<const Params *> cur{nullptr};
	std::atomic<int64_t> last_seen{0};
	int64_t wall_epoch_ns = 0;
};

int64_t host_now()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

Clock &clk()
{
	static Clock *c = [] {
		Clock *n = new Clock;
		n->all.push_back({0, host_now(), 1.0});
		n->cur = &n->all.back();
		n->wall_epoch_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
					   std::chrono::system_clock::now().time_since_epoch())
					   .count();
		return n;
	}();
	return *c;
}

int64_t compute(const Params *p, int64_t host)
{
	return p->sim_base + (int64_t)((double)(host - p->host_base) * p->scale);
}

void change(double scale, int64_t advance_ns)
{
	Clock &c = clk();
	{
		std::lock_guard<std::mutex> g(c.lock);
		int64_t h = host_now();
		int64_t now = std::max(compute(c.cur.load(), h), c.last_seen.load());
		c.all.push_back({now + advance_ns, h, scale});
		c.cur.store(&c.all.back(), std::memory_order_release);
	}
	notify_all_tasks();
}

} // namespace

int64_t sim_now_ns()
{
	Clock &c = clk();
	int64_t v = compute(c.cur.load(std::memory_order_acquire), host_now());
	int64_t last = c.last_seen.load(std::memory_order_relaxed);
	while (v > last && !c.last_seen.compare_exchange_weak(last, v, std::memory_order_relaxed)) {
	}
	return std::max(v, last);
}

unsigned long jiffies_now()
{
	return INITIAL_JIFFIES + (unsigned long)(sim_now_ns() / NS_PER_JIFFY);
}

int64_t jiffies_to_sim_ns(unsigned long j)
{
	unsigned long rel = j - INITIAL_JIFFIES;
	if (rel > (unsigned long)(INT64_MAX / NS_PER_JIFFY))
		return NO_DEADLINE;
	return (int64_t)rel * NS_PER_JIFFY;
}

std::chrono::steady_clock::time_point host_deadline(int64_t sim_ns)
{
	using namespace std::chrono;
	const Params *p = clk().cur.load(std::memory_order_acquire);
	if (sim_ns == NO_DEADLINE || p->scale <= 0)
		return steady_clock::time_point::max();
	int64_t now = host_now();
	double host = (double)p->host_base + (double)(sim_ns - p->sim_base) / p->scale;
	/* Far deadlines are rechecked hourly rather than computed exactly. */
	double limit = (double)now + 3600e9;
	if (host > limit)
		host = limit;
	return steady_clock::time_point(nanoseconds((int64_t)host));
}

void set_time_scale(double scale)
{
	change(scale > 0 ? scale : 0, 0);
}

double time_scale()
{
	return clk().cur.load(std::memory_order_acquire)->scale;
}

void advance_clock_ms(unsigned long ms)
{
	change(time_scale(), (int64_t)ms * 1'000'000);
}

unsigned long jiffies()
{
	return jiffies_now();
}

} // namespace sim

using namespace sim;

extern "C" {

unsigned long kapi_jiffies(void)
{
	return jiffies_now();
}

unsigned long kapi_msecs_to_jiffies(unsigned int msecs)
{
	if ((int)msecs < 0)
		return MAX_JIFFY_OFFSET;
	return (msecs + 3) / 4;
}

/* Coarse: the wall time at the last tick. */
void kapi_ktime_get_coarse_real_ts64(struct kapi_timespec64 *ts)
{
	int64_t ns = clk().wall_epoch_ns + sim_now_ns() / NS_PER_JIFFY * NS_PER_JIFFY;
	ts->tv_sec = ns / 1'000'000'000;
	ts->tv_nsec = ns % 1'000'000'000;
}

} /* extern "C" */
