// SPDX-License-Identifier: GPL-2.0
/*
 * The redirected entry of every origin disk. A write is held back until the
 * old contents of every block it overwrites have been read and queued to
 * the session's I/O thread, and while the copies in flight are over budget;
 * meanwhile it is parked (cow_park.cpp): it never sleeps waiting for a copy
 * and does not hold the task that submitted it.
 */
#include "copy_pages.h"
#include "cow_records.h"
#include "cow_request.h"
#include "cow_iothread.h"
#include "cow_util.h"
#include "chunk.h"
#include "copy_budget.h"
#include "inside_count.h"
#include "sb.h"
#include "session.h"
#include "snv_log.h"

/* Writes the task has queued behind the one in hand. */
static int current_outstanding_writes(void)
{
	bio_list *pending = kapi_current_bio_list();
	int writes = 0;

	if (!pending)
		return 0;
	for (struct bio *b = pending[0].head; b; b = kapi_bio_next(b))
		if (op_is_write(kapi_bio_opf(b)))
			writes++;
	return writes;
}

/* The store's private pointer is its session: the I/O thread completes it
 * before it leaves, and stop waits for the thread, so the session lives. */
void write_block_endIO(struct bio *bio)
{
	cow_session *cs = (cow_session *)kapi_bio_private(bio);

	copy_budget_release(cs, copy_pages_put_bio(bio));
	bio_put(bio);
}

/* Completion context: the old contents are in; queue them for the backing file. */
void copy_block_endIO(struct bio *bio)
{
	cow_block_info *cbi = (cow_block_info *)kapi_bio_private(bio);
	cow_session *cs = cbi->cs;
	u64 blk = cbi->blk;
	unsigned int count = cbi->count;
	park_waiter *waiter = cbi->waiter;
	io_thread *iot = cs->thread_info->io_threads[cbi->tid];

	/* A failed read has no old contents to keep: the snapshot is given up,
	 * never the origin write. */
	if (kapi_bio_status(bio) != BLK_STS_OK) {
		snv_err("COPY_BIO: Failed to read block %llu: %d\n", (unsigned long long)blk,
			(int)kapi_bio_status(bio));
		invalidate_session(cs, "COPY BLOCK READ ERROR");
		kfree(cbi);
		spbm_unset_run(cs->copying, blk, count);
		copy_budget_release(cs, count);
		copy_pages_put_bio(bio);
		bio_put(bio);
		if (waiter)
			park_waiter_done(waiter);
		dec_users(cs);
		return;
	}

	bvec_iter *it = kapi_bio_iter(bio);
	kapi_bio_set_end_io(bio, write_block_endIO);
	it->bi_sector = cs->blk_size * blk / SECTOR_SIZE;
	it->bi_size = cs->blk_size * count;
	it->bi_idx = 0;
	it->bi_bvec_done = 0;
	/* A tail block was read short; its page holds the whole block. */
	kapi_bio_io_vec(bio)[kapi_bio_vcnt(bio) - 1].bv_len += cbi->short_by;
	kapi_bio_set_opf(bio, REQ_OP_WRITE);
	kfree(cbi);
	kapi_bio_set_private(bio, cs);

	submit(cs, iot, bio);

	/* cowed before copying clears, so a block is never seen with neither. */
	if (spbm_set_run(cs->cowed, blk, count) != 1) {
		snv_err("Failed to set cowed bit on endIO!\n");
		invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
	}
	spbm_unset_run(cs->copying, blk, count);
	if (waiter)
		park_waiter_done(waiter);
	park_kick();
	dec_users(cs);
}

/*
 * The bytes of the block that lie on the device: all of it but for a last
 * block cut short by the device's end, which a read past the end would fail.
 */
static unsigned int block_bytes_on_device(cow_session *cs, u64 blk, struct block_device *disk)
{
	u64 size = (u64)kapi_bdev_size(disk) & ~511ULL;
	u64 start = blk * cs->blk_size;
	unsigned int len = cs->blk_size < PAGE_SIZE ? cs->blk_size : (unsigned int)PAGE_SIZE;

	if (start >= size)
		return len;
	return size - start < len ? (unsigned int)(size - start) : len;
}

/* A snapshot write's copy: charged whether or not it fits, as that write
 * does not wait for budget. */
