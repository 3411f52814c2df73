/* SPDX-License-Identifier: GPL-2.0 */
/*
 * File I/O from the I/O thread's process: the file's own read and write
 * operations move bytes between a buffer in that process and the file, as
 * the process's own system calls would. Everything here runs in the I/O
 * thread and may sleep.
 */
#ifndef SNV_KFC_H
#define SNV_KFC_H

#include "kapi.h"

ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s, ssize_t need);
ssize_t read_iter(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t write_iter(struct file *file, char *buf, size_t len, loff_t *ppos);
void kernel_close_file(struct file *file);

#endif /* SNV_KFC_H */
