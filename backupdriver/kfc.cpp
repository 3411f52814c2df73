// SPDX-License-Identifier: GPL-2.0
/* File I/O between the I/O thread's own buffer and the backing file. */
#include "kfc.h"
#include "snv_log.h"

ssize_t read_iter(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	return kapi_file_read_iter_sync(file, buf, len, ppos);
}

ssize_t write_iter(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	return kapi_file_write_iter_sync(file, buf, len, ppos);
}

/* s bytes between user address m_buf and the file; a short count that still
 * covers `need` bytes is good enough. */
ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s, ssize_t need)
{
	loff_t lpos = pos;
	ssize_t r;

	if (!file) {
		snv_err("An IO error occurred: file no longer exists.");
		return 0;
	}

	if (rw == 0) {
		if (kapi_file_has_read(file)) {
			r = kapi_file_read(file, m_buf, s, &lpos);
		} else if (kapi_file_has_read_iter(file)) {
			r = read_iter(file, m_buf, s, &lpos);
		} else {
			snv_err("I don't know how to read with this file!\n");
			r = -EIO;
		}
	} else {
		if (kapi_file_has_write(file)) {
			r = kapi_file_write(file, m_buf, s, &lpos);
		} else if (kapi_file_has_write_iter(file)) {
			r = write_iter(file, m_buf, s, &lpos);
		} else {
			snv_err("I don't know how to write with this file!\n");
			r = -EIO;
		}
	}

	if (r == s || r >= need)
		return r;

	if (rw == 0)
		snv_err("An error occurred while reading from file: offset %llu, length %ld, got %ld, needed "
			"%ld\n",
			(unsigned long long)lpos, (long)s, (long)r, (long)need);
	else if (r == -ENOSPC)
		snv_err("Out of space on file: offset %llu, length %ld\n", (unsigned long long)lpos, (long)s);
	else
		snv_err("An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p\n",
			(unsigned long long)lpos, (long)s, (long)r, m_buf);
	return 0;
}

void kernel_close_file(struct file *file)
{
	if (file)
		fput(file);
}
