// SPDX-License-Identifier: GPL-2.0
/* The per-CPU count of tasks inside a section. */
#include "inside_count.h"

int inside_count_init(inside_count *ic)
{
	ic->slots = alloc_percpu_bytes(sizeof(atomic_t), alignof(atomic_t));
	return ic->slots ? 0 : 1;
}

void inside_count_free(inside_count *ic)
{
	free_percpu(ic->slots);
	ic->slots = nullptr;
}

long inside_now(inside_count *ic)
{
	long sum = 0;
	int cpu;

	/* Fully ordered reads: what a leaving task did before its decrement is
	 * seen by whoever acts on a sum of 0. */
	for_each_possible_cpu(cpu) sum += atomic_add_return(0, (atomic_t *)per_cpu_ptr(ic->slots, cpu));
	return sum;
}
