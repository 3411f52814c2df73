/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Snapshot sessions and change-tracking sessions: the records, the two
 * global lists that hold them, and the operations that find, hold and flag
 * them.
 */
#ifndef SNV_SESSION_H
#define SNV_SESSION_H

#include "kapi.h"
#include "snvdriver.h"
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
	::bio_list bio_list; /* FIFO of requests, guarded by the session's io_threads_lock */
	/* Set under io_threads_lock when the thread has made its last check and
	 * left: requests that arrive later are failed by whoever queues them. */
	int closed;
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
	/* Requests and tasks using the session, never below 0; the
	 * decrement is the user's last touch of the session. */
	atomic_t cs_users;
	char *errorMsg;
	unsigned int chunk_len;
	unsigned int blk_size;
	sp_bitmap *copying;
	sp_bitmap *cowed;
	sp_bitmap *reading;
	semaphore em_lock;
	extent_map *em;
	list_head list;
	bio_set bioset;      /* splits requests of the snapshot device */
	bio_set copy_bioset; /* copies of origin blocks */
	/* What start did, so that stop undoes each step once (the redirection
	 * is recorded in set_sb). */
	int counted;
	/* A change-tracking session this build made and start has not listed yet. */
	int own_cts;
	/* Copy pages in flight and the most there were (copy_budget.h). */
	atomic_t copy_pages;
	atomic_t copy_pages_peak;
};

/* A reference held on a session, to carry sessions out of the locked list. */
struct session_node {
	cow_session *cs;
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
void sessions_init(void);

cow_session *alloc_cow_session(void);
ct_session *alloc_cts_session(void);

/* Look-ups: the caller holds session_list_lock or workLock. */
cow_session *get_cow_session_by_id(int id);
cow_session *get_cow_session(struct bio *bio);
u64 get_cow_sessions(struct bio *bio, list_head *out);
void put_cow_sessions(list_head *nodes);
int get_all_sessions(list_head *out);
session_node *get_session_node(cow_session *cs);
void put_session_node(session_node *node);
int get_cow_session_count(void);
bool bio_overlaps(struct bio *bio, sector_t start, sector_t len);
bool bio_in_session(struct bio *bio, cow_session *cs);

/* References. users_lock is innermost: taken inside session_list_lock. */
void inc_users(cow_session *cs);
void dec_users(cow_session *cs);
u64 get_users(cow_session *cs);

/* Flags and errors. */
int is_shutdown(cow_session *cs);
int is_error(cow_session *cs);
int close_files(cow_session *cs);
int is_valid_session(cow_session *cs);
void set_close_files(cow_session *cs);
void invalidate_session(cow_session *cs, const char *text);
int is_cdp_process(void);
void calcTimeDiff(const timespec64 *from, const timespec64 *to, timespec64 *out);

/* Change-tracking sessions. */
void populate_cts_cs(cow_session *cs, ct_session *cts);
void cts_clear_error(ct_session *cts);
void cts_set_error(ct_session *cts);
void start_cts(ct_session *cts);
ct_session *get_cts_session_bio(struct bio *bio, ct_session *prev);
ct_session *get_cts_session_cs(cow_session *cs);
int any_cts_has_error(void);
/* Misses latched until a drain reports them (cts_miss.cpp). */
void cts_misses_init(void);
void cts_mark_missed(ct_session *cts);
int cts_tracking_lost(int *seen);
void cts_misses_reported_upto(int seen);
void error_all_cts(void);
void clear_all_cts(void);
/* The unload's steps, in this order: unlink_all_cts, then no record or drain
 * left that can name one, then free_unlinked_cts. */
void unlink_all_cts(list_head *gone);
void free_unlinked_cts(list_head *gone);
void stop_all_cow_sessions(void);
void put_all_cow_sessions(void);

/* Building, starting, stopping and freeing a session; with workLock held. */
cow_session *new_cow_session(struct snap_shot_request *req);
void put_cow_session(cow_session *cs);
int new_io_threads(io_thread **threads);
void free_io_threads(io_thread **threads);
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);
int start_cow_session(cow_session *cs);
int stop_cow_session(cow_session *cs);

#endif /* SNV_SESSION_H */
