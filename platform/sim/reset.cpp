// SPDX-License-Identifier: GPL-2.0
/* A fresh simulated kernel for the next test. */
#include "sim_internal.h"

namespace sim
{

void reset()
{
	irq_reset();
	work_reset();
	shrinker_reset();
	block_reset();
	clear_faults();
	klog_reset();
	ratelimit_reset();
	chrdev_reset();
	lockdep_reset();
	mem_reset();
	tasks_reset();
	files_reset();
	set_time_scale(1.0);
	set_irq_window(0);
	clear_violations();
}

} // namespace sim
