// SPDX-License-Identifier: GPL-2.0
/*
 * Bios, bio sets, submission and block devices on a real kernel. Disk
 * operations tables and their request entries live in kapi_bdops.c, disks
 * and queues in kapi_disk.c.
 *
 * Compiled for 5.15, 6.1 and 6.12; the differences sit behind version checks.
 */
#include <linux/bio.h>
#include <linux/blk-cgroup.h>
#include <linux/blkdev.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/version.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_flags.h"

/* kapi_checks.c holds that this layout cast is exact. */
#define SNV_BIO_SET(bs) ((struct bio_set *)(bs))

/* ---- bio fields ------------------------------------------------------ */

struct kapi_bvec_iter *kapi_bio_iter(struct bio *bio)
{
	return (struct kapi_bvec_iter *)&bio->bi_iter;
}

/* bi_opf is a blk_opf_t in 6.1, a plain unsigned int in 5.15. */
unsigned int kapi_bio_opf(const struct bio *bio)
{
	return (__force unsigned int)bio->bi_opf;
}

void kapi_bio_set_opf(struct bio *bio, unsigned int opf)
{
	bio->bi_opf = (__force typeof(bio->bi_opf))opf;
}

struct block_device *kapi_bio_bdev(const struct bio *bio)
{
	return bio->bi_bdev;
}

/* The kernel's own: it also clears BIO_REMAPPED, so that submission maps a
 * partition's sector onto the disk again, and re-associates the blkg. */
void kapi_bio_set_dev(struct bio *bio, struct block_device *bdev)
{
	bio_set_dev(bio, bdev);
}

kapi_bio_end_io_t kapi_bio_end_io(const struct bio *bio)
{
	return bio->bi_end_io;
}

void kapi_bio_set_end_io(struct bio *bio, kapi_bio_end_io_t fn)
{
	bio->bi_end_io = fn;
}

void *kapi_bio_private(const struct bio *bio)
{
	return bio->bi_private;
}

void kapi_bio_set_private(struct bio *bio, void *priv)
{
	bio->bi_private = priv;
}

kapi_blk_status_t kapi_bio_status(const struct bio *bio)
{
	return (__force kapi_blk_status_t)bio->bi_status;
}

void kapi_bio_set_status(struct bio *bio, kapi_blk_status_t status)
{
	bio->bi_status = (__force blk_status_t)status;
}

struct bio *kapi_bio_next(const struct bio *bio)
{
	return bio->bi_next;
}

void kapi_bio_set_next(struct bio *bio, struct bio *next)
{
	bio->bi_next = next;
}

struct kapi_bio_vec *kapi_bio_io_vec(struct bio *bio)
{
	return (struct kapi_bio_vec *)bio->bi_io_vec;
}

unsigned short kapi_bio_vcnt(const struct bio *bio)
{
	return bio->bi_vcnt;
}

/* Also marks the bio BIO_CHAIN, which is what makes bio_endio count. */
/*
 * A plain raise of the count, without bio_inc_remaining's BIO_CHAIN flag: on
 * a bio that was never chained the flag would make the next bio_endio only
 * count down, and the bio would never complete. bio_endio looks at the count
 * only while the flag is set, so a chained parent whose last completion just
 * cleared it completes again, and any other bio completes as it would.
 */
void kapi_bio_inc_remaining(struct bio *bio)
{
	atomic_inc(&bio->__bi_remaining);
}

/*
 * Whoever holds an unchained bio owns its completion: nobody else counts on
 * __bi_remaining (bio_remaining_done reads it only under BIO_CHAIN, which
 * bio_chain sets before a child can be in flight and the last completion
 * clears), so setting it back is safe. Same in 5.15, 6.1 and 6.12.
 */
void kapi_bio_hold_completion(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_CHAIN))
		atomic_set(&bio->__bi_remaining, 1);
	bio_inc_remaining(bio);
}

/* ---- bio operations -------------------------------------------------- */

struct kapi_bio_set *kapi_fs_bio_set(void)
{
	return (struct kapi_bio_set *)&fs_bio_set;
}

/*
 * 5.18 moved the device and the operation into the allocation. The module
 * sets both itself afterwards, so the bio starts with no device (and so no
 * blkg) and operation 0, a read, as a 5.15 allocation does.
 */
struct bio *kapi_bio_alloc_bioset(kapi_gfp_t gfp, unsigned short nr_vecs, struct kapi_bio_set *bs,
				  const char *site)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 18, 0)
	return bio_alloc_bioset(NULL, nr_vecs, 0, SNV_GFP(gfp), SNV_BIO_SET(bs));
