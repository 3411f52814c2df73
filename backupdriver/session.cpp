// SPDX-License-Identifier: GPL-2.0
/* The snapshot-session registry: the list, look-ups, references and flags. */
#include "session.h"
#include "copy_budget.h"
#include "snv_log.h"

list_head session_list_head = LIST_HEAD_INIT(session_list_head);
list_head ct_list_head = LIST_HEAD_INIT(ct_list_head);
semaphore session_list_lock;
int session_count;

void sessions_init(void)
{
	sema_init(&session_list_lock, 1);
}

cow_session *alloc_cow_session(void)
{
	return (cow_session *)kzalloc(sizeof(cow_session), GFP_KERNEL);
}

ct_session *alloc_cts_session(void)
{
	return (ct_session *)kzalloc(sizeof(ct_session), GFP_KERNEL);
}

/*
 * The request's sectors meet the disk's sectors [start, start + len). A
 * write through the whole disk may begin before a partition or run on past
 * it, so its first sector alone cannot say which devices it changes. A
 * request of no bytes counts as the sector it names.
 */
bool bio_overlaps(struct bio *bio, sector_t start, sector_t len)
{
	sector_t sector = kapi_bio_iter(bio)->bi_sector;
	unsigned int size = kapi_bio_iter(bio)->bi_size;
	sector_t end = sector + size / SECTOR_SIZE + (size % SECTOR_SIZE ? 1 : 0);

	if (end == sector)
		end++;
	return sector < start + len && start < end;
}

/* The request is for the session's disk and overlaps the session's device. */
bool bio_in_session(struct bio *bio, cow_session *cs)
{
	struct gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));

	return (u32)kapi_disk_major(disk) == MAJOR(cs->dev) &&
	       kapi_disk_first_minor(disk) == cs->first_minor &&
	       bio_overlaps(bio, kapi_bdev_start_sect(cs->bdev),
			    (sector_t)(kapi_bdev_size(cs->bdev) >> SECTOR_SHIFT));
}

cow_session *get_cow_session_by_id(int id)
{
	cow_session *cs;

	list_for_each_entry (cs, &session_list_head, list)
		if (cs->clone_id == id)
			return cs;
	return nullptr;
}

cow_session *get_cow_session(struct bio *bio)
{
	cow_session *cs;

	list_for_each_entry (cs, &session_list_head, list)
		if (bio_in_session(bio, cs) && !is_error(cs))
			return cs;
	return nullptr;
}

session_node *get_session_node(cow_session *cs)
{
	session_node *node = (session_node *)kmalloc(sizeof(*node), GFP_NOIO);

	if (!node)
		node = (session_node *)kmalloc(sizeof(*node), GFP_NOIO);
	if (!node)
		return nullptr;
	inc_users(cs);
	node->cs = cs;
	return node;
}

void put_session_node(session_node *node)
{
	dec_users(node->cs);
	node->cs = nullptr;
	kfree(node);
}

u64 get_cow_sessions(struct bio *bio, list_head *out)
{
	cow_session *cs;
	u64 count = 0;

	lockdep_assert_held(&session_list_lock);
	list_for_each_entry (cs, &session_list_head, list) {
		if (!bio_in_session(bio, cs) || !is_valid_session(cs))
			continue;
		session_node *node = get_session_node(cs);
		if (!node) {
			snv_err("Could not allocate session node!\n");
			continue;
		}
		list_add_tail(&node->list, out);
		count++;
	}
	return count;
}

int get_all_sessions(list_head *out)
{
	cow_session *cs;
	int count = 0;

	list_for_each_entry (cs, &session_list_head, list) {
		session_node *node = get_session_node(cs);
		if (!node) {
			snv_err("Could not allocate session node!\n");
			continue;
		}
		list_add_tail(&node->list, out);
		count++;
	}
	return count;
}

void put_cow_sessions(list_head *nodes)
{
	session_node *node, *next;

	list_for_each_entry_safe (node, next, nodes, list) {
		list_del(&node->list);
		put_session_node(node);
	}
}

int get_cow_session_count(void)
{
	cow_session *cs;
	int count = 0;

	list_for_each_entry (cs, &session_list_head, list)
		count++;
	return count;
}

void inc_users(cow_session *cs)
{
	atomic_inc(&cs->cs_users);
}

void dec_users(cow_session *cs)
{
	atomic_dec_if_positive(&cs->cs_users);
}

/* Acquire: once it reads 0, what the last user did before dropping is seen. */
u64 get_users(cow_session *cs)
{
	return (u64)atomic_read_acquire(&cs->cs_users);
}

int is_shutdown(cow_session *cs)
{
	return atomic_read(&cs->sd) != 0;
}

int is_error(cow_session *cs)
{
	return atomic_read(&cs->error) != 0;
}

int close_files(cow_session *cs)
{
	return atomic_read(&cs->close_files) != 0;
}

int is_valid_session(cow_session *cs)
{
	return !is_shutdown(cs) && !is_error(cs);
}

void set_close_files(cow_session *cs)
{
	atomic_inc(&cs->close_files);
}

/* The first failure's text stays. */
void invalidate_session(cow_session *cs, const char *text)
{
	if (!cs || atomic_read(&cs->error) || atomic_inc_return(&cs->error) != 1)
		return;
	park_release_held(); /* requests waiting for its copies wait no more */
	if (!cs->errorMsg)
		return;
	size_t len = strnlen(text, 256);
	memcpy(cs->errorMsg, text, len);
	memset(cs->errorMsg + len, 0, 256 - len);
}

int is_cdp_process(void)
{
	return strncmp(kapi_task_comm(get_current()), "cdp", 3) == 0;
}

void calcTimeDiff(const timespec64 *from, const timespec64 *to, timespec64 *out)
{
	out->tv_sec = to->tv_sec - from->tv_sec;
	out->tv_nsec = to->tv_nsec - from->tv_nsec;
	if (out->tv_nsec < 0) {
		out->tv_nsec += 1000000000;
		out->tv_sec -= 1;
	}
}
