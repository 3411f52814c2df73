// SPDX-License-Identifier: GPL-2.0
/*
 * The self-test module's device: it runs the platform's file and task calls
 * for the guest program, which checks their effects from user space. It
 * reaches the kernel only through kapi.h, as the module does; the glue that
 * serves it is the module's own.
 */
#include <linux/errno.h>

#include "kapi.h"
#include "filetest_abi.h"
#include "filetest_module.h"

// The mode and the task flags reach kapi untranslated, through snvft_call and snvft_task, so a
// mismatch between the two sets of constants has to stop the build.
_Static_assert(SNVFT_FALLOC_FL_ZERO_RANGE == KAPI_FALLOC_FL_ZERO_RANGE,
	       "the guest's zero-range mode is kapi's");
_Static_assert(SNVFT_PF_NOFREEZE == KAPI_PF_NOFREEZE && SNVFT_PF_LOCAL_THROTTLE == KAPI_PF_LOCAL_THROTTLE,
	       "the guest's task flags are kapi's");
// snvft_task fills comm_now with a loop of KAPI_TASK_COMM_LEN steps, which would overrun a shorter
// array.
_Static_assert(sizeof(((struct snvft_task *)0)->comm_now) == KAPI_TASK_COMM_LEN,
	       "the record holds a whole task name");

/* The store behind the device's read and write operations. Only the
 * guest's single-threaded checks use it, so it takes no lock. */
static char *snvft_store;
static int snvft_major;

// Clips a request to the store: a start 100 bytes before the end with len 4096 gives 100, and a
// start at or past the end gives 0. The range checks on pos come first, so the subtraction is
// positive when it is cast to unsigned and compared with len.
static kapi_ssize_t snvft_store_span(kapi_loff_t pos, kapi_size_t len)
{
	if (pos < 0)
		return -EINVAL;
	if (pos >= SNVFT_STORE_SIZE)
		return 0;
	return len < (kapi_size_t)(SNVFT_STORE_SIZE - pos) ? (kapi_ssize_t)len : SNVFT_STORE_SIZE - pos;
}

static kapi_ssize_t snvft_read(struct file *file, char *buf, kapi_size_t len, kapi_loff_t *pos)
{
	kapi_ssize_t n = snvft_store_span(*pos, len);

	if (n <= 0)
		return n;
	// The position moves only after the whole copy succeeds, so a failed read can be repeated from
	// the same place.
	if (kapi_copy_to_user(buf, snvft_store + *pos, n, __func__))
		return -EFAULT;
	*pos += n;
	return n;
}

static kapi_ssize_t snvft_write(struct file *file, const char *buf, kapi_size_t len, kapi_loff_t *pos)
{
	kapi_ssize_t n = snvft_store_span(*pos, len);

	// A full store is an error for a write with data, since a result of 0 could make the caller
	// retry forever; an empty write still returns 0.
	if (n == 0 && len)
		return -ENOSPC;
	if (n <= 0)
		return n;
	if (kapi_copy_from_user(snvft_store + *pos, buf, n, __func__))
		return -EFAULT;
	*pos += n;
	return n;
}

static int snvft_has(struct file *file)
{
	return (kapi_file_has_read(file) ? SNVFT_HAS_READ : 0) |
	       (kapi_file_has_write(file) ? SNVFT_HAS_WRITE : 0) |
	       (kapi_file_has_read_iter(file) ? SNVFT_HAS_READ_ITER : 0) |
	       (kapi_file_has_write_iter(file) ? SNVFT_HAS_WRITE_ITER : 0) |
	       (kapi_file_has_fallocate(file) ? SNVFT_HAS_FALLOCATE : 0);
}