#else
	return bio_alloc_bioset(SNV_GFP(gfp), nr_vecs, SNV_BIO_SET(bs));
#endif
}

int kapi_bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	return bio_add_page(bio, page, len, off);
}

/* __bio_add_page (5.15, 6.1, 6.12) appends a vector and adds its length,
 * testing only, with a warning, that the bio is not a clone and not full;
 * the count of vectors is tested here first, so it never warns. */
unsigned int kapi_bio_add_pages(struct bio *bio, struct page *const *pages, unsigned int n, unsigned int len)
{
	unsigned int i;

	for (i = 0; i < n && bio->bi_vcnt < bio->bi_max_vecs; i++)
		__bio_add_page(bio, pages[i], len, 0);
	return i;
}

struct bio *kapi_bio_split(struct bio *bio, int sectors, kapi_gfp_t gfp, struct kapi_bio_set *bs,
			   const char *site)
{
	return bio_split(bio, sectors, SNV_GFP(gfp), SNV_BIO_SET(bs));
}

void kapi_bio_chain(struct bio *bio, struct bio *parent)
{
	bio_chain(bio, parent);
}

void kapi_bio_endio(struct bio *bio)
{
	bio_endio(bio);
}

void kapi_bio_put(struct bio *bio)
{
	bio_put(bio);
}

/*
 * The root group of the device's queue, whatever cgroup the submitting task
 * is in, with a reference that the bio drops when it is freed. The kernel
 * finds the queue through the bio's device, so the bio is pointed at bdev
 * first when it is not already. The root css is the exported way to name
 * the root group on both kernels (5.15's blkcg_root itself became private to
 * the block layer in 5.18); without block cgroups this is a no-op.
 */
void kapi_bio_associate_root_blkg(struct bio *bio, struct block_device *bdev)
{
	if (bio->bi_bdev != bdev)
		bio_set_dev(bio, bdev);
	bio_associate_blkg_from_css(bio, blkcg_root_css);
}

/* The flags (BIOSET_NEED_BVECS 1, BIOSET_NEED_RESCUER 2) are the same in 5.15, 6.1 and 6.12. */
int kapi_bioset_init(struct kapi_bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags,
		     const char *site)
{
	return bioset_init(SNV_BIO_SET(bs), pool_size, front_pad, flags);
}

void kapi_bioset_exit(struct kapi_bio_set *bs)
{
	bioset_exit(SNV_BIO_SET(bs));
}

/* 5.16 made submission return nothing; the module's callers only pass the value on. */
kapi_blk_qc_t kapi_submit_bio_noacct(struct bio *bio)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
	submit_bio_noacct(bio);
	return KAPI_BLK_QC_T_NONE;
#else
	return submit_bio_noacct(bio);
#endif
}

/* The pair of lists the submission loop keeps on its stack; [0] is the running entry's. */
struct kapi_bio_list *kapi_current_bio_list(void)
{
	return (struct kapi_bio_list *)current->bio_list;
}

/* ---- block devices --------------------------------------------------- */

/*
 * Opening a device. The module's device numbers use the kernel's 20 minor
 * bits (kapi_checks.c); it opens devices for reading, never exclusively.
 *
 * 6.9 made an open a file: bdev_file_open_by_dev returns one, and its last
 * put closes the device. The module keeps the device, so the glue keeps
 * each open's file until the matching put; with no exclusive holder any of
 * a device's files closes one open of it. The close must be done when the
 * put returns, as blkdev_put's was: fput would leave it to the caller's
 * return to user space (or to a work item), and the module counts the
 * opens of its own disks, say while it retries a stop that opened one, in
 * the same call. The glue holds the file's only reference (it is in no
 * file table), so __fput_sync closes it at once, taking what blkdev_put
 * took (the disk's open_mutex) and nothing of a file system: no holder.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 9, 0)
struct snv_bdev_file {
	struct list_head node;
	struct block_device *bdev;
	struct file *file;
};

/* Guards snv_bdev_files; held only around list changes. */
static DEFINE_MUTEX(snv_bdev_files_lock);
static LIST_HEAD(snv_bdev_files);

struct block_device *kapi_blkdev_get_by_dev(kapi_u32 dev, unsigned int mode, void *holder)
{
	struct snv_bdev_file *open;
	struct file *file;

