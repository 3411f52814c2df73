// SPDX-License-Identifier: GPL-2.0
/* Change-tracking sessions: one per tracked device, alive until unload. */
#include "session.h"
#include "sb.h"
#include "cow_control.h"
#include "snv_log.h"

void populate_cts_cs(cow_session *cs, ct_session *cts)
{
	if (!cs || !cts)
		return;
	cts->dev = cs->dev;
	cts->major = cs->major;
	cts->first_minor = cs->first_minor;
	cts->start_sect = kapi_bdev_start_sect(cs->bdev);
	cts->nr_sects = (sector_t)(kapi_bdev_size(cs->bdev) >> SECTOR_SHIFT);
	atomic_set(&cts->missed_write, 0);
	atomic_set(&cts->started, 0);
	atomic_set(&cts->reset, 0);
}

void cts_clear_error(ct_session *cts)
{
	if (cts)
		atomic_set(&cts->missed_write, 0);
}

void cts_set_error(ct_session *cts)
{
	if (!cts)
		return;
	snv_info("CTS has been disabled %d.%d[%llu+%llu]\n", cts->major, cts->first_minor,
		 (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
	cts_mark_missed(cts);
}

void start_cts(ct_session *cts)
{
	lockdep_assert_held(&session_list_lock);

	if (!cts || atomic_read(&cts->started))
		return;
	if (!atomic_read(&cts->reset))
		list_add_tail(&cts->list, &ct_list_head);
	atomic_set(&cts->started, 1);
}

/*
 * The next listed CTS after prev (from the head when prev is null) whose
 * device the request overlaps; session_list_lock is held across the walk.
 * A write may overlap several tracked devices (two partitions, or a
 * partition and its whole disk); each has its own incremental to keep, so
 * each is found, and a disabled one hides no other.
 */
ct_session *get_cts_session_bio(struct bio *bio, ct_session *prev)
{
	struct gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));

	lockdep_assert_held(&session_list_lock);
	for (list_head *pos = (prev ? &prev->list : &ct_list_head)->next; pos != &ct_list_head;
	     pos = pos->next) {
		ct_session *cts = list_entry(pos, ct_session, list);

		if (cts->major == kapi_disk_major(disk) && cts->first_minor == kapi_disk_first_minor(disk) &&
		    bio_overlaps(bio, cts->start_sect, cts->nr_sects))
			return cts;
	}
	return nullptr;
}

/* Under workLock, ct_list_head does not change. */
ct_session *get_cts_session_cs(cow_session *cs)
{
	sector_t start = kapi_bdev_start_sect(cs->bdev);
	sector_t len = (sector_t)(kapi_bdev_size(cs->bdev) >> SECTOR_SHIFT);
	ct_session *cts;

	lockdep_assert_held(&workLock);
	list_for_each_entry (cts, &ct_list_head, list)
		if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
		    cts->start_sect == start && cts->nr_sects == len)
			return cts;
	return nullptr;
}

int any_cts_has_error(void)
{
	ct_session *cts;
	int found = 0;

	down(&session_list_lock);
	list_for_each_entry (cts, &ct_list_head, list) {
		if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
			found = 1;
			break;
		}
	}
	up(&session_list_lock);
	return found;
}

void error_all_cts(void)
{
	ct_session *cts;

	down(&session_list_lock);
	list_for_each_entry (cts, &ct_list_head, list)
		if (atomic_read(&cts->started))
			cts_set_error(cts);
	up(&session_list_lock);
}

/* With the agent gone, changes can no longer be trusted to have been collected. */
void clear_all_cts(void)
{
	cow_session *cs;

	down(&session_list_lock);
	list_for_each_entry (cs, &session_list_head, list)
		if (cs->cts)
			cts_mark_missed(cs->cts);
	up(&session_list_lock);
}

/*
 * At unload, after every snapshot session has stopped: every tracked disk is
 * given back and its session moved to gone, so that no new record can name
 * one. unset_sb may sleep, so session_list_lock is taken only to unlink.
 */
void unlink_all_cts(list_head *gone)
{
	ct_session *cts;

	list_for_each_entry (cts, &ct_list_head, list) {
		if (atomic_read(&cts->mapped)) {
			unset_sb(cts->ssb);
			atomic_set(&cts->mapped, 0);
		}
	}
	/* A write still inside the entry finds its session under this lock,
	 * so once unlinked no new record can name one. */
	down(&session_list_lock);
	list_splice_init(&ct_list_head, gone);
	up(&session_list_lock);
}

/* Once the queue is empty and every drain has left: none can meet a freed session. */
void free_unlinked_cts(list_head *gone)
{
	ct_session *cts, *next;

	list_for_each_entry_safe (cts, next, gone, list) {
		put_ssb(cts->ssb);
		list_del(&cts->list);
		kfree(cts);
	}
}
