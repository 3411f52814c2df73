// SPDX-License-Identifier: GPL-2.0
/*
 * Carrying out a queued block request against the backing file. The file is
 * a headerless run of 128 KiB slots; a chunk of the origin gets the next
 * slot, zero-filled, the first time any of its blocks is written, and the
 * thread's extent map remembers which. Runs in the I/O thread only.
 */
#include "cow_bio.h"
#include "cow_util.h"
#include "chunk.h"
#include "kfc.h"
#include "session.h"
#include "snv_log.h"

/* A read of bytes still waiting in ubwrite is served from there. */
struct user_buffer *pickUB(cow_session *cs, unsigned long long rw, loff_t file_pos, unsigned int len,
			   struct user_buffer *ubread, struct user_buffer *ubwrite)
{
	if (rw)
		return ubwrite;
	if (ubwrite->pos > 0 && ubwrite->file_pos - ubwrite->pos <= file_pos &&
	    file_pos + len <= ubwrite->file_pos)
		return ubwrite;
	return ubread;
}

static bool ub_overlaps(const struct user_buffer *ub, loff_t file_pos, unsigned int len)
{
	return ub->pos > 0 && file_pos < ub->file_pos && ub->file_pos - ub->pos < file_pos + (loff_t)len;
}

/*
 * One piece between the file and a page, keeping the two buffers coherent,
 * so that ubread only ever holds the latest bytes of its window: a write
 * drops whatever ubread held of its range, and before a read through ubread
 * the bytes still unwritten in ubwrite that its fill could read (the piece,
 * and the read-ahead beyond it) are written out.
 */
static ssize_t transfer(cow_session *cs, unsigned long long rw, struct file *file, struct user_buffer *ubread,
			struct user_buffer *ubwrite, bio_vec *piece, loff_t file_pos)
{
	if (rw) {
		ssize_t r = bvec_to_file_f_op(1, file, ubwrite, piece, file_pos);
		if (ub_overlaps(ubread, file_pos, piece->bv_len))
			ubread->pos = 0;
		return r;
	}
	struct user_buffer *ub = pickUB(cs, rw, file_pos, piece->bv_len, ubread, ubwrite);
	unsigned int fill =
		piece->bv_len > (unsigned int)ubread->size ? piece->bv_len : (unsigned int)ubread->size;
	if (ub == ubread && ubwrite->dirty && ub_overlaps(ubwrite, file_pos, fill) &&
	    flush_ub(file, ubwrite, 0) < 0)
		return 0;
	return bvec_to_file_f_op(0, file, ub, piece, file_pos);
}

int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count)
{
	if (kapi_file_has_fallocate(file)) {
		long r = kapi_file_fallocate(file, FALLOC_FL_ZERO_RANGE, pos, (loff_t)size * count);
		if (r == 0)
			return 1;
		if (r != -EOPNOTSUPP)
			snv_err("zeroBlock: fallocate failed: %d\n", (int)r);
	}

	struct page *page = alloc_page(GFP_NOFS);
	if (!page)
		page = alloc_page(GFP_NOFS | GFP_ATOMIC);
	if (!page) {
		snv_err("zeroBlock: Failed to allocate page!\n");
		return 0;
	}
	memset(page_address(page), 0, size);
	for (int i = 0; i < count; i++) {
		bio_vec piece = {page, (unsigned int)size, 0};
		if (bvec_to_file_f_op(1, file, ub, &piece, pos + (loff_t)i * size) != size) {
			__free_page(page);
			return 0;
		}
	}
	__free_page(page);
	return 1;
}

/*
 * The file slot of a block's chunk: found, or for a write made (the next
 * slot, zero-filled). Returns false after the caller's message.
 */
static bool chunk_slot(cow_session *cs, unsigned long long *pos, struct user_buffer *ubwrite, extent_map *em,
		       struct file *file, unsigned long long rw, unsigned long long blk,
		       const char *add_failed, const char *zero_failed, u64 *slot)
{
	unsigned long long chunk = blk / cs->chunk_len;
	extent_node *en = extent_search(em, chunk);

	if (en) {
		*slot = en->value;
		return true;
	}
	if (!rw) {
		snv_err("READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", blk, rw, (long long)*pos);
		return false;
	}
	en = extent_add(em, chunk, *pos);
	if (!en) {
		printk(add_failed, SNV_PREFIX, chunk, *pos);
		return false;
	}
	*slot = *pos;
	*pos += 1;
	if (!zeroBlocks(file, ubwrite, (loff_t)(*slot * cs->chunk_len * cs->blk_size), cs->blk_size,
			cs->chunk_len)) {
		printk(zero_failed, SNV_PREFIX, chunk, *slot);
		return false;
	}
	return true;
}

