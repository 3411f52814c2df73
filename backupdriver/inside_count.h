/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A count of the tasks inside a section of code, kept per CPU: entering and
 * leaving change only the count of the CPU a task entered on, so tasks on
 * different CPUs never share a cache line for it, and the one waiting for
 * the section to empty sums the CPUs.
 *
 * A task leaves through the count it entered by, whatever CPU it has moved
 * to since, so no CPU's count ever drops below the tasks that entered there
 * and are still inside. A sum of 0 therefore says that every task inside
 * when the sum began has left: each such task still inside when its CPU's
 * count was read made that count at least 1. Tasks entering meanwhile may
 * go unseen, as with a single counter read once; the caller makes sure none
 * can enter any more before it waits.
 */
#ifndef SNV_INSIDE_COUNT_H
#define SNV_INSIDE_COUNT_H

#include "kapi.h"

struct inside_count {
	void *slots; /* per-CPU atomic_t; NULL until inside_count_init */
};

/* 0, or 1 when the per-CPU storage cannot be had. [sleeps] */
int inside_count_init(inside_count *ic);
/* No task may be inside or about to enter. [sleeps] */
void inside_count_free(inside_count *ic);

/* The token to leave by. [atomic-safe] */
static inline int inside_enter(inside_count *ic)
{
	int cpu = raw_smp_processor_id();

	atomic_inc((atomic_t *)per_cpu_ptr(ic->slots, cpu));
	return cpu;
}

static inline void inside_leave(inside_count *ic, int cpu)
{
	atomic_dec((atomic_t *)per_cpu_ptr(ic->slots, cpu));
}

/* Tasks inside by the sum over every CPU (see the top). [atomic-safe] */
long inside_now(inside_count *ic);

#endif /* SNV_INSIDE_COUNT_H */
