/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Control records of snvfiletest.ko, the self-test of the file and task
 * glue, shared by the test module (kernel C) and its guest program. The
 * module's character device does two things:
 *   - SNVFT_IOC_IO runs one platform file call on a descriptor and a buffer
 *     of the calling process, as the I/O thread runs them;
 *   - SNVFT_IOC_TASK gives the calling thread the I/O thread's properties
 *     and reads them back through the platform's task accessors.
 * The device itself also has plain read and write operations over a small
 * kernel store, so that a second descriptor of it is a file whose f_op has
 * read and write (and no iterator operations).
 */
#ifndef SNV_FILETEST_ABI_H
#define SNV_FILETEST_ABI_H

#define SNVFT_NAME "snvfiletest"
#define SNVFT_STORE_SIZE 65536

enum snvft_op {
	SNVFT_OP_HAS,        /* result: SNVFT_HAS_* bits of the file's operations */
	SNVFT_OP_READ,       /* kapi_file_read */
	SNVFT_OP_WRITE,      /* kapi_file_write */
	SNVFT_OP_READ_ITER,  /* kapi_file_read_iter_sync */
	SNVFT_OP_WRITE_ITER, /* kapi_file_write_iter_sync */
	SNVFT_OP_FALLOCATE,  /* kapi_file_fallocate(mode, pos, len) */
};

#define SNVFT_HAS_READ 0x1
#define SNVFT_HAS_WRITE 0x2
#define SNVFT_HAS_READ_ITER 0x4
#define SNVFT_HAS_WRITE_ITER 0x8
#define SNVFT_HAS_FALLOCATE 0x10

/* The module's values (kapi.h), for the guest, which sees no kernel header. */
#define SNVFT_FALLOC_FL_ZERO_RANGE 0x10
#define SNVFT_PF_NOFREEZE 0x00008000u
#define SNVFT_PF_LOCAL_THROTTLE 0x00100000u

struct snvft_io {
	int fd;
	unsigned int op;        /* enum snvft_op */
	unsigned long long buf; /* address in the calling process */
	unsigned long long len;
	long long pos;    /* in: file offset; out: the offset the call left */
	long long result; /* out: the call's result */
	int mode;         /* fallocate's mode */
	int pad;
};

struct snvft_task {
	char comm[32];          /* in: the new name, longer than a task's if need be */
	long long nice;         /* in */
	unsigned int flags;     /* in: task flags to add */
	unsigned int flags_now; /* out: kapi_task_flags afterwards */
	long long nice_now;     /* out: kapi_task_nice afterwards */
	char comm_now[16];      /* out: all 16 bytes of kapi_task_comm afterwards */
};

/* The ioctl answers 0 with the record written back, or minus an errno:
 * -EBADF when the descriptor is not open, -EFAULT for an unreadable record,
 * -EOPNOTSUPP for an operation the file does not have. */
#define SNVFT_IOC_IO 0x46540001u
#define SNVFT_IOC_TASK 0x46540002u

#endif /* SNV_FILETEST_ABI_H */