int cow_block(cow_session *cs, unsigned long long blk, struct block_device *disk)
{
	int ret;

	copy_budget_charge(cs, 1);
	inc_users(cs);
	ret = cow_run(cs, blk, 1, disk, nullptr);
	if (!ret)
		dec_users(cs);
	return ret;
}

static int copy_not_started(cow_session *cs, unsigned int count)
{
	copy_budget_release(cs, count);
	return 0;
}

/* Pages taken from the allocator in one go. */
#define COPY_PAGE_BATCH 32

/*
 * The copy of count claimed blocks from blk: one read, a page per block, that
 * becomes one write of them all to the backing file once it completes. The
 * caller has charged the pages and taken the session reference the read
 * holds until it completes. A copy that cannot start gives the pages back
 * and leaves the reference to its caller, which may still need the session.
 * A copy that starts holds the waiter, if any, until its blocks are copied.
 */
int cow_run(cow_session *cs, unsigned long long blk, unsigned int count, struct block_device *disk,
	    park_waiter *waiter)
{
	struct bio *bio = alloc_bio(&cs->copy_bioset, count);
	cow_block_info *cbi;

	if (!bio) {
		snv_err_ratelimited("COPY_BIO: Failed to allocate bio\n");
		return copy_not_started(cs, count);
	}
	cbi = (cow_block_info *)kmalloc(sizeof(*cbi), GFP_NOIO);
	if (!cbi) {
		snv_err_ratelimited("COPY_BIO: Failed to allocate cbi.\n");
		bio_put(bio);
		return copy_not_started(cs, count);
	}
	cbi->cs = cs;
	cbi->page = nullptr;
	cbi->blk = blk;
	cbi->tid = 0;
	cbi->count = count;
	cbi->short_by = 0;
	cbi->waiter = nullptr;

	kapi_bio_iter(bio)->bi_sector = blk * cs->blk_size / SECTOR_SIZE;
	kapi_bio_set_dev(bio, disk);
	kapi_bio_set_opf(bio, REQ_OP_READ);
	kapi_bio_set_end_io(bio, copy_block_endIO);
	kapi_bio_set_private(bio, cbi);
	kapi_bio_associate_root_blkg(bio, disk);

	/*
	 * Pages a batch at a time, from the pool of stored copies' pages first
	 * (copy_pages.h). Only the run's last block can be the device's last,
	 * cut short; the part of it past the device's end is stored as zeroes.
	 */
	unsigned int whole = cs->blk_size < PAGE_SIZE ? cs->blk_size : (unsigned int)PAGE_SIZE;
	unsigned int tail = block_bytes_on_device(cs, blk + count - 1, disk);

	for (unsigned int i = 0; i < count;) {
		struct page *pages[COPY_PAGE_BATCH] = {};
		unsigned int n = count - i < COPY_PAGE_BATCH ? count - i : COPY_PAGE_BATCH;
		unsigned int full = i + n == count && tail < whole ? n - 1 : n, added;

		if (!copy_pages_get(pages, n, GFP_NOIO)) {
			snv_err_ratelimited("COPY_BIO: Failed to allocate page!\n");
			goto fail;
		}
		if (!cbi->page)
			cbi->page = pages[0];
		added = kapi_bio_add_pages(bio, pages, full, whole);
		if (added == full && full < n) {
			memset(page_address(pages[full]), 0, PAGE_SIZE);
			cbi->short_by = whole - tail;
			added += kapi_bio_add_pages(bio, &pages[full], 1, tail);
		}
		if (added < n) {
			snv_err_ratelimited("COPY_BIO: Failed to add page!\n");
			while (added < n)
				__free_page(pages[added++]);
			goto fail;
		}
		i += n;
	}

	cbi->waiter = waiter;
	if (waiter)
		park_waiter_hold(waiter);
	submit_bio_noacct(bio);
	return 1;

fail:
	copy_pages_put_bio(bio);
	kfree(cbi);
	bio_put(bio);
	return copy_not_started(cs, count);
}

/* The most blocks one copy reads: one bio's worth of pages. */
#define COPY_RUN_MAX 256

/*
 * Runs of blocks claimed by one pass of a request, copied once
 * session_list_lock is released; each run holds a reference on its session,
 * taken under the semaphore (a stop waits for it) and handed to its copy.
 * A pass claims at most COPY_BLOCKS_PER_PASS blocks (a page each) in
 * COPY_BIOS_PER_PASS runs (a bio each), and none once it has met a block
 * that is not ready: the request's own earlier claims are met first, so a
 * large write or discard is copied a bounded piece at a time, each once the
 * reads before it are in.
 */
