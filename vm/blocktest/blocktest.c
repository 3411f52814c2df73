// SPDX-License-Identifier: GPL-2.0
/*
 * snvblocktest.ko: the platform glue's block layer, disk, kernel symbol and
 * RCU services on a real disk, in the VM only (not part of snvdriver.ko).
 * It links the same glue objects and calls them as the module does, through
 * kapi.h, and looks at the kernel's own objects to see that each call did
 * what the module relies on.
 *
 * Loading runs the checks that need no user space and leaves two things in
 * place for the guest program: the disk redirected to a copy of its
 * operations table (for this blk-mq disk by the glue's hook on
 * blk_mq_submit_bio; its own table stays) whose request entry counts and
 * passes requests on to the kernel's blk-mq submit function, and a disk
 * snv1 (major 121) whose entry forwards
 * to partition 2. Removal checks what user space did through them, takes
 * both away and checks that the disk's queue references balance.
 *
 * Parameters: major (the virtio disk's block major) and mq_submit_bio (the
 * address /proc/kallsyms gives for blk_mq_submit_bio). Every check prints
 * one line; each phase ends with "snvblocktest: PHASE: N passed, N failed".
 */
#include <linux/bio.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/version.h>
#include <linux/workqueue.h>

#include "kapi.h"
#include "kapi_linux.h"
#include "blocktest_layout.h"

static unsigned int major;
module_param(major, uint, 0444);
MODULE_PARM_DESC(major, "block major of the virtio disk under test");
static unsigned long mq_submit_bio;
module_param(mq_submit_bio, ulong, 0444);
MODULE_PARM_DESC(mq_submit_bio, "address of blk_mq_submit_bio, from /proc/kallsyms");

#define BT "snvblocktest: "
#define IO_TIMEOUT (10 * HZ)

static int passed, failed;

static bool check(bool ok, const char *what)
{
	if (ok)
		passed++;
	else
		failed++;
	pr_info(BT "%s %s\n", ok ? "ok  " : "FAIL", what);
	return ok;
}

static void phase_end(const char *phase)
{
	pr_info(BT "%s: %d passed, %d failed\n", phase, passed, failed);
	passed = failed = 0;
}

/* The devices under test, opened by number as the module opens them. */
static struct block_device *whole, *part1, *part2;
static struct gendisk *disk;

static u32 dev_of(unsigned int minor)
{
	return (major << 20) | minor;
}

/* ---- synchronous I/O through the module's calls ---------------------- */

/* Heap-held, so that a completion after a timed-out wait finds it alive (it is then leaked). */
struct sync_io {
	struct completion done;
	int calls;
	kapi_blk_status_t status;
};

static void sync_io_end(struct bio *bio)
{
	struct sync_io *io = kapi_bio_private(bio);

	io->calls++;
	io->status = kapi_bio_status(bio);
	complete(&io->done);
}

static struct sync_io *sync_io_new(void)
{
	struct sync_io *io = kzalloc(sizeof(*io), GFP_KERNEL);

	if (io)
		init_completion(&io->done);
	return io;
}

/* A bio from fs_bio_set for `op` of the pages at `sector` of bdev, as the module builds them. */
static struct bio *bio_for(struct block_device *bdev, unsigned int op, sector_t sector, struct page **pages,
			   int npages, struct sync_io *io)
{
	struct bio *bio = kapi_bio_alloc_bioset(KAPI_GFP_NOIO, npages, kapi_fs_bio_set(), __func__);
	int i;

	if (!bio)
		return NULL;
	kapi_bio_set_dev(bio, bdev);
	kapi_bio_iter(bio)->bi_sector = sector;
	kapi_bio_set_opf(bio, op);
	kapi_bio_set_end_io(bio, sync_io_end);
	kapi_bio_set_private(bio, io);
	for (i = 0; i < npages; i++) {
		if (kapi_bio_add_page(bio, pages[i], PAGE_SIZE, 0) != PAGE_SIZE) {
			kapi_bio_put(bio);
			return NULL;
		}
	}
	return bio;
}

/* Waits for one completion; false (and the io leaked) on a timeout. */
static bool sync_io_wait(struct sync_io *io)
{
	return wait_for_completion_timeout(&io->done, IO_TIMEOUT) != 0;
}

