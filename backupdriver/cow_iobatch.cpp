// SPDX-License-Identifier: GPL-2.0
/*
 * Serving a batch of queued requests against the backing file, a run of
 * adjacent pieces per file operation (cow_iobatch.h). The file is a
 * headerless run of slots of one chunk each; a chunk gets the next slot,
 * zero-filled, the first time any of its blocks is written, and the
 * thread's extent map remembers which. The map is the thread's own: only
 * it adds to the map and looks in it, so it does both without the map's
 * lock, which taken per chunk cost the thread most of a copied read.
 */
#include "cow_iobatch.h"
#include "chunk.h"
#include "cow_util.h"
#include "kfc.h"
#include "session.h"
#include "snv_log.h"

static void run_done(struct kapi_file_aio *aio, void *priv, kapi_ssize_t ret);

int io_batch_init(struct io_batch *b, struct file *file, extent_map *em, unsigned long stage_addr,
		  unsigned int stage_size)
{
	memset(b, 0, sizeof(*b));
	b->file = file;
	b->em = em;
	b->stage_addr = stage_addr;
	b->stage_size = stage_size > SNV_STAGING_MAX ? SNV_STAGING_MAX : stage_size;
	b->pages = true;
	b->runs = (io_run *)kzalloc((SNV_RUNS_IN_FLIGHT + 1) * sizeof(*b->runs), GFP_KERNEL);
	b->pending = (u64 *)kmalloc(SNV_PENDING_SLOTS * sizeof(*b->pending), GFP_KERNEL);
	for (unsigned int i = 0; b->runs && i <= SNV_RUNS_IN_FLIGHT; i++) {
		io_run *run = &b->runs[i];

		run->batch = b;
		run->vec = (bio_vec *)kmalloc(SNV_RUN_PIECES * sizeof(*run->vec), GFP_KERNEL);
		run->reqs = (struct bio **)kmalloc(SNV_RUN_PIECES * sizeof(*run->reqs), GFP_KERNEL);
		run->aio = kapi_file_aio_alloc(run_done, run);
		if (!run->vec || !run->reqs || !run->aio) {
			io_batch_free(b);
			return 1;
		}
	}
	b->zero = alloc_page(GFP_KERNEL);
	if (!b->runs || !b->pending || !b->zero) {
		io_batch_free(b);
		return 1;
	}
	memset(page_address(b->zero), 0, PAGE_SIZE);
	return 0;
}

void io_batch_free(struct io_batch *b)
{
	for (unsigned int i = 0; b->runs && i <= SNV_RUNS_IN_FLIGHT; i++) {
		kfree(b->runs[i].vec);
		kfree(b->runs[i].reqs);
		if (b->runs[i].aio)
			kapi_file_aio_free(b->runs[i].aio);
	}
	kfree(b->runs);
	b->runs = nullptr;
	kfree(b->pending);
	b->pending = nullptr;
	if (b->zero)
		__free_page(b->zero);
	b->zero = nullptr;
}

static bool moved_all(struct io_batch *b, int rw, loff_t pos, unsigned int len, ssize_t r)
{
	if (r == (ssize_t)len)
		return true;
	if (rw)
		snv_err("An error occurred while writing to file: offset %llu, length %u, "
			"got %ld\n",
			(unsigned long long)pos, len, (long)r);
	else
		snv_err("An error occurred while reading from file: offset %llu, length "
			"%u, got %ld\n",
			(unsigned long long)pos, len, (long)r);
	return false;
}

