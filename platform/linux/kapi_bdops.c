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
#include <linux/string.h>
#include <linux/version.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_intercept.h"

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

/* ---- tables ----------------------------------------------------------- */

/* kapi_disk_fops and kapi_disk_set_fops, which redirect a disk, live in kapi_intercept.c. */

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
 * The module calls a disk's own entry from inside its redirected entry for
 * the same bio, still pointed at that disk.
 *
 * A bio-based driver's entry is called as __submit_bio calls it: directly,
 * inside the queue usage reference __submit_bio holds around the module's
 * entry. Its address sits in its table, so it is a valid indirect-call
 * target on IBT kernels.
 *
 * blk_mq_submit_bio serves a blk-mq disk, whose requests reach the module
 * only through kapi_intercept.c's redirection; it is called there directly,
 * with the queue reference that kernel's blk_mq_submit_bio expects.
 */
kapi_blk_qc_t kapi_call_submit_bio(kapi_submit_bio_fn fn, struct bio *bio)
{
	if (snv_is_mq_submit_bio(fn))
		return snv_pass_to_mq(bio);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
	SNV_TABLE_ENTRY(fn)(bio);
	return KAPI_BLK_QC_T_NONE;
#else
	return SNV_TABLE_ENTRY(fn)(bio);
#endif
}
