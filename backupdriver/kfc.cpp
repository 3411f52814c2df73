// SPDX-License-Identifier: GPL-2.0
/* Block data to and from the backing file through the I/O thread's own buffer. */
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

static loff_t window_start(const struct user_buffer *ub)
{
	return ub->file_pos - ub->pos;
}

/* Writes the held window out: true when every held byte reached the file. */
static bool write_out(struct file *file, struct user_buffer *ub)
{
	return buf_to_file_f_op(1, file, (char *)ub->addr, window_start(ub), ub->pos, ub->pos) >= ub->pos;
}

static void empty_ub(struct user_buffer *ub)
{
	ub->pos = 0;
	ub->used = 0;
	ub->dirty = 0;
	ub->file_pos = 0;
}

ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, bio_vec *bvec, loff_t pos)
{
	ssize_t len = bvec->bv_len;
	unsigned long dest;

	if (ub->pos > 0 && window_start(ub) <= pos && pos <= ub->file_pos &&
	    pos + len <= window_start(ub) + ub->size) {
		dest = ub->addr + (unsigned long)(pos - window_start(ub));
	} else {
		if (ub->pos > 0 && ub->dirty) {
			bool ok = write_out(file, ub);
			empty_ub(ub);
			if (!ok)
				return -1;
		} else if (ub->pos > 0) {
			ub->pos = 0;
			ub->file_pos = 0;
		}
		/* A new window starts at the data's offset. */
		ub->file_pos = pos;
		dest = ub->addr;
	}

	if (len == 0)
		return 0;

	if (copy_to_user((void *)dest, (char *)page_address(bvec->bv_page) + bvec->bv_offset, len)) {
		snv_err("Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)\n", (long)len,
			(void *)dest, (long)PAGE_SIZE);
		return 0;
	}

	ub->used = 1;
	ub->dirty = 1;
	if (pos + len > ub->file_pos) {
		ub->pos += (int)(pos + len - ub->file_pos);
		ub->file_pos = pos + len;
	}

	/* A full buffer goes out whole and stays readable as clean data. */
	if (ub->pos == ub->size && ub->pos != 0) {
		bool ok = write_out(file, ub);
		ub->dirty = 0;
		if (!ok)
			return -1;
	}
	return len;
}

ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, bio_vec *bvec, loff_t pos)
{
	ssize_t len = bvec->bv_len;
	bool present =
		ub->pos > 0 && window_start(ub) <= pos && ub->file_pos >= pos + len && ub->file_pos > pos;

	if (!present) {
		if (ub->pos > 0 && ub->dirty) {
			bool ok = write_out(file, ub);
			empty_ub(ub);
			if (!ok)
				return -1;
		}
		/* Read ahead: ask for the whole capacity, accept what covers the request.
		 * A failed fill may have overwritten part of the buffer: it then holds nothing. */
		ssize_t got = buf_to_file_f_op(0, file, (char *)ub->addr, pos, ub->size, len);
		if (got < len) {
			empty_ub(ub);
			return -1;
		}
		ub->pos = (int)got;
		ub->file_pos = pos + got;
	}

	unsigned long src = ub->addr + (unsigned long)(pos - window_start(ub));
	if (copy_from_user((char *)page_address(bvec->bv_page) + bvec->bv_offset, (const void *)src, len)) {
		snv_err("Error copying %ld bytes from user space at address %p!\n", (long)len, (void *)src);
		return 0;
	}
	return len;
}

ssize_t bvec_to_file_f_op(unsigned long long rw, struct file *file, struct user_buffer *ub, bio_vec *bvec,
			  loff_t pos)
{
	ssize_t r;

	if (rw == 1) {
		r = bvec_buffered_write(file, ub, bvec, pos);
		if (r <= 0) {
			snv_err("An error occurred while writing to backing buffer!\n");
			return 0;
		}
		return r;
	}
	if (rw == 0) {
		r = bvec_buffered_read(file, ub, bvec, pos);
		if (r < 1) {
			snv_err("An error occurred while reading from backing buffer!\n");
			return 0;
		}
		return r;
	}
	snv_err("I/O on file was not a READ or a WRITE!\n");
	return bvec->bv_len;
}

ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
	ssize_t result;

	if (!ub->dirty || ub->pos == 0)
		return 0;
	result = write_out(file, ub) ? ub->pos : -1;
	ub->dirty = 0;
	if (reset) {
		ub->file_pos = 0;
		ub->pos = 0;
		ub->used = 0;
	}
	return result;
}

ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size)
{
	if (ub->pos > 0 && ub->dirty) {
		bool ok = write_out(file, ub);
		empty_ub(ub);
		if (!ok)
			return -1;
	}
	ssize_t got = buf_to_file_f_op(0, file, (char *)ub->addr, pos, ub->size, size);
	if (got < size) {
		empty_ub(ub);
		return -1;
	}
	ub->pos = (int)got;
	ub->file_pos = pos + got;
	return got;
}

void kernel_close_file(struct file *file)
{
	if (file)
		fput(file);
}