/* The operation named in io on its file; -EOPNOTSUPP when the file lacks it. */
static long snvft_call(struct file *file, struct snvft_io *io)
{
	char *buf = (char *)(unsigned long)io->buf;
	kapi_loff_t pos = io->pos;
	int has = snvft_has(file);
	long long ret;

	switch (io->op) {
	case SNVFT_OP_HAS:
		ret = has;
		break;
	case SNVFT_OP_READ:
		if (!(has & SNVFT_HAS_READ))
			return -EOPNOTSUPP;
		ret = kapi_file_read(file, buf, io->len, &pos);
		break;
	case SNVFT_OP_WRITE:
		if (!(has & SNVFT_HAS_WRITE))
			return -EOPNOTSUPP;
		ret = kapi_file_write(file, buf, io->len, &pos);
		break;
	case SNVFT_OP_READ_ITER:
		if (!(has & SNVFT_HAS_READ_ITER))
			return -EOPNOTSUPP;
		ret = kapi_file_read_iter_sync(file, buf, io->len, &pos);
		break;
	case SNVFT_OP_WRITE_ITER:
		if (!(has & SNVFT_HAS_WRITE_ITER))
			return -EOPNOTSUPP;
		ret = kapi_file_write_iter_sync(file, buf, io->len, &pos);
		break;
	case SNVFT_OP_FALLOCATE:
		if (!(has & SNVFT_HAS_FALLOCATE))
			return -EOPNOTSUPP;
		ret = kapi_file_fallocate(file, io->mode, pos, (kapi_loff_t)io->len);
		break;
	default:
		return -EINVAL;
	}
	// The file operation's own outcome, negative errors included, travels in the record while the
	// ioctl returns 0. A nonzero ioctl result therefore means that the request itself could not be
	// carried out.
	io->result = ret;
	io->pos = pos;
	return 0;
}

static long snvft_io(unsigned long arg)
{
	struct snvft_io io;
	struct file *file;
	long ret;

	if (kapi_copy_from_user(&io, (const void *)arg, sizeof(io), __func__))
		return -EFAULT;
	// The reference keeps the file alive during the call, even if another thread closes the
	// descriptor.
	file = kapi_fget(io.fd);
	if (!file)
		return -EBADF;
	ret = snvft_call(file, &io);
	kapi_fput(file);
	// A refused request leaves the caller's record as it was.
	if (!ret && kapi_copy_to_user((void *)arg, &io, sizeof(io), __func__))
		ret = -EFAULT;
	return ret;
}

/* The steps the I/O thread takes on itself, in its order. */
static long snvft_task(unsigned long arg)
{
	// The changes below fall on the process that issued the ioctl and are not undone on return.
	struct task_struct *me = kapi_get_current();
	struct snvft_task t;
	const char *comm;
	int i;

	if (kapi_copy_from_user(&t, (const void *)arg, sizeof(t), __func__))
		return -EFAULT;
	// The name comes from user space and may fill the array without a terminator.
	t.comm[sizeof(t.comm) - 1] = 0;

	kapi_task_lock(me);
	kapi_task_add_flags(me, t.flags);
	kapi_task_set_comm_locked(me, t.comm);
	kapi_task_unlock(me);
	kapi_set_user_nice(me, (long)t.nice);
	kapi_ignore_catchable_signals();
	kapi_clear_sigpending();

	// The values are read back from the task, not echoed from the request, so the guest sees what
	// took effect.
	t.flags_now = kapi_task_flags(me);
	t.nice_now = kapi_task_nice(me);
	comm = kapi_task_comm(me);
	for (i = 0; i < KAPI_TASK_COMM_LEN; i++)
		t.comm_now[i] = comm[i];
	if (kapi_copy_to_user((void *)arg, &t, sizeof(t), __func__))
		return -EFAULT;
	return 0;
}

static long snvft_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case SNVFT_IOC_IO:
		return snvft_io(arg);
	case SNVFT_IOC_TASK:
		return snvft_task(arg);
	default:
		return -ENOTTY;
	}
}

static const struct kapi_chrdev_ops snvft_ops = {
	.read = snvft_read,
	.write = snvft_write,
	.unlocked_ioctl = snvft_ioctl,
};

int snvft_init(void)
{
	int ret;

	// Allocated before registration, because the device can be opened as soon as it is registered;
	// zeroed, so reading unwritten parts exposes no old kernel memory.
	snvft_store = kapi_kmalloc(SNVFT_STORE_SIZE, KAPI_GFP_KERNEL | KAPI___GFP_ZERO, __func__);
	if (!snvft_store)
		return -ENOMEM;
	ret = kapi_register_chrdev(0, 0, 1, SNVFT_NAME, &snvft_ops, __func__);
	if (ret < 0) {
		kapi_kfree(snvft_store);
		return ret;
	}
	snvft_major = ret;
	return 0;
}

void snvft_exit(void)
{
	// The reverse of snvft_init: the device goes first, so no new open can reach a freed store.
	kapi_unregister_chrdev(snvft_major, 0, 1, SNVFT_NAME);
	kapi_kfree(snvft_store);
}
