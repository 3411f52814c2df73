// SPDX-License-Identifier: GPL-2.0
/*
 * Disks and their queues on a real kernel: the fields the module reads,
 * registration and removal of the module's own bio-based disks, and their
 * queue limits. Operations tables live in kapi_bdops.c.
 *
 * Compiled for 5.15, 6.1 and 6.12; the differences sit behind version checks.
 */
#include <linux/blkdev.h>
#include <linux/string.h>
#include <linux/version.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
#include <linux/blk-integrity.h>
#endif

#define KAPI_IMPL
#include "kapi.h"

/* ---- disk fields ----------------------------------------------------- */

int kapi_disk_major(struct gendisk *disk)
{
	return disk->major;
}

int kapi_disk_first_minor(struct gendisk *disk)
{
	return disk->first_minor;
}

int kapi_disk_minors(struct gendisk *disk)
{
	return disk->minors;
}

struct block_device *kapi_disk_part0(struct gendisk *disk)
{
	return disk->part0;
}

void *kapi_disk_private(struct gendisk *disk)
{
	return disk->private_data;
}

void kapi_disk_set_private(struct gendisk *disk, void *priv)
{
	disk->private_data = priv;
}

struct request_queue *kapi_disk_queue(struct gendisk *disk)
{
	return disk->queue;
}

unsigned int kapi_queue_physical_block_size(struct request_queue *q)
{
	return queue_physical_block_size(q);
}

/* ---- registration and removal ---------------------------------------- */

/* No probe routine: opening an unknown minor of the major finds nothing. */
int kapi_register_blkdev(unsigned int major, const char *name, const char *site)
{
	return __register_blkdev(major, name, NULL);
}

void kapi_unregister_blkdev(unsigned int major, const char *name)
{
	unregister_blkdev(major, name);
}

/*
 * A disk with a queue of its own for a bio-based driver; NULL on failure.
 * 6.9 gave blk_alloc_disk the disk's queue limits (NULL: the defaults, which
 * kapi_blk_queue_limit then changes one by one) and an ERR_PTR on failure.
 */
struct gendisk *kapi_blk_alloc_disk(int node, const char *site)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 9, 0)
	struct gendisk *disk = blk_alloc_disk(NULL, node);

	return IS_ERR(disk) ? NULL : disk;
#else
	return blk_alloc_disk(node);
#endif
}

/*
 * 5.17 renamed GENHD_FL_NO_PART_SCAN to GENHD_FL_NO_PART and widened it: no
 * partition scan when the disk is added, as before, and no partitions added
 * later through BLKPG either. For the module's one-minor disks the result
 * is the same: no partitions, on either kernel.
 */
void kapi_disk_setup(struct gendisk *disk, int major, int first_minor, int minors, const char *name,
		     const struct kapi_bdops *fops, void *private_data)
{
	disk->major = major;
	disk->first_minor = first_minor;
	disk->minors = minors;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
	disk->flags |= GENHD_FL_NO_PART;
#else
	disk->flags |= GENHD_FL_NO_PART_SCAN;
#endif
	strscpy(disk->disk_name, name, sizeof(disk->disk_name));
	disk->fops = (const struct block_device_operations *)fops;
	disk->private_data = private_data;
}

void kapi_set_capacity(struct gendisk *disk, kapi_sector_t sectors)
{
	set_capacity(disk, sectors);
}

int kapi_device_add_disk(struct gendisk *disk, const char *site)
{
	return device_add_disk(NULL, disk, NULL);
}

void kapi_del_gendisk(struct gendisk *disk)
{
	del_gendisk(disk);
}

/*
 * Releasing a blk_alloc_disk disk. The module's two sequences are
 *   removal:      del_gendisk; blk_cleanup_queue(queue); put_disk
 *   failed add:   blk_cleanup_disk
 * and each must drop the disk's one reference exactly once.
 *   5.15: blk_cleanup_queue marks the queue dying, drains it and drops the
 *         queue's own reference; blk_cleanup_disk is blk_cleanup_queue plus
 *         put_disk; put_disk drops the disk's reference.
 *   6.1:  6.0 removed both cleanup calls. del_gendisk marks the queue of a
 *         disk that owns it dying and drains it, and the disk's last put
 *         releases that queue with it. So cleaning up the queue is nothing,
 *         and cleaning up the disk is put_disk, also for a disk that was
 *         never added.
 */
void kapi_blk_cleanup_queue(struct request_queue *q)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 0, 0)
	blk_cleanup_queue(q);
#endif
}

void kapi_blk_cleanup_disk(struct gendisk *disk)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 0, 0)
	blk_cleanup_disk(disk);
#else
	put_disk(disk);
#endif
}

void kapi_put_disk(struct gendisk *disk)
{
	put_disk(disk);
}

/* ---- queue limits ---------------------------------------------------- */

