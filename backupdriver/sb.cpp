// SPDX-License-Identifier: GPL-2.0
/* The saved request-function table and the redirection of a disk's operations. */
#include "sb.h"
#include "cow_control.h"
#include "snv_log.h"

list_head *sb_hash;
spinlock_t sb_mapping_lock;
submit_bio_fn default_request_fn;

/* Nothing survives from an earlier load: user space supplies it again. */
void sb_init(void)
{
	default_request_fn = nullptr;
}

static u32 ssb_key(int major, int first_minor)
{
	return ((u32)major << 20) | (u32)first_minor;
}

u32 sb_hash_index(int major, int first_minor)
{
	return hash_64(ssb_key(major, first_minor), SB_HASH_BITS);
}

int init_sb_hash(void)
{
	sb_hash = (list_head *)kzalloc(SB_HASH_SIZE * sizeof(list_head), GFP_KERNEL);
	if (!sb_hash) {
		snv_err("Failed to allocate submit_bio hash, size: %lu.\n", (unsigned long)sizeof(list_head));
		return 1;
	}
	for (int i = 0; i < SB_HASH_SIZE; i++)
		INIT_LIST_HEAD(&sb_hash[i]);
	spin_lock_init(&sb_mapping_lock);
	return 0;
}

static void free_ssb(saved_sb *ssb)
{
	kfree(container_of(ssb->fops, saved_table, table));
	kfree(ssb);
}

/*
 * A record still in the table at unload is one whose last unset_sb could not
 * reach its disk. Give the disk its own table back if it still uses the
 * record's copy; a disk that can no longer be opened cannot call through the
 * copy. False only for a disk that still points at the copy and cannot be
 * given its own table.
 */
static bool release_stale_ssb(saved_sb *ssb)
{
	struct block_device *bdev = blkdev_get_by_dev(ssb_key(ssb->major, ssb->minor), FMODE_READ, nullptr);
	bool restored = true;

	if (IS_ERR(bdev))
		return true;
	struct gendisk *disk = kapi_bdev_disk(bdev);
	if (disk && kapi_disk_fops(disk) == ssb->fops) {
		if (ssb->fops_orig)
			kapi_disk_set_fops(disk, ssb->fops_orig);
		else
			restored = false;
	}
	blkdev_put(bdev, FMODE_READ);
	return restored;
}

/* At unload: every disk its own table, or false. */
bool restore_saved_tables(void)
{
	bool all = true;

	lockdep_assert_held(&workLock);
	if (!sb_hash)
		return true;
	for (int i = 0; i < SB_HASH_SIZE; i++) {
		saved_sb *ssb;

		list_for_each_entry (ssb, &sb_hash[i], list)
			all &= release_stale_ssb(ssb);
	}
	return all;
}

/* After restore_saved_tables, once nobody is inside the module's entry. */
void free_sb_hash(void)
{
	if (!sb_hash)
		return;
	for (int i = 0; i < SB_HASH_SIZE; i++) {
		saved_sb *ssb, *next;

		list_for_each_entry_safe (ssb, next, &sb_hash[i], list) {
			list_del_init(&ssb->list);
			free_ssb(ssb);
		}
	}
	kfree(sb_hash);
	sb_hash = nullptr;
}

saved_sb *find_ssb(struct gendisk *disk)
{
	saved_sb *ssb, *found = nullptr;
	unsigned long flags;

	if (!disk) {
		snv_err("no disk found!\n");
		return nullptr;
	}
	int major = kapi_disk_major(disk), minor = kapi_disk_first_minor(disk);
	list_head *bucket = &sb_hash[sb_hash_index(major, minor)];

	spin_lock_irqsave(&sb_mapping_lock, flags);
	list_for_each_entry (ssb, bucket, list) {
		if (ssb->major == major && ssb->minor == minor) {
			found = ssb;
			break;
		}
	}
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return found;
}

