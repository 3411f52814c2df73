// SPDX-License-Identifier: GPL-2.0
/*
 * Requests of a snapshot device. A block never overwritten since the
 * snapshot is read from the origin, a copied one from the backing file
 * through the I/O thread; a read goes in runs of blocks in one state, every
 * other request in pieces that lie in one block. Writes go to the backing
 * file.
 *
 * Reads take no global lock. A read claims an untouched block against the
 * origin's copy-on-write with the bitmaps alone, each side setting its own
 * bit before it tests the other's:
 *
 *   read   R1 set reading, R2 test copying, R3 test cowed  (claim_untouched)
 *   write  W1 set copying, W2 test reading                 (claim_blocks)
 *
 * each step one hold of that bitmap's spinlock but R3, a test of cowed
 * without its lock (spbm_peek_run: cowed is never cleared), and R2 where no
 * copying page of the run is installed, which it finds without the lock
 * (spbm_clear_run); a side that finds the other's bit undoes its own and
 * tries again later. They never both go ahead on a block: the holds of
 * reading's lock are ordered, so either R1 comes before W2, and W2
 * (acquiring after R1's release) sees reading set; or W2 comes before R1,
 * and then W1's store, made before W2's release, is visible after R1's
 * acquire, so R2 sees copying set (its page installed, then tested under
 * the lock), unless the copy has since completed, which sets cowed before
 * it clears copying: R2's acquire of copying's lock, or its acquire load of
 * the page entry that this clear or a later one left empty (stored with
 * release under that lock), then follows that clear, and R3 sees cowed.
 * Nor is a block read from the origin after its overwrite reached it: the
 * write goes on only once the block is cowed, cowed is set only for a claim
 * that went ahead, and a read that went ahead keeps reading set until its
 * origin read has completed, so no claim goes ahead in between. Claims of
 * writes among themselves stay under session_list_lock; reads among
 * themselves are one test-and-set of their bit (spbm_claim_run). cowed is
 * never cleared while the session lives, and a block is cowed only once its
 * contents are queued to the I/O thread ahead of any later request, so a
 * copied block needs no claim to be read.
 */
#include "cow_records.h"
#include "cow_request.h"
#include "cow_virt.h"
#include "cow_iothread.h"
#include "cow_util.h"
#include "chunk.h"
#include "clone.h"
#include "copy_budget.h"
#include "session.h"
#include "snv_log.h"

/* A request that could not be served must not look served. */
static blk_qc_t end_unserved(struct bio *bio)
{
	bio_endIO(bio, BLK_STS_IOERR);
	return BLK_QC_T_NONE;
}

static void release_reading(cow_session *cs, u64 blk, unsigned int count)
{
	spbm_unset_run(cs->reading, blk, count);
	park_kick(); /* origin writes and snapshot reads may wait for it */
}

void forward_endIO(struct bio *bio)
{
	forward_info *fi = (forward_info *)kapi_bio_private(bio);
	cow_session *cs = fi->cs;

	release_reading(cs, fi->blk, fi->count);
	kapi_bio_set_private(bio, fi->private_);
	kapi_bio_set_end_io(bio, fi->end_io);
	kfree(fi);
	/* Completed a second time: count it when the request is a chained parent. */
	kapi_bio_inc_remaining(bio);
	bio_endio(bio);
	dec_users(cs);
}

blk_qc_t _virt_request_forward(cow_session *cs, struct block_device *target_disk, u64 blk, struct bio *bio)
{
	return forward_run(cs, target_disk, blk, 1, bio);
}

/* A read of count untouched blocks from blk, their reading bits set, sent on to the origin. */
blk_qc_t forward_run(cow_session *cs, struct block_device *target_disk, u64 blk, unsigned int count,
		     struct bio *bio)
{
	forward_info *fi = (forward_info *)kmalloc(sizeof(*fi), GFP_NOIO);

	if (!fi) {
		snv_err("VIRT_REQUEST_READ: Failed to allocate fi.\n");
		release_reading(cs, blk, count);
		return end_unserved(bio);
	}
	fi->cs = cs;
	fi->blk = blk;
	fi->count = count;
	fi->end_io = kapi_bio_end_io(bio);
	fi->private_ = kapi_bio_private(bio);

	/* The sector stays: it is mapped onto the origin partition again. The
	 * request went through submission on its way here, so it is sent on
	 * without a second pass of the checks it has passed. */
	kapi_bio_set_dev(bio, target_disk);
	kapi_bio_set_end_io(bio, forward_endIO);
	kapi_bio_set_private(bio, fi);
	inc_users(cs);
	return kapi_submit_bio_remapped(bio);
}

