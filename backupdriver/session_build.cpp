// SPDX-License-Identifier: GPL-2.0
/*
 * Building a session record with every resource it will need, while the
 * origin is still untouched, and giving it back. A build either yields a
 * complete session that is on no list, or fails and leaves nothing behind.
 */
#include "copy_pages.h"
#include "session.h"
#include "chunk.h"
#include "clone.h"
#include "cow_request.h"
#include "cow_util.h"
#include "sb.h"
#include "snv_log.h"

#define SESSION_ERRMSG_LEN 256

void lock_bdev(struct block_device *bdev)
{
	kapi_bdev_lock_fsfreeze(bdev);
}

void unlock_bdev(struct block_device *bdev)
{
	kapi_bdev_unlock_fsfreeze(bdev);
}

int new_io_threads(io_thread **threads)
{
	io_thread *t = (io_thread *)kzalloc(sizeof(*t), GFP_KERNEL);

	if (!t) {
		snv_err("Failed to alloc %dth iothread\n", 0);
		free_io_threads(threads);
		return 0;
	}
	init_waitqueue_head(&t->io_wait);
	init_waitqueue_head(&t->queue_wait);
	t->thread_pos = 0;
	bio_list_init(&t->bio_list);
	threads[0] = t;
	return 1;
}

/* Nobody uses the session any more: whatever no thread took is failed, not lost. */
void free_io_threads(io_thread **threads)
{
	io_thread *t = threads[0];
	struct bio *bio;

	if (!t)
		return;
	while ((bio = bio_list_pop(&t->bio_list)))
		bio_endIO(bio, BLK_STS_IOERR);
	kfree(t);
	threads[0] = nullptr;
}

void put_cow_session(cow_session *cs)
{
	if (!cs) {
		snv_err("%s: cs == NULL!\n", "put_cow_session");
		return;
	}
	kfree(cs->errorMsg);
	if (cs->thread_info) {
		free_io_threads(cs->thread_info->io_threads);
		kfree(cs->thread_info);
	}
	kfree(cs->snap_info);
	kfree(cs->other_info);
	/* A change-tracking session that no start listed belongs to nobody else. */
	if (cs->own_cts && cs->cts && !atomic_read(&cs->cts->started)) {
		put_ssb(cs->cts->ssb);
		kfree(cs->cts);
		cs->cts = nullptr;
	}
	if (cs->ssb)
		put_ssb(cs->ssb);
	free_spbm(cs->copying);
	free_spbm(cs->cowed);
	free_spbm(cs->reading);
	free_extent_map(cs->em);
	bioset_exit(&cs->bioset);
	bioset_exit(&cs->copy_bioset);
	if (cs->bdev)
		blkdev_put(cs->bdev, FMODE_READ);
	kfree(cs);
	/* Its copies are all stored: pages are kept only while sessions copy. */
	copy_pages_drain();
}

/* Strings of the request must end within their fields, and the backing-file
 * name must still fit once its suffix is added: nothing is cut silently. */
static bool request_strings_fit(const snap_shot_request *req, int n)
{
	static const struct {
		const char *name;
		size_t offset, size;
	} fields[] = {
		{"device_name", offsetof(snap_shot_request, device_name), sizeof(req->device_name)},
		{"device_path", offsetof(snap_shot_request, device_path), sizeof(req->device_path)},
		{"backing_file", offsetof(snap_shot_request, backing_file), sizeof(req->backing_file)},
		{"backing_dev", offsetof(snap_shot_request, backing_dev), sizeof(req->backing_dev)},
	};

	for (const auto &f : fields) {
		if (strnlen((const char *)req + f.offset, f.size) == f.size) {
			snv_err("start request field %s has no terminator within its %d bytes.\n", f.name,
				(int)f.size);
			return false;
		}
	}
	char suffix[24];
	int suffix_len = snprintf(suffix, sizeof(suffix), ".cow_snv%d", n);
	if (strnlen(req->backing_file, sizeof(req->backing_file)) + suffix_len >= sizeof(req->backing_file)) {
		snv_err("backing file path with its suffix %s does not fit %d bytes.\n", suffix,
			(int)sizeof(req->backing_file));
		return false;
	}
	return true;
}

/* The backing file's name with the session's suffix; the request was
 * checked for both fitting. */
