// SPDX-License-Identifier: GPL-2.0
/*
 * Tracking misses stay latched until the agent has been told. A miss
 * disables its device's recording (missed_write) until a new snapshot of
 * the device starts, but the start is no proof that the agent knows: the
 * records lost since its last drain would come back as complete. So every
 * miss is also counted, and drains report tracking 0 until one of them has
 * handed tracking 0 to user space after the miss was counted.
 *
 * cts_misses counts the misses ever marked (atomic: marked in the submit
 * path). cts_misses_reported is the count the last delivered tracking-0
 * drain covered; session_list_lock guards it.
 */
#include "session.h"

static atomic_t cts_misses;
static int cts_misses_reported;

void cts_misses_init(void)
{
	atomic_set(&cts_misses, 0);
	cts_misses_reported = 0;
}

/* Any context: never sleeps. */
void cts_mark_missed(ct_session *cts)
{
	atomic_set(&cts->missed_write, 1);
	atomic_inc(&cts_misses);
}

/*
 * Whether the next drain must report tracking 0: a started session has
 * missed a write, or a miss was marked that no drain has reported. *seen is
 * the count this answer covers. Sleeps (session_list_lock).
 */
int cts_tracking_lost(int *seen)
{
	int unreported;

	down(&session_list_lock);
	*seen = atomic_read(&cts_misses);
	unreported = *seen != cts_misses_reported;
	up(&session_list_lock);
	return unreported || any_cts_has_error();
}

/* A drain handed tracking 0 to user space: the misses it covered are known. Sleeps. */
void cts_misses_reported_upto(int seen)
{
	down(&session_list_lock);
	/* Drains may finish out of order: never step back to an older count. */
	if ((int)((unsigned int)seen - (unsigned int)cts_misses_reported) > 0)
		cts_misses_reported = seen;
	up(&session_list_lock);
}