/* Through the staging buffer: the pieces gathered there, one file operation. */
static bool staged_io(struct io_batch *b, int rw, const bio_vec *vec, unsigned int nr, unsigned int len,
		      loff_t pos)
{
	unsigned long at = b->stage_addr;

	if (rw) {
		for (unsigned int i = 0; i < nr; at += vec[i].bv_len, i++)
			if (copy_to_user(at, (char *)page_address(vec[i].bv_page) + vec[i].bv_offset,
					 vec[i].bv_len))
				goto fault;
		return buf_to_file_f_op(1, b->file, (char *)b->stage_addr, pos, len, len) >= len;
	}
	if (buf_to_file_f_op(0, b->file, (char *)b->stage_addr, pos, len, len) < len)
		return false;
	for (unsigned int i = 0; i < nr; at += vec[i].bv_len, i++)
		if (copy_from_user((char *)page_address(vec[i].bv_page) + vec[i].bv_offset, at,
				   vec[i].bv_len))
			goto fault;
	return true;
fault:
	snv_err("Error copying %u bytes between the staging buffer at %p and kernel pages!\n", len,
		(void *)b->stage_addr);
	return false;
}

/* One file operation over the pages vec[0..nr), len bytes at pos. */
static bool file_io(struct io_batch *b, int rw, const bio_vec *vec, unsigned int nr, unsigned int len,
		    loff_t pos)
{
	if (!b->file) {
		snv_err("An IO error occurred: file no longer exists.");
		return false;
	}
	if (b->pages) {
		loff_t p = pos;
		ssize_t r = rw ? kapi_file_write_pages(b->file, vec, nr, len, &p)
			       : kapi_file_read_pages(b->file, vec, nr, len, &p);
		if (r != -EOPNOTSUPP)
			return moved_all(b, rw, pos, len, r);
		/* The file takes no pages: user memory from now on. */
		b->pages = false;
	}
	return staged_io(b, rw, vec, nr, len, pos);
}

#define RING (SNV_RUNS_IN_FLIGHT + 1)

/* The first failure fails the session: what follows is refused. [any context] */
static void fail_batch(struct io_batch *b)
{
	if (atomic_inc_return(&b->failed) != 1)
		return;
	snv_err("Failed to do file io!\n");
	invalidate_session(b->cs, "FILE IO ERROR");
}

/* Each request of the run gives back the count the run held, failed first
 * if the run failed; the last one back completes it. complete() comes
 * last: once the thread's wait for it returns, nothing here touches the
 * run any more. [any context] */
static void end_run(struct io_batch *b, io_run *run, bool ok)
{
	for (unsigned int i = 0; i < run->nreq; i++) {
		/* Success leaves the status alone: another piece, or a chained
		 * one, may have failed the request already. */
		if (!ok)
			kapi_bio_set_status(run->reqs[i], BLK_STS_IOERR);
		bio_endio(run->reqs[i]);
	}
	if (!ok)
		fail_batch(b);
	complete(&run->done);
}

static io_run *gathering(struct io_batch *b)
{
	return &b->runs[(b->head + b->flying) % RING];
}

static void run_done(struct kapi_file_aio *aio, void *priv, kapi_ssize_t ret)
{
	io_run *run = (io_run *)priv;

	end_run(run->batch, run, moved_all(run->batch, run->rw, run->pos, run->len, ret));
}

/* The oldest run is taken back once it has ended. */
static void retire(struct io_batch *b)
{
	io_run *run = &b->runs[b->head];

	if (run->started)
		wait_for_completion(&run->done);
	run->nr = 0;
	run->len = 0;
	run->nreq = 0;
	run->slot_end = 0;
	run->started = false;
	b->head = (b->head + 1) % RING;
	b->flying--;
}

/* A new slot reads as zeros: fallocate where the file can, else written
 * zeros. Its range is past every slot of the runs started, so order does
 * not matter. */