/* Callers are serialised by workLock, so the look-up and the creation do not race. */
saved_sb *get_ssb(struct gendisk *disk)
{
	saved_sb *ssb = find_ssb(disk);

	if (ssb) {
		atomic_inc(&ssb->count);
		return ssb;
	}
	if (!disk)
		return nullptr;

	ssb = (saved_sb *)kzalloc(sizeof(*ssb), GFP_KERNEL);
	if (!ssb) {
		snv_err("failed to allocate saved_sb, size: %lu.\n", (unsigned long)sizeof(*ssb));
		return nullptr;
	}
	saved_table *st = (saved_table *)kzalloc(sizeof(*st), GFP_KERNEL);
	if (!st) {
		snv_err("failed to allocate fops for saved_sb, size: %lu.\n",
			(unsigned long)sizeof(*ssb->fops));
		kfree(ssb);
		return nullptr;
	}
	st->owner = ssb;
	ssb->fops = &st->table;
	ssb->major = kapi_disk_major(disk);
	ssb->minor = kapi_disk_first_minor(disk);
	atomic_set(&ssb->count, 1);
	INIT_LIST_HEAD(&ssb->list);
	return ssb;
}

void grab_ssb(saved_sb *ssb)
{
	atomic_inc(&ssb->count);
}

static bool ssb_hashed(saved_sb *ssb)
{
	unsigned long flags;
	bool hashed;

	spin_lock_irqsave(&sb_mapping_lock, flags);
	hashed = !list_empty(&ssb->list);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return hashed;
}

void put_ssb(saved_sb *ssb)
{
	if (!ssb || atomic_dec_return(&ssb->count) != 0)
		return;
	if (atomic_read(&ssb->users) > 0) {
		snv_err("freeing of saved submit_bio while users present is not allowed!\n");
		return;
	}
	if (atomic_read(&ssb->mapped) > 0) {
		snv_err("Freeing of saved submit_bio while mapped present is not allowed!\n");
		return;
	}
	/* Left in the table by an unset_sb that could not reach the disk: the
	 * disk may still call through the copy, so the unload deals with it. */
	if (sb_hash && ssb_hashed(ssb))
		return;
	free_ssb(ssb);
}

void inc_mapped(saved_sb *ssb)
{
	if (ssb)
		atomic_inc(&ssb->mapped);
}

void set_sb_privileged(struct block_device *bdev, block_device_operations *fops)
{
	kapi_disk_set_fops(kapi_bdev_disk(bdev), fops);
}

/* Called with the device frozen, so no file-system write passes unseen. */
int set_sb(saved_sb_t *ssb, struct block_device *bdev, submit_bio_fn fn)
{
	struct gendisk *disk;
	unsigned long flags;
	saved_sb *cur;

	if (!ssb) {
		snv_err("can not start mapping: no container allocated for saving submit_bio!\n");
		return 1;
	}
	if (!fn) {
		snv_err("can not start mapping: no submit_bio provided for handling cow data\n");
		return 1;
	}
	if (!bdev) {
		snv_err("can not start mapping: no block device\n");
		return 1;
	}
	disk = kapi_bdev_disk(bdev);
	if (!disk) {
		snv_err("can not start mapping: no disk\n");
		return 1;
	}

	/* Operations tables belong to whole disks. */
	if (kapi_disk_part0(disk) != bdev) {
		snv_info("using parent block device for mapping\n");
		bdev = kapi_disk_part0(disk);
	}

	if (kapi_disk_major(disk) != ssb->major || kapi_disk_first_minor(disk) != ssb->minor)
		snv_warn("starting mapping submit_bio with mismatched device numbers "
			 "(%llu,%llu) -> (%d,%d).\n",
			 (unsigned long long)kapi_disk_major(disk),
			 (unsigned long long)kapi_disk_first_minor(disk), ssb->major, ssb->minor);

	if (kapi_bdops_submit_bio(kapi_disk_fops(disk)) == fn) {
		snv_info("mapping unchanged\n");
	} else {
		if (atomic_read(&ssb->mapped) == 0) {
			snv_info("no earlier mapping found. starting mapping\n");
		} else {
			if (kapi_bdops_submit_bio(ssb->fops) != fn)
				snv_warn("new mapping differs from old\n");
			snv_info("restarting mapping\n");
		}

		kapi_bdev_lock_fsfreeze(bdev);
		/* A disk already on the copy (its entry cleared by the fallback)
		 * keeps its own table as the original. */
		if (kapi_disk_fops(disk) != ssb->fops) {
			ssb->fops_orig = kapi_disk_fops(disk);
			kapi_bdops_copy(ssb->fops, ssb->fops_orig);
		}
		kapi_bdops_set_submit_bio(ssb->fops, fn);
		/* The copy is complete before the pointer switches, so a concurrent
		 * submitter sees either table whole. */
		set_sb_privileged(bdev, ssb->fops);
		kapi_bdev_unlock_fsfreeze(bdev);
		if (kapi_disk_fops(disk) != ssb->fops) {
			snv_err("can not start mapping: the disk did not take the table\n");
			return 1;
		}
	}

	atomic_inc(&ssb->mapped);

	list_head *bucket = &sb_hash[sb_hash_index(ssb->major, ssb->minor)];
	bool listed = false;
	spin_lock_irqsave(&sb_mapping_lock, flags);
	list_for_each_entry (cur, bucket, list) {
		if (cur == ssb) {
			listed = true;
			break;
		}
	}
	if (!listed)
		list_add(&ssb->list, bucket);
	spin_unlock_irqrestore(&sb_mapping_lock, flags);
	return 0;
}