/*
 * Each limit with 6.1's rules: its setters raise values below their minimum
 * (a page for segment sizes and boundaries, one segment), max_hw_sectors
 * also sets max_sectors, and a non-zero virtual boundary lifts the segment
 * size to UINT_MAX (setting the segment size after it warns). Without
 * integrity support the integrity limit is not kept and reads as 0.
 *
 * Bouncing: 5.15 and 6.1 have blk_queue_bounce_limit, taking enum blk_bounce
 * whose BLK_BOUNCE_NONE is 0 (kapi_checks.c); 6.12 made bouncing of highmem
 * pages the feature bit BLK_FEAT_BOUNCE_HIGH, clear by default: 0 clears it,
 * anything else sets it, as BLK_BOUNCE_HIGH did.
 *
 * 6.12 has no setters: a driver changes a copy of the limits and commits it,
 * and blk_validate_limits applies the same minimums and derives max_sectors
 * from max_hw_sectors, max_dev_sectors and max_user_sectors (a directly
 * stored max_sectors would be recomputed, so it goes in as max_user_sectors,
 * which only lowers it). The module sets its disks' limits before adding
 * them, when no I/O can be in flight, so a commit per limit is cheap.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
void kapi_blk_queue_limit(struct request_queue *q, enum kapi_queue_limit which, unsigned long value)
{
	struct queue_limits lim = queue_limits_start_update(q);

	switch (which) {
	case KAPI_QL_MAX_SEGMENT_SIZE:
		WARN_ON_ONCE(lim.virt_boundary_mask);
		lim.max_segment_size = max_t(unsigned long, value, PAGE_SIZE);
		break;
	case KAPI_QL_MAX_HW_SECTORS:
		lim.max_hw_sectors = value;
		break;
	case KAPI_QL_MAX_DEV_SECTORS:
		lim.max_dev_sectors = value;
		break;
	case KAPI_QL_MAX_SECTORS:
		lim.max_user_sectors = value;
		break;
	case KAPI_QL_MAX_INTEGRITY_SEGMENTS:
		lim.max_integrity_segments = value;
		break;
	case KAPI_QL_MAX_SEGMENTS:
		lim.max_segments = max_t(unsigned long, value, 1);
		break;
	case KAPI_QL_VIRT_BOUNDARY:
		lim.virt_boundary_mask = value;
		if (value)
			lim.max_segment_size = UINT_MAX;
		break;
	case KAPI_QL_DMA_ALIGNMENT:
		lim.dma_alignment = value;
		break;
	case KAPI_QL_BOUNCE:
		if (value)
			lim.features |= BLK_FEAT_BOUNCE_HIGH;
		else
			lim.features &= ~BLK_FEAT_BOUNCE_HIGH;
		break;
	case KAPI_QL_SEGMENT_BOUNDARY:
		lim.seg_boundary_mask = max_t(unsigned long, value, PAGE_SIZE - 1);
		break;
	}
	WARN_ON_ONCE(queue_limits_commit_update(q, &lim));
}
#else
void kapi_blk_queue_limit(struct request_queue *q, enum kapi_queue_limit which, unsigned long value)
{
	switch (which) {
	case KAPI_QL_MAX_SEGMENT_SIZE:
		blk_queue_max_segment_size(q, value);
		break;
	case KAPI_QL_MAX_HW_SECTORS:
		blk_queue_max_hw_sectors(q, value);
		break;
	case KAPI_QL_MAX_DEV_SECTORS:
		q->limits.max_dev_sectors = value;
		break;
	case KAPI_QL_MAX_SECTORS:
		q->limits.max_sectors = value;
		break;
	case KAPI_QL_MAX_INTEGRITY_SEGMENTS:
		blk_queue_max_integrity_segments(q, value);
		break;
	case KAPI_QL_MAX_SEGMENTS:
		blk_queue_max_segments(q, value);
		break;
	case KAPI_QL_VIRT_BOUNDARY:
		blk_queue_virt_boundary(q, value);
		break;
	case KAPI_QL_DMA_ALIGNMENT:
		blk_queue_dma_alignment(q, value);
		break;
	case KAPI_QL_BOUNCE:
		blk_queue_bounce_limit(q, (enum blk_bounce)value);
		break;
	case KAPI_QL_SEGMENT_BOUNDARY:
		blk_queue_segment_boundary(q, value);
		break;
	}
}
#endif

/* What the kernel holds; the DMA alignment moved into the limits in 6.0, which the accessor hides. */
unsigned long kapi_queue_get_limit(struct request_queue *q, enum kapi_queue_limit which)
{
	switch (which) {
	case KAPI_QL_MAX_SEGMENT_SIZE:
		return queue_max_segment_size(q);
	case KAPI_QL_MAX_HW_SECTORS:
		return queue_max_hw_sectors(q);
	case KAPI_QL_MAX_DEV_SECTORS:
		return q->limits.max_dev_sectors;
	case KAPI_QL_MAX_SECTORS:
		return queue_max_sectors(q);
	case KAPI_QL_MAX_INTEGRITY_SEGMENTS:
		return queue_max_integrity_segments(q);
	case KAPI_QL_MAX_SEGMENTS:
		return queue_max_segments(q);
	case KAPI_QL_VIRT_BOUNDARY:
		return queue_virt_boundary(q);
	case KAPI_QL_DMA_ALIGNMENT:
		return queue_dma_alignment(q);
	case KAPI_QL_BOUNCE:
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
		return !!(q->limits.features & BLK_FEAT_BOUNCE_HIGH);
#else
		return q->limits.bounce;
#endif
	case KAPI_QL_SEGMENT_BOUNDARY:
		return queue_segment_boundary(q);
	}
	return 0;
}

void kapi_queue_set_queuedata(struct request_queue *q, void *data)
{
	q->queuedata = data;
}
