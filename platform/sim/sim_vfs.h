/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Open files and inodes of the simulated kernel. A file is opened from a
 * character device now; host-file-backed files join later as another kind
 * with their own operations. Internal to the simulation.
 */
#ifndef SNV_SIM_VFS_H
#define SNV_SIM_VFS_H

#include "sim_internal.h"

struct inode {
	kapi_dev_t i_rdev = 0;
	long long i_size = 0;
};

/*
 * An open file. count is the number of references (descriptors in any
 * table, plus calls in progress); the last put releases it.
 */
struct file {
	uint32_t magic = 0;
	std::atomic<long> count{1};
	const kapi_chrdev_ops *cdev_ops = nullptr;
	struct inode *f_inode = nullptr;
	std::atomic<long> f_pos{0};
	unsigned int f_flags = 0;
	void *private_data = nullptr;
	/* Holds a reference on the loaded module (its character device). */
	bool module_ref = false;
};

namespace sim
{

constexpr uint32_t FILE_MAGIC = 0x46494c45;

void file_get(file *f);
/* Drops a reference; the last one calls release and frees the file. */
void file_put(file *f);
/* Frees a file at reset without calling the module. */
void file_drop_for_reset(file *f);
/* A reference on the file behind fd of the current process, or nullptr. */
file *fget_current(int fd);

} // namespace sim

#endif /* SNV_SIM_VFS_H */