/* One page of `op` at `sector` of bdev: 0, a negative errno, or the bio's status as a positive number. */
static int page_io(struct block_device *bdev, unsigned int op, sector_t sector, struct page *page)
{
	struct sync_io *io = sync_io_new();
	struct bio *bio;
	int ret;

	if (!io)
		return -ENOMEM;
	bio = bio_for(bdev, op, sector, &page, 1, io);
	if (!bio) {
		kfree(io);
		return -ENOMEM;
	}
	kapi_submit_bio_noacct(bio);
	if (!sync_io_wait(io))
		return -ETIMEDOUT;
	ret = io->status;
	kapi_bio_put(bio);
	kfree(io);
	return ret;
}

static bool page_stamped(struct page *page, const char *kind, unsigned int first_disk_sector)
{
	const char *data = page_address(page);
	int i;

	for (i = 0; i < PAGE_SIZE / SNVBT_SECTOR; i++)
		if (!snvbt_stamped(data + i * SNVBT_SECTOR, kind, first_disk_sector + i))
			return false;
	return true;
}

/* ---- kernel symbols and RCU ------------------------------------------ */

static kapi_blk_qc_t count_entry(struct bio *bio);

static void symbols_name_and_offset_resolve_kernel_and_module_addresses(void)
{
	unsigned long offset = ~0UL;
	char name[64];

	kapi_symbol_name(mq_submit_bio, name, sizeof(name));
	check(!strcmp(name, "blk_mq_submit_bio"),
	      "kapi_symbol_name names the kallsyms address blk_mq_submit_bio");
	check(!kapi_symbol_offset(mq_submit_bio, &offset) && offset == 0,
	      "kapi_symbol_offset puts a symbol's own address at offset 0");
	check(!kapi_symbol_offset(mq_submit_bio + 7, &offset) && offset == 7,
	      "kapi_symbol_offset gives the distance into the symbol");
	kapi_symbol_name((unsigned long)count_entry, name, sizeof(name));
	check(!strcmp(name, "count_entry [snvblocktest]"),
	      "kapi_symbol_name names a module function with its module");
	check(kapi_symbol_offset(0x1000, &offset) == -KAPI_ENOENT,
	      "kapi_symbol_offset answers -ENOENT for an address no symbol holds");
}

static void rcu_read_section_forbids_sleeping_until_unlocked(void)
{
	bool before = kapi_may_sleep(), inside, after;

	kapi_rcu_read_lock();
	inside = kapi_may_sleep();
	kapi_rcu_read_unlock();
	after = kapi_may_sleep();
	check(before && !inside && after, "kapi_may_sleep is 0 inside an RCU read section only");
}

/* ---- block devices --------------------------------------------------- */

static bool blkdev_get_by_dev_opens_disk_and_partitions(void)
{
	struct block_device *missing;

	whole = kapi_blkdev_get_by_dev(dev_of(0), KAPI_FMODE_READ, NULL);
	part1 = kapi_blkdev_get_by_dev(dev_of(1), KAPI_FMODE_READ, NULL);
	part2 = kapi_blkdev_get_by_dev(dev_of(2), KAPI_FMODE_READ, NULL);
	if (IS_ERR(whole))
		whole = NULL;
	if (IS_ERR(part1))
		part1 = NULL;
	if (IS_ERR(part2))
		part2 = NULL;
	if (!check(whole && part1 && part2,
		   "kapi_blkdev_get_by_dev opens the disk and both partitions by number"))
		return false;
	missing = kapi_blkdev_get_by_dev(dev_of(3), KAPI_FMODE_READ, NULL);
	check(IS_ERR(missing),
	      "kapi_blkdev_get_by_dev fails with an error pointer for a partition that is not there");
	if (!IS_ERR(missing))
		kapi_blkdev_put(missing, KAPI_FMODE_READ);
	disk = kapi_bdev_disk(whole);
	return true;
}

static void bdev_geometry_matches_the_image(void)
{
	struct request_queue *q = kapi_disk_queue(disk);

	check(kapi_bdev_disk(part1) == disk && kapi_bdev_disk(part2) == disk &&
		      kapi_disk_part0(disk) == whole,
	      "partitions lead to their disk, whose part0 is the whole-disk device");
	check(kapi_bdev_dev(part2) == dev_of(2) && kapi_disk_major(disk) == major &&
		      kapi_disk_first_minor(disk) == 0 && kapi_disk_minors(disk) == SNVBT_DISK_MINORS,
	      "device numbers: the partition's own, the disk's major, first minor and minors");
	check(kapi_bdev_start_sect(whole) == 0 && kapi_bdev_start_sect(part1) == SNVBT_P1_START &&
		      kapi_bdev_start_sect(part2) == SNVBT_P2_START,
	      "kapi_bdev_start_sect gives where each device starts on the disk");
	check(kapi_bdev_size(whole) == (s64)SNVBT_DISK_SECTORS * SNVBT_SECTOR &&
		      kapi_bdev_size(part2) == (s64)SNVBT_P2_SECTORS * SNVBT_SECTOR,
	      "kapi_bdev_size gives each device's size in bytes");
	check(kapi_queue_physical_block_size(q) == SNVBT_PHYSICAL_BLOCK,
	      "kapi_queue_physical_block_size gives the disk's physical block size");
	check(!kapi_bdops_submit_bio(kapi_disk_fops(disk)), "a blk-mq disk's own table has no request entry");
}