struct cow_claims {
	struct {
		cow_session *cs;
		u64 blk;
		unsigned int count;
	} claim[COPY_BIOS_PER_PASS];
	int count;
	unsigned int blocks;
	bool closed; /* no more claims this pass */
};

static void copy_claimed(cow_session *cs, u64 blk, unsigned int count, park_waiter *waiter)
{
	if (!cow_run(cs, blk, count, cs->bdev, waiter)) {
		invalidate_session(cs, "COW_REQ COWED SET BIT");
		dec_users(cs);
	}
}

/* How many of the n claimable blocks from b this pass has room for. */
static unsigned int claims_room(const cow_claims *claims, cow_session *cs, u64 b, unsigned int n)
{
	unsigned int fit = 0;

	if (n > COPY_BLOCKS_PER_PASS - claims->blocks)
		n = COPY_BLOCKS_PER_PASS - claims->blocks;
	if (claims->count) {
		auto &last = claims->claim[claims->count - 1];
		if (last.cs == cs && last.blk + last.count == b)
			fit = n < COPY_RUN_MAX - last.count ? n : COPY_RUN_MAX - last.count;
	}
	u64 more = (u64)(COPY_BIOS_PER_PASS - claims->count) * COPY_RUN_MAX;
	return fit + (n - fit < more ? n - fit : (unsigned int)more);
}

/* Claimed blocks join the run they follow, or start runs. */
static void remember_claims(cow_claims *claims, cow_session *cs, u64 b, unsigned int n)
{
	claims->blocks += n;
	while (n) {
		auto *last = claims->count ? &claims->claim[claims->count - 1] : nullptr;
		if (!last || last->cs != cs || last->blk + last->count != b || last->count == COPY_RUN_MAX) {
			last = &claims->claim[claims->count++];
			inc_users(cs);
			last->cs = cs;
			last->blk = b;
			last->count = 0;
		}
		unsigned int take = n < COPY_RUN_MAX - last->count ? n : COPY_RUN_MAX - last->count;
		last->count += take;
		b += take;
		n -= take;
	}
}

/*
 * Whether the writing task is an I/O thread, and whose: asked of the
 * thread registry only once a write meets a block not copied yet, since
 * copied blocks pass whoever writes them.
 */
struct cow_writer {
	bool known;
	cow_session *own;
};

static cow_session *writer_session(cow_writer *w)
{
	if (!w->known) {
		w->own = cow_thread_session();
		w->known = true;
	}
	return w->own;
}

/*
 * Pass 1 for one session, under session_list_lock: the blocks the write
 * touches, from the one holding its first sector to the one holding its
 * last, as far as they lie on the session's device (a write through the
 * whole disk may begin before a partition or run past its end).
 * Contiguous claims form runs, each copied by one read.
 */
