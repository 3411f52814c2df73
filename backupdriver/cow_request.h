/* SPDX-License-Identifier: GPL-2.0 */
#ifndef SNV_COW_REQUEST_H
#define SNV_COW_REQUEST_H

#include "kapi.h"

struct cow_session;
struct block_device;
struct bio;
struct page;
struct inside_count;

/* Copy-on-write of origin writes: the redirected entry of every origin disk. */
struct cow_block_info {
	cow_session *cs;
	struct page *page; /* the first block's */
	u64 blk;
	int tid;
	unsigned int count;         /* blocks from blk, a page each */
	unsigned int short_by;      /* bytes of the last block past the device's end */
	struct park_waiter *waiter; /* the write held by this copy, or NULL */
};

/* What one pass of an origin write claims for copying at most: blocks (a
 * page each) and runs of them (a bio each). */
#define COPY_BLOCKS_PER_PASS 256
#define COPY_BIOS_PER_PASS 32

blk_qc_t cow_request(struct bio *bio);
/* Tasks inside cow_request (inside_count.h): set up at load, freed at removal. */
extern struct inside_count cow_request_calls;
int cow_block(cow_session *cs, unsigned long long blk, struct block_device *disk);
int cow_run(cow_session *cs, unsigned long long blk, unsigned int count, struct block_device *disk,
	    struct park_waiter *waiter);
void copy_block_endIO(struct bio *bio);
void write_block_endIO(struct bio *bio);

#endif /* SNV_COW_REQUEST_H */
