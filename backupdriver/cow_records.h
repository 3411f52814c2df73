/* SPDX-License-Identifier: GPL-2.0 */
#ifndef SNV_COW_RECORDS_H
#define SNV_COW_RECORDS_H

#include "kapi.h"
#include "snvdriver.h"

struct ct_session;
struct bio;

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
void records_init(void);

change_record *alloc_change_record(void);
void put_change_record(change_record *rc);
void safe_flush_changed_records(void);
void shutdown_flush_changed_recores(void);
void wait_for_record_drains(void);
void record_change(ct_session *cts, struct bio *bio, int virt);
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru);

#endif /* SNV_COW_RECORDS_H */