	open = kmalloc(sizeof(*open), GFP_KERNEL);
	if (!open)
		return ERR_PTR(-ENOMEM);
	file = bdev_file_open_by_dev((dev_t)dev, (__force blk_mode_t)mode, holder, NULL);
	if (IS_ERR(file)) {
		kfree(open);
		return ERR_CAST(file);
	}
	open->bdev = file_bdev(file);
	open->file = file;
	mutex_lock(&snv_bdev_files_lock);
	list_add(&open->node, &snv_bdev_files);
	mutex_unlock(&snv_bdev_files_lock);
	return open->bdev;
}

void kapi_blkdev_put(struct block_device *bdev, unsigned int mode)
{
	struct snv_bdev_file *open, *found = NULL;

	mutex_lock(&snv_bdev_files_lock);
	list_for_each_entry (open, &snv_bdev_files, node) {
		if (open->bdev == bdev) {
			found = open;
			list_del(&open->node);
			break;
		}
	}
	mutex_unlock(&snv_bdev_files_lock);
	if (WARN_ON_ONCE(!found))
		return;
	__fput_sync(found->file);
	kfree(found);
}
#else
struct block_device *kapi_blkdev_get_by_dev(kapi_u32 dev, unsigned int mode, void *holder)
{
	return blkdev_get_by_dev((dev_t)dev, (__force fmode_t)mode, holder);
}

void kapi_blkdev_put(struct block_device *bdev, unsigned int mode)
{
	blkdev_put(bdev, (__force fmode_t)mode);
}
#endif

struct gendisk *kapi_bdev_disk(struct block_device *bdev)
{
	return bdev->bd_disk;
}

/*
 * The file system mounted on the device, or NULL. Up to 6.5 the super block
 * is bd_super, set while mounted. 6.6 dropped it: a file system that claims
 * its device does so with its super block as holder and fs_holder_ops as
 * the holder's operations, both read under bd_holder_lock. Like bd_super
 * the pointer holds no reference; the module reads it under
 * bd_fsfreeze_mutex, as before. (A device some file system claims for its
 * external log also names that super block on 6.12; bd_super named none.)
 */
struct super_block *kapi_bdev_super(struct block_device *bdev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 6, 0)
	struct super_block *sb = NULL;

	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops == &fs_holder_ops)
		sb = bdev->bd_holder;
	mutex_unlock(&bdev->bd_holder_lock);
	return sb;
#else
	return bdev->bd_super;
#endif
}

kapi_sector_t kapi_bdev_start_sect(struct block_device *bdev)
{
	return bdev->bd_start_sect;
}

/* 6.10 dropped bd_inode; bdev_nr_bytes reads the same size. */
kapi_s64 kapi_bdev_size(struct block_device *bdev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 10, 0)
	return bdev_nr_bytes(bdev);
#else
	return i_size_read(bdev->bd_inode);
#endif
}

kapi_u32 kapi_bdev_dev(struct block_device *bdev)
{
	return bdev->bd_dev;
}

void kapi_bdev_lock_fsfreeze(struct block_device *bdev)
{
	mutex_lock(&bdev->bd_fsfreeze_mutex);
}

void kapi_bdev_unlock_fsfreeze(struct block_device *bdev)
{
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

/*
 * The mounted file system's dirty data, then the device's. 6.6 removed
 * fsync_bdev: the file system is reached through its holder operations'
 * sync, which drops bd_holder_lock, as the kernel's BLKFLSBUF does.
 */
int kapi_fsync_bdev(struct block_device *bdev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 6, 0)
	mutex_lock(&bdev->bd_holder_lock);
	if (bdev->bd_holder_ops && bdev->bd_holder_ops->sync)
		bdev->bd_holder_ops->sync(bdev);
	else
		mutex_unlock(&bdev->bd_holder_lock);
	return sync_blockdev(bdev);
#else
	return fsync_bdev(bdev);
#endif
}

/* 6.8 renamed freeze_bdev and thaw_bdev; the contract is the same. */
int kapi_freeze_bdev(struct block_device *bdev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 8, 0)
	return bdev_freeze(bdev);
#else
	return freeze_bdev(bdev);
#endif
}

int kapi_thaw_bdev(struct block_device *bdev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 8, 0)
	return bdev_thaw(bdev);
#else
	return thaw_bdev(bdev);
#endif
}

unsigned long kapi_sb_blocksize(struct super_block *sb)
{
	return sb->s_blocksize;
}
