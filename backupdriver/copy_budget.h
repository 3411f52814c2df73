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
 * process context, after something it may wait for has changed.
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
/* What a parked request may wait for has changed. [atomic-safe] */
void park_kick(void);
/* Every request parked before the call has been resubmitted once. [sleeps] */
void park_flush(void);
/* Requests parked now (tests). */
int park_count(void);

#endif /* SNV_COPY_BUDGET_H */
