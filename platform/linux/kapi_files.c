// SPDX-License-Identifier: GPL-2.0
/*
 * Files of the calling task's process: descriptor lookup and the file's own
 * operations on user addresses of that process, called the way the read,
 * write and fallocate system calls call them.
 *
 * What vfs_read, vfs_write and vfs_fallocate do around the operation, and
 * what of it happens here:
 *   - the open mode (FMODE_READ / FMODE_WRITE): checked, so a descriptor
 *     opened read-only is never written through;
 *   - MAX_RW_COUNT: the length is clamped to it, as the system calls do;
 *   - freeze protection (file_start_write / file_end_write): taken for every
 *     write and fallocate. A file system's write and fallocate operations
 *     expect their caller to hold it (ext4 warns when a frozen file system
 *     is modified without it), and it is what keeps a write from dirtying a
 *     file system that is being frozen. It is the backing file's own super
 *     block: a freeze of the snapshotted device, which is another file
 *     system, does not block it. Only a backing file on the frozen file
 *     system itself could wait here for the thaw;
 *   - rw_verify_area: not done. Its offset checks are for offsets from user
 *     space, and the module's are its own non-negative file slots; its
 *     security hook re-asks what the process's open already answered;
 *   - fsnotify events and per-task I/O accounting: not done; nobody watches
 *     a backing file, and the I/O is the module's, not the process's.
 *
 * All of this is the same in 5.15 and 6.1 except the iov_iter direction
 * names (kapi_iter.h).
 */
#include <linux/bug.h>
#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/uio.h>
#include <linux/version.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_iter.h"

struct file *kapi_fget(unsigned int fd)
{
	return fget(fd);
}

void kapi_fput(struct file *file)
{
	fput(file);
}

int kapi_file_has_read(struct file *file)
{
	return file->f_op->read != NULL;
}

int kapi_file_has_write(struct file *file)
{
	return file->f_op->write != NULL;
}

int kapi_file_has_read_iter(struct file *file)
{
	return file->f_op->read_iter != NULL;
}

int kapi_file_has_write_iter(struct file *file)
{
	return file->f_op->write_iter != NULL;
}

int kapi_file_has_fallocate(struct file *file)
{
	return file->f_op->fallocate != NULL;
}

static size_t snv_rw_count(kapi_size_t len)
{
	return len > MAX_RW_COUNT ? MAX_RW_COUNT : len;
}

kapi_ssize_t kapi_file_read(struct file *file, char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	return file->f_op->read(file, (char __user __force *)ubuf, snv_rw_count(len), (loff_t *)pos);
}

kapi_ssize_t kapi_file_write(struct file *file, const char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	ssize_t ret;

	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	file_start_write(file);
	ret = file->f_op->write(file, (const char __user __force *)ubuf, snv_rw_count(len), (loff_t *)pos);
	file_end_write(file);
	return ret;
}

/*
 * A user buffer as an iterator: the address range checked and the length
 * clamped to MAX_RW_COUNT. 6.9 removed import_single_range (an iovec
 * iterator); import_ubuf, its successor, does the same checks.
 */
static int snv_import(int dir, char *ubuf, kapi_size_t len, struct iovec *iov, struct iov_iter *iter)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 9, 0)
	return import_ubuf(dir, (void __user __force *)ubuf, len, iter);
#else
	return import_single_range(dir, (void __user __force *)ubuf, len, iov, iter);
#endif
}

ssize_t snv_file_iter_sync(struct file *file, unsigned int dir, struct iov_iter *iter, kapi_loff_t *pos)
{
	struct kiocb kiocb;
	ssize_t ret;

	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *pos;
	if (dir == SNV_ITER_DEST) {
		ret = file->f_op->read_iter(&kiocb, iter);
	} else {
		file_start_write(file);
		ret = file->f_op->write_iter(&kiocb, iter);
		file_end_write(file);
	}
	WARN_ON_ONCE(ret == -EIOCBQUEUED);
	if (ret > 0)
		*pos = kiocb.ki_pos;
	return ret;
}

static ssize_t snv_sync_iter(struct file *file, int dir, char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	struct iov_iter iter;
	struct iovec iov;
	ssize_t ret;

	ret = snv_import(dir, ubuf, len, &iov, &iter);
	if (ret)
		return ret;
	return snv_file_iter_sync(file, dir, &iter, pos);
}

kapi_ssize_t kapi_file_read_iter_sync(struct file *file, char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	return snv_sync_iter(file, SNV_ITER_DEST, ubuf, len, pos);
}

kapi_ssize_t kapi_file_write_iter_sync(struct file *file, const char *ubuf, kapi_size_t len, kapi_loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	return snv_sync_iter(file, SNV_ITER_SOURCE, (char *)ubuf, len, pos);
}

long kapi_file_fallocate(struct file *file, int mode, kapi_loff_t offset, kapi_loff_t len)
{
	long ret;

	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	file_start_write(file);
	ret = file->f_op->fallocate(file, mode, offset, len);
	file_end_write(file);
	return ret;
}
