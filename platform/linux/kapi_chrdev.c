// SPDX-License-Identifier: GPL-2.0
/*
 * Character devices: the kernel's file_operations built around the module's
 * kapi_chrdev_ops. Each registration has a slot holding the kernel table,
 * whose entries are trampolines that find the module's operations from the
 * file's f_op (the kernel points f_op at the registered table on open).
 */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/printk.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_linux.h"

struct snv_chrdev {
	struct file_operations fops;
	const struct kapi_chrdev_ops *ops;
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
	const char *name;
	bool registered;
};

/*
 * An open file keeps its f_op after the device is unregistered, so a slot
 * is never handed to other operations while the module is loaded: a slot
 * once used is taken again only for the same ops, whose table is the same.
 * snv_chrdevs_lock guards the slots' registration fields.
 */
#define SNV_CHRDEVS 4
static struct snv_chrdev snv_chrdevs[SNV_CHRDEVS];
static DEFINE_MUTEX(snv_chrdevs_lock);

static const struct kapi_chrdev_ops *snv_file_ops(struct file *file)
{
	return container_of(file->f_op, struct snv_chrdev, fops)->ops;
}

static int snv_fop_open(struct inode *inode, struct file *file)
{
	return snv_file_ops(file)->open(inode, file);
}

static int snv_fop_release(struct inode *inode, struct file *file)
{
	return snv_file_ops(file)->release(inode, file);
}

static ssize_t snv_fop_read(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	return snv_file_ops(file)->read(file, (char __force *)buf, len, (kapi_loff_t *)pos);
}

static ssize_t snv_fop_write(struct file *file, const char __user *buf, size_t len, loff_t *pos)
{
	return snv_file_ops(file)->write(file, (const char __force *)buf, len, (kapi_loff_t *)pos);
}

static __poll_t snv_fop_poll(struct file *file, struct poll_table_struct *wait)
{
	return (__force __poll_t)snv_file_ops(file)->poll(file, wait);
}

static int snv_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	return snv_file_ops(file)->mmap(file, vma);
}

static long snv_fop_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return snv_file_ops(file)->unlocked_ioctl(file, cmd, arg);
}

/* Only the operations the module has: a missing one keeps the kernel's default. */
static void snv_chrdev_build(struct snv_chrdev *dev, const struct kapi_chrdev_ops *ops)
{
	dev->fops.owner = THIS_MODULE;
	dev->fops.open = ops->open ? snv_fop_open : NULL;
	dev->fops.release = ops->release ? snv_fop_release : NULL;
	dev->fops.read = ops->read ? snv_fop_read : NULL;
	dev->fops.write = ops->write ? snv_fop_write : NULL;
	dev->fops.poll = ops->poll ? snv_fop_poll : NULL;
	dev->fops.mmap = ops->mmap ? snv_fop_mmap : NULL;
	dev->fops.unlocked_ioctl = ops->unlocked_ioctl ? snv_fop_unlocked_ioctl : NULL;
	dev->ops = ops;
}

/* Called with snv_chrdevs_lock held: a free slot already built for ops, else an unused one. */
static struct snv_chrdev *snv_chrdev_slot(const struct kapi_chrdev_ops *ops)
{
	struct snv_chrdev *unused = NULL;
	int i;

	for (i = 0; i < SNV_CHRDEVS; i++) {
		struct snv_chrdev *dev = &snv_chrdevs[i];

		if (dev->ops == ops && !dev->registered)
			return dev;
		if (!dev->ops && !unused)
			unused = dev;
	}
	if (unused)
		snv_chrdev_build(unused, ops);
	return unused;
}

int kapi_register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
			 const struct kapi_chrdev_ops *ops, const char *site)
{
	struct snv_chrdev *dev;
	int ret;

	mutex_lock(&snv_chrdevs_lock);
	dev = snv_chrdev_slot(ops);
	if (!dev) {
		ret = -EBUSY;
		goto out;
	}
	ret = __register_chrdev(major, baseminor, count, name, &dev->fops);
	if (ret < 0)
		goto out;
	dev->major = major ? major : ret;
	dev->baseminor = baseminor;
	dev->count = count;
	dev->name = name;
	dev->registered = true;
out:
	mutex_unlock(&snv_chrdevs_lock);
	return ret;
}

void kapi_unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	int i;

	mutex_lock(&snv_chrdevs_lock);
	for (i = 0; i < SNV_CHRDEVS; i++) {
		struct snv_chrdev *dev = &snv_chrdevs[i];

		if (dev->registered && dev->major == major && dev->baseminor == baseminor &&
		    dev->count == count) {
			__unregister_chrdev(major, baseminor, count, name);
			dev->registered = false;
			goto out;
		}
	}
	/* Never release a region this module did not register. */
	pr_warn("snvdriver: no character device %u:%u+%u to unregister\n", major, baseminor, count);
out:
	mutex_unlock(&snv_chrdevs_lock);
}

/* A device left registered would point the kernel at freed module code. */
void snv_chrdev_release_all(void)
{
	int i;

	mutex_lock(&snv_chrdevs_lock);
	for (i = 0; i < SNV_CHRDEVS; i++) {
		struct snv_chrdev *dev = &snv_chrdevs[i];

		if (!dev->registered)
			continue;
		pr_warn("snvdriver: character device %s (major %u) left registered at exit\n", dev->name,
			dev->major);
		__unregister_chrdev(dev->major, dev->baseminor, dev->count, dev->name);
		dev->registered = false;
	}
	mutex_unlock(&snv_chrdevs_lock);
}