unsigned int processBlock(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			  struct user_buffer *ubwrite, extent_map *em, struct file *file,
			  unsigned long long rw, unsigned long long blk, bio_vec *bvec)
{
	u64 slot;

	if (!chunk_slot(cs, pos, ubwrite, em, file, rw, blk,
			KERN_ERR "%s: ERROR: processBlocks: Failed to add extent %llu -> %llu \n",
			KERN_ERR "%s: ERROR: processBlocks: Failed to zero out extent %llu -> %llu\n", &slot))
		return (unsigned int)-1;
	loff_t file_pos =
		(loff_t)(slot * cs->chunk_len * cs->blk_size + (blk % cs->chunk_len) * cs->blk_size);
	return (unsigned int)transfer(cs, rw, file, ubread, ubwrite, bvec, file_pos);
}

unsigned int processBlocks(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			   struct user_buffer *ubwrite, extent_map *em, struct file *file,
			   unsigned long long rw, sector_t sector, bio_vec *bvec)
{
	unsigned int r = processBlock(cs, pos, ubread, ubwrite, em, file, rw,
				      sector * SECTOR_SIZE / cs->blk_size, bvec);

	if (r != cs->blk_size) {
		snv_err("Failed to do IO on block, return value %d expected %d\n", (int)r, (int)bvec->bv_len);
		return 0;
	}
	return cs->blk_size;
}

unsigned int processSectors(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, extent_map *em, struct file *file,
			    unsigned long long rw, sector_t sector, bio_vec *bvec)
{
	unsigned int sectors_per_block = cs->blk_size / SECTOR_SIZE;
	unsigned int done = 0;

	for (sector_t s = sector; s < sector + bvec->bv_len / SECTOR_SIZE; s++) {
		unsigned long long blk = s * SECTOR_SIZE / cs->blk_size;
		u64 slot;

		if (!chunk_slot(cs, pos, ubwrite, em, file, rw, blk,
				KERN_ERR "%s: ERROR: processSectors: Failed to add extent %llu -> %llu\n",
				KERN_ERR
				"%s: ERROR: processSectors: Failed to zero out extent %llu -> %llu\n",
				&slot))
			return (unsigned int)-1;

		bio_vec piece = {bvec->bv_page, SECTOR_SIZE, bvec->bv_offset + done};
		loff_t file_pos =
			(loff_t)(slot * cs->chunk_len * cs->blk_size + (blk % cs->chunk_len) * cs->blk_size +
				 (s % sectors_per_block) * SECTOR_SIZE);
		ssize_t r = transfer(cs, rw, file, ubread, ubwrite, &piece, file_pos);
		if (r != SECTOR_SIZE) {
			snv_err("Failed to do IO on sector, return value %d\n", (int)r);
			return done;
		}
		done += SECTOR_SIZE;
	}
	return done;
}

unsigned int processBVEC(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			 struct user_buffer *ubwrite, extent_map *em, struct file *file,
			 unsigned long long rw, sector_t sector, bio_vec *bvec)
{
	if ((sector * SECTOR_SIZE) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
		return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
	return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

/* Completes the request in every case. */
void processBIO(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
		struct user_buffer *ubwrite, extent_map *em, struct file *file, struct bio *bio)
{
	unsigned long long rw = op_is_write(kapi_bio_opf(bio));
	sector_t start = kapi_bio_iter(bio)->bi_sector;
	unsigned int done = 0;
	bvec_iter iter;
	bio_vec seg;

	if (!is_valid_session(cs)) {
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}

	bio_for_each_segment (seg, bio, iter) {
		unsigned int moved =
			processBVEC(cs, pos, ubread, ubwrite, em, file, rw, start + done / SECTOR_SIZE, &seg);
		if (moved != seg.bv_len) {
			snv_err("Failed to do file io!\n");
			invalidate_session(cs, "FILE IO ERROR");
			bio_endIO(bio, BLK_STS_IOERR);
			return;
		}
		done += seg.bv_len;
	}
	bio_endio(bio);
}