int unset_sb(saved_sb_t *ssb)
{
	struct block_device *bdev;
	struct gendisk *disk;

	if (atomic_dec_return(&ssb->mapped) > 0)
		return 0;

	bdev = blkdev_get_by_dev(ssb_key(ssb->major, ssb->minor), FMODE_READ, nullptr);
	if (IS_ERR(bdev)) {
		snv_info("failed to get (%d, %d) block device\n", ssb->major, ssb->minor);
		return (int)PTR_ERR(bdev);
	}
	disk = kapi_bdev_disk(bdev);
	if (!disk) {
		snv_warn("failed to unset submit_bio, device (%d,%d) is offline\n", ssb->major, ssb->minor);
		blkdev_put(bdev, FMODE_READ);
		return 1;
	}

	if (kapi_disk_fops(disk) == ssb->fops)
		set_sb_privileged(bdev, (block_device_operations *)ssb->fops_orig);
	else
		snv_info("not resetting mapping because mapping has changed on device (%d,%d)!\n", ssb->major,
			 ssb->minor);

	int major = kapi_disk_major(disk), first = kapi_disk_first_minor(disk);
	int last = first + kapi_disk_minors(disk) - 1;
	snv_info("Flushing devices (%llu,%llu)->(%llu)\n", (unsigned long long)major,
		 (unsigned long long)first, (unsigned long long)last);
	for (int minor = first; minor <= last; minor++) {
		struct block_device *part = blkdev_get_by_dev(MKDEV(major, minor), FMODE_READ, nullptr);

		if (IS_ERR(part))
			continue;
		fsync_bdev(part);
		blkdev_put(part, FMODE_READ);
	}
	snv_info("Done flushing devices.\n");

	spin_lock(&sb_mapping_lock);
	if (!list_empty(&ssb->list))
		list_del_init(&ssb->list);
	spin_unlock(&sb_mapping_lock);

	blkdev_put(bdev, FMODE_READ);
	return 0;
}

/* On every redirected request: the function that really handles the disk's requests. */
submit_bio_fn get_orig_sb(struct gendisk *disk)
{
	saved_sb *ssb;

	if (!disk) {
		snv_err_ratelimited("submit_bio undefined for null disk!\n");
		return nullptr;
	}
	ssb = find_ssb(disk);
	if (!ssb) {
		snv_err_ratelimited("Could not find saved submit_bio for device (%d,%d)\n",
				    kapi_disk_major(disk), kapi_disk_first_minor(disk));
		return nullptr;
	}
	return saved_entry(ssb);
}

submit_bio_fn saved_entry(saved_sb *ssb)
{
	submit_bio_fn own = kapi_bdops_submit_bio(ssb->fops_orig);
	return own ? own : default_request_fn;
}
