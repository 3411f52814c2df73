// SPDX-License-Identifier: GPL-2.0
/*
 * Kernel symbols: the simulated functions that the module may be handed
 * addresses of, and what tests register. Names print as "%ps" prints them:
 * the name alone, or "0x..." for an address no symbol holds.
 */
#include "block_internal.h"

#include <algorithm>
#include <cstdio>

namespace sim
{
namespace
{

/* Our functions' sizes are not known to us; this many bytes from each
 * start count as the function. */
constexpr unsigned long BUILTIN_SIZE = 16;

struct Sym {
	std::string name;
	unsigned long start;
	unsigned long size;
};

/* lock guards syms, sorted by start. */
struct Kallsyms {
	std::mutex lock;
	std::vector<Sym> syms;
};

Kallsyms &ks()
{
	static Kallsyms *k = new Kallsyms;
	return *k;
}

/* Under lock. */
void add_locked(std::string name, unsigned long start, unsigned long size)
{
	auto &v = ks().syms;
	auto it = std::lower_bound(v.begin(), v.end(), start,
				   [](const Sym &s, unsigned long a) { return s.start < a; });
	if (it != v.end() && it->start == start)
		*it = Sym{std::move(name), start, size};
	else
		v.insert(it, Sym{std::move(name), start, size});
}

void add_builtins_locked()
{
	add_locked("blk_mq_submit_bio", reinterpret_cast<unsigned long>(blk_mq_submit_bio), BUILTIN_SIZE);
	add_locked("simdisk_submit_bio", reinterpret_cast<unsigned long>(simdisk_submit_bio), BUILTIN_SIZE);
	add_locked("bio_chain_endio", reinterpret_cast<unsigned long>(bio_chain_endio), BUILTIN_SIZE);
	simdisk_symbols([](const char *name, unsigned long addr) { add_locked(name, addr, BUILTIN_SIZE); });
}

/* Under lock: the symbol holding addr, or nullptr. */
const Sym *find_locked(unsigned long addr)
{
	Kallsyms &k = ks();
	if (k.syms.empty())
		add_builtins_locked();
	auto it = std::upper_bound(k.syms.begin(), k.syms.end(), addr,
				   [](unsigned long a, const Sym &s) { return a < s.start; });
	if (it == k.syms.begin())
		return nullptr;
	--it;
	return addr - it->start < it->size ? &*it : nullptr;
}

} // namespace

void kallsyms_reset()
{
	Kallsyms &k = ks();
	std::lock_guard<std::mutex> g(k.lock);
	k.syms.clear();
	add_builtins_locked();
}

void register_symbol(std::string name, unsigned long start, unsigned long size)
{
	Kallsyms &k = ks();
	std::lock_guard<std::mutex> g(k.lock);
	if (k.syms.empty())
		add_builtins_locked();
	add_locked(std::move(name), start, size);
}

unsigned long blk_mq_submit_bio_addr()
{
	return reinterpret_cast<unsigned long>(blk_mq_submit_bio);
}

unsigned long simdisk_submit_bio_addr()
{
	return reinterpret_cast<unsigned long>(simdisk_submit_bio);
}

} // namespace sim

using namespace sim;

extern "C" {

void kapi_symbol_name(unsigned long addr, char *buf, kapi_size_t len)
{
	if (!buf || !len)
		return;
	Kallsyms &k = ks();
	std::lock_guard<std::mutex> g(k.lock);
	if (const Sym *s = find_locked(addr))
		std::snprintf(buf, len, "%s", s->name.c_str());
	else
		std::snprintf(buf, len, "0x%lx", addr);
}

int kapi_symbol_offset(unsigned long addr, unsigned long *offset)
{
	Kallsyms &k = ks();
	std::lock_guard<std::mutex> g(k.lock);
	const Sym *s = find_locked(addr);
	if (!s)
		return -KAPI_ENOENT;
	if (offset)
		*offset = addr - s->start;
	return 0;
}

} /* extern "C" */
