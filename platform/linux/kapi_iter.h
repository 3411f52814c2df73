/* SPDX-License-Identifier: GPL-2.0 */
/*
 * File I/O through an iov_iter, shared by the glue files that make it
 * (kapi_files.c, kapi_file_pages.c, kapi_file_aio.c). After kapi.h.
 */
#ifndef SNV_KAPI_ITER_H
#define SNV_KAPI_ITER_H

#include <linux/fs.h>
#include <linux/uio.h>

/* 6.1 names the iov_iter directions by what the iterator is; 5.15 has
 * only READ and WRITE, which have the same values. */
#ifdef ITER_DEST
#define SNV_ITER_DEST ITER_DEST
#define SNV_ITER_SOURCE ITER_SOURCE
#else
#define SNV_ITER_DEST READ
#define SNV_ITER_SOURCE WRITE
#endif

/*
 * One synchronous kiocb over iter at *pos, as new_sync_read and
 * new_sync_write build it: ->read_iter for an SNV_ITER_DEST iterator, else
 * ->write_iter inside the file's freeze protection. A synchronous kiocb
 * has no completion, so the file system finishes the I/O before returning
 * and never answers -EIOCBQUEUED. *pos moves on by what was done. [sleeps]
 */
ssize_t snv_file_iter_sync(struct file *file, unsigned int dir, struct iov_iter *iter, kapi_loff_t *pos);

#endif /* SNV_KAPI_ITER_H */
