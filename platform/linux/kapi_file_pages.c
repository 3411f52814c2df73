// SPDX-License-Identifier: GPL-2.0
/*
 * Block pages to and from a file through a bvec iterator, with no copy
 * through the process's memory: the file's read_iter or write_iter is
 * handed the pages themselves, as the loop driver hands its backing file
 * the pages of a request (5.15: lo_write_bvec, a bvec iterator through
 * vfs_iter_write inside file_start_write; 6.12: lo_rw_aio calling
 * ->read_iter and ->write_iter on a bvec iterator).
 *
 * Against what vfs_iter_read / vfs_iter_write do (fs/read_write.c, the same
 * in 5.15, 6.1 and 6.12 except where said):
 *   - FMODE_READ / FMODE_WRITE: checked here. FMODE_CAN_READ/WRITE only say
 *     that the table has an operation; the iter operation is checked instead.
 *     5.15's do_iter_write falls back to ->write for a file without
 *     ->write_iter, which would take a kernel address for a user one: that is
 *     why the operation is called here directly and never without an iter op;
 *   - rw_verify_area: not done, as for the user-buffer calls (kapi_files.c):
 *     the offsets are the module's own non-negative file slots;
 *   - freeze protection: taken around the write. 6.12's vfs_iter_write
 *     takes it itself, 5.15's leaves it to its caller (the loop driver takes
 *     it); calling ->write_iter directly makes that one rule here;
 *   - fsnotify: not done, as for the user-buffer calls.
 *
 * Only regular files opened without O_DIRECT: a page-cache read or write
 * copies between the pages and the cache whatever their offsets, while
 * direct I/O would need the pages' offsets and lengths aligned to the
 * backing device's logical blocks (iomap_dio_bio_iter), which the user
 * buffer, page aligned, does not need; other files go through user memory
 * as before. The pages are the request's own, owned by the caller for the
 * call: the iterator keeps no reference past it (a synchronous kiocb,
 * finished before the operation returns), so KASAN sees only accesses to
 * live pages, and the indirect calls are the file table's, as the kernel's
 * own callers make them (IBT: the targets are endbr-marked operations).
 */
#include <linux/bvec.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/uio.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_iter.h"

static bool snv_pages_usable(struct file *file, bool write)
{
	if (!S_ISREG(file_inode(file)->i_mode) || (file->f_flags & O_DIRECT))
		return false;
	return write ? file->f_op->write_iter != NULL : file->f_op->read_iter != NULL;
}

static ssize_t snv_pages_iter(struct file *file, unsigned int dir, const struct kapi_bio_vec *vec,
			      unsigned int nr, kapi_size_t len, kapi_loff_t *pos)
{
	struct iov_iter iter;

	/* Same shape as struct bio_vec (kapi_checks.c). */
	iov_iter_bvec(&iter, dir, (const struct bio_vec *)vec, nr, len);
	return snv_file_iter_sync(file, dir, &iter, pos);
}

kapi_ssize_t kapi_file_read_pages(struct file *file, const struct kapi_bio_vec *vec, unsigned int nr,
				  kapi_size_t len, kapi_loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!snv_pages_usable(file, false))
		return -EOPNOTSUPP;
	return snv_pages_iter(file, SNV_ITER_DEST, vec, nr, len, pos);
}

kapi_ssize_t kapi_file_write_pages(struct file *file, const struct kapi_bio_vec *vec, unsigned int nr,
				   kapi_size_t len, kapi_loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!snv_pages_usable(file, true))
		return -EOPNOTSUPP;
	return snv_pages_iter(file, SNV_ITER_SOURCE, vec, nr, len, pos);
}