static void bdev_super_and_freeze_follow_the_mounted_file_system(void)
{
	struct super_block *sb = kapi_bdev_super(part1);

	if (!check(sb && !kapi_bdev_super(part2),
		   "kapi_bdev_super: the mounted partition's super block, none for the raw one"))
		return;
	check(kapi_sb_blocksize(sb) == SNVBT_P1_BLOCKSIZE,
	      "kapi_sb_blocksize gives the file system's block size");
	check(kapi_fsync_bdev(part1) == 0, "kapi_fsync_bdev of the mounted partition succeeds");
	check(kapi_freeze_bdev(part1) == 0 && sb->s_writers.frozen == SB_FREEZE_COMPLETE,
	      "kapi_freeze_bdev freezes the mounted file system");
	check(kapi_thaw_bdev(part1) == 0 && sb->s_writers.frozen == SB_UNFROZEN,
	      "kapi_thaw_bdev thaws it again");
	kapi_bdev_lock_fsfreeze(whole);
	check(mutex_is_locked(&whole->bd_fsfreeze_mutex), "kapi_bdev_lock_fsfreeze holds bd_fsfreeze_mutex");
	kapi_bdev_unlock_fsfreeze(whole);
	check(!mutex_is_locked(&whole->bd_fsfreeze_mutex), "kapi_bdev_unlock_fsfreeze releases it");
}

/* ---- bios ------------------------------------------------------------ */

static void bio_read_of_partition_lands_on_its_sectors(void)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	struct sync_io *io = sync_io_new();
	struct kapi_bvec_iter *iter;
	struct bio *bio;

	if (!check(page && io, "pages and completions for the bio checks"))
		goto out;
	bio = kapi_bio_alloc_bioset(KAPI_GFP_NOIO, 1, kapi_fs_bio_set(), __func__);
	if (!check(bio, "kapi_bio_alloc_bioset allocates from fs_bio_set"))
		goto out;
	iter = kapi_bio_iter(bio);
	check(!kapi_bio_bdev(bio) && kapi_bio_opf(bio) == KAPI_REQ_OP_READ && iter->bi_size == 0 &&
		      kapi_bio_vcnt(bio) == 0,
	      "a new bio has no device, operation read and no data");
	kapi_bio_set_dev(bio, part2);
	kapi_bio_associate_root_blkg(bio, part2);
#ifdef CONFIG_BLK_CGROUP
	check(bio->bi_blkg == bdev_get_queue(part2)->root_blkg,
	      "kapi_bio_associate_root_blkg points the bio at its queue's root group");
#endif
	iter->bi_sector = 0;
	kapi_bio_set_end_io(bio, sync_io_end);
	kapi_bio_set_private(bio, io);
	check(kapi_bio_add_page(bio, page, PAGE_SIZE, 0) == PAGE_SIZE, "kapi_bio_add_page adds a whole page");
	check(kapi_bio_vcnt(bio) == 1 && kapi_bio_io_vec(bio)[0].bv_page == page &&
		      kapi_bio_io_vec(bio)[0].bv_len == PAGE_SIZE && iter->bi_size == PAGE_SIZE &&
		      kapi_bio_bdev(bio) == part2 && kapi_bio_end_io(bio) == sync_io_end &&
		      kapi_bio_private(bio) == io,
	      "the bio's fields read back through the accessors as the kernel holds them");
	check(!kapi_current_bio_list(), "kapi_current_bio_list is NULL outside the submission loop");
	check(kapi_submit_bio_noacct(bio) == KAPI_BLK_QC_T_NONE,
	      "kapi_submit_bio_noacct answers BLK_QC_T_NONE");
	if (!check(sync_io_wait(io), "the read completes")) {
		io = NULL;
		goto out;
	}
	check(io->calls == 1 && io->status == KAPI_BLK_STS_OK, "the read completes once, with status OK");
	check(page_stamped(page, "STAMP", SNVBT_P2_START),
	      "partition sector 0 is read from disk sector 4096: the partition remap took place");
	kapi_bio_put(bio);