blk_qc_t _virt_request_submit(cow_session *cs, u64 blk, struct bio *bio)
{
	bool write = op_is_write(kapi_bio_opf(bio));

	submit(cs, cs->thread_info->io_threads[0], bio);
	/* The block is copied only once its contents are queued ahead of any
	 * later request; a snapshot read parked on its copying bit meanwhile
	 * is woken, as by a copy's completion. */
	if (write) {
		if (spbm_set_bit(cs->cowed, blk) != 1) {
			snv_err("Failed to set cowed bit on endIO!\n");
			invalidate_session(cs, "VIRT SUBMIT COPY BIT");
		}
		spbm_unset_bit(cs->copying, blk);
		park_kick();
	}
	return BLK_QC_T_NONE;
}

/*
 * Claims for a read from the origin the untouched blocks among the max
 * from first (the protocol at the top): how many leading ones it got in
 * *run, 0 when the first is copied, being copied or being read. False,
 * the session invalidated and nothing held, when a bit cannot be set.
 */
static bool claim_untouched(cow_session *cs, u64 first, unsigned int max, unsigned int *run)
{
	unsigned int claimed, n;

	if (spbm_claim_run(cs->reading, first, max, &claimed) != 1) {
		snv_err("Read failed to set reading bit %llu\n", (unsigned long long)(first + claimed));
		invalidate_session(cs, "VIRT READ BIT");
		release_reading(cs, first, claimed);
		return false;
	}
	/* copying before cowed: a copy completing meanwhile sets cowed before it clears copying. */
	n = spbm_clear_run(cs->copying, first, claimed);
	n = spbm_peek_run(cs->cowed, first, n, 0);
	if (n < claimed)
		release_reading(cs, first + n, claimed - n);
	*run = n;
	return true;
}

blk_qc_t _virt_request_read(cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	u64 blk = kapi_bio_iter(bio)->bi_sector * SECTOR_SIZE / cs->blk_size;
	int seen = park_epoch();
	int cowed = spbm_check_bit(cs->cowed, blk);

	while (!cowed) {
		unsigned int run;

		if (!claim_untouched(cs, blk, 1, &run))
			return end_unserved(bio);
		if (run)
			return _virt_request_forward(cs, target_disk, blk, bio);
		/*
		 * Backing off kicked the parked requests (a write may have
		 * parked on this read's bit), this one's epoch too: read it
		 * afresh, then look again. A copy or read still in flight now
		 * kicks after this read of the epoch, so parking loses no
		 * wake-up; one that ended meanwhile lets the read try again.
		 */
		seen = park_epoch();
		cowed = spbm_check_bit(cs->cowed, blk);
		if (cowed || spbm_check_bit(cs->copying, blk) || spbm_check_bit(cs->reading, blk))
			break;
	}
	if (cowed == 1)
		return _virt_request_submit(cs, blk, bio);
	/* A copy or another snapshot read of the block is in flight: the read
	 * waits for it parked, and comes back here once it is done. */
	return park_bio(bio, seen);
}

blk_qc_t _virt_request_write(cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	sector_t sector = kapi_bio_iter(bio)->bi_sector;
	unsigned int sectors_per_block = cs->blk_size / SECTOR_SIZE;
	u64 blk = sector * SECTOR_SIZE / cs->blk_size;
	int seen = park_epoch();

	down(&session_list_lock);
	int copying = spbm_check_bit(cs->copying, blk);
	int cowed = spbm_check_bit(cs->cowed, blk);

	/* A write held for its block's copy waits parked and comes back here
	 * once the copy is done: every clear of a copying bit outside the
	 * semaphore kicks, and a failed copy's invalidation does too. It is
	 * recorded once, on the pass that sends it on, under the semaphore
	 * that keeps its change tracking alive. */
	if (copying) {
		up(&session_list_lock);
		return park_bio(bio, seen);
	}
	if (cowed) {
		record_change(cs->cts, bio, 1);
		up(&session_list_lock);
		return _virt_request_submit(cs, blk, bio);
	}

	bool whole = sector % sectors_per_block == 0 && kapi_bio_iter(bio)->bi_size == cs->blk_size;
	if (spbm_set_bit(cs->copying, blk) != 1) {
		snv_err("Write failed to set copying bit %llu\n", (unsigned long long)blk);
		invalidate_session(cs, whole ? "VIRT FWC COPY BIT" : "VIRT COPYING BIT");
		up(&session_list_lock);
		return end_unserved(bio);
	}
	if (whole)
		record_change(cs->cts, bio, 1);
	up(&session_list_lock);

	/* A whole block overwrites its old contents: nothing to copy first. */
	if (whole)
		return _virt_request_submit(cs, blk, bio);
	if (cow_block(cs, blk, target_disk) == 1)
		return park_bio(bio, seen);
	snv_err("Write failed to copy block %llu\n", (unsigned long long)blk);
	invalidate_session(cs, "VIRT WRITE COW");
	return end_unserved(bio);
}

