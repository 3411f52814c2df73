// SPDX-License-Identifier: GPL-2.0
/* Per-CPU storage and the CPU a task runs on. */
#include "sim_internal.h"

#include <cstdint>

namespace sim
{

void set_task_cpu(Task *t, int cpu)
{
	t->cpu.store(cpu % NR_SIM_CPUS);
}

namespace
{

/* In front of the first CPU's copy: what the copies' spacing is and where
 * the kmalloc block begins. */
struct PercpuHeader {
	kapi_size_t stride;
	void *block;
};

PercpuHeader *header_of(void *p)
{
	return (PercpuHeader *)p - 1;
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

/* One kmalloc block, so that live counts and fault sites cover it; each
 * CPU's copy on cache lines of its own, as the kernel's per-CPU areas are. */
void *kapi_alloc_percpu(kapi_size_t size, kapi_size_t align, const char *site)
{
	if (align < 64)
		align = 64;
	kapi_size_t stride = (size + align - 1) / align * align;
	kapi_size_t lead = (sizeof(PercpuHeader) + align - 1) / align * align;
	char *block = (char *)kapi_kmalloc(lead + align + stride * NR_SIM_CPUS,
					   KAPI_GFP_KERNEL | KAPI___GFP_ZERO, site);
	if (!block)
		return nullptr;
	char *area = (char *)(((uintptr_t)block + lead + align - 1) / align * align);
	header_of(area)->stride = stride;
	header_of(area)->block = block;
	return area;
}

void kapi_free_percpu(void *p)
{
	if (p)
		kapi_kfree(header_of(p)->block);
}

void *kapi_per_cpu_ptr(void *p, int cpu)
{
	return (char *)p + header_of(p)->stride * (kapi_size_t)cpu;
}

int kapi_nr_cpu_ids(void)
{
	return NR_SIM_CPUS;
}

int kapi_cpu_possible(int cpu)
{
	return cpu >= 0 && cpu < NR_SIM_CPUS;
}

int kapi_raw_smp_processor_id(void)
{
	Task *t = cur();
	int cpu = t->cpu.load();

	return cpu >= 0 ? cpu : (int)(t->pid % NR_SIM_CPUS);
}

} // extern "C"