out:
	kfree(io);
	if (page)
		__free_page(page);
}

static void bio_write_reaches_the_disk_and_reads_back(void)
{
	struct page *out = alloc_page(GFP_KERNEL | __GFP_ZERO), *in = alloc_page(GFP_KERNEL | __GFP_ZERO);
	int i;

	if (!check(out && in, "pages for the write check"))
		goto free;
	for (i = 0; i < PAGE_SIZE / SNVBT_SECTOR; i++)
		snvbt_stamp((char *)page_address(out) + i * SNVBT_SECTOR, "WRITE",
			    SNVBT_P2_START + SNVBT_WRITE_SECTOR + i);
	check(page_io(part2, KAPI_REQ_OP_WRITE, SNVBT_WRITE_SECTOR, out) == 0,
	      "a one-page write completes with status OK");
	check(page_io(part2, KAPI_REQ_OP_READ, SNVBT_WRITE_SECTOR, in) == 0 &&
		      page_stamped(in, "WRITE", SNVBT_P2_START + SNVBT_WRITE_SECTOR),
	      "a fresh read of the written sectors returns what was written");
free:
	if (out)
		__free_page(out);
	if (in)
		__free_page(in);
}

/* The module cuts requests into pieces, chains each piece to the rest and submits both. */
static void bio_split_and_chain_complete_the_parent_once_after_both(void)
{
	struct kapi_bio_set bs;
	struct page *pages[2] = {alloc_page(GFP_KERNEL | __GFP_ZERO), alloc_page(GFP_KERNEL | __GFP_ZERO)};
	struct sync_io *io = sync_io_new();
	struct bio *bio = NULL, *piece;
	bool bs_ready = false;

	if (!check(pages[0] && pages[1] && io, "pages and completions for the split check"))
		goto out;
	bs_ready = check(kapi_bioset_init(&bs, 4, 0, BIOSET_NEED_BVECS, __func__) == 0,
			 "kapi_bioset_init sets up a bio set in the module's storage");
	if (!bs_ready)
		goto out;
	bio = bio_for(part2, KAPI_REQ_OP_READ, 0, pages, 2, io);
	if (!check(bio, "a two-page read bio"))
		goto out;
	piece = kapi_bio_split(bio, PAGE_SIZE / SNVBT_SECTOR, KAPI_GFP_NOIO, &bs, __func__);
	if (!check(piece, "kapi_bio_split cuts off the first page"))
		goto out;
	check(kapi_bio_iter(piece)->bi_sector == 0 && kapi_bio_iter(piece)->bi_size == PAGE_SIZE &&
		      kapi_bio_iter(bio)->bi_sector == PAGE_SIZE / SNVBT_SECTOR &&
		      kapi_bio_iter(bio)->bi_size == PAGE_SIZE,
	      "the piece holds the first page's sectors, the rest the second's");
	kapi_bio_chain(piece, bio);
	kapi_submit_bio_noacct(piece);
	kapi_submit_bio_noacct(bio);
	if (!check(sync_io_wait(io), "the chained read completes")) {
		/* Still in flight: leave the bios, their set and the completion alive. */
		io = NULL;
		bio = NULL;
		bs_ready = false;
		goto out;
	}
	check(io->calls == 1 && io->status == KAPI_BLK_STS_OK,
	      "the parent's completion runs once, with status OK");
	check(page_stamped(pages[0], "STAMP", SNVBT_P2_START) &&
		      page_stamped(pages[1], "STAMP", SNVBT_P2_START + PAGE_SIZE / SNVBT_SECTOR),
	      "both pages hold their own sectors");
out:
	if (bio)
		kapi_bio_put(bio);
	if (bs_ready)
		kapi_bioset_exit(&bs);
	kfree(io);
	if (pages[0])
		__free_page(pages[0]);
	if (pages[1])
		__free_page(pages[1]);
}

/*
 * What the snapshot read path does when its forwarded read completes: the
 * completion gives the bio its own end_io back, raises the count and
 * completes it again; the bio's own completion then runs exactly once.
 */
static void recomplete_end_io(struct bio *bio)
{
	kapi_bio_set_end_io(bio, sync_io_end);
	kapi_bio_inc_remaining(bio);
	kapi_bio_endio(bio);
}

