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

/* Room for the kinds to come; each new kind is named in fault_name. */
constexpr int KINDS = 32;
static_assert(static_cast<int>(Fault::DiskAdd) < KINDS);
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
	case Fault::Alloc:
		return "kmalloc";
	case Fault::Slab:
		return "kmem_cache_alloc";
	case Fault::SlabCreate:
		return "kmem_cache_create";
	case Fault::Page:
		return "alloc_pages";
	case Fault::CopyFromUser:
		return "copy_from_user";
	case Fault::CopyToUser:
		return "copy_to_user";
	case Fault::ChrdevRegister:
		return "register_chrdev";
	case Fault::Fget:
		return "fget";
	case Fault::FileIo:
		return "file_io";
	case Fault::BioAlloc:
		return "bio_alloc_bioset";
	case Fault::BioSplit:
		return "bio_split";
	case Fault::BiosetInit:
		return "bioset_init";
	case Fault::BlkdevRegister:
		return "register_blkdev";
	case Fault::DiskAlloc:
		return "blk_alloc_disk";
	case Fault::DiskAdd:
		return "device_add_disk";
	}
	return "?";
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