blk_qc_t _virt_request(cow_session *cs, struct block_device *target_disk, struct bio *bio)
{
	if (op_is_write(kapi_bio_opf(bio)))
		return _virt_request_write(cs, target_disk, bio);
	return _virt_request_read(cs, target_disk, bio);
}

/* The most one run of a read holds, in bytes. */
#define READ_RUN_BYTES (1024 * 1024)

/*
 * A read is served in runs rather than block by block: its leading blocks
 * that are all untouched go to the origin as one request, claimed together
 * (claim_untouched), and its leading blocks that are all copied go to the
 * I/O thread as one, up to 1 MiB. What follows the run comes back through
 * virt_request. Returns false, having done nothing, when the first block is
 * being copied or read: the one-block path waits that out.
 */
static bool read_run(cow_session *cs, struct block_device *target_disk, struct bio *bio, blk_qc_t *ret)
{
	bvec_iter *it = kapi_bio_iter(bio);
	unsigned int sectors_per_block = cs->blk_size / SECTOR_SIZE;
	sector_t sector = it->bi_sector, end = sector + it->bi_size / SECTOR_SIZE;
	u64 first = sector / sectors_per_block;
	u64 blocks = (end - 1) / sectors_per_block - first + 1;
	unsigned int most = READ_RUN_BYTES / cs->blk_size;
	unsigned int max = blocks < most ? (unsigned int)blocks : most;
	unsigned int run = spbm_peek_run(cs->cowed, first, max, 1);
	bool untouched = !run;

	if (untouched) {
		if (!claim_untouched(cs, first, max, &run)) {
			*ret = end_unserved(bio);
			return true;
		}
		if (!run)
			return false;
	}

	struct bio *piece = bio;
	sector_t run_end = (first + run) * sectors_per_block;
	if (run_end < end) {
		piece = bio_split(bio, (int)(run_end - sector), GFP_NOIO, &cs->bioset);
		if (!piece) {
			if (untouched)
				release_reading(cs, first, run);
			invalidate_session(cs, "VIRT FILE SPLIT");
			*ret = end_unserved(bio);
			return true;
		}
		bio_chain(piece, bio);
	}
	if (untouched)
		forward_run(cs, target_disk, first, run, piece);
	else
		submit(cs, cs->thread_info->io_threads[0], piece);
	if (piece != bio)
		submit_bio_noacct(bio);
	*ret = BLK_QC_T_NONE;
	return true;
}

/* Cuts the first `sectors` off as a piece of its own that completes before the rest. */
static bool split_off(cow_session *cs, struct bio *bio, unsigned int sectors)
{
	struct bio *piece = bio_split(bio, (int)sectors, GFP_NOIO, &cs->bioset);

	if (!piece) {
		invalidate_session(cs, "VIRT FILE SPLIT");
		return false;
	}
	bio_chain(piece, bio);
	submit_bio_noacct(piece);
	return true;
}

blk_qc_t virt_request(struct bio *bio)
{
	struct gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
	blkdev_replica *rec = get_blkdev_replica(kapi_disk_first_minor(disk) & 0xfffff);
	cow_session *cs;

	if (!rec) {
		snv_err("IO on virtual device without clone!\n");
		return end_unserved(bio);
	}
	if (!rec->bdev) {
		snv_err("clone with no bdev!\n");
		return end_unserved(bio);
	}
	cs = rec->cs;
	if (!is_valid_session(cs))
		return end_unserved(bio);

	unsigned int sectors_per_block = cs->blk_size / SECTOR_SIZE;
	bvec_iter *it = kapi_bio_iter(bio);
	unsigned int offset = it->bi_sector % sectors_per_block;

	if (!op_is_write(kapi_bio_opf(bio)) && it->bi_size) {
		blk_qc_t ret;

		if (read_run(cs, rec->bdev, bio, &ret))
			return ret;
		/* The first block is busy: it waits as a piece of its own. */
		if (offset * SECTOR_SIZE + it->bi_size > cs->blk_size) {
			if (!split_off(cs, bio, sectors_per_block - offset))
				return end_unserved(bio);
			submit_bio_noacct(bio);
			return BLK_QC_T_NONE;
		}
		return _virt_request_read(cs, rec->bdev, bio);
	}

	if (it->bi_size > cs->blk_size) {
		while (it->bi_size > cs->blk_size)
			if (!split_off(cs, bio, sectors_per_block))
				return end_unserved(bio);
		submit_bio_noacct(bio);
		return BLK_QC_T_NONE;
	}

	if (offset && offset + it->bi_size / SECTOR_SIZE > sectors_per_block) {
		if (!split_off(cs, bio, sectors_per_block - offset))
			return end_unserved(bio);
		submit_bio_noacct(bio);
		return BLK_QC_T_NONE;
	}

	return _virt_request(cs, rec->bdev, bio);
}