static void name_backing_file(char *dst, size_t size, const char *name, int n)
{
	size_t len = strnlen(name, size);

	memcpy(dst, name, len);
	snprintf(dst + len, size - len, ".cow_snv%d", n);
}

static void copy_string(char *dst, const char *src, size_t size)
{
	size_t len = strnlen(src, size - 1);

	memcpy(dst, src, len);
	dst[len] = 0;
}

/* Step 21: the device's change-tracking session, found, renewed or made. */
static bool attach_cts(cow_session *cs)
{
	ct_session *cts = get_cts_session_cs(cs);

	if (cts && cts->ssb != cs->ssb) {
		snv_info("Found old chage tracking with stale ssb!\n");
		snv_info("Attempting to unmapp stale ssb!\n");
		if (atomic_read(&cts->mapped))
			unset_sb(cts->ssb);
		put_ssb(cts->ssb);
		cts_set_error(cts);
		cts->ssb = cs->ssb;
		grab_ssb(cs->ssb);
		atomic_set(&cts->mapped, 0);
	} else if (!cts) {
		cts = alloc_cts_session();
		if (!cts) {
			snv_err("could not create new change tracking session for device:(%d,%d).\n",
				MAJOR(cs->dev), MINOR(cs->dev));
			return false;
		}
		cts->dev = cs->dev;
		cts->major = cs->major;
		cts->first_minor = cs->first_minor;
		cts->nr_sects = (sector_t)(kapi_bdev_size(cs->bdev) >> SECTOR_SHIFT);
		cts->start_sect = kapi_bdev_start_sect(cs->bdev);
		cts->ssb = cs->ssb;
		grab_ssb(cs->ssb);
		INIT_LIST_HEAD(&cts->list);
		cs->own_cts = 1;
	}
	cs->cts = cts;
	return true;
}

