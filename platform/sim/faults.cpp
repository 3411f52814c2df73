// SPDX-License-Identifier: GPL-2.0
/*
 * Fault injection. Every call with a `site` argument is a hit of a fault
 * point: counted per kind, its site remembered, and failed when a rule says
 * so. Without rules a hit touches only relaxed atomics, so fault points add
 * no synchronisation between threads that could hide a race from a thread
 * sanitizer.
 */
#include "sim_internal.h"

#include <algorithm>
#include <set>

namespace sim
{
namespace
{

/* Room for the kinds to come (SIM_FAULT_KINDS in sim.h). */
constexpr int KINDS = 32;
#define SIM_FAULT_COUNT(k, name) +1
static_assert(1 SIM_FAULT_KINDS(SIM_FAULT_COUNT) <= KINDS);
#undef SIM_FAULT_COUNT
constexpr int SLOTS = 1024;
constexpr size_t MAX_FAILED = 10000;

/* nth 0: every matching hit (fail_site). */
struct Rule {
	Fault kind;
	std::string site;
	long nth;
	bool persistent;
	long hits;
};

/*
 * Counters and the site sets are atomics; the sets hold the site pointers
 * (function names, which live for the whole run) in open addressing.
 * lock guards rules and failed.
 */
struct Faults {
	std::atomic<int> armed{0};
	std::atomic<long> hits[KINDS] = {};
	std::atomic<long> fired{0};
	std::atomic<const char *> sites[KINDS][SLOTS] = {};
	std::mutex lock;
	std::vector<Rule> rules;
	std::vector<std::string> failed;
	std::function<void()> on_fire;
};

Faults &faults()
{
	static Faults *f = new Faults;
	return *f;
}

void record_site(Faults &f, int kind, const char *site)
{
	if (kind <= 0 || kind >= KINDS)
		return;
	size_t h = (reinterpret_cast<uintptr_t>(site) >> 3) * 0x9e3779b97f4a7c15ULL;
	for (int i = 0; i < SLOTS; i++) {
		std::atomic<const char *> &slot = f.sites[kind][(h + i) % SLOTS];
		const char *p = slot.load(std::memory_order_relaxed);
		if (p == site)
			return;
		if (!p) {
			if (slot.compare_exchange_strong(p, site, std::memory_order_relaxed) || p == site)
				return;
		}
	}
}

void add_rule(Rule r)
{
	Faults &f = faults();
	std::lock_guard<std::mutex> g(f.lock);
	f.rules.push_back(std::move(r));
	f.armed.store((int)f.rules.size(), std::memory_order_relaxed);
}

} // namespace

const char *fault_name(Fault kind)
{
	switch (kind) {
	case Fault::Any:
		return "any";
#define SIM_FAULT_CASE(k, name) \
	case Fault::k:          \
		return name;
		SIM_FAULT_KINDS(SIM_FAULT_CASE)
#undef SIM_FAULT_CASE
	}
	return "?";
}

const std::vector<Fault> &fault_kinds()
{
#define SIM_FAULT_ITEM(k, name) Fault::k,
	static const std::vector<Fault> kinds{SIM_FAULT_KINDS(SIM_FAULT_ITEM)};
#undef SIM_FAULT_ITEM
	return kinds;
}

bool fault_hit(Fault kind, const char *site)
{
	Faults &f = faults();
	if (!site)
		site = "(no site)";
	int k = static_cast<int>(kind);
	if (k > 0 && k < KINDS)
		f.hits[k].fetch_add(1, std::memory_order_relaxed);
	f.hits[0].fetch_add(1, std::memory_order_relaxed);
	record_site(f, k, site);
	if (!f.armed.load(std::memory_order_relaxed))
		return false;

	std::unique_lock<std::mutex> g(f.lock);
	bool fail = false;
	for (Rule &r : f.rules) {
		if (r.kind != Fault::Any && r.kind != kind)
			continue;
		if (!r.site.empty() && r.site != site)
			continue;
		if (r.nth == 0) {
			fail = true;
			continue;
		}
		long h = ++r.hits;
		if (h == r.nth || (r.persistent && h > r.nth))
			fail = true;
	}
	if (!fail)
		return false;
	f.fired.fetch_add(1, std::memory_order_relaxed);
	if (f.failed.size() < MAX_FAILED)
		f.failed.push_back(std::string(fault_name(kind)) + "@" + site);
	std::function<void()> hook = f.on_fire;
	g.unlock();
	if (hook)
		hook();
	return true;
}

void fail_nth(Fault kind, long n, bool persistent, std::string site)
{
	if (n < 1)
		n = 1;
	add_rule({kind, std::move(site), n, persistent, 0});
}

void fail_site(std::string site, Fault kind)
{
	add_rule({kind, std::move(site), 0, true, 0});
}

void on_fault_fired(std::function<void()> fn)
{
	Faults &f = faults();
	std::lock_guard<std::mutex> g(f.lock);
	f.on_fire = std::move(fn);
}

void clear_faults()
{
	Faults &f = faults();
	std::lock_guard<std::mutex> g(f.lock);
	f.rules.clear();
	f.failed.clear();
	f.on_fire = nullptr;
	f.armed.store(0, std::memory_order_relaxed);
	f.fired.store(0, std::memory_order_relaxed);
	for (int k = 0; k < KINDS; k++) {
		f.hits[k].store(0, std::memory_order_relaxed);
		for (auto &slot : f.sites[k])
			slot.store(nullptr, std::memory_order_relaxed);
	}
}

long faults_fired()
{
	return faults().fired.load(std::memory_order_relaxed);
}

long fault_hits(Fault kind)
{
	int k = static_cast<int>(kind);
	return k >= 0 && k < KINDS ? faults().hits[k].load(std::memory_order_relaxed) : 0;
}

std::vector<std::string> sites_hit(Fault kind)
{
	Faults &f = faults();
	std::set<std::string> names;
	for (int k = 1; k < KINDS; k++) {
		if (kind != Fault::Any && k != static_cast<int>(kind))
			continue;
		for (auto &slot : f.sites[k])
			if (const char *p = slot.load(std::memory_order_relaxed))
				names.insert(p);
	}
	return {names.begin(), names.end()};
}

std::vector<std::string> sites_failed()
{
	Faults &f = faults();
	std::lock_guard<std::mutex> g(f.lock);
	return f.failed;
}

} // namespace sim
