// SPDX-License-Identifier: GPL-2.0
/*
 * Sending on a read that an entry has remapped onto another device while it
 * runs inside the submission loop.
 *
 * From 5.16 on submit_bio_noacct makes its checks when a bio is submitted,
 * and submit_bio_noacct_nocheck then counts it for its cgroup and stamps
 * its issue time (blkcg_bio_issue_init: a clock read, which under
 * emulation costs more than the rest of the module's read path) before it
 * only queues it on current->bio_list. The bio passed all of that on its
 * way into the entry; what a plain read needs for its new device is the
 * end-of-device check and the partition remap, which this makes exactly as
 * submit_bio_noacct does (BIO_REMAPPED set, bi_bdev left the partition:
 * blk-core.c of 6.1 and 6.12), before queuing it where submit_bio_noacct
 * would. The issue stamp stays the one of the entry's own pass; the origin
 * disk's throttle is not applied again (the snapshot device's was).
 * Anything else, or a call outside the loop, goes through
 * submit_bio_noacct. Before 5.16 submit_bio_noacct only queues a bio
 * submitted inside the loop and the loop makes the checks, so it is called
 * as it is.
 */
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/sched.h>
#include <linux/version.h>

#define KAPI_IMPL
#include "kapi.h"

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
kapi_blk_qc_t kapi_submit_bio_remapped(struct bio *bio)
{
	struct bio_list *pending = current->bio_list;
	struct block_device *bdev = bio->bi_bdev;
	sector_t max = bdev_nr_sectors(bdev);
	unsigned int nr = bio_sectors(bio);

	if (!pending || bio_op(bio) != REQ_OP_READ || (bio->bi_opf & (REQ_NOWAIT | REQ_POLLED)) ||
	    bio_flagged(bio, BIO_REMAPPED) || !nr || nr > max || bio->bi_iter.bi_sector > max - nr)
		return kapi_submit_bio_noacct(bio);
	if (bdev_is_partition(bdev)) {
		bio->bi_iter.bi_sector += bdev->bd_start_sect;
		bio_set_flag(bio, BIO_REMAPPED);
	}
	bio_list_add(&pending[0], bio);
	return KAPI_BLK_QC_T_NONE;
}
#else
kapi_blk_qc_t kapi_submit_bio_remapped(struct bio *bio)
{
	return kapi_submit_bio_noacct(bio);
}
#endif
