// SPDX-License-Identifier: GPL-2.0
/*
 * The submission loop of Linux 5.15 (submit_bio_noacct and
 * __submit_bio_noacct): only one entry call is active per task; a bio
 * submitted while one runs waits on current->bio_list and is handed on
 * after the entry returns, lower queues before the same queue before what
 * was pending. This order is what lets a request entry resubmit a write
 * behind the reads it started instead of sleeping.
 */
#include "block_internal.h"

#include <cerrno>

namespace sim
{
namespace
{

void list_add(kapi_bio_list *l, bio *b)
{
	b->bi_next = nullptr;
	if (l->tail)
		l->tail->bi_next = b;
	else
		l->head = b;
	l->tail = b;
}

bio *list_pop(kapi_bio_list *l)
{
	bio *b = l->head;
	if (b) {
		l->head = b->bi_next;
		if (!l->head)
			l->tail = nullptr;
		b->bi_next = nullptr;
	}
	return b;
}

void list_merge(kapi_bio_list *l, kapi_bio_list *more)
{
	if (!more->head)
		return;
	if (l->tail)
		l->tail->bi_next = more->head;
	else
		l->head = more->head;
	l->tail = more->tail;
}

/* submit_bio_checks: the end-of-device check and the partition remap, for
 * a bio not remapped yet. False when the bio was ended here. */
bool checks(bio *b)
{
	block_device *bdev = b->bi_bdev;
	if (b->bi_flags.load() & BIO_REMAPPED)
		return true;
	unsigned long long max = (unsigned long long)bdev->i_size.load() >> SECTOR_SHIFT;
	unsigned int nr = b->bi_iter.bi_size >> SECTOR_SHIFT;
	if (nr && max && (nr > max || b->bi_iter.bi_sector > max - nr)) {
		bio_end_with(b, KAPI_BLK_STS_IOERR);
		return false;
	}
	if (bdev->bd_partno) {
		if (nr)
			b->bi_iter.bi_sector += bdev->bd_start_sect;
		b->bi_flags.fetch_or(BIO_REMAPPED);
	}
	return true;
}

/* One entry call: the disk's table as it is now. */
kapi_blk_qc_t call_entry(bio *b)
{
	gendisk *d = b->bi_bdev->bd_disk;
	const kapi_bdops *ops = d->fops.load();
	kapi_submit_bio_fn fn = ops ? sim_ops(ops)->submit_bio : nullptr;
	return fn ? fn(b) : blk_mq_submit_bio(b);
}

kapi_blk_qc_t submit_loop(Task *t, bio *b)
{
	kapi_bio_list lists[2] = {};
	kapi_blk_qc_t ret = KAPI_BLK_QC_T_NONE;
	t->bio_list = lists;
	do {
		gendisk *d = b->bi_bdev->bd_disk;
		request_queue *q = d->queue;
		if (!queue_enter(d)) {
			bio_end_with(b, KAPI_BLK_STS_IOERR);
			continue;
		}
		/* A fresh list for what this entry submits. */
		lists[1] = lists[0];
		lists[0] = {};
		ret = call_entry(b);
		queue_exit(d);

		kapi_bio_list lower = {}, same = {};
		while (bio *n = list_pop(&lists[0]))
			list_add(n->bi_bdev->bd_disk->queue == q ? &same : &lower, n);
		list_merge(&lists[0], &lower);
		list_merge(&lists[0], &same);
		list_merge(&lists[0], &lists[1]);
	} while ((b = list_pop(&lists[0])));
	t->bio_list = nullptr;
	return ret;
}

} // namespace
} // namespace sim

using namespace sim;

extern "C" {

kapi_blk_qc_t kapi_submit_bio_noacct(struct bio *bio)
{
	might_sleep("submit_bio_noacct");
	if (!bio_ok(bio, "submit_bio_noacct"))
		return KAPI_BLK_QC_T_NONE;
	if (!bio->bi_bdev || bio->bi_bdev->magic != BDEV_MAGIC) {
		violation("block: submit_bio_noacct of a bio without a live block device");
		return KAPI_BLK_QC_T_NONE;
	}
	if (!checks(bio))
		return KAPI_BLK_QC_T_NONE;
	Task *t = cur();
	if (t->bio_list) {
		list_add(static_cast<kapi_bio_list *>(t->bio_list), bio);
		return KAPI_BLK_QC_T_NONE;
	}
	if (bio->bi_next)
		violation("block: submit_bio_noacct of a bio that is still on a list (bi_next set)");
	return submit_loop(t, bio);
}

struct kapi_bio_list *kapi_current_bio_list(void)
{
	return static_cast<kapi_bio_list *>(cur()->bio_list);
}

kapi_blk_qc_t kapi_call_submit_bio(kapi_submit_bio_fn fn, struct bio *bio)
{
	return fn(bio);
}

/* Redirection here is a table store: nothing to set up beforehand. */
void kapi_disk_prepare_redirect(struct gendisk *disk)
{
	might_sleep("disk_prepare_redirect");
	(void)disk;
}

/* The kernel's symbol table has one blk_mq_submit_bio; any other address is refused. */
int kapi_set_mq_submit_bio(kapi_submit_bio_fn fn)
{
	return fn == blk_mq_submit_bio ? 0 : -EINVAL;
}

} /* extern "C" */
