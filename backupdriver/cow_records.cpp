// SPDX-License-Identifier: GPL-2.0
/* The change-record queue that the change-tracking agent drains. */
#include "cow.h"
#include "session.h"
#include "snv_log.h"

list_head record_list = LIST_HEAD_INIT(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
struct kmem_cache *record_cache;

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
	list_for_each_entry(rc, &record_list, list) {
		if (rc->cts)
			atomic_set(&rc->cts->missed_write, 1);
		atomic_dec(&record_list_lenght);
	}
	list_splice_init(&record_list, &lost);
	spin_unlock_irqrestore(&record_list_lock, flags);

	release_record_readers();

	list_for_each_entry_safe(rc, next, &lost, list)
		put_change_record(rc);
}

/* At unload the records' sessions may already be gone: do not read them. */
void shutdown_flush_changed_recores(void)
{
	change_record *rc, *next;
	unsigned long flags;

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(rc, next, &record_list, list) {
		list_del(&rc->list);
		put_change_record(rc);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);

	release_record_readers();
}
