/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Snapshot devices snv1..snv255 (block major 121): the table of replicas,
 * who may open them, and the register of open handles.
 */
#ifndef SNV_CLONE_H
#define SNV_CLONE_H

#include "kapi.h"

struct cow_session;

#define CLONE_MAJOR 121
#define CLONE_SLOTS 256

struct blkdev_replica {
	pid_t owner; /* the task that created the device; it and its descendants may open it */
	struct gendisk *disk;
	cow_session *cs;
	u32 dev; /* the origin device number */
	/* open_mutex serialises opens against removal of the disk; it nests
	 * outside device_users_lock and is never held with rw_mutex. */
	mutex open_mutex;
	atomic_t sd;
	atomic_t users;
	atomic_t users_cdp;
	atomic_t spam_lock;
	struct block_device *bdev;
	sector_t nr_sects;
	/* Set under open_mutex once removal has begun: the disk is deleted
	 * without open_mutex, since opens hold the disk's own open mutex while
	 * they take ours. Opens that find it set are refused. */
	int removing;
};

struct device_users {
	u32 dev;
	pid_t pid;
	char comm[256];
	u64 count;
	device_users *next;
};

/*
 * rw_mutex is held for writing while a device is created or dropped, for
 * reading while an open looks the table up. Removal and closes do not take
 * it: a record is freed only after its disk was deleted, and no request or
 * open enters a deleted disk.
 */
extern blkdev_replica *replicas[CLONE_SLOTS];
extern atomic_t clone_count;
extern rw_semaphore rw_mutex;
/* device_users_lock guards the register; irqsave; innermost. */
extern device_users *device_users_head;
extern atomic_t device_users_count;
extern spinlock_t device_users_lock;
extern block_device_operations clone_bd_op;

void clone_init(void);
int blkdev_clone(u32 dev, cow_session *cs);
int clone_setup(u32 dev, cow_session *cs, int *clone_id);
int blkdev_shutdown(int clone_id);
int blkdev_unclone(int clone_id);
blkdev_replica *get_blkdev_replica(int clone_id);
int next_replica(void);
int clone_open_blkdev(struct block_device *blkdev, unsigned int fmt);
struct block_device *clone_get_own(u32 dev, unsigned int mode);
void clone_close_blkdev_void(struct gendisk *disk, unsigned int fmnt);
int clone_ioctl(struct block_device *blkdev, unsigned int fmt, unsigned int cmd, unsigned long arg);
void inc_device_users(u32 dev);
int dec_device_users(u32 dev);
void kprint_device_users(u32 dev);

#endif /* SNV_CLONE_H */
