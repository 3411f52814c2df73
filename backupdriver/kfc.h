/* SPDX-License-Identifier: GPL-2.0 */
/*
 * File I/O through a buffer in the I/O thread's process: block data is
 * copied between kernel pages and that buffer, and the file's own read and
 * write operations move it between the buffer and the file, as the
 * process's own system calls would. Everything here runs in the I/O thread
 * and may sleep; a buffer belongs to that thread alone, so nothing locks.
 */
#ifndef SNV_KFC_H
#define SNV_KFC_H

#include "kapi.h"

/* One stretch of the process's memory and the window of the file it holds:
 * file bytes [file_pos - pos, file_pos) at buffer offsets [0, pos). */
struct user_buffer {
	unsigned long addr;
	int size;
	int pos;
	int used;
	int dirty;
	loff_t file_pos;
};

ssize_t bvec_to_file_f_op(unsigned long long rw, struct file *file, struct user_buffer *ub, bio_vec *bvec,
			  loff_t pos);
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, bio_vec *bvec, loff_t pos);
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, bio_vec *bvec, loff_t pos);
ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s, ssize_t need);
ssize_t read_iter(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t write_iter(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset);
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size);
void kernel_close_file(struct file *file);

#endif /* SNV_KFC_H */
