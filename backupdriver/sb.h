/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Redirected disks: one saved record per disk holds the disk's own operations
 * table and the module's copy of it, whose request entry is the module's.
 */
#ifndef SNV_SB_H
#define SNV_SB_H

#include "kapi.h"

struct saved_sb {
	atomic_t users;  /* callers running through the saved table; stays 0 */
	atomic_t mapped; /* holders of the redirection */
	atomic_t count;  /* references to the record */
	int major;
	int minor;
	const block_device_operations *fops_orig;
	block_device_operations *fops;
	list_head list; /* in its sb_hash bucket, under sb_mapping_lock */
};
typedef struct saved_sb saved_sb_t;

/* The storage a record's fops points at, with the way back to the record:
 * the request path finds the record from the table the disk uses, without
 * a look-up under sb_mapping_lock. */
struct saved_table {
	block_device_operations table;
	saved_sb *owner;
};

/* The record of a table whose entry is the module's: every such table is a
 * record's (get_ssb makes them all). [atomic-safe] */
static inline saved_sb *ssb_of_table(const block_device_operations *fops)
{
	return container_of(fops, saved_table, table)->owner;
}

#define SB_HASH_BITS 12
#define SB_HASH_SIZE (1 << SB_HASH_BITS)

/*
 * sb_mapping_lock guards every bucket of sb_hash. find_ssb and set_sb take it
 * with interrupts saved, unset_sb plainly; no other lock is taken inside it.
 */
extern list_head *sb_hash;
extern spinlock_t sb_mapping_lock;
/* The kernel's blk-mq submit function, supplied by user space; null until then. */
extern submit_bio_fn default_request_fn;
void sb_init(void);

u32 sb_hash_index(int major, int first_minor);
int init_sb_hash(void);
bool restore_saved_tables(void);
void free_sb_hash(void);
saved_sb *find_ssb(struct gendisk *disk);
saved_sb *get_ssb(struct gendisk *disk);
void grab_ssb(saved_sb *ssb);
void put_ssb(saved_sb *ssb);
void inc_mapped(saved_sb *ssb);
int set_sb(saved_sb_t *ssb, struct block_device *bdev, submit_bio_fn fn);
int unset_sb(saved_sb_t *ssb);
void set_sb_privileged(struct block_device *bdev, block_device_operations *fops);
submit_bio_fn get_orig_sb(struct gendisk *disk);
/* The entry a request of the record's disk is passed on to: the disk's own,
 * else the blk-mq one user space supplied; null when neither is known. */
submit_bio_fn saved_entry(saved_sb *ssb);

#endif /* SNV_SB_H */
