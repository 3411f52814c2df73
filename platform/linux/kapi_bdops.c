// SPDX-License-Identifier: GPL-2.0
/*
 * Disk operations tables and their request entries: the kernel's struct
 * block_device_operations, held in the module's opaque kapi_bdops storage
 * for the module's own tables, and pointed at as it is for a driver's.
 *
 * A request entry returns blk_qc_t in 5.15 and nothing from 5.16 on; the
 * module's entries keep the 5.15 form (kapi_submit_bio_fn). A module entry
 * is stored into a 6.1 table as it is: on x86-64 a function returning
 * unsigned int, called through a pointer to a function returning void with
 * the same arguments, is ABI-safe (the caller ignores rax). That holds only
 * while no indirect-call type check traps the mismatch, hence the assertion
 * below. Kernel entries are never called through the module's type:
 * kapi_call_submit_bio calls them through the kernel's.
 */
#include <linux/blkdev.h>
#include <linux/bio.h>
#include <linux/compiler.h>
#include <linux/module.h>
#include <linux/percpu-refcount.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/version.h>

#define KAPI_IMPL
#include "kapi.h"

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
#if defined(CONFIG_CFI_CLANG) || !defined(CONFIG_X86_64)
#error "module request entries (returning unsigned int) sit in void-returning table slots: x86-64 without CFI only"
#endif
#endif

/* The kernel's entry type: void (*)(struct bio *) on 6.1, blk_qc_t (*)(struct bio *) on 5.15. */
typedef typeof(((struct block_device_operations *)0)->submit_bio) snv_table_entry_fn;

/* Through void *: a deliberate conversion between the two entry types (see above). */
#define SNV_TABLE_ENTRY(fn) ((snv_table_entry_fn)(void *)(fn))
#define SNV_MODULE_ENTRY(fn) ((kapi_submit_bio_fn)(void *)(fn))

#define SNV_BDOPS(ops) ((struct block_device_operations *)(ops))
#define SNV_CONST_BDOPS(ops) ((const struct block_device_operations *)(ops))

/* ---- tables ---------------------------------------------------------- */

const struct kapi_bdops *kapi_disk_fops(struct gendisk *disk)
{
	return (const struct kapi_bdops *)READ_ONCE(disk->fops);
}

/* One aligned pointer store: a submitter sees the old table or the new one. */
void kapi_disk_set_fops(struct gendisk *disk, const struct kapi_bdops *fops)
{
	WRITE_ONCE(disk->fops, SNV_CONST_BDOPS(fops));
}

/* Only the kernel's table is copied: a driver's own table is no larger. */
void kapi_bdops_copy(struct kapi_bdops *dst, const struct kapi_bdops *src)
{
	memcpy(dst, src, sizeof(struct block_device_operations));
}

/* Null for a blk-mq disk, whose requests the block layer queues itself. */
kapi_submit_bio_fn kapi_bdops_submit_bio(const struct kapi_bdops *ops)
{
	return SNV_MODULE_ENTRY(SNV_CONST_BDOPS(ops)->submit_bio);
}

void kapi_bdops_set_submit_bio(struct kapi_bdops *ops, kapi_submit_bio_fn fn)
{
	SNV_BDOPS(ops)->submit_bio = SNV_TABLE_ENTRY(fn);
}

/*
 * The module's disks. Up to 6.4 open, release and ioctl have the kernel's
 * own types (fmode_t is an unsigned int to the compiler; kapi_checks.c holds
 * that the types match). 6.5 gives open the disk and a blk_mode_t, and
 * release the disk alone; ioctl keeps its form (blk_mode_t is an unsigned
 * int too). There the table holds the two functions below, which call the
 * module's entries in the old form: the opened device of a disk without
 * partitions is its whole-disk device, and the module's release does not
 * read the mode. The module has one table of its own, set up once at load
 * before any disk exists, so its entries are kept here.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 5, 0)
static struct kapi_blockdev_ops snv_mine;

static int snv_open(struct gendisk *disk, blk_mode_t mode)
{
	return snv_mine.open(disk->part0, (__force unsigned int)mode);
}

static void snv_release(struct gendisk *disk)
{
	snv_mine.release(disk, 0);
}
#endif

void kapi_bdops_init(struct kapi_bdops *ops, const struct kapi_blockdev_ops *mine)
{
	struct block_device_operations *bd = SNV_BDOPS(ops);

	memset(ops, 0, sizeof(*ops));
	bd->owner = THIS_MODULE;
	bd->submit_bio = SNV_TABLE_ENTRY(mine->submit_bio);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 5, 0)
	snv_mine = *mine;
	bd->open = mine->open ? snv_open : NULL;
	bd->release = mine->release ? snv_release : NULL;
#else
	bd->open = mine->open;
	bd->release = mine->release;
#endif
	bd->ioctl = mine->ioctl;
}

/* ---- calling a table's entry ----------------------------------------- */

