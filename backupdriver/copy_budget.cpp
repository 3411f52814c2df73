// SPDX-License-Identifier: GPL-2.0
/*
 * The budgets of copy pages in flight. Takes happen only under
 * session_list_lock, so two claimers never both fit into the same room;
 * releases come from any context and only make room.
 */
#include "copy_budget.h"
#include "cow_request.h"
#include "session.h"
#include "snv_log.h"

unsigned long copy_budget_max;
unsigned long copy_budget_session_max;
atomic_t copy_pages;
atomic_t copy_pages_peak;
/* jiffies (low bits, odd) of the first take that found no room since the
 * last store; 0 while stores go on. */
static atomic_t stalled_since;

/*
 * An eighth of RAM leaves the rest to the page cache and the writers that
 * feed the burst; a quarter of that per session lets four sessions copy at
 * full speed while one whose I/O thread lags or never came cannot take it
 * all. A 1 GiB machine gets 128 MiB and 32 MiB, ample to keep a backing
 * disk busy: the I/O thread stores a page long before the budget runs dry.
 */
void copy_budget_init(void)
{
	unsigned long ram = kapi_totalram_pages();

	copy_budget_max = ram / 8;
	if (copy_budget_max < 4 * COPY_BLOCKS_PER_PASS)
		copy_budget_max = 4 * COPY_BLOCKS_PER_PASS;
	copy_budget_session_max = copy_budget_max / 4;
	atomic_set(&copy_pages, 0);
	atomic_set(&copy_pages_peak, 0);
	atomic_set(&stalled_since, 0);
}

static void note_peak(atomic_t *peak, int now)
{
	/* Tests read it; a lost update under a race only lowers it by a charge
	 * of the snapshot device's own writes. */
	if (now > atomic_read(peak))
		atomic_set(peak, now);
}

static void charge(cow_session *cs, unsigned int n)
{
	note_peak(&copy_pages_peak, atomic_add_return((int)n, &copy_pages));
	note_peak(&cs->copy_pages_peak, atomic_add_return((int)n, &cs->copy_pages));
}

unsigned int copy_budget_take(cow_session *cs, unsigned int n)
{
	unsigned long all = (unsigned long)atomic_read(&copy_pages);
	unsigned long own = (unsigned long)atomic_read(&cs->copy_pages);
	unsigned long room_all = all < copy_budget_max ? copy_budget_max - all : 0;
	unsigned long room_own = own < copy_budget_session_max ? copy_budget_session_max - own : 0;
	unsigned long room = room_all < room_own ? room_all : room_own;

	/*
	 * Stores that stop for five seconds while the budget is full may be
	 * waiting for the very writes held here: an I/O thread whose file write
	 * waits for dirty pages to be written back to a snapshotted disk. The
	 * copy then goes on over budget rather than never.
	 */
	if (!room) {
		unsigned int now = (unsigned int)kapi_jiffies() | 1,
			     since = (unsigned int)atomic_read(&stalled_since);

		if (!since)
			atomic_set(&stalled_since, (int)now);
		else if (now - since > (unsigned int)msecs_to_jiffies(5000)) {
			printk_ratelimited(
				KERN_WARNING
				"%s: INFO: copies in flight stalled for 5 s, copying over budget\n",
				SNV_PREFIX);
			room = n;
		}
	}
	if (n > room)
		n = (unsigned int)room;
	if (n)
		charge(cs, n);
	return n;
}

void copy_budget_charge(cow_session *cs, unsigned int n)
{
	charge(cs, n);
}

void copy_budget_unclaim(cow_session *cs, unsigned int n)
{
	atomic_sub((int)n, &cs->copy_pages);
	atomic_sub((int)n, &copy_pages);
}

/*
 * Writes parked for budget come back once a quarter of a budget is free,
 * not at every store: each pass then lets a batch of them copy, rather
 * than all of them try again for a page or two.
 */
void copy_budget_release(cow_session *cs, unsigned int n)
{
	unsigned long own = (unsigned long)atomic_add_return(-(int)n, &cs->copy_pages);
	unsigned long all = (unsigned long)atomic_add_return(-(int)n, &copy_pages);

	atomic_set(&stalled_since, 0);
	if (own <= copy_budget_session_max - copy_budget_session_max / 4 ||
	    all <= copy_budget_max - copy_budget_max / 4)
		park_kick();
}
