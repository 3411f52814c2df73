// SPDX-License-Identifier: GPL-2.0
/* The change-record queue that the change-tracking agent drains. */
#include "cow_control.h"
#include "cow_records.h"
#include "session.h"
#include "snv_log.h"

list_head record_list = LIST_HEAD_INIT(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
struct kmem_cache *record_cache;
int record_list_max = RECORD_LIST_MAX_DEFAULT;

void records_init(void)
{
	atomic_set(&record_list_lenght, 0);
	spin_lock_init(&record_list_lock);
	atomic_set(&record_list_unblock, 0);
	record_list_max = RECORD_LIST_MAX_DEFAULT;
	init_waitqueue_head(&record_list_wait_queue);
}

/* Records are made in the submit path: never sleep for one. */
change_record *alloc_change_record(void)
{
	change_record *rc;

	for (int attempt = 0; attempt < 2; attempt++) {
		if (record_cache)
			rc = (change_record *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
		else
			rc = (change_record *)kmalloc(sizeof(*rc), GFP_ATOMIC);
		if (rc)
			return rc;
	}
	return nullptr;
}

void put_change_record(change_record *rc)
{
	if (record_cache)
		kmem_cache_free(record_cache, rc);
	else
		kfree(rc);
}

static void release_record_readers(void)
{
	atomic_inc(&record_list_unblock);
	wake_up_interruptible(&record_list_wait_queue);
}

int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
	release_record_readers();
	return 0;
}

/* The last close: every session that loses a record has missed a write. */
void safe_flush_changed_records(void)
{
	list_head lost = LIST_HEAD_INIT(lost);
	change_record *rc, *next;
	unsigned long flags;

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry (rc, &record_list, list) {
		if (rc->cts)
			cts_mark_missed(rc->cts);
		atomic_dec(&record_list_lenght);
	}
	list_splice_init(&record_list, &lost);
	spin_unlock_irqrestore(&record_list_lock, flags);

	release_record_readers();

	list_for_each_entry_safe (rc, next, &lost, list)
		put_change_record(rc);
}

/* At unload the records' sessions may already be gone: do not read them. */
void shutdown_flush_changed_recores(void)
{
	change_record *rc, *next;
	unsigned long flags;

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe (rc, next, &record_list, list) {
		list_del(&rc->list);
		put_change_record(rc);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);

	release_record_readers();
}

/* A change that is not recorded: the device's tracking has missed a write. */
static void record_lost(ct_session *cts)
{
	snv_err_ratelimited("%s Error!\n", "record_change");
	cts_set_error(cts);
}

/* Called in the submit path of any task: never sleeps. */
void record_change(ct_session *cts, struct bio *bio, int virt)
{
	change_record *rc;
	unsigned long flags;

	if (!cts)
		return;
	if (atomic_read(&cts->missed_write)) {
		snv_err_ratelimited("%s Error!\n", "record_change");
		return;
	}
	/* With nobody holding the control device no agent drains: the queue
	 * would only grow until memory runs out. The miss is marked instead. */
	if (!atomic_read(&users)) {
		record_lost(cts);
		return;
	}
	rc = alloc_change_record();
	if (!rc) {
		record_lost(cts);
		return;
	}

	memset(rc, 0, sizeof(*rc));
	unsigned int size = kapi_bio_iter(bio)->bi_size;
	sector_t sector = kapi_bio_iter(bio)->bi_sector;
	rc->num_sectors = size / SECTOR_SIZE + (size % SECTOR_SIZE ? 1 : 0);
	if (!virt) {
		/* Only the part of a write through the whole disk that lies on the device. */
		sector_t end = sector + rc->num_sectors, dev_end = cts->start_sect + cts->nr_sects;
		if (sector < cts->start_sect)
			sector = cts->start_sect;
		if (end > dev_end)
			end = dev_end;
		rc->major = MAJOR(cts->dev);
		rc->minor = MINOR(cts->dev);
		rc->start_sector = sector - cts->start_sect;
		rc->num_sectors = end > sector ? end - sector : 0;
	} else {
		struct gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
		rc->major = (u64)kapi_disk_major(disk);
		rc->minor = (u64)kapi_disk_first_minor(disk);
		rc->start_sector = sector;
	}
	rc->cts = cts;

	spin_lock_irqsave(&record_list_lock, flags);
	if (atomic_read(&record_list_lenght) >= record_list_max) {
		spin_unlock_irqrestore(&record_list_lock, flags);
		put_change_record(rc);
		record_lost(cts);
		return;
	}
	list_add_tail(&rc->list, &record_list);
	atomic_inc(&record_list_lenght);
	wake_up_interruptible(&record_list_wait_queue);
	spin_unlock_irqrestore(&record_list_lock, flags);
}

/* Drains in flight, so that the unload frees no session a drain still reads. */
static atomic_t record_drains;

void wait_for_record_drains(void)
{
	while (atomic_read(&record_drains)) {
		release_record_readers();
		msleep(1);
	}
}

/* The largest array a drain may ask for: what kmalloc can give at most. */
#define CRU_MAX_BYTES (4UL << 20)

template <class Usr> static void fill_usr(Usr *out, const change_record *rc);

template <> void fill_usr(change_record_usr *out, const change_record *rc)
{
	out->major = (unsigned short)rc->major;
	out->minor = (unsigned short)rc->minor;
	out->start_sector = rc->start_sector;
	out->num_sectors = rc->num_sectors;
}

template <> void fill_usr(change_record_usr_v2 *out, const change_record *rc)
{
	out->major = rc->major;
	out->minor = rc->minor;
	out->start_sector = rc->start_sector;
	out->num_sectors = rc->num_sectors;
}

/*
 * Moves up to crr->size records into cru; lost[], when given, remembers their
 * sessions; *seen is the miss count that crr->tracking covers.
 */
template <class Req, class Usr> static int drain_records(Req *crr, Usr *cru, ct_session **lost, int *seen)
{
	unsigned long flags;
	int moved = 0;

	if (crr->size > atomic_read(&record_list_lenght) && atomic_read(&record_list_unblock) == 0) {
		cond_resched();
		if (crr->size > atomic_read(&record_list_lenght) && atomic_read(&record_list_unblock) == 0)
			wait_event_interruptible(record_list_wait_queue,
						 crr->size <= atomic_read(&record_list_lenght) ||
							 atomic_read(&record_list_unblock) != 0);
	}
	atomic_set(&record_list_unblock, 0);
	crr->tracking = cts_tracking_lost(seen) ? 0 : 1;

	spin_lock_irqsave(&record_list_lock, flags);
	while (moved < crr->size && !list_empty(&record_list)) {
		change_record *rc = list_first_entry(&record_list, change_record, list);

		list_del(&rc->list);
		if (rc->cts && atomic_read(&rc->cts->missed_write) == 1)
			crr->tracking = 0;
		fill_usr(&cru[moved], rc);
		if (lost)
			lost[moved] = rc->cts;
		put_change_record(rc);
		atomic_dec(&record_list_lenght);
		moved++;
	}
	crr->inqueue = atomic_read(&record_list_lenght);
	spin_unlock_irqrestore(&record_list_lock, flags);
	return moved;
}

int ioctl_get_changed_records(change_recrod_request *crr, change_record_usr *cru)
{
	int seen;

	return drain_records(crr, cru, (ct_session **)nullptr, &seen);
}

int ioctl_get_changed_records_v2(change_recrod_request_v2 *crr, change_record_usr_v2 *cru)
{
	int seen;

	return drain_records(crr, cru, (ct_session **)nullptr, &seen);
}

/* Records drained but not delivered are lost: their sessions missed writes. */
static void mark_lost(ct_session **lost, int n)
{
	for (int i = 0; i < n; i++)
		if (lost[i] && !atomic_read(&lost[i]->missed_write))
			cts_set_error(lost[i]);
}

template <class Req, class Usr> static int get_changed_records(unsigned long arg)
{
	Req crr;
	int moved, seen, ret = -1;

	memset(&crr, 0, sizeof(crr));
	if (copy_from_user(&crr, (const void *)arg, sizeof(crr))) {
		snv_err("Could not copy request from user space.");
		return -1;
	}

	unsigned long bytes = crr.size > 0 ? (unsigned long)crr.size * sizeof(Usr) : 0;
	Usr *cru = nullptr;
	ct_session **lost = nullptr;
	if (0 > crr.size || bytes > CRU_MAX_BYTES ||
	    !(cru = (Usr *)kzalloc(bytes ? bytes : 1, GFP_KERNEL | __GFP_NOWARN)) ||
	    !(lost = (ct_session **)kzalloc(crr.size ? crr.size * sizeof(*lost) : 1,
					    GFP_KERNEL | __GFP_NOWARN))) {
		snv_err("Could not allocate cru.\n");
		kfree(cru);
		return -1;
	}

	moved = drain_records(&crr, cru, lost, &seen);

	if (copy_to_user((void *)arg, &crr, sizeof(crr))) {
		snv_err("Failed to copy crr to user space, change tracking is now being "
			"disabled.\n");
		mark_lost(lost, moved);
	} else if (copy_to_user((void *)crr.cru, cru, bytes)) {
		snv_err("failed to copy cru to user space, change tracking is now being "
			"disabled.\n");
		mark_lost(lost, moved);
	} else {
		/* Only a drain that reached the agent whole has told it of a miss. */
		if (crr.tracking == 0)
			cts_misses_reported_upto(seen);
		ret = moved;
	}
	kfree(lost);
	kfree(cru);
	return ret;
}

/*
 * Counted from the handler's first step, so that the unload's wait for
 * drains also covers one still copying its request in or allocating.
 */
template <class Req, class Usr> static int handle_get_changed_records(unsigned long arg)
{
	atomic_inc(&record_drains);
	int ret = get_changed_records<Req, Usr>(arg);
	atomic_dec(&record_drains);
	return ret;
}

int handle_ioctlGetChangedRecords(unsigned long arg)
{
	return handle_get_changed_records<change_recrod_request, change_record_usr>(arg);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
	return handle_get_changed_records<change_recrod_request_v2, change_record_usr_v2>(arg);
}
