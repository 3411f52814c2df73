// SPDX-License-Identifier: GPL-2.0
/*
 * Simulated shrinkers: registered ones are called when a test reclaims
 * (shrink_memory), as the kernel's shrink_slab calls them: count first,
 * then scan in batches of at most 128, each under the registry's read lock,
 * which unregistering takes for writing, so that it returns only once no
 * call is in progress.
 */
#include "sim_internal.h"

#include <algorithm>
#include <shared_mutex>

struct kapi_shrinker {
	std::string name;
	kapi_shrink_count_fn count;
	kapi_shrink_scan_fn scan;
};

namespace sim
{
namespace
{

constexpr unsigned long SHRINK_BATCH = 128;
constexpr unsigned long SHRINK_STOP = ~0UL;

struct Registry {
	std::shared_mutex lock;
	std::vector<kapi_shrinker *> list;
};

Registry &registry()
{
	static Registry *r = new Registry;
	return *r;
}

} // namespace

unsigned long shrink_memory(unsigned long nr)
{
	might_sleep("shrink_slab");
	Registry &r = registry();
	std::shared_lock<std::shared_mutex> g(r.lock);
	unsigned long freed = 0;
	for (kapi_shrinker *s : r.list) {
		unsigned long left = std::min(nr, s->count());
		while (left) {
			unsigned long batch = std::min(left, SHRINK_BATCH), got = s->scan(batch);
			if (got == SHRINK_STOP)
				break;
			freed += got;
			left -= batch;
		}
	}
	return freed;
}

void shrinker_counts(MemStats &s)
{
	Registry &r = registry();
	std::shared_lock<std::shared_mutex> g(r.lock);
	s.shrinkers = (long)r.list.size();
}

void shrinker_reset()
{
	Registry &r = registry();
	std::unique_lock<std::shared_mutex> g(r.lock);
	for (kapi_shrinker *s : r.list) {
		violation("shrinker: " + s->name + " still registered");
		delete s;
	}
	r.list.clear();
}

} // namespace sim

using namespace sim;

extern "C" {

struct kapi_shrinker *kapi_register_shrinker(const char *name, kapi_shrink_count_fn count,
					     kapi_shrink_scan_fn scan, const char *site)
{
	might_sleep("register_shrinker");
	if (fault_hit(Fault::Alloc, site))
		return nullptr;
	auto *s = new kapi_shrinker{name, count, scan};
	Registry &r = registry();
	std::unique_lock<std::shared_mutex> g(r.lock);
	r.list.push_back(s);
	return s;
}

void kapi_unregister_shrinker(struct kapi_shrinker *shrinker)
{
	might_sleep("unregister_shrinker");
	Registry &r = registry();
	std::unique_lock<std::shared_mutex> g(r.lock);
	auto it = std::find(r.list.begin(), r.list.end(), shrinker);
	if (it == r.list.end()) {
		violation("unregister_shrinker of a shrinker not registered");
		return;
	}
	r.list.erase(it);
	delete shrinker;
}

} // extern "C"
