// SPDX-License-Identifier: GPL-2.0
/* Per-CPU storage and the CPU the caller runs on. */
#include <linux/cpumask.h>
#include <linux/percpu.h>
#include <linux/smp.h>

#define KAPI_IMPL
#include "kapi.h"

// [sleeps] The storage comes zeroed, and the result is a per-CPU handle to resolve through
// kapi_per_cpu_ptr, not to dereference.
void *kapi_alloc_percpu(kapi_size_t size, kapi_size_t align, const char *site)
{
	return (void __force *)__alloc_percpu(size, align);
}

void kapi_free_percpu(void *p)
{
	free_percpu((void __percpu __force *)p);
}

void *kapi_per_cpu_ptr(void *p, int cpu)
{
	return per_cpu_ptr((void __percpu __force *)p, cpu);
}

// A bound, not a count: possible CPUs 0 and 2 give 3, though CPU 1 is absent.
int kapi_nr_cpu_ids(void)
{
	return nr_cpu_ids;
}

int kapi_cpu_possible(int cpu)
{
	return cpu_possible(cpu);
}

// Unless the caller is pinned, it may migrate before using the answer.
int kapi_raw_smp_processor_id(void)
{
	return raw_smp_processor_id();
}
