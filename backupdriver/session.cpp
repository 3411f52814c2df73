// SPDX-License-Identifier: GPL-2.0
/* The session registry: lists, look-ups, references and flags. */
#include "session.h"
#include "snv_log.h"

list_head session_list_head = LIST_HEAD_INIT(session_list_head);
list_head ct_list_head = LIST_HEAD_INIT(ct_list_head);
semaphore session_list_lock;
int session_count;

int get_cow_session_count(void)
{
	int count = 0;
	cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list)
		count++;
	return count;
}

/* Caller holds workLock or session_list_lock. */
cow_session *get_cow_session_by_id(int id)
{
	cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list)
		if (cs->clone_id == id)
			return cs;
	return nullptr;
}

void inc_users(cow_session *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	cs->cs_users++;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(cow_session *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	if (cs->cs_users > 0)
		cs->cs_users--;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

void cts_set_error(ct_session *cts)
{
	if (!cts)
		return;
	printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", SNV_PREFIX, cts->major,
	       cts->first_minor, (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
	atomic_set(&cts->missed_write, 1);
}

void error_all_cts(void)
{
	ct_session *cts;

	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list)
		if (atomic_read(&cts->started))
			cts_set_error(cts);
	up(&session_list_lock);
}

/* With the agent gone, changes can no longer be trusted to have been collected. */
void clear_all_cts(void)
{
	cow_session *cs;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
		if (cs->cts)
			atomic_set(&cs->cts->missed_write, 1);
	up(&session_list_lock);
}