static bool zero_slot(struct io_batch *b, loff_t pos, u64 len)
{
	if (kapi_file_has_fallocate(b->file)) {
		long r = kapi_file_fallocate(b->file, FALLOC_FL_ZERO_RANGE, pos, (loff_t)len);
		if (r == 0)
			return true;
		if (r != -EOPNOTSUPP)
			snv_err("zeroBlock: fallocate failed: %d\n", (int)r);
	}
	bio_vec zeros[8];
	for (unsigned int i = 0; i < 8; i++)
		zeros[i] = {b->zero, (unsigned int)PAGE_SIZE, 0};
	while (len) {
		unsigned int n = len < sizeof(zeros) / sizeof(zeros[0]) * PAGE_SIZE
					 ? (unsigned int)len
					 : (unsigned int)(sizeof(zeros) / sizeof(zeros[0]) * PAGE_SIZE);
		if (n > b->stage_size)
			n = b->stage_size;
		unsigned int nr = (n + PAGE_SIZE - 1) / PAGE_SIZE;
		unsigned int tail = n - (nr - 1) * PAGE_SIZE;

		zeros[nr - 1].bv_len = tail;
		bool ok = file_io(b, 1, zeros, nr, n, pos);
		zeros[nr - 1].bv_len = PAGE_SIZE;
		if (!ok)
			return false;
		pos += n;
		len -= n;
	}
	return true;
}

/* The new slots the runs write into read as zeros before the runs start.
 * The slots given out since the last zeroing go in one fallocate where the
 * file has it, so a batch of new slots costs one file-system call (each
 * waits for the direct transfers in flight); else, or when that fails, slot
 * by slot up to slot upto, as each would have been on its own. False after
 * a message when a slot cannot be zeroed. */
static bool zero_pending(struct io_batch *b, u64 upto)
{
	u64 chunk_bytes = (u64)b->cs->chunk_len * b->cs->blk_size;

	if (upto <= b->zeroed_to)
		return true;
	if (b->zero_failed)
		return false;
	if (b->npending > 1 && kapi_file_has_fallocate(b->file) &&
	    kapi_file_fallocate(b->file, FALLOC_FL_ZERO_RANGE, (loff_t)(b->zeroed_to * chunk_bytes),
				(loff_t)(b->npending * chunk_bytes)) == 0) {
		b->zeroed_to += b->npending;
		b->npending = 0;
		return true;
	}
	while (b->zeroed_to < upto) {
		u64 chunk = b->pending[b->zeroed_to % SNV_PENDING_SLOTS];

		if (!zero_slot(b, (loff_t)(b->zeroed_to * chunk_bytes), chunk_bytes)) {
			snv_err("Failed to zero out extent %llu -> %llu\n", chunk, b->zeroed_to);
			b->zero_failed = true;
			return false;
		}
		b->zeroed_to++;
		b->npending--;
	}
	return true;
}

/* Starts the runs gathered and not started, oldest first: a direct
 * transfer each where the file takes it, else at once. */
static void start_ready(struct io_batch *b)
{
	for (unsigned int i = 0; i < b->flying; i++) {
		io_run *run = &b->runs[(b->head + i) % RING];

		if (run->started)
			continue;
		run->started = true;
		init_completion(&run->done);
		if (run->rw && !atomic_read(&b->failed) && !zero_pending(b, run->slot_end))
			fail_batch(b);
		if (atomic_read(&b->failed)) {
			end_run(b, run, false);
			continue;
		}
		int r = b->file ? kapi_file_aio_start(run->aio, b->file, run->rw,
						      (const kapi_bio_vec *)run->vec, run->nr, run->len,
						      run->pos)
				: -EOPNOTSUPP;
		if (r == 0)
			continue;
		if (r != -EOPNOTSUPP)
			end_run(b, run, moved_all(b, run->rw, run->pos, run->len, r));
		else
			end_run(b, run, file_io(b, run->rw, run->vec, run->nr, run->len, run->pos));
	}
}

void io_batch_drain(struct io_batch *b)
{
	start_ready(b);
	while (b->flying)
		retire(b);
}

/* Whether run shares bytes with a run gathered before it and not taken
 * back, one of them a write. */
static bool meets_flying(struct io_batch *b, const io_run *run)
{
	for (unsigned int i = 0; i < b->flying; i++) {
		const io_run *o = &b->runs[(b->head + i) % RING];

		if ((o->rw || run->rw) && run->pos < o->pos + o->len && o->pos < run->pos + run->len)
			return true;
	}
	return false;
}