static void claim_blocks(cow_session *cs, struct bio *bio, cow_claims *claims, bool *needs_cow,
			 bool *not_ready, cow_writer *writer)
{
	sector_t sector = kapi_bio_iter(bio)->bi_sector;
	sector_t end = sector + kapi_bio_iter(bio)->bi_size / SECTOR_SIZE;
	sector_t start = kapi_bdev_start_sect(cs->bdev);
	sector_t dev_end = start + (sector_t)(kapi_bdev_size(cs->bdev) >> SECTOR_SHIFT);

	lockdep_assert_held(&session_list_lock);
	if (sector < start)
		sector = start;
	if (end > dev_end)
		end = dev_end;
	if (sector >= end)
		return;
	u64 first = (sector - start) * SECTOR_SIZE / cs->blk_size;
	u64 last = (end - start - 1) * SECTOR_SIZE / cs->blk_size;

	/*
	 * An I/O thread's write to its own session's origin (its backing file
	 * there, that file system's metadata) is not copied by that session:
	 * the thread would write the copy there too, to be copied in turn,
	 * without end. Every other session copies it.
	 */
	if (last - first < 0xffffffffULL &&
	    spbm_peek_run(cs->cowed, first, (unsigned int)(last - first + 1), 1) == last - first + 1)
		return;
	cow_session *own = writer_session(writer);
	if (own == cs)
		return;
	bool io_thread = own != nullptr;

	/*
	 * Runs are tested with one look per bitmap: copied blocks (the whole of
	 * a rewrite) are passed, and blocks neither being copied nor copied
	 * already are claimed together (copying is tested before cowed, since a
	 * copy completing meanwhile sets cowed before it clears copying; without
	 * its lock where none of its pages is installed, as every bit set there
	 * was set under the semaphore held here), then
	 * tested for snapshot reads, which claim without session_list_lock: the
	 * claim is kept up to the first block being read and undone from there
	 * (the protocol is argued in cow_virt.cpp). A block being read or copied
	 * waits for another pass unless it has been copied meanwhile. Once the
	 * pass can claim no more, the write waits in any case, and the rest is
	 * left for a later pass.
	 */
	for (u64 b = first; b <= last && !claims->closed;) {
		unsigned int left = last - b < 0xffffffffULL ? (unsigned int)(last - b + 1) : 0xffffffffU;
		unsigned int n = spbm_peek_run(cs->cowed, b, left, 1);

		if (n) {
			b += n;
			continue;
		}
		n = spbm_clear_run(cs->copying, b, left);
		n = spbm_peek_run(cs->cowed, b, n, 0);
		/* Being copied, or copied meanwhile. */
		if (!n) {
			if (!spbm_check_bit(cs->cowed, b)) {
				*not_ready = true;
				claims->closed = true;
			}
			b++;
			continue;
		}
		n = claims_room(claims, cs, b, n);
		if (!n) {
			claims->closed = true;
			break;
		}
		/* No budget left: the write waits for copies to be stored. An I/O
		 * thread never waits for budget, since its stores are what free it. */
		if (io_thread)
			copy_budget_charge(cs, n);
		else
			n = copy_budget_take(cs, n);
		if (!n) {
			*not_ready = true;
			claims->closed = true;
			break;
		}
		/* Nobody else sets copying bits without the semaphore: a half-done claim is undone whole. */
		if (spbm_set_run(cs->copying, b, n) != 1) {
			snv_err_ratelimited("Failed to set cow bit!\n");
			invalidate_session(cs, "COW_REQ COPYING SET BIT");
			spbm_unset_run(cs->copying, b, n);
			copy_budget_release(cs, n);
			return; /* a failed session holds nothing back */
		}
		unsigned int unread = spbm_run(cs->reading, b, n, 0);
		if (unread < n) {
			spbm_unset_run(cs->copying, b + unread, n - unread);
			copy_budget_unclaim(cs, n - unread);
			*not_ready = true;
			claims->closed = true;
		}
		if (unread) {
			*needs_cow = true;
			remember_claims(claims, cs, b, unread);
		}
		b += n;
	}
}

/* A valid session of the write is a snapshot of the tracked device. */
static bool snapshot_of(struct bio *bio, ct_session *cts)
{
	cow_session *cs;

	list_for_each_entry (cs, &session_list_head, list) {
		if (cs->cts == cts && is_valid_session(cs) && bio_in_session(bio, cs))
			return true;
	}
	return false;
}

/*
 * Every tracked device the write overlaps records the part of it that lies
 * there. One whose tracking has missed writes records nothing; that is
 * logged only while a snapshot of it runs, not for every write between
 * snapshots.
 */
static void record_write(struct bio *bio)
{
	lockdep_assert_held(&session_list_lock);

	for (ct_session *cts = get_cts_session_bio(bio, nullptr); cts; cts = get_cts_session_bio(bio, cts))
		if (!atomic_read(&cts->missed_write) || snapshot_of(bio, cts))
			record_change(cts, bio, 0);
}

/* The disk's own entry is gone: stop copying it and say so, rather than serve
 * snapshots that no longer see its writes. */
static void disk_lost_its_entry(struct gendisk *disk)
{
	saved_sb *ssb = find_ssb(disk);
	cow_session *cs;
	ct_session *cts;

	/* The disk's own table back in one pointer store: clearing the copy's
	 * entry instead would race with submitters that read it twice. */
	if (ssb && kapi_disk_fops(disk) == ssb->fops)
		kapi_disk_set_fops(disk, ssb->fops_orig);

	down(&session_list_lock);
	list_for_each_entry (cs, &session_list_head, list) {
		if (cs->major == kapi_disk_major(disk) && cs->first_minor == kapi_disk_first_minor(disk))
			invalidate_session(cs, "NO REQUEST FUNCTION");
	}
	list_for_each_entry (cts, &ct_list_head, list) {
		if (cts->major == kapi_disk_major(disk) && cts->first_minor == kapi_disk_first_minor(disk) &&
		    !atomic_read(&cts->missed_write))
			cts_set_error(cts);
	}
	up(&session_list_lock);
}

