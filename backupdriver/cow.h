/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The module's frame: load and unload, the control device and its command
 * dispatch, the change-record queue, and the I/O thread.
 */
#ifndef SNV_COW_H
#define SNV_COW_H

#include "kapi.h"
#include "snvdriver.h"

struct ct_session;
struct cow_session;
struct io_thread;
struct user_buffer;
struct extent_map;

#include "snv_entry.h"

/* The unload sequence, shared by the Unload command and removal. */
int snv_unload(void);

/*
 * workLock serialises session start, stop and lasting look-ups, and the
 * unload sequence. It is the outermost lock: session_list_lock nests inside.
 */
extern semaphore workLock;
/* Set by the unload sequence (under workLock); never cleared while loaded. */
extern int shutdown_requested;
/* Open handles of the control device. */
extern atomic_t users;

/* Control device. */
extern const kapi_chrdev_ops cow_file_opts;
int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char *buf, size_t len, loff_t *pos);
ssize_t cow_write(struct file *file, const char *buf, size_t len, loff_t *pos);
unsigned int cow_poll(struct file *file, void *wait);
int cow_mmap(struct file *file, void *vma);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

/* Change records: one written sector range, queued for the agent. */
struct change_record {
	u64 major;
	u64 minor;
	sector_t start_sector;
	sector_t num_sectors;
	ct_session *cts;
	list_head list;
};

/*
 * record_list_lock guards record_list; always taken with interrupts saved,
 * since records are queued from the submit path. record_list_lenght changes
 * only while it is held.
 */
extern list_head record_list;
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
extern struct kmem_cache *record_cache;

/*
 * The most records the queue holds: 262144, 16 MiB of atomic memory at 64
 * bytes a record, about a minute of writes at 4000 per second between two
 * drains. A write beyond it is not queued, and its device's tracking is
 * marked missed. Set at load; tests lower it.
 */
#define RECORD_LIST_MAX_DEFAULT 262144
extern int record_list_max;

change_record *alloc_change_record(void);
void put_change_record(change_record *rc);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
void safe_flush_changed_records(void);
void shutdown_flush_changed_recores(void);
void wait_for_record_drains(void);
void record_change(ct_session *cts, struct bio *bio, int virt);
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru);
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);

/* Copy-on-write of origin writes: the redirected entry of every origin disk. */
struct cow_block_info {
	cow_session *cs;
	struct page *page; /* the first block's */
	u64 blk;
	int tid;
	unsigned int count;    /* blocks from blk, a page each */
	unsigned int short_by; /* bytes of the last block past the device's end */
};

/* What one pass of an origin write claims for copying at most: blocks (a
 * page each) and runs of them (a bio each). */
#define COPY_BLOCKS_PER_PASS 256
#define COPY_BIOS_PER_PASS 32

blk_qc_t cow_request(struct bio *bio);
extern atomic_t cow_request_calls;
int cow_block(cow_session *cs, unsigned long long blk, struct block_device *disk);
int cow_run(cow_session *cs, unsigned long long blk, unsigned int count, struct block_device *disk);
void copy_block_endIO(struct bio *bio);
void write_block_endIO(struct bio *bio);
int current_outstanding_writes(void);

/* Snapshot device I/O: the entry of every snapshot device. */
struct forward_info {
	cow_session *cs;
	u64 blk;
	bio_end_io_t end_io;
	void *private_;
	unsigned int count; /* blocks from blk whose reading bits the read holds */
};

blk_qc_t virt_request(struct bio *bio);
blk_qc_t _virt_request(cow_session *cs, struct block_device *target_disk, struct bio *bio);
blk_qc_t _virt_request_read(cow_session *cs, struct block_device *target_disk, struct bio *bio);
blk_qc_t _virt_request_write(cow_session *cs, struct block_device *target_disk, struct bio *bio);
blk_qc_t _virt_request_forward(cow_session *cs, struct block_device *target_disk, u64 blk, struct bio *bio);
blk_qc_t forward_run(cow_session *cs, struct block_device *target_disk, u64 blk, unsigned int count,
		     struct bio *bio);
void forward_endIO(struct bio *bio);
blk_qc_t _virt_request_submit(cow_session *cs, u64 blk, struct bio *bio);

/* The I/O thread. session_work_lock serialises a thread's final check. */
extern semaphore session_work_lock;
/* cow_thread_lock guards cow_pids_list; irqsave. */
extern spinlock_t cow_thread_lock;
extern list_head cow_pids_list;

struct cow_pid_tracker {
	int pid;
	/* The session the thread serves once attached: it holds a user of it
	 * until it sets this back to null. */
	cow_session *cs;
	list_head list;
};

int handel_RunIOThread(unsigned long arg);
void runIOThread(struct q2_thread_info ti);
void adjust_thread_properites(int id, int thread_id);
int calc_thread_id(cow_session *cs, unsigned long long blk);
int add_cow_thread(void);
void remove_cow_thread(void);
int is_cow_thread(void);
/* The calling thread's session, or null; called by the thread itself. */
void set_cow_thread_session(cow_session *cs);
cow_session *cow_thread_session(void);
int handle_SetCowFile(unsigned long arg);
int ioctl_set_session_file(struct set_cow_file *scf);
/* Queues a request to an I/O thread; one queued after the thread has left
 * is completed at once with an I/O error. [atomic-safe] */
void submit(cow_session *cs, io_thread *iot, struct bio *bio);

/* Carrying out a queued request against the backing file (I/O thread only). */
void processBIO(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
		struct user_buffer *ubwrite, extent_map *em, struct file *file, struct bio *bio);
unsigned int processBVEC(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			 struct user_buffer *ubwrite, extent_map *em, struct file *file,
			 unsigned long long rw, sector_t sector, bio_vec *bvec);
unsigned int processBlocks(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			   struct user_buffer *ubwrite, extent_map *em, struct file *file,
			   unsigned long long rw, sector_t sector, bio_vec *bvec);
unsigned int processBlock(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			  struct user_buffer *ubwrite, extent_map *em, struct file *file,
			  unsigned long long rw, unsigned long long blk, bio_vec *bvec);
unsigned int processSectors(cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, extent_map *em, struct file *file,
			    unsigned long long rw, sector_t sector, bio_vec *bvec);
struct user_buffer *pickUB(cow_session *cs, unsigned long long rw, loff_t file_pos, unsigned int len,
			   struct user_buffer *ubread, struct user_buffer *ubwrite);
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count);

/* Allocation and completion helpers of the request paths. */
struct bio *alloc_bio(bio_set *bs, unsigned int max_pages);
struct page *alloc_one_page(void);
void *alloc_common(struct kmem_cache *cache, size_t size);
void free_common(struct kmem_cache *cache, void *ptr);
void bio_endIO(struct bio *bio, blk_status_t status);
u64 div(u64 x, u64 y);
u64 mod(u64 x, u64 y);

/* Session start and stop commands. */
int handle_ioctlStartSN2(unsigned long arg);
int handle_ioctlStopSN(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg);
cow_session *ioctl_start_snv_session(struct snap_shot_request *req);
int ioctl_stop_snv_session(struct snap_shot_request *req);
int stop_all_snv_sessions(void);
int bdev_stop_wait_flush(int major, int minor);

/* Session queries. */
int handle_ioctlGetSNList(unsigned long arg);
int handle_ioctlGetSNList2(unsigned long arg);
int handle_ioctlGetSNDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int ioctl_get_session_list(struct session_list *entries, int size);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);
int ioctl_list_locks(void);

#endif /* SNV_COW_H */
