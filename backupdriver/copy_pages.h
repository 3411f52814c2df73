/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The pages copies are read into, kept for the next copies once stored.
 *
 * A page from the allocator arrives cleared (kernels that clear every
 * allocation, as Debian's do by default); clearing a megabyte per large
 * first write cost most of the writer's time under emulation, while a
 * copy overwrites its page with the block read anyway. Pages freed by
 * stores go back to a pool of at most COPY_POOL_MAX pages instead; copies
 * take from it first. The pool is emptied when a session stops and at
 * unload, so pages are kept only while sessions copy, and memory reclaim
 * may take them back at any time (the pool is a shrinker's).
 */
#ifndef SNV_COPY_PAGES_H
#define SNV_COPY_PAGES_H

#include "kapi.h"

/* 16 MiB: a few full passes of each of several sessions. */
#define COPY_POOL_MAX 4096u

void copy_pages_init(void);
/* Lets reclaim take pooled pages back: 0, or -ENOMEM. [sleeps] */
int copy_pages_register(void);
/* From then on reclaim takes nothing; empties the pool. [sleeps] */
void copy_pages_exit(void);
/* Fills pages[0..n) from the pool, then the allocator; false, with
 * nothing taken, when memory is short. [sleeps if gfp allows] */
bool copy_pages_get(struct page **pages, unsigned int n, kapi_gfp_t gfp);
/* Gives back the pages of every segment of bio, in PAGE_SIZE steps (a
 * copy read has a segment per page, but a segment may span pages); the
 * number of pages. [atomic-safe] */
unsigned int copy_pages_put_bio(struct bio *bio);
/* Frees what the pool holds. [atomic-safe] */
void copy_pages_drain(void);
/* Pages in the pool (tests). */
unsigned int copy_pages_pooled(void);

#endif /* SNV_COPY_PAGES_H */