/* The redirection was given up (by a stop or the unload) while a request
 * was inside: the disk's own table takes it now. */
static bool redirection_gone(struct gendisk *disk)
{
	return kapi_bdops_submit_bio(kapi_disk_fops(disk)) != cow_request;
}

/* The entry is found from the table the disk uses, read once: no global
 * look-up on the way of every request. */
static blk_qc_t pass_on(struct bio *bio)
{
	struct gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
	const block_device_operations *table = kapi_disk_fops(disk);
	submit_bio_fn fn =
		kapi_bdops_submit_bio(table) == cow_request ? saved_entry(ssb_of_table(table)) : nullptr;

	if (fn)
		return kapi_call_submit_bio(fn, bio);
	if (redirection_gone(disk)) {
		submit_bio_noacct(bio);
		return BLK_QC_T_NONE;
	}
	snv_err_ratelimited("failed to get default request fn for device, incrementals would fail\n");
	disk_lost_its_entry(disk);
	submit_bio_noacct(bio);
	return BLK_QC_T_NONE;
}

/*
 * The write waits for its copies or for budget, holding no session. An I/O
 * thread's write is put back on its own list instead, yielding when it has
 * no other write: which sessions copy it depends on the task that submits
 * it, which a resubmission from elsewhere would lose.
 */
static blk_qc_t park(struct bio *bio, int seen, bool io_thread, bool yield)
{
	if (!io_thread)
		return park_bio(bio, seen);
	if (yield && current_outstanding_writes() == 0)
		io_schedule();
	submit_bio_noacct(bio);
	return BLK_QC_T_NONE;
}

/* Tasks inside the entry: the unload waits for none to be left before it
 * frees the saved tables they look up and before the module goes, since a
 * blk-mq disk's request is passed on without the queue's usage reference
 * that would otherwise hold it. */
inside_count cow_request_calls;

static blk_qc_t __cow_request(struct bio *bio);

blk_qc_t cow_request(struct bio *bio)
{
	int token = inside_enter(&cow_request_calls);
	blk_qc_t ret = __cow_request(bio);
	inside_leave(&cow_request_calls, token);
	return ret;
}

static blk_qc_t __cow_request(struct bio *bio)
{
	bool needs_cow = false, not_ready = false;
	cow_writer writer = {false, nullptr};
	cow_claims claims;
	cow_session *cs;

	/* Reads pass straight on: nothing of a session applies to them, so they
	 * take neither the semaphore nor session references. */
	if (!op_is_write(kapi_bio_opf(bio)))
		return pass_on(bio);

	int seen = park_epoch();

	/*
	 * The sessions are looked at in their list under the semaphore, which
	 * keeps each of them while it is listed; what outlives the semaphore
	 * (a claim's copy) holds a reference of its own.
	 */
	down(&session_list_lock);
	claims.count = 0;
	claims.blocks = 0;
	claims.closed = false;
	list_for_each_entry (cs, &session_list_head, list) {
		if (claims.closed)
			break;
		if (!is_valid_session(cs) || !bio_in_session(bio, cs))
			continue;
		claim_blocks(cs, bio, &claims, &needs_cow, &not_ready, &writer);
	}
	/*
	 * A write that goes on is recorded before the semaphore is released:
	 * change-tracking sessions leave their list under it at unload, so the
	 * session cannot be freed while the record is made.
	 */
	if (!needs_cow && !not_ready)
		record_write(bio);
	up(&session_list_lock);

	/* A write that waits has met a block not copied, so whether an I/O
	 * thread writes it is known. One that waits for nothing but its own
	 * copies is held by them, and resubmitted once they are all in. */
	bool io_thread = writer.own != nullptr;
	if (needs_cow) {
		park_waiter *waiter = io_thread || not_ready ? nullptr : park_waiter_new(bio);

		for (int i = 0; i < claims.count; i++)
			copy_claimed(claims.claim[i].cs, claims.claim[i].blk, claims.claim[i].count, waiter);
		if (waiter) {
			park_waiter_done(waiter);
			return BLK_QC_T_NONE;
		}
		return park(bio, seen, io_thread, false);
	}
	if (not_ready)
		return park(bio, seen, io_thread, true);

	return pass_on(bio);
}