cow_session *new_cow_session(struct snap_shot_request *req)
{
	int n = next_replica();
	u32 dev = MKDEV((u32)req->major, (u32)req->minor);
	int major = (int)MAJOR(dev), minor = (int)MINOR(dev);
	struct block_device *bdev;
	struct super_block *sb;
	struct gendisk *disk;
	cow_session *cs;
	unsigned int blk_size;
	u64 bits;

	if (!request_strings_fit(req, n))
		return nullptr;

	bdev = blkdev_get_by_dev(dev, FMODE_READ, nullptr);
	if (IS_ERR(bdev)) {
		snv_err("could not get block device info for (%d,%d), please check that the device is "
			"mounted: %ld\n",
			major, minor, PTR_ERR(bdev));
		return nullptr;
	}

	lock_bdev(bdev);
	sb = kapi_bdev_super(bdev);
	blk_size = sb ? (unsigned int)kapi_sb_blocksize(sb) : 0;
	unlock_bdev(bdev);
	if (!sb) {
		snv_err("please check that the device (%d,%d) is mounted!\n", major, minor);
		blkdev_put(bdev, FMODE_READ);
		return nullptr;
	}
	/* Copies, bitmaps and the snapshot device's requests work a block at a
	 * time within one page; a larger block (6.12 mounts such file systems)
	 * would be cut apart. */
	if (blk_size > PAGE_SIZE) {
		snv_err("the file system on device (%d,%d) has %u-byte blocks, larger than a page (%lu "
			"bytes): not supported!\n",
			major, minor, blk_size, (unsigned long)PAGE_SIZE);
		blkdev_put(bdev, FMODE_READ);
		return nullptr;
	}

	cs = alloc_cow_session();
	if (!cs) {
		snv_err("could not allocate new cow session for (%d,%d).\n", major, minor);
		blkdev_put(bdev, FMODE_READ);
		return nullptr;
	}
	cs->errorMsg = (char *)kmalloc(SESSION_ERRMSG_LEN, GFP_KERNEL);
	if (!cs->errorMsg) {
		snv_err("could not allocate error message storage!\n");
		goto fail_unowned;
	}
	cs->thread_info = (io_thread_info *)kzalloc(sizeof(io_thread_info), GFP_KERNEL);
	if (!cs->thread_info) {
		snv_err("cound not allocate thread info storage for (%d,%d).\n", major, minor);
		goto fail_unowned;
	}
	cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
	if (!cs->snap_info) {
		snv_err("could not allocate snap info storage for (%d,%d).\n", major, minor);
		goto fail_unowned;
	}
	cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
	if (!cs->other_info) {
		snv_err("could not allocate other info storage for (%d,%d).\n", major, minor);
		goto fail_unowned;
	}
	disk = kapi_bdev_disk(bdev);
	if (!disk) {
		snv_err("could not get disk capacity from the disk for (%d,%d).\n", major, minor);
		snv_err("please check that the device (%d,%d) is mounted!\n", major, minor);
		goto fail_unowned;
	}

	/* From here on the session owns the open device. */
	cs->dev = dev;
	cs->major = kapi_disk_major(disk);
	cs->first_minor = kapi_disk_first_minor(disk);
	cs->bdev = bdev;
	cs->blk_size = blk_size;
	cs->chunk_len = 131072 / blk_size;

	cs->ssb = get_ssb(disk);
	if (!cs->ssb) {
		snv_err("could not get saved submit_bio container for device!\n");
		goto fail;
	}
	/*
	 * Both sets serve allocations inside ->submit_bio, where the request's
	 * earlier pieces and copies wait on current->bio_list until it returns:
	 * a rescuer submits them when the pool runs dry, or the wait would be
	 * for entries only they give back. The copy pool holds one request's
	 * worth of copies. In block/bio.c (5.15 to 6.12) bio_alloc_bioset fails
	 * a bio with segments from a set without BIOSET_NEED_BVECS, and for a
	 * set with a rescuer first tries without direct reclaim while
	 * current->bio_list holds bios, handing the set's own to the rescuer
	 * before it waits.
	 */
	if (bioset_init(&cs->bioset, 256, 0, BIOSET_NEED_RESCUER) ||
	    bioset_init(&cs->copy_bioset, COPY_BIOS_PER_PASS, 0, BIOSET_NEED_BVECS | BIOSET_NEED_RESCUER)) {
		snv_err("could not allocate the bio set pool!\n");
		goto fail;
	}
	cs->hw_sector_size = kapi_queue_physical_block_size(kapi_disk_queue(disk));

	copy_string(cs->other_info->device_name, req->device_name, sizeof(cs->other_info->device_name));
	name_backing_file(cs->other_info->backing_file, sizeof(cs->other_info->backing_file),
			  req->backing_file, n);
	copy_string(cs->other_info->device_path, req->device_path, sizeof(cs->other_info->device_path));
	copy_string(cs->other_info->backing_device, req->backing_dev, sizeof(cs->other_info->backing_device));

	sema_init(&cs->em_lock, 1);
	if (!init_extent_map(&cs->em)) {
		snv_err("could not create em for (%d,%d).\n", major, minor);
		goto fail;
	}

	bits = (u64)(kapi_bdev_size(bdev) & ~511LL) / blk_size + 1;
	if (init_spbm(&cs->copying, bits)) {
		snv_err("could not create copying spbm for (%d,%d).\n", major, minor);
		goto fail;
	}
	if (init_spbm(&cs->cowed, bits)) {
		snv_err("could not create cowed spbm for (%d,%d).\n", major, minor);
		goto fail;
	}
	if (init_spbm(&cs->reading, bits)) {
		snv_err("could not create reading spbm for (%d,%d).\n", major, minor);
		goto fail;
	}
	if (!new_io_threads(cs->thread_info->io_threads)) {
		snv_err("could not allocate io thread info for (%d,%d).\n", major, minor);
		goto fail;
	}

	atomic_set(&cs->thread_info->io_threads_started, 0);
	atomic_set(&cs->thread_info->io_threads_stop, 0);
	spin_lock_init(&cs->thread_info->io_threads_lock);
	init_completion(&cs->thread_info->io_thread_done);

	memset(cs->errorMsg, 0, SESSION_ERRMSG_LEN);
	cs->bfree = req->bfree;
	atomic_set(&cs->sd, 0);
	atomic_set(&cs->cs_users, 0);
	atomic_set(&cs->error, 0);

	cs->mode = req->mode;
	cs->cts = nullptr;
	if ((cs->mode & CHANGE_TRACKING) && !attach_cts(cs))
		goto fail;
	cs->set_sb = 0;
	return cs;

fail_unowned:
	blkdev_put(bdev, FMODE_READ);
fail:
	put_cow_session(cs);
	return nullptr;
}