static void bio_inc_remaining_lets_a_completion_complete_again(void)
{
	struct sync_io *io = sync_io_new();
	struct bio *bio = io ? kapi_bio_alloc_bioset(KAPI_GFP_NOIO, 0, kapi_fs_bio_set(), __func__) : NULL;

	if (!check(bio, "a bio for the completion count check"))
		goto out;
	kapi_bio_set_dev(bio, part2);
	kapi_bio_set_end_io(bio, recomplete_end_io);
	kapi_bio_set_private(bio, io);
	kapi_bio_set_next(bio, bio);
	check(kapi_bio_next(bio) == bio, "kapi_bio_set_next and kapi_bio_next store and read bi_next");
	kapi_bio_set_next(bio, NULL);
	kapi_bio_set_status(bio, KAPI_BLK_STS_IOERR);
	kapi_bio_endio(bio);
	check(io->calls == 1 && io->status == KAPI_BLK_STS_IOERR,
	      "a completion that raises the count and completes again ends the bio once, with its status");
	kapi_bio_put(bio);
out:
	kfree(io);
}

/* ---- a disk's table replaced by a counting copy ---------------------- */

static const struct kapi_bdops *own_table;
static struct kapi_bdops counting_table;
static bool table_replaced;
static atomic_t counted, outside_loop, bad_cookie;
static int counted_at_load;

/*
 * A freeze of the disk's queue begun inside the entry, before it passes the
 * request on; a worker waits for the freeze to take hold, then ends it.
 */
struct freeze_probe {
	struct work_struct work;
	struct request_queue *q;
	struct completion done;
	bool froze;
};

static struct bio *probe_bio;
static struct freeze_probe probe;

static void freeze_probe_work(struct work_struct *work)
{
	probe.froze = blk_mq_freeze_queue_wait_timeout(probe.q, IO_TIMEOUT / 2) > 0;
	blk_mq_unfreeze_queue(probe.q);
	complete(&probe.done);
}

/* The module's form of an entry: returns blk_qc_t, passes the request on to the disk's own path. */
static kapi_blk_qc_t count_entry(struct bio *bio)
{
	kapi_blk_qc_t ret;

	atomic_inc(&counted);
	if (!kapi_current_bio_list())
		atomic_inc(&outside_loop);
	if (READ_ONCE(probe_bio) == bio && cmpxchg(&probe_bio, bio, NULL) == bio) {
		probe.q = bdev_get_queue(kapi_bio_bdev(bio));
		blk_freeze_queue_start(probe.q);
		schedule_work(&probe.work);
	}
	ret = kapi_call_submit_bio((kapi_submit_bio_fn)mq_submit_bio, bio);
	if (ret != KAPI_BLK_QC_T_NONE)
		atomic_inc(&bad_cookie);
	return ret;
}

/* As the module installs its entry: the device frozen, under bd_fsfreeze_mutex, one pointer store. */
static void disk_table_copy_with_counting_entry_serves_the_disk(void)
{
	const char *real = (const void *)kapi_disk_fops(disk), *copy = (const void *)&counting_table;
	/* Every entry after the request entry, which the table starts with. */
	size_t rest = offsetof(struct block_device_operations, submit_bio) + sizeof(void *);
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	int before;

	own_table = kapi_disk_fops(disk);
	check(kapi_set_mq_submit_bio((kapi_submit_bio_fn)mq_submit_bio) == 0,
	      "kapi_set_mq_submit_bio takes the kallsyms address of blk_mq_submit_bio");
	check(kapi_set_mq_submit_bio((kapi_submit_bio_fn)(mq_submit_bio + 7)) == -EINVAL,
	      "kapi_set_mq_submit_bio refuses an address inside it");
	kapi_bdops_copy(&counting_table, own_table);
	kapi_bdops_set_submit_bio(&counting_table, count_entry);
	check(kapi_bdops_submit_bio(&counting_table) == count_entry,
	      "kapi_bdops_submit_bio returns the module entry stored by kapi_bdops_set_submit_bio");
	check(!memcmp(copy + rest, real + rest, sizeof(struct block_device_operations) - rest),
	      "kapi_bdops_copy copies every other entry of the driver's table");
	if (!check(page && kapi_freeze_bdev(part1) == 0, "freeze the mounted partition for the switch"))
		goto out;
	kapi_bdev_lock_fsfreeze(whole);
	kapi_disk_set_fops(disk, &counting_table);
	table_replaced = true;
	kapi_bdev_unlock_fsfreeze(whole);
	check(kapi_thaw_bdev(part1) == 0 && kapi_disk_fops(disk) == &counting_table,
	      "kapi_disk_set_fops installs the copy");
	before = atomic_read(&counted);
	check(page_io(part2, KAPI_REQ_OP_READ, 0, page) == 0 && page_stamped(page, "STAMP", SNVBT_P2_START),
	      "a read through the copy reaches the disk through kapi_call_submit_bio and blk_mq_submit_bio");
	check(atomic_read(&counted) > before, "the copy's entry saw the read");
	check(!atomic_read(&outside_loop) && !atomic_read(&bad_cookie),
	      "the entry runs inside the submission loop, and kapi_call_submit_bio answers BLK_QC_T_NONE");
	counted_at_load = atomic_read(&counted);
out:
	if (page)
		__free_page(page);
}