/* The gathered run is ready to go: it starts with the others at the end of
 * the batch, or earlier when it must wait for one of them or the ring is
 * full. */
static void flush_run(struct io_batch *b)
{
	io_run *run = gathering(b);

	if (!run->nr)
		return;
	if (meets_flying(b, run))
		io_batch_drain(b);
	if (b->flying == SNV_RUNS_IN_FLIGHT) {
		start_ready(b);
		retire(b);
	}
	b->flying++;
}

/* Adds a piece of bio in a slot to the run, ending the run first where the
 * piece cannot join it. */
static bool add_piece(struct io_batch *b, struct bio *bio, int rw, loff_t pos, u64 slot, struct page *page,
		      unsigned int offset, unsigned int len)
{
	if (!b->stage_size)
		return false;
	while (len) {
		io_run *run = gathering(b);

		if (run->nr && (rw != run->rw || pos != run->pos + run->len || run->len == b->stage_size ||
				run->nr == SNV_RUN_PIECES)) {
			flush_run(b);
			run = gathering(b);
		}
		unsigned int n = len < b->stage_size - run->len ? len : b->stage_size - run->len;
		bio_vec *last = run->nr ? &run->vec[run->nr - 1] : nullptr;

		if (!run->nr) {
			run->rw = rw;
			run->pos = pos;
		}
		if (!run->nreq || run->reqs[run->nreq - 1] != bio) {
			kapi_bio_hold_completion(bio);
			run->reqs[run->nreq++] = bio;
		}
		if (rw && run->slot_end < slot + 1)
			run->slot_end = slot + 1;
		if (last && last->bv_page == page && last->bv_offset + last->bv_len == offset)
			last->bv_len += n;
		else
			run->vec[run->nr++] = {page, n, offset};
		run->len += n;
		pos += n;
		offset += n;
		len -= n;
	}
	return true;
}

/* The chunk's node, looked for first right after the last one found:
 * requests mostly go through adjacent chunks. */
static extent_node *find_chunk(struct io_batch *b, unsigned long long chunk)
{
	extent_node *en = _extent_search_from(&b->em->root, b->last, chunk);

	if (en)
		b->last = en;
	return en;
}

/* The file slot of a chunk: found, or for a write given out (the next
 * slot; it is zeroed before a run writes into it). False after a message,
 * unless quiet: the placing pass tries again and says why. */
static bool chunk_slot(struct io_batch *b, unsigned long long *pos, int rw, unsigned long long chunk,
		       u64 *slot, bool quiet)
{
	extent_node *en = find_chunk(b, chunk);

	if (en) {
		*slot = en->value;
		return true;
	}
	if (!rw) {
		snv_err("READ BEFORE WRITE: chunk: %llu, POS: %lld\n", chunk, (long long)*pos);
		return false;
	}
	/* No more slots wait for zeros than are remembered. */
	if (b->npending == SNV_PENDING_SLOTS && !zero_pending(b, *pos))
		return false;
	en = _extent_add(b->em, chunk, *pos);
	if (!en) {
		if (!quiet)
			snv_err("Failed to add extent %llu -> %llu\n", chunk, *pos);
		return false;
	}
	b->last = en;
	*slot = *pos;
	*pos += 1;
	b->pending[*slot % SNV_PENDING_SLOTS] = chunk;
	b->npending++;
	return true;
}