/*
 * Whether fn is the kernel's blk-mq submit function. Its address is not
 * exported; the module has it from user space, and it is recognised here by
 * its name, once: later calls compare the address.
 */
static unsigned long snv_mq_submit_bio;

static noinline bool snv_names_mq_submit_bio(unsigned long addr)
{
	unsigned long offset;
	char name[32];

	if (kapi_symbol_offset(addr, &offset) || offset)
		return false;
	kapi_symbol_name(addr, name, sizeof(name));
	if (strcmp(name, "blk_mq_submit_bio"))
		return false;
	WRITE_ONCE(snv_mq_submit_bio, addr);
	return true;
}

static bool snv_is_mq_submit_bio(struct request_queue *q, kapi_submit_bio_fn fn)
{
	unsigned long known = READ_ONCE(snv_mq_submit_bio);

	if (known)
		return (unsigned long)fn == known;
	/* A bio-based disk's own entry is never the blk-mq one. */
	return queue_is_mq(q) && snv_names_mq_submit_bio((unsigned long)fn);
}

/*
 * The module calls a disk's own entry from inside its redirected entry for
 * the same bio, still pointed at that disk. The block layer runs an entry
 * from __submit_bio, which holds a usage reference on that disk's queue
 * (q_usage_counter) around the call and drops it when the entry returns.
 *
 * A bio-based driver's entry expects exactly that, and is called directly.
 *
 * blk_mq_submit_bio, which serves a blk-mq disk whose table has no entry,
 * expects something else:
 *  - 5.15: __submit_bio hands it the reference it took and it consumes it
 *    (its request keeps it, or it drops it on failure). The outer reference
 *    is still __submit_bio's to drop, so the call gets one of its own.
 *  - 6.1: __submit_bio takes none for it; it enters the queue itself
 *    (bio_queue_enter, or a request cached in the task's plug that holds
 *    one). Entering while this task holds the outer reference deadlocks
 *    against a freeze that starts in between (the freeze waits for our
 *    reference, bio_queue_enter waits for the freeze to end), so the outer
 *    reference is dropped for the call and taken back afterwards for
 *    __submit_bio to drop. Taking it back is a plain get: it may land on a
 *    queue that froze meanwhile, but it is dropped right after our entry
 *    returns and nothing is submitted under it.
 * Outside a submission loop (no current->bio_list) there is no outer
 * reference, and 6.1's blk_mq_submit_bio needs none. Plugging is the task's
 * own (current->plug), as on the block layer's direct path.
 *
 * The bio may be completed and freed by the call, so the queue is read first.
 */
kapi_blk_qc_t kapi_call_submit_bio(kapi_submit_bio_fn fn, struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);

	if (!snv_is_mq_submit_bio(q, fn)) {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
		SNV_TABLE_ENTRY(fn)(bio);
		return KAPI_BLK_QC_T_NONE;
#else
		return SNV_TABLE_ENTRY(fn)(bio);
#endif
	}
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
	if (current->bio_list) {
		percpu_ref_put(&q->q_usage_counter);
		SNV_TABLE_ENTRY(fn)(bio);
		percpu_ref_get(&q->q_usage_counter);
	} else {
		SNV_TABLE_ENTRY(fn)(bio);
	}
	return KAPI_BLK_QC_T_NONE;
#else
	percpu_ref_get(&q->q_usage_counter);
	return SNV_TABLE_ENTRY(fn)(bio);
#endif
}