/*
 * blk_mq_submit_bio enters the queue itself on 6.1. Had the entry kept the
 * block layer's reference across the call, the freeze could not take hold
 * while the request waited for the freeze to end: the worker's wait would
 * time out (and its unfreeze let the request go on).
 */
static void call_submit_bio_lets_a_freeze_begun_in_the_entry_take_hold(void)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	struct sync_io *io = sync_io_new();
	struct bio *bio;

	if (!check(page && io, "a page and a completion for the freeze check"))
		goto out;
	bio = bio_for(part2, KAPI_REQ_OP_READ, 0, &page, 1, io);
	if (!check(bio, "a read for the freeze check"))
		goto out;
	INIT_WORK(&probe.work, freeze_probe_work);
	init_completion(&probe.done);
	WRITE_ONCE(probe_bio, bio);
	kapi_submit_bio_noacct(bio);
	if (!check(sync_io_wait(io) && wait_for_completion_timeout(&probe.done, IO_TIMEOUT),
		   "the read and the freeze both finish")) {
		page = NULL;
		io = NULL;
		goto out;
	}
	check(probe.froze,
	      "a freeze begun inside the entry takes hold while kapi_call_submit_bio passes the request on");
	check(io->status == KAPI_BLK_STS_OK && page_stamped(page, "STAMP", SNVBT_P2_START),
	      "the read goes on once the queue is unfrozen");
	kapi_bio_put(bio);
out:
	kfree(io);
	if (page)
		__free_page(page);
}

/* ---- the module's own disk ------------------------------------------- */

static struct kapi_bdops clone_table;
static struct gendisk *clone;
static bool clone_major_registered;
static int clone_private;
static atomic_t clone_requests, clone_opens, clone_releases, clone_ioctls, clone_mismatches, clone_frees;

static kapi_blk_qc_t clone_entry(struct bio *bio)
{
	atomic_inc(&clone_requests);
	if (kapi_disk_private(kapi_bdev_disk(kapi_bio_bdev(bio))) != &clone_private)
		atomic_inc(&clone_mismatches);
	kapi_bio_set_dev(bio, part2);
	return kapi_submit_bio_noacct(bio);
}

static int clone_open(struct block_device *bdev, unsigned int mode)
{
	atomic_inc(&clone_opens);
	if (kapi_bdev_disk(bdev) != clone)
		atomic_inc(&clone_mismatches);
	return 0;
}

static void clone_release(struct gendisk *gd, unsigned int mode)
{
	atomic_inc(&clone_releases);
	if (gd != clone)
		atomic_inc(&clone_mismatches);
}

static int clone_ioctl(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
	if (cmd == SNVBT_CLONE_IOCTL)
		atomic_inc(&clone_ioctls);
	return 0;
}

/*
 * Not one of the module's entries: the kernel calls it when an added disk
 * is released. 5.18 added it; before, the release is not seen here (KASAN
 * would see a second one).
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 18, 0)
#define SNVBT_SEES_FREE 1
static void clone_free_disk(struct gendisk *gd)
{
	atomic_inc(&clone_frees);
}
#else
#define SNVBT_SEES_FREE 0
#endif

/* The flag kapi_disk_setup sets (kapi_disk.c). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
#define SNVBT_NO_PART GENHD_FL_NO_PART
#else
#define SNVBT_NO_PART GENHD_FL_NO_PART_SCAN
#endif

static const struct kapi_blockdev_ops clone_ops = {
	.submit_bio = clone_entry,
	.open = clone_open,
	.release = clone_release,
	.ioctl = clone_ioctl,
};

static void bdops_init_fills_the_kernel_table(void)
{
	const struct block_device_operations *bd = (const void *)&clone_table;

	kapi_bdops_init(&clone_table, &clone_ops);
	/* From 6.5 on open and release are the glue's, which call the module's
	 * (the guest's opens of snv1 go through them); 5.15 has no poll_bio. */
	check(bd->owner == THIS_MODULE && kapi_bdops_submit_bio(&clone_table) == clone_entry &&
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 5, 0)
		      bd->open && bd->release &&
