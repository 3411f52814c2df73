/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Snapshot sessions and change-tracking sessions: the records, the two
 * global lists that hold them, and the operations that find, hold and flag
 * them.
 */
#ifndef SNV_SESSION_H
#define SNV_SESSION_H

#include "kapi.h"
struct block_device;
struct sp_bitmap;
struct extent_map;
struct saved_sb;
struct io_thread;

/* A session's single I/O-thread slot. */
struct io_thread_info {
	struct io_thread *io_threads[1];
	atomic_t io_threads_started;
	atomic_t io_threads_stop;
	spinlock_t io_threads_lock; /* guards the slot's queue and attaching; irqsave */
	completion io_thread_done;
};

/* The request queue of one I/O thread. */
struct io_thread {
	wait_queue_head_t io_wait;
	wait_queue_head_t queue_wait;
	atomic_t started;
	sector_t thread_pos;
	spinlock_t bio_list_lock;
	atomic_t bio_list_count;
};

/* Times taken at start, in seconds and nanoseconds. */
struct snap_info {
	u64 sec_get_freez;
	u64 nsec_get_freez;
	u64 sec_froze;
	u64 nsec_froze;
	u64 snap_time;
};

struct other_info {
	char device_name[256];
	char device_path[4096];
	char backing_file[4096];
	char backing_device[4096];
};

/* One tracked device ("CTS"). Owned by ct_list_head once listed. */
struct ct_session {
	u32 dev;
	int major;
	int first_minor;
	sector_t start_sect;
	sector_t nr_sects;
	atomic_t missed_write;
	atomic_t started;
	atomic_t reset;
	atomic_t mapped;
	struct saved_sb *ssb;
	list_head list;
};

/* One snapshot session. */
struct cow_session {
	u32 dev;
	int major;
	int first_minor;
	unsigned int hw_sector_size;
	int clone_id;
	int mode;
	io_thread_info *thread_info;
	struct snap_info *snap_info;
	struct other_info *other_info;
	int set_sb;
	struct block_device *bdev;
	ct_session *cts;
	struct saved_sb *ssb;
	u64 bfree;
	atomic_t sd;
	atomic_t close_files;
	atomic_t error;
	spinlock_t users_lock; /* guards cs_users; irqsave (completions drop users) */
	u64 cs_users;
	char *errorMsg;
	unsigned int chunk_len;
	unsigned int blk_size;
	sp_bitmap *copying;
	sp_bitmap *cowed;
	sp_bitmap *reading;
	semaphore em_lock;
	extent_map *em;
	list_head list;
};

/*
 * session_list_lock guards both lists. It is a semaphore used as a mutex and
 * nests inside workLock; users_lock, record_list_lock and the bitmaps' locks
 * nest inside it.
 */
extern list_head session_list_head;
extern list_head ct_list_head;
extern semaphore session_list_lock;
/* Started and not yet stopped snapshot sessions; changed under workLock. */
extern int session_count;

int get_cow_session_count(void);
cow_session *get_cow_session_by_id(int id);
void inc_users(cow_session *cs);
void dec_users(cow_session *cs);
void cts_set_error(ct_session *cts);
void error_all_cts(void);
void clear_all_cts(void);

#endif /* SNV_SESSION_H */
