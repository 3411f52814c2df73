// SPDX-License-Identifier: GPL-2.0
/*
 * Rate-limited log lines, as the kernel's ___ratelimit with the default
 * interval (5 s) and burst (10): a caller that finds the state busy is held
 * back; the first call after the interval logs how many were held back.
 * The states live in the module's static storage, which outlives a test:
 * each is remembered at its first use and zeroed again at reset.
 */
#include "sim_internal.h"

#include <atomic>
#include <cstring>
#include <set>

namespace sim
{
namespace
{

constexpr unsigned long INTERVAL = 5 * 250; /* jiffies at HZ 250 */
constexpr int BURST = 10;

/* Zeroed storage is an unlocked, unused state. */
struct State {
	std::atomic<int> locked;
	std::atomic<int> known; /* remembered for reset */
	int printed;
	int missed;
	unsigned long begin;
};
static_assert(sizeof(State) <= sizeof(kapi_ratelimit_state));

struct Registry {
	std::mutex lock;
	std::set<kapi_ratelimit_state *> states;
};

Registry &registry()
{
	static Registry *r = new Registry;
	return *r;
}

} // namespace

void ratelimit_reset()
{
	Registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	for (kapi_ratelimit_state *s : r.states)
		std::memset((void *)s, 0, sizeof(*s));
	r.states.clear();
}

} // namespace sim

using namespace sim;

extern "C" int kapi_ratelimit(struct kapi_ratelimit_state *rs, const char *func)
{
	State *s = reinterpret_cast<State *>(rs);

	if (!s->known.load(std::memory_order_acquire)) {
		Registry &r = registry();
		std::lock_guard<std::mutex> g(r.lock);
		r.states.insert(rs);
		s->known.store(1, std::memory_order_release);
	}
	if (s->locked.exchange(1, std::memory_order_acquire))
		return 0;
	unsigned long now = kapi_jiffies();
	if (!s->begin)
		s->begin = now;
	/* time_is_before_jiffies(begin + interval) */
	if ((long)(now - (s->begin + INTERVAL)) > 0) {
		if (s->missed) {
			kapi_printk(KAPI_KERN_WARNING "%s: %d callbacks suppressed\n", func, s->missed);
			s->missed = 0;
		}
		s->begin = now;
		s->printed = 0;
	}
	int ret = BURST > s->printed;
	if (ret)
		s->printed++;
	else
		s->missed++;
	s->locked.store(0, std::memory_order_release);
	return ret;
}
