/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The I/O thread's batch server: the requests taken off the queue in one
 * go are carried out in queue order, and pieces that follow each other in
 * the backing file, in the same direction, go to the file as one read or
 * one write (a run). A run that shares bytes with one gathered before it,
 * one of them a write, waits for it, so a read queued after a write of the
 * same block always sees it. A request completes once every run holding a
 * piece of it is done, and fails when any of them fails.
 *
 * Runs are gathered first and started together, at the end of the batch
 * or when one must wait for another; the new slots they write into are
 * zeroed just before, in one go where the file can. A run moves the
 * request pages themselves: where the file takes direct I/O of the run's
 * pieces, as a direct transfer with up to SNV_RUNS_IN_FLIGHT of them in
 * flight, whose completion completes the requests; else at once through
 * the file's iter operation, else through the staging buffer the thread's
 * process lent (one copy each way). Runs never exceed the staging
 * buffer's size, so every way issues the same file operations.
 * Everything here runs in the I/O thread and may sleep, except a direct
 * transfer's completion (any context), which touches only its run, its
 * requests and the failure flag.
 */
#ifndef SNV_COW_IOBATCH_H
#define SNV_COW_IOBATCH_H

#include "kapi.h"

struct cow_session;
struct extent_map;

/* Sizes of the staging buffer the module accepts: at least two blocks
 * (checked against the session's block size), and at most this much is
 * used; a larger buffer is used up to it. */
#define SNV_STAGING_MAX (64u << 20)
/* Pieces of one run; a run ends at this count too. */
#define SNV_RUN_PIECES 1024u
/* Slots given out that wait for their zeros, at most. */
#define SNV_PENDING_SLOTS 1024u
/* Direct transfers in flight at once. */
#define SNV_RUNS_IN_FLIGHT 16u

struct io_run {
	bio_vec *vec;
	unsigned int nr;
	int rw;
	loff_t pos;
	unsigned int len;
	/* The requests with a piece in the run, each holding a completion
	 * count (kapi_bio_hold_completion) that the run's end gives back. */
	struct bio **reqs;
	unsigned int nreq;
	bool started; /* else gathered and waiting to start */
	u64 slot_end; /* for a write: past the last slot it writes into */
	struct kapi_file_aio *aio;
	completion done; /* the run has ended and may be gathered again */
	struct io_batch *batch;
};

struct io_batch {
	struct file *file;
	extent_map *em;
	struct extent_node *last; /* the chunk last looked up or given a slot */
	cow_session *cs;
	unsigned long stage_addr; /* staging buffer in the process */
	unsigned int stage_size;
	bool pages;        /* the file takes request pages (until it refuses) */
	struct page *zero; /* zeros for new slots when fallocate cannot */
	/* A ring: runs[head] and the flying - 1 after it are gathered and not
	 * yet taken back (started or not, ended or not), oldest first; the one
	 * after them is being gathered. */
	struct io_run *runs; /* SNV_RUNS_IN_FLIGHT + 1 of them */
	unsigned int head, flying;
	atomic_t failed; /* a run failed and failed the session */
	/* Slots from zeroed_to on are given out but not zeroed yet: npending
	 * of them, slot n's chunk at pending[n % SNV_PENDING_SLOTS]. */
	u64 zeroed_to;
	unsigned int npending;
	u64 *pending;
	bool zero_failed; /* slot zeroed_to could not be zeroed: it never is */
};

/* 0, or 1 when memory is short. [sleeps] */
int io_batch_init(struct io_batch *b, struct file *file, extent_map *em, unsigned long stage_addr,
		  unsigned int stage_size);
/* Only with nothing in flight (io_batch_drain). */
void io_batch_free(struct io_batch *b);
/* Carries out every request of list in order; each completes exactly once,
 * here or from a direct transfer's completion. *pos is the next free slot
 * of the file. [sleeps] */
void io_batch_serve(cow_session *cs, struct io_batch *b, unsigned long long *pos, bio_list *list);
/* Waits until every run gathered has ended. [sleeps] */
void io_batch_drain(struct io_batch *b);

#endif /* SNV_COW_IOBATCH_H */
