/* SPDX-License-Identifier: GPL-2.0 */
#ifndef SNV_COW_VIRT_H
#define SNV_COW_VIRT_H

#include "kapi.h"

struct cow_session;
struct block_device;
struct bio;

/* Snapshot device I/O: the entry of every snapshot device. */
struct forward_info {
	cow_session *cs;
	u64 blk;
	bio_end_io_t end_io;
	void *private_;
	unsigned int count; /* blocks from blk whose reading bits the read holds */
};

blk_qc_t virt_request(struct bio *bio);
blk_qc_t _virt_request(cow_session *cs, struct block_device *target_disk, struct bio *bio);
blk_qc_t _virt_request_read(cow_session *cs, struct block_device *target_disk, struct bio *bio);
blk_qc_t _virt_request_write(cow_session *cs, struct block_device *target_disk, struct bio *bio);
blk_qc_t _virt_request_forward(cow_session *cs, struct block_device *target_disk, u64 blk, struct bio *bio);
blk_qc_t forward_run(cow_session *cs, struct block_device *target_disk, u64 blk, unsigned int count,
		     struct bio *bio);
void forward_endIO(struct bio *bio);
blk_qc_t _virt_request_submit(cow_session *cs, u64 blk, struct bio *bio);

#endif /* SNV_COW_VIRT_H */