/* The request's pieces join the runs; false when one cannot be placed. */
static bool add_request(struct io_batch *b, unsigned long long *pos, struct bio *bio)
{
	cow_session *cs = b->cs;
	int rw = (int)(op_is_write(kapi_bio_opf(bio)));
	u64 chunk_bytes = (u64)cs->chunk_len * cs->blk_size;
	u64 at = (u64)kapi_bio_iter(bio)->bi_sector * SECTOR_SIZE;
	/* Where the walk is, as a chunk and the bytes into it: moved along
	 * piece by piece, without a division each. */
	u64 chunk = at / chunk_bytes, in = at - chunk * chunk_bytes;
	u64 looked = ~0ULL, slot = 0; /* the chunk last looked up, and its slot */
	bvec_iter iter;
	bio_vec seg;

	bio_for_each_segment (seg, bio, iter) {
		/* Bytes past a segment's last whole sector have no place in the file. */
		if (seg.bv_len % SECTOR_SIZE) {
			snv_err("Failed to do IO on sector, segment of %u bytes\n", seg.bv_len);
			return false;
		}
		for (unsigned int done = 0; done < seg.bv_len;) {
			u64 left = chunk_bytes - in;
			unsigned int n = seg.bv_len - done < left ? seg.bv_len - done : (unsigned int)left;

			/* A chunk's pieces come one after another: it is looked up once. */
			if (chunk != looked) {
				if (!chunk_slot(b, pos, rw, chunk, &slot, false))
					return false;
				looked = chunk;
			}
			if (!add_piece(b, bio, rw, (loff_t)(slot * chunk_bytes + in), slot, seg.bv_page,
				       seg.bv_offset + done, n))
				return false;
			done += n;
			in += n;
			if (in == chunk_bytes) {
				chunk++;
				in = 0;
			}
		}
	}
	return true;
}

/* Before any placing: a read's chunks looked for, a write's new ones given
 * their slots, each chunk the request's bytes lie in once. False, silently,
 * where placing would fail for want of a slot. */
static bool request_slots(struct io_batch *b, unsigned long long *pos, struct bio *bio)
{
	cow_session *cs = b->cs;
	int rw = (int)(op_is_write(kapi_bio_opf(bio)));
	u64 chunk_bytes = (u64)cs->chunk_len * cs->blk_size;
	u64 at = (u64)kapi_bio_iter(bio)->bi_sector * SECTOR_SIZE;
	u64 len = kapi_bio_iter(bio)->bi_size, slot;

	if (!len)
		return true;
	for (u64 chunk = at / chunk_bytes, last = (at + len - 1) / chunk_bytes; chunk <= last; chunk++)
		if (rw ? !chunk_slot(b, pos, rw, chunk, &slot, true) : !find_chunk(b, chunk))
			return false;
	return true;
}

static bool refused(cow_session *cs)
{
	return atomic_read(&cs->thread_info->io_threads_stop) || !is_valid_session(cs);
}

/*
 * The new chunks the list's writes meet get their slots first, in queue
 * order, and those slots are zeroed in one go before any of the list's
 * runs starts: a zeroing waits for every transfer in flight, so zeroing
 * each run's slots as it starts would let one run fly at a time. Stops
 * where placing would fail, which then says why. A slot that cannot be
 * zeroed fails the first run that writes into it, as before.
 */
static void give_slots(struct io_batch *b, unsigned long long *pos, bio_list *list)
{
	for (struct bio *bio = list->head; bio; bio = kapi_bio_next(bio))
		if (!request_slots(b, pos, bio))
			break;
	zero_pending(b, *pos);
}

void io_batch_serve(cow_session *cs, struct io_batch *b, unsigned long long *pos, bio_list *list)
{
	struct bio *bio;

	b->cs = cs;
	if (!refused(cs))
		give_slots(b, pos, list);
	while ((bio = bio_list_pop(list))) {
		/* A dropped request must not look served. */
		if (refused(cs)) {
			bio_endIO(bio, BLK_STS_IOERR);
			continue;
		}
		/* Each run the request joins takes a completion count of its
		 * own; the request's first count is held while its pieces join
		 * runs (some may end meanwhile) and given back below, so the
		 * last of them to end completes it. */
		if (!add_request(b, pos, bio)) {
			if (!is_error(cs)) {
				snv_err("Failed to do file io!\n");
				invalidate_session(cs, "FILE IO ERROR");
			}
			kapi_bio_set_status(bio, BLK_STS_IOERR);
		}
		bio_endio(bio);
	}
	flush_run(b);
	start_ready(b);
}
