// SPDX-License-Identifier: GPL-2.0
/*
 * User memory: each process's address space is a set of mappings at
 * addresses of its own (not host addresses, so the module cannot use a user
 * pointer directly by mistake). Copies go through the calling task's
 * process and stop at the first byte outside its mappings.
 */
#include "sim_internal.h"

#include <cstring>

namespace sim
{
namespace
{

/* Where each process's mappings begin, and the top of user space. */
constexpr unsigned long USER_BASE = 0x10000000UL;
constexpr unsigned long TASK_SIZE_MAX = 0x7ffffffff000UL;

unsigned long page_round(size_t len)
{
	return (len + KAPI_PAGE_SIZE - 1) & ~(KAPI_PAGE_SIZE - 1);
}

/* Under mm_lock: the mapping holding addr, or nullptr. */
Mapping *find(Process *p, unsigned long addr)
{
	auto it = p->maps.upper_bound(addr);
	if (it == p->maps.begin())
		return nullptr;
	--it;
	Mapping &m = it->second;
	return addr - m.start < m.len ? &m : nullptr;
}

/* Bytes not copied. */
unsigned long copy_user(Task *t, unsigned char *kbuf, unsigned long uaddr, unsigned long n, bool to_user)
{
	Process *p = t->proc;
	/* access_ok: the whole range must lie below the top of user space. */
	if (!p || uaddr + n < uaddr || uaddr + n > TASK_SIZE_MAX)
		return n;
	std::shared_lock<std::shared_mutex> g(p->mm_lock);
	unsigned long done = 0;
	while (done < n) {
		Mapping *m = find(p, uaddr + done);
		if (!m || (to_user && !m->writable))
			break;
		unsigned long off = uaddr + done - m->start;
		unsigned long chunk = std::min(n - done, m->len - off);
		if (to_user)
			std::memcpy(m->mem.get() + off, kbuf + done, chunk);
		else
			std::memcpy(kbuf + done, m->mem.get() + off, chunk);
		done += chunk;
	}
	return n - done;
}

} // namespace

unsigned long map_user(Process *p, size_t len, bool writable)
{
	unsigned long size = page_round(len ? len : 1);
	std::unique_lock<std::shared_mutex> g(p->mm_lock);
	if (!p->next_map)
		p->next_map = USER_BASE;
	unsigned long addr = p->next_map;
	/* An unmapped page between mappings catches overruns. */
	p->next_map += size + KAPI_PAGE_SIZE;
	p->maps.emplace(addr, Mapping{addr, size, writable, std::make_unique<unsigned char[]>(size)});
	return addr;
}

bool unmap_user(Process *p, unsigned long addr)
{
	std::unique_lock<std::shared_mutex> g(p->mm_lock);
	return p->maps.erase(addr) > 0;
}

void *user_ptr(Process *p, unsigned long addr, size_t len)
{
	std::shared_lock<std::shared_mutex> g(p->mm_lock);
	Mapping *m = find(p, addr);
	if (!m || len > m->len - (addr - m->start))
		return nullptr;
	return m->mem.get() + (addr - m->start);
}

} // namespace sim

using namespace sim;

extern "C" {

/* As the kernel's: what could not be copied is zeroed in the destination. */
unsigned long kapi_copy_from_user(void *to, const void *from, unsigned long n, const char *site)
{
	might_sleep("copy_from_user");
	unsigned char *dst = static_cast<unsigned char *>(to);
	if (fault_hit(Fault::CopyFromUser, site)) {
		std::memset(dst, 0, n);
		return n;
	}
	unsigned long left = copy_user(cur(), dst, reinterpret_cast<unsigned long>(from), n, false);
	if (left)
		std::memset(dst + (n - left), 0, left);
	return left;
}

unsigned long kapi_copy_to_user(void *to, const void *from, unsigned long n, const char *site)
{
	might_sleep("copy_to_user");
	if (fault_hit(Fault::CopyToUser, site))
		return n;
	return copy_user(cur(), static_cast<unsigned char *>(const_cast<void *>(from)),
			 reinterpret_cast<unsigned long>(to), n, true);
}

} /* extern "C" */
