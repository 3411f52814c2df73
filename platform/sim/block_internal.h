/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The simulated block layer's records and the services its files share:
 * bios and bio sets (block_bio.cpp), the submission loop (block_submit.cpp),
 * block devices, disks, queues and registration (block_disk.cpp), the
 * simulation's own disks with their contents and completions
 * (block_simdisk.cpp), file systems on devices (block_fs.cpp) and the test
 * I/O helpers (block_io.cpp). Internal to the simulation.
 *
 * Locks, outermost first: a disk's open_mutex (a simulated mutex, as in the
 * kernel), a device's bd_fsfreeze_mutex (likewise), the registry lock
 * (block_disk.cpp), a simulated disk's own lock, its store's lock. Bios
 * themselves are not locked: their fields are the submitter's or the
 * completer's, as in the kernel; the fields that both sides touch are
 * atomics.
 */
#ifndef SNV_SIM_BLOCK_INTERNAL_H
#define SNV_SIM_BLOCK_INTERNAL_H

#include "sim_internal.h"

#include <deque>

namespace sim
{

struct BioPool;
struct SimDisk;

/* bi_flags bits. */
constexpr unsigned int BIO_CLONED = 1u << 0;
constexpr unsigned int BIO_CHAIN = 1u << 1;
constexpr unsigned int BIO_REMAPPED = 1u << 2;

constexpr unsigned int REQ_OP_MASK = 0xff;
constexpr unsigned int BIO_MAX_VECS = 256;
constexpr unsigned int SECTOR_SHIFT = 9;
constexpr unsigned int MINOR_BITS = 20;
constexpr int SIM_ENXIO = 6;

constexpr uint32_t BIO_MAGIC = 0x42494f21;
constexpr uint32_t BDEV_MAGIC = 0x42444556;
constexpr uint32_t DISK_MAGIC = 0x4449534b;
constexpr uint32_t QUEUE_MAGIC = 0x51554555;
constexpr uint32_t SB_MAGIC = 0x53555042;
constexpr uint32_t BLK_FREED_MAGIC = 0x64656164;

inline kapi_dev_t mkdev(unsigned int major, unsigned int minor)
{
	return (major << MINOR_BITS) | minor;
}

inline void *err_ptr(long error)
{
	return reinterpret_cast<void *>(error);
}

inline bool op_is_write(unsigned int opf)
{
	return opf & 1;
}

} // namespace sim

/*
 * A bio. The vector sits right behind the record in the same allocation
 * (front_pad bytes of the bio set come before it). __bi_remaining, the flags
 * and the status are atomics since chained completions change them on
 * another thread than the submitter's.
 */
struct bio {
	uint32_t magic;
	uint32_t gen;
	struct bio *bi_next;
	struct block_device *bi_bdev;
	unsigned int bi_opf;
	std::atomic<unsigned int> bi_flags;
	std::atomic<kapi_blk_status_t> bi_status;
	std::atomic<int> __bi_remaining;
	struct kapi_bvec_iter bi_iter;
	kapi_bio_end_io_t bi_end_io;
	void *bi_private;
	/* The queue whose root cgroup group the bio is associated with. */
	struct request_queue *bi_blkg;
	unsigned short bi_vcnt;
	unsigned short bi_max_vecs;
	struct kapi_bio_vec *bi_io_vec;
	sim::BioPool *bi_pool;
};

/* The request queue of a disk; limits are indexed by kapi_queue_limit. */
struct request_queue {
	uint32_t magic;
	struct gendisk *disk;
	void *queuedata;
	unsigned long limits[10];
	unsigned int physical_block_size;
	/* blk_cleanup_queue ran: nothing enters any more. */
	std::atomic<bool> dying;
	/* Entry calls in progress (the kernel's q_usage_counter). */
	std::atomic<long> active;
	struct kapi_wait_queue_head drain_wq;
	/* Held by an entry call from its last drop of active until it has
	 * woken the drainers: a drainer takes it once before it goes on, so
	 * no leaving call still touches a queue that is then freed. */
	sim::HostLock exit_lock;
};

struct block_device {
	uint32_t magic;
	kapi_dev_t bd_dev;
	unsigned int bd_partno;
	kapi_sector_t bd_start_sect;
	struct gendisk *bd_disk;
	/* bd_inode->i_size */
	std::atomic<long long> i_size;
	std::atomic<struct super_block *> bd_super;
	struct kapi_mutex bd_fsfreeze_mutex;
	/* Changed under bd_fsfreeze_mutex; atomic so tests may read it. */
	std::atomic<int> bd_fsfreeze_count;
	/* Under the disk's open_mutex. */
	int bd_openers;
	std::atomic<int> openers_seen;
	/* Test controls (block_fs.cpp), under the registry lock. */
	int freeze_error, thaw_error, fsync_error;
	bool freeze_always, thaw_always, fsync_always;
	std::atomic<long> fsync_calls;
};

