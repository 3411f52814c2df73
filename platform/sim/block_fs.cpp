// SPDX-License-Identifier: GPL-2.0
/*
 * A file system per device, as far as the block layer's callers see one:
 * its super block and block size, and 5.15's freeze_bdev, thaw_bdev and
 * fsync_bdev. bd_fsfreeze_mutex is held while a freeze or thaw works, and
 * a freeze waits for file-system writes in progress, so that between a
 * freeze and its thaw no file-system write reaches the device.
 */
#include "block_internal.h"

namespace sim
{
namespace
{

/* Takes an armed failure of one of the device's controls (under the
 * registry lock): the error to return, or 0. */
int take_fault(int &error, bool always)
{
	int e = error;
	if (!always)
		error = 0;
	return e;
}

int armed(block_device *b, int block_device::*error, bool block_device::*always)
{
	std::lock_guard<std::mutex> g(block_lock());
	return take_fault(b->*error, b->*always);
}

void arm(block_device *b, int block_device::*error, bool block_device::*always, int e, bool all)
{
	std::lock_guard<std::mutex> g(block_lock());
	b->*error = e;
	b->*always = all;
}

/* Every super block made; they stay allocated, since a caller may hold
 * the pointer after the unmount. */
struct SuperBlocks {
	std::mutex lock;
	std::vector<std::unique_ptr<super_block>> all;
};

SuperBlocks &supers()
{
	static SuperBlocks *s = new SuperBlocks;
	return *s;
}

bool bdev_ok(block_device *b, const char *fn)
{
	if (b && b->magic == BDEV_MAGIC)
		return true;
	violation(std::string("block: ") + fn + " of something that is not a block device");
	return false;
}

} // namespace

bool sb_start_write(block_device *b)
{
	super_block *sb = b->bd_super.load();
	if (!sb)
		return false;
	for (;;) {
		sb->writers.fetch_add(1);
		if (!sb->frozen.load())
			return true;
		sb->writers.fetch_sub(1);
		kapi_wake_up_all(&sb->wq);
		wait_on(&sb->wq, [sb] { return !sb->frozen.load(); });
	}
}

void sb_end_write(block_device *b)
{
	super_block *sb = b->bd_super.load();
	if (sb->writers.fetch_sub(1) == 1)
		kapi_wake_up_all(&sb->wq);
}

/* ---- test controls ---- */

super_block *mount_fs(block_device *bdev, unsigned long blocksize)
{
	if (!bdev_ok(bdev, "mount_fs"))
		return nullptr;
	if (blocksize < 512 || blocksize > 65536 || (blocksize & (blocksize - 1))) {
		violation("block: mount_fs with block size " + std::to_string(blocksize));
		return nullptr;
	}
	if (bdev->bd_super.load()) {
		violation("block: mount_fs on a device that has a file system mounted");
		return nullptr;
	}
	block_device *opened = bdev_open(bdev->bd_dev, KAPI_FMODE_READ | 2);
	if (opened != bdev) {
		violation("block: mount_fs cannot open the device");
		return nullptr;
	}
	super_block *sb;
	{
		SuperBlocks &all = supers();
		std::lock_guard<std::mutex> g(all.lock);
		all.all.push_back(std::make_unique<super_block>());
		sb = all.all.back().get();
	}
	sb->magic = SB_MAGIC;
	sb->s_blocksize = blocksize;
	sb->s_bdev = bdev;
	kapi_init_waitqueue_head(&sb->wq, "&sb->s_writers.wait_unfrozen");
	bdev->bd_super.store(sb);
	return sb;
}

void umount_fs(block_device *bdev)
{
	if (!bdev_ok(bdev, "umount_fs"))
		return;
	super_block *sb = bdev->bd_super.exchange(nullptr);
	if (!sb) {
		violation("block: umount_fs of a device with no file system");
		return;
	}
	bdev_close(bdev, KAPI_FMODE_READ | 2);
}

int freeze_count(block_device *bdev)
{
	return bdev->bd_fsfreeze_count.load();
}

bool fs_frozen(block_device *bdev)
{
	super_block *sb = bdev->bd_super.load();
	return sb && sb->frozen.load();
}

void fail_freeze(block_device *bdev, int error, bool always)
{
	arm(bdev, &block_device::freeze_error, &block_device::freeze_always, error, always);
}

void fail_thaw(block_device *bdev, int error, bool always)
{
	arm(bdev, &block_device::thaw_error, &block_device::thaw_always, error, always);
}

void fail_fsync(block_device *bdev, int error, bool always)
{
	arm(bdev, &block_device::fsync_error, &block_device::fsync_always, error, always);
}

void clear_fs_faults(block_device *bdev)
{
	fail_freeze(bdev, 0, false);
	fail_thaw(bdev, 0, false);
	fail_fsync(bdev, 0, false);
}

long fsync_calls(block_device *bdev)
{
	return bdev->fsync_calls.load();
}

} // namespace sim

using namespace sim;

extern "C" {

unsigned long kapi_sb_blocksize(struct super_block *sb)
{
	return sb->s_blocksize;
}

int kapi_fsync_bdev(struct block_device *bdev)
{
	might_sleep("fsync_bdev");
	if (!bdev_ok(bdev, "fsync_bdev"))
		return -KAPI_EINVAL;
	bdev->fsync_calls.fetch_add(1);
	return armed(bdev, &block_device::fsync_error, &block_device::fsync_always);
}

/* Nested freezes count; the first freezes the file system (waiting for
 * its writes in progress). */
int kapi_freeze_bdev(struct block_device *bdev)
{
	might_sleep("freeze_bdev");
	if (!bdev_ok(bdev, "freeze_bdev"))
		return -KAPI_EINVAL;
	kapi_mutex_lock(&bdev->bd_fsfreeze_mutex);
	int error = armed(bdev, &block_device::freeze_error, &block_device::freeze_always);
	if (!error && bdev->bd_fsfreeze_count.fetch_add(1) == 0) {
		if (super_block *sb = bdev->bd_super.load()) {
			sb->frozen.store(true);
			wait_on(&sb->wq, [sb] { return sb->writers.load() == 0; });
		}
	}
	kapi_mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

/* -EINVAL when not frozen; the last thaw lets file-system writes go on. */
int kapi_thaw_bdev(struct block_device *bdev)
{
	might_sleep("thaw_bdev");
	if (!bdev_ok(bdev, "thaw_bdev"))
		return -KAPI_EINVAL;
	kapi_mutex_lock(&bdev->bd_fsfreeze_mutex);
	int error = -KAPI_EINVAL;
	if (bdev->bd_fsfreeze_count.load() > 0) {
		error = armed(bdev, &block_device::thaw_error, &block_device::thaw_always);
		if (!error && bdev->bd_fsfreeze_count.fetch_sub(1) == 1) {
			if (super_block *sb = bdev->bd_super.load()) {
				sb->frozen.store(false);
				kapi_wake_up_all(&sb->wq);
			}
		}
	}
	kapi_mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

} /* extern "C" */
