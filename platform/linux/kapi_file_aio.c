// SPDX-License-Identifier: GPL-2.0
/*
 * Direct transfers of block pages to and from a file with several in
 * flight, as the loop driver moves its requests when it serves them with
 * direct I/O (5.15, 6.1 and 6.12 lo_rw_aio): a kiocb with IOCB_DIRECT and
 * a completion function, the file's ->read_iter or ->write_iter on a bvec
 * iterator, the completion called by hand when the operation did not queue.
 *
 * Against the kernel's own callers:
 *   - direct I/O at all: 6.1 and 6.12 mark a file that allows it with
 *     FMODE_CAN_ODIRECT (do_dentry_open), 5.15 asks the mapping for
 *     ->direct_IO, as open(O_DIRECT) does in each;
 *   - alignment: iomap_dio_bio_iter refuses a position, length or segment
 *     not aligned to the device's logical block (5.15 iov_iter_alignment,
 *     6.1/6.12 bdev_iter_is_aligned). The file system's block is a
 *     multiple of it on every block file system, so runs aligned to it
 *     never meet that -EINVAL; anything else goes the caller's other way;
 *   - the bvec array: iomap hands it to its bios as it stands
 *     (bio_iov_bvec_set), so it must stay until the completion; the
 *     iterator itself is consumed before ->write_iter returns;
 *   - freeze protection: held from before ->write_iter until the
 *     completion, released for lockdep across the gap and taken back in
 *     the completion, as fs/aio.c does (5.15/6.1 aio_write and
 *     aio_complete_rw; 6.12 kiocb_start_write/kiocb_end_write). iomap
 *     completes a write in process context (its s_dio_done_wq work: 6.12
 *     completes inline only reads, and writes only for callers that set
 *     IOCB_DIO_CALLER_COMP, which this one does not), a read maybe in the
 *     bio's completion, in interrupt context;
 *   - the kiocb's lifetime: the completion may run before ->write_iter
 *     returns, while the file system may still look at the kiocb, so the
 *     caller's done runs only once both happened (loop's two references);
 *   - rw_verify_area and fsnotify: skipped, as for the synchronous calls
 *     (kapi_file_pages.c).
 * done runs wherever the last of the two happens; it must not sleep.
 */
#include <linux/atomic.h>
#include <linux/bvec.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/uio.h>
#include <linux/version.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_iter.h"

struct kapi_file_aio {
	struct kiocb iocb;
	kapi_file_aio_done done;
	void *priv;
	atomic_t ref;
	long ret;
	bool frozen_held; /* freeze protection to give back at completion */
};

struct kapi_file_aio *kapi_file_aio_alloc(kapi_file_aio_done done, void *priv)
{
	struct kapi_file_aio *aio = kzalloc(sizeof(*aio), GFP_KERNEL);

	if (aio) {
		aio->done = done;
		aio->priv = priv;
	}
	return aio;
}

void kapi_file_aio_free(struct kapi_file_aio *aio)
{
	kfree(aio);
}

static void snv_aio_put(struct kapi_file_aio *aio)
{
	if (atomic_dec_and_test(&aio->ref))
		aio->done(aio, aio->priv, aio->ret);
}

static void snv_aio_end(struct kapi_file_aio *aio, long ret)
{
	if (aio->frozen_held) {
		struct super_block *sb = file_inode(aio->iocb.ki_filp)->i_sb;

		__sb_writers_acquired(sb, SB_FREEZE_WRITE);
		sb_end_write(sb);
		aio->frozen_held = false;
	}
	aio->ret = ret;
	snv_aio_put(aio);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 16, 0)
static void snv_aio_complete(struct kiocb *iocb, long ret, long ret2)
#else
static void snv_aio_complete(struct kiocb *iocb, long ret)
#endif
{
	snv_aio_end(container_of(iocb, struct kapi_file_aio, iocb), ret);
}

static bool snv_aio_direct(struct file *file)
{
	if (!S_ISREG(file_inode(file)->i_mode))
		return false;
#ifdef FMODE_CAN_ODIRECT
	return file->f_mode & FMODE_CAN_ODIRECT;
#else
	return file->f_mapping->a_ops && file->f_mapping->a_ops->direct_IO;
#endif
}

static bool snv_aio_aligned(struct file *file, const struct kapi_bio_vec *vec, unsigned int nr,
			    kapi_size_t len, kapi_loff_t pos)
{
	unsigned long mask = file_inode(file)->i_sb->s_blocksize - 1;
	unsigned long bits = (unsigned long)pos | len;
	unsigned int i;

	/* 5.15 builds as gnu89: no declarations in a for. */
	for (i = 0; i < nr; i++)
		bits |= vec[i].bv_offset | vec[i].bv_len;
	return !(bits & mask);
}

int kapi_file_aio_start(struct kapi_file_aio *aio, struct file *file, int write,
			const struct kapi_bio_vec *vec, unsigned int nr, kapi_size_t len, kapi_loff_t pos)
{
	struct iov_iter iter;
	ssize_t ret;

	if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
		return -EBADF;
	if (!snv_aio_direct(file) || !(write ? file->f_op->write_iter : file->f_op->read_iter) ||
	    !snv_aio_aligned(file, vec, nr, len, pos))
		return -EOPNOTSUPP;

	/* Same shape as struct bio_vec (kapi_checks.c). */
	iov_iter_bvec(&iter, write ? SNV_ITER_SOURCE : SNV_ITER_DEST, (const struct bio_vec *)vec, nr, len);
	init_sync_kiocb(&aio->iocb, file);
	aio->iocb.ki_pos = pos;
	aio->iocb.ki_flags |= IOCB_DIRECT;
	aio->iocb.ki_complete = snv_aio_complete;
	atomic_set(&aio->ref, 2);
	if (write) {
		struct super_block *sb = file_inode(file)->i_sb;

		sb_start_write(sb);
		__sb_writers_release(sb, SB_FREEZE_WRITE);
		aio->frozen_held = true;
		ret = file->f_op->write_iter(&aio->iocb, &iter);
	} else {
		ret = file->f_op->read_iter(&aio->iocb, &iter);
	}
	if (ret != -EIOCBQUEUED)
		snv_aio_end(aio, ret);
	snv_aio_put(aio);
	return 0;
}