struct gendisk {
	uint32_t magic;
	uint32_t gen;
	int major;
	int first_minor;
	int minors;
	char disk_name[32];
	std::atomic<const struct kapi_bdops *> fops;
	void *private_data;
	struct request_queue *queue;
	struct block_device *part0;
	/* Partitions, by partition number (index 0 unused). */
	std::vector<struct block_device *> parts;
	struct kapi_mutex open_mutex;
	/* The allocation's reference, and one per open device. */
	std::atomic<long> refs;
	std::atomic<bool> added;
	std::atomic<bool> deleted;
	/* From blk_alloc_disk: the module's, and counted as live. */
	bool module_disk;
	/* Module references taken by opens (dropped by the matching puts). */
	std::atomic<long> module_refs;
	std::atomic<uint64_t> module_instance;
	/* The simulation's own disks: contents and completions. */
	sim::SimDisk *sim;
};

struct super_block {
	uint32_t magic;
	unsigned long s_blocksize;
	struct block_device *s_bdev;
	/* New file-system writes wait while frozen; the freezer waits until
	 * writers is 0. Both wait on wq. */
	std::atomic<bool> frozen;
	std::atomic<int> writers;
	struct kapi_wait_queue_head wq;
};

namespace sim
{

/*
 * The kernel's block_device_operations, in 5.15's order, in the module's
 * kapi_bdops storage. owner is the module instance that made the table (0
 * for the simulation's own drivers).
 */
struct SimBdops {
	kapi_submit_bio_fn submit_bio;
	int (*open)(struct block_device *bdev, unsigned int mode);
	void (*release)(struct gendisk *disk, unsigned int mode);
	void *rw_page;
	int (*ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd,
			    unsigned long arg);
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	void (*unlock_native_capacity)(struct gendisk *disk);
	int (*getgeo)(struct block_device *bdev, void *geo);
	void *set_read_only;
	void *swap_slot_free_notify;
	void *report_zones;
	void *devnode;
	uint64_t owner;
	void *get_unique_id;
	void *pr_ops;
};
static_assert(sizeof(SimBdops) <= sizeof(kapi_bdops) && alignof(SimBdops) <= 8);

inline const SimBdops *sim_ops(const kapi_bdops *o)
{
	return reinterpret_cast<const SimBdops *>(o);
}

/* ---- bios (block_bio.cpp) ---- */

struct BioPool *fs_pool();
/* A bio from pool without a fault point (the simulation's own I/O). */
bio *bio_alloc_quiet(unsigned short nr_vecs, BioPool *pool);
/* bio_advance over the whole remaining size, as a blk-mq completion does. */
void bio_advance_all(bio *b);
/* Reports a bio that is not live; true when it is. */
bool bio_ok(const bio *b, const char *fn);
void bio_counts(MemStats &s);
void bio_reset();
void bio_end_with(bio *b, kapi_blk_status_t status);
extern "C" void bio_chain_endio(struct bio *b);

/* ---- disks and devices (block_disk.cpp) ---- */

/* A disk with its queue and whole-disk device, not yet added. */
gendisk *disk_new(bool module_disk);
void disk_get(gendisk *d);
void disk_put(gendisk *d);
/* Makes the disk's devices openable by number. */
int disk_publish(gendisk *d);
/* No new opens or requests reach the disk; waits for entries in progress. */
void disk_kill(gendisk *d);
block_device *bdev_new(gendisk *d, unsigned int partno, kapi_sector_t start, long long bytes);
/* Registers a partition device for lookups by number. */
int bdev_publish(block_device *b);
/* A reference on the queue for one entry call; false when it is gone. */
bool queue_enter(gendisk *d);
void queue_exit(gendisk *d);
/* Open and put of a device, as blkdev_get_by_dev and blkdev_put. */
block_device *bdev_open(kapi_dev_t dev, unsigned int mode);
void bdev_close(block_device *b, unsigned int mode);
block_device *lookup_bdev_nolock(kapi_dev_t dev);
/* The registry lock, for the test controls kept on devices. */
std::mutex &block_lock();
void disk_counts(MemStats &s);
void disk_reset();

/* ---- the simulation's disks (block_simdisk.cpp) ---- */

extern "C" kapi_blk_qc_t blk_mq_submit_bio(struct bio *bio);
extern "C" kapi_blk_qc_t simdisk_submit_bio(struct bio *bio);
void simdisk_free(SimDisk *s);
/* Names the simulated disks' open and release for kallsyms. */
void simdisk_symbols(void (*add)(const char *name, unsigned long addr));

/* ---- file systems (block_fs.cpp) ---- */

/* Waits for the sleeping condition as the current task (uninterruptible). */
template <class Pred> void wait_on(kapi_wait_queue_head *wq, Pred pred)
{
	if (pred())
		return;
	kapi_wait_queue_entry e;
	kapi_init_wait_entry(&e);
	for (;;) {
		kapi_prepare_to_wait_event(wq, &e, TASK_UNINTERRUPTIBLE);
		if (pred())
			break;
		kapi_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	}
	kapi_finish_wait(wq, &e);
}
/* A file-system write may start (waits while frozen) and has ended. */
bool sb_start_write(block_device *b);
void sb_end_write(block_device *b);

/* ---- test I/O (block_io.cpp) ---- */

void io_reset();

/* ---- kernel symbols (kallsyms.cpp) ---- */

void kallsyms_reset();

} // namespace sim

#endif /* SNV_SIM_BLOCK_INTERNAL_H */
