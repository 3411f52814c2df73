/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The I/O thread's batch server: the requests taken off the queue in one
 * go are carried out in queue order, and pieces that follow each other in
 * the backing file, in the same direction, go to the file as one read or
 * one write (a run). Nothing is reordered, so a read queued after a write
 * of the same block always sees it. A request completes once the run
 * holding its last piece is done, and fails when any run of it fails.
 *
 * Runs are gathered first and started together, at the end of the batch
 * or when one must wait for another; the new slots they write into are
 * zeroed just before, in one go where the file can. A run moves the
 * request pages themselves: where the file takes direct I/O of the run's
 * pieces, as a direct transfer with up to SNV_RUNS_IN_FLIGHT of them in
 * flight, else through the file's iter
 * operation, else through the staging buffer the thread's process lent
 * (one copy each way). A run that shares bytes with one in flight, one of
 * them a write, waits for it first; requests complete in queue order
 * whatever order their transfers finish in. Runs never exceed the staging
 * buffer's size, so every way issues the same file operations.
 * Everything here runs in the I/O thread and may sleep, except the
 * transfers' completions, which only record a result; the state is the
 * thread's own, so nothing locks.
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
	bio_list waiting; /* requests whose last piece is in the run */
	struct kapi_file_aio *aio;
	completion done; /* the direct transfer's end; result holds its answer */
	ssize_t result;
	atomic_t finished; /* set just before done, for a waiter on the batch's wake */
	bool started;      /* else gathered and waiting to start */
	u64 slot_end;      /* for a write: past the last slot it writes into */
	struct io_batch *batch;
};

struct io_batch {
	struct file *file;
	extent_map *em;
	unsigned long stage_addr; /* staging buffer in the process */
	unsigned int stage_size;
	bool pages;        /* the file takes request pages (until it refuses) */
	struct page *zero; /* zeros for new slots when fallocate cannot */
	/* A ring: runs[head] and the flying - 1 after it are in flight, oldest
	 * first; the one after them is being gathered. */
	struct io_run *runs; /* SNV_RUNS_IN_FLIGHT + 1 of them */
	unsigned int head, flying;
	bool failed; /* a run failed: the requests after it fail too */
	/* Woken when a run in flight finishes (the thread's own wait), or null. */
	wait_queue_head_t *wake;
	/* Slots from zeroed_to on are given out but not zeroed yet: npending
	 * of them, slot n's chunk at pending[n % SNV_PENDING_SLOTS]. */
	u64 zeroed_to;
	unsigned int npending;
	u64 *pending;
};

/* 0, or 1 when memory is short. [sleeps] */
int io_batch_init(struct io_batch *b, struct file *file, extent_map *em, unsigned long stage_addr,
		  unsigned int stage_size, wait_queue_head_t *wake);
/* Only with nothing in flight. */
void io_batch_free(struct io_batch *b);
/* Carries out every request of list in order; each completes exactly once,
 * here or, while its transfer is in flight, in a later io_batch_reap or
 * io_batch_drain. *pos is the next free slot of the file. [sleeps] */
void io_batch_serve(cow_session *cs, struct io_batch *b, unsigned long long *pos, bio_list *list);
/* Whether the oldest transfer in flight has finished. */
bool io_batch_reapable(struct io_batch *b);
/* Completes the requests of every finished run, oldest first, up to the
 * first still in flight. [sleeps, briefly] */
void io_batch_reap(cow_session *cs, struct io_batch *b);
/* Waits for everything in flight and completes its requests. [sleeps] */
void io_batch_drain(cow_session *cs, struct io_batch *b);

#endif /* SNV_COW_IOBATCH_H */