#else
		      bd->open == clone_open && bd->release == clone_release &&
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
		      !bd->poll_bio &&
#endif
#if SNVBT_SEES_FREE
		      !bd->free_disk &&
#endif
		      bd->ioctl == clone_ioctl && !bd->getgeo,
	      "kapi_bdops_init fills owner and the four entries, and nothing else");
	/* To see the removal sequence release the disk exactly once. */
#if SNVBT_SEES_FREE
	((struct block_device_operations *)&clone_table)->free_disk = clone_free_disk;
#endif
}

/* The limits the module gives its disks, in its order, each read back at once. */
static void queue_limits_read_back_as_the_kernel_applies_them(struct request_queue *q)
{
	static const struct {
		enum kapi_queue_limit which;
		unsigned long value;
		const char *what;
	} cases[] = {
		{KAPI_QL_MAX_SEGMENT_SIZE, 4096, "max segment size 4096"},
		{KAPI_QL_MAX_HW_SECTORS, 8, "max hw sectors 8"},
		{KAPI_QL_MAX_DEV_SECTORS, 8, "max dev sectors 8"},
		{KAPI_QL_MAX_SECTORS, 8, "max sectors 8"},
		{KAPI_QL_MAX_INTEGRITY_SEGMENTS, 0, "max integrity segments 0"},
		{KAPI_QL_MAX_SEGMENTS, 1, "max segments 1"},
		{KAPI_QL_VIRT_BOUNDARY, 4095, "virt boundary 4095"},
		{KAPI_QL_DMA_ALIGNMENT, 4095, "dma alignment 4095"},
		{KAPI_QL_BOUNCE, 0, "no bouncing"},
		{KAPI_QL_SEGMENT_BOUNDARY, 4095, "segment boundary 4095"},
	};
	char what[96];
	int i;

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		kapi_blk_queue_limit(q, cases[i].which, cases[i].value);
		snprintf(what, sizeof(what), "queue limit %s reads back", cases[i].what);
		check(kapi_queue_get_limit(q, cases[i].which) == cases[i].value, what);
	}
	check(kapi_queue_get_limit(q, KAPI_QL_MAX_SEGMENT_SIZE) == UINT_MAX,
	      "the kernel lifts the segment size of a queue with a virt boundary to UINT_MAX");
	check(q->limits.max_sectors == 8 && q->limits.max_hw_sectors == 8 && queue_max_segments(q) == 1,
	      "the kernel's queue holds the limits that were read back");
	kapi_queue_set_queuedata(q, &clone_private);
	check(q->queuedata == &clone_private, "kapi_queue_set_queuedata sets the queue's queuedata");
}

static void disk_setup_and_add_make_a_device_without_partitions(void)
{
	int ret;

	ret = kapi_register_blkdev(SNVBT_CLONE_MAJOR, "clone", __func__);
	clone_major_registered = ret == 0;
	if (!check(clone_major_registered, "kapi_register_blkdev registers major 121 as \"clone\""))
		return;
	clone = kapi_blk_alloc_disk(KAPI_NUMA_NO_NODE, __func__);
	if (!check(clone, "kapi_blk_alloc_disk allocates a disk with its own queue"))
		return;
	bdops_init_fills_the_kernel_table();
	kapi_disk_setup(clone, SNVBT_CLONE_MAJOR, SNVBT_CLONE_MINOR, 1, SNVBT_CLONE_NAME, &clone_table,
			&clone_private);
	kapi_set_capacity(clone, kapi_bdev_size(part2) >> 9);
	check(clone->major == SNVBT_CLONE_MAJOR && clone->first_minor == SNVBT_CLONE_MINOR &&
		      clone->minors == 1 && !strcmp(clone->disk_name, SNVBT_CLONE_NAME) &&
		      clone->fops == (const void *)&clone_table &&
		      kapi_disk_private(clone) == &clone_private && (clone->flags & SNVBT_NO_PART) &&
		      get_capacity(clone) == SNVBT_P2_SECTORS,
	      "kapi_disk_setup sets numbers, name, table, private data and no partitions; capacity is set");
	queue_limits_read_back_as_the_kernel_applies_them(kapi_disk_queue(clone));
	ret = kapi_device_add_disk(clone, __func__);
	if (!check(ret == 0, "kapi_device_add_disk adds snv1")) {
		kapi_blk_cleanup_disk(clone);
		clone = NULL;
	}
}

