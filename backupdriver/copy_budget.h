/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Copies in flight and the requests that wait for them.
 *
 * A copy page is in flight from its claim until the I/O thread has stored
 * it (write_block_endIO): counted per session and for the whole module, each
 * against a budget, so that a burst of first writes cannot fill memory with
 * old contents faster than the backing file takes them.
 *
 * A request that must wait (its blocks being copied or read, or no budget
 * left) is parked on one module list and resubmitted by a work item, in
 * process context, after something it may wait for has changed. A write
 * that waits only for the copies it started is held by those copies
 * instead, and goes on the list once the last of them is in.
 */
#ifndef SNV_COPY_BUDGET_H
#define SNV_COPY_BUDGET_H

#include "kapi.h"

struct cow_session;

/*
 * Budgets in pages, set at load from the machine's RAM: the module's is an
 * eighth of it, a session's a quarter of the module's (at least one full
 * pass of a request). Tests lower them.
 */
extern unsigned long copy_budget_max;
extern unsigned long copy_budget_session_max;
/* Pages in flight now, and the most there were since load. */
extern atomic_t copy_pages;
extern atomic_t copy_pages_peak;
void copy_budget_init(void);

/* Caller holds session_list_lock: charges and returns how many of n pages
 * fit both budgets now. [atomic-safe] */
unsigned int copy_budget_take(cow_session *cs, unsigned int n);
/* Charges n pages whether or not they fit. [atomic-safe] */
void copy_budget_charge(cow_session *cs, unsigned int n);
/* The pages are freed: uncharges them and wakes parked requests. [atomic-safe] */
void copy_budget_release(cow_session *cs, unsigned int n);
/* Caller holds session_list_lock: gives back pages its claim charged and
 * undid before the lock was released, so nobody can have waited for them;
 * wakes nobody (a kick would bring the undoing write straight back). */
void copy_budget_unclaim(cow_session *cs, unsigned int n);

/* 0, or -ENOMEM when the workqueue cannot be had. [sleeps] */
int park_init(void);
/* Frees the workqueue, once nothing is parked. [sleeps] */
void park_exit(void);
/* Read before the tests that decide to park, and handed to park_bio. [atomic-safe] */
int park_epoch(void);
/* Parks a request; seen is park_epoch() from before its tests. [atomic-safe] */
blk_qc_t park_bio(struct bio *bio, int seen);
/*
 * A write held by its own copies: made with one count, the entry's, which it
 * drops with park_waiter_done once it has started them all; each copy takes
 * one before its read goes out and drops it once its blocks are copied. The
 * last drop parks the write to be resubmitted. NULL without memory (the
 * write is parked instead). [atomic-safe]
 */
struct park_waiter *park_waiter_new(struct bio *bio);
void park_waiter_hold(struct park_waiter *w); /* [atomic-safe] */
void park_waiter_done(struct park_waiter *w); /* [atomic-safe] */
/* A session failed: every held write is resubmitted now, and the parked
 * ones too. [atomic-safe] */
void park_release_held(void);
/* What a parked request may wait for has changed. [atomic-safe] */
void park_kick(void);
/* Every request parked before the call has been resubmitted once; those
 * held by their copies go on once the copies are in. [sleeps] */
void park_flush(void);
/* Requests parked now, or held by their copies (tests). */
int park_count(void);

#endif /* SNV_COPY_BUDGET_H */