/* The module's failed-add path releases the disk with blk_cleanup_disk, and only with it. */
static void failed_add_is_released_by_cleanup_disk_alone(void)
{
	struct gendisk *bad = kapi_blk_alloc_disk(KAPI_NUMA_NO_NODE, __func__);

	if (!check(bad, "a second disk for the failed add"))
		return;
	kapi_disk_setup(bad, SNVBT_CLONE_MAJOR, MINORMASK + 1, 1, "snvbad", &clone_table, NULL);
	check(kapi_device_add_disk(bad, __func__) == -KAPI_EINVAL,
	      "kapi_device_add_disk refuses a first minor past the minor space with -EINVAL");
	kapi_blk_cleanup_disk(bad);
}

/* ---- load and removal ------------------------------------------------ */

static void close_devices(void)
{
	if (part2)
		kapi_blkdev_put(part2, KAPI_FMODE_READ);
	if (part1)
		kapi_blkdev_put(part1, KAPI_FMODE_READ);
	if (whole)
		kapi_blkdev_put(whole, KAPI_FMODE_READ);
}

static int __init snvblocktest_init(void)
{
	if (!major || !mq_submit_bio) {
		pr_err(BT "needs major= and mq_submit_bio=\n");
		return -EINVAL;
	}
	symbols_name_and_offset_resolve_kernel_and_module_addresses();
	rcu_read_section_forbids_sleeping_until_unlocked();
	if (blkdev_get_by_dev_opens_disk_and_partitions()) {
		bdev_geometry_matches_the_image();
		bdev_super_and_freeze_follow_the_mounted_file_system();
		bio_read_of_partition_lands_on_its_sectors();
		bio_write_reaches_the_disk_and_reads_back();
		bio_split_and_chain_complete_the_parent_once_after_both();
		bio_inc_remaining_lets_a_completion_complete_again();
		disk_table_copy_with_counting_entry_serves_the_disk();
		if (table_replaced)
			call_submit_bio_lets_a_freeze_begun_in_the_entry_take_hold();
		disk_setup_and_add_make_a_device_without_partitions();
		failed_add_is_released_by_cleanup_disk_alone();
	}
	phase_end("load");
	return 0;
}

/* What the guest did in between, then the module's teardown sequences. */
static void __exit snvblocktest_exit(void)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	struct request_queue *q;
	int before;

	if (table_replaced) {
		check(atomic_read(&counted) - counted_at_load >= SNVBT_USER_READS,
		      "the replaced table's entry saw the guest's reads of the disk");
		check(!atomic_read(&outside_loop) && !atomic_read(&bad_cookie),
		      "every entry call ran inside the submission loop and got BLK_QC_T_NONE");
		kapi_disk_set_fops(disk, own_table);
		q = kapi_disk_queue(disk);
		blk_freeze_queue_start(q);
		check(blk_mq_freeze_queue_wait_timeout(q, IO_TIMEOUT) > 0,
		      "the disk's queue freezes: every usage reference the entry path took was dropped");
		blk_mq_unfreeze_queue(q);
		before = atomic_read(&counted);
		check(page && page_io(part2, KAPI_REQ_OP_READ, 0, page) == 0 &&
			      atomic_read(&counted) == before,
		      "with its own table back, the disk's requests bypass the copy");
		check(READ_ONCE(disk->fops) == (const void *)own_table,
		      "the blk-mq disk's own table was never written");
	}
	/* As the module frame does: the hook goes before the module's text. */
	snv_intercept_stop();
	snv_intercept_exit();
	if (clone) {
		check(atomic_read(&clone_opens) > 0 &&
			      atomic_read(&clone_opens) == atomic_read(&clone_releases),
		      "snv1's open and release entries ran for the guest's opens, one release each");
		check(atomic_read(&clone_ioctls) > 0, "snv1's ioctl entry ran for the guest's ioctl");
		check(atomic_read(&clone_requests) > 0 && !atomic_read(&clone_mismatches),
		      "snv1's request entry served the guest's reads, always for its own disk");
		kapi_del_gendisk(clone);
		kapi_blk_cleanup_queue(kapi_disk_queue(clone));
		check(!atomic_read(&clone_frees),
		      "del_gendisk and kapi_blk_cleanup_queue leave the disk's reference");
		kapi_put_disk(clone);
		check(!SNVBT_SEES_FREE || atomic_read(&clone_frees) == 1,
		      "kapi_put_disk then releases the disk, once");
	}
	if (clone_major_registered)
		kapi_unregister_blkdev(SNVBT_CLONE_MAJOR, "clone");
	close_devices();
	if (page)
		__free_page(page);
	phase_end("removal");
}

module_init(snvblocktest_init);
module_exit(snvblocktest_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Platform glue block layer self-test (VM only)");
