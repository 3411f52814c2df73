// SPDX-License-Identifier: GPL-2.0
/*
 * Requests that wait for copies: an origin write whose blocks are being
 * copied or read for a snapshot, or that found no copy budget left, a
 * snapshot read whose block is being copied or read, and a snapshot write
 * whose block is being copied. Rather than going back on the submitting
 * task's list (which would hold that task to one write at a time), such a
 * request is parked here and the task goes on submitting.
 * A work item resubmits every parked request once something it may wait for
 * has changed (a copy read in, a snapshot read done, budget freed); each
 * comes through its entry again, and goes on or parks once more. A write
 * that waits for nothing but the copies it started is held by them instead
 * (park_waiter below) and parked only once they are all in.
 *
 * Why this cannot deadlock reclaim: a parked request holds only its own bio
 * and pages, which exist whether it waits here or on a task's list (a held
 * write also its waiter, a few bytes allocated GFP_NOIO); it holds no lock,
 * no session reference and no mempool element beyond its bio. Copy
 * pages and their bios are allocated GFP_NOIO (bios from the session's own
 * bio set), so reclaim never enters a file system or waits for I/O from the
 * copy path; and the workqueue has a rescuer (WQ_MEM_RECLAIM), so the
 * resubmission runs also when no new worker thread can be created.
 *
 * Ordering: the block layer promises nothing about the order of bios in
 * flight at once, nor that a flush covers a write that has not completed;
 * a file system that needs order waits for a write's completion before it
 * issues what must follow (a flush, a FUA commit). A parked write has not
 * completed, so nothing may need to follow it yet: an empty flush touches
 * no block and passes straight on, and a FUA or preflush write that needs
 * copies parks like any other and keeps its flags. The one promise kept is the
 * module's own: no block reaches the origin before its old contents are
 * read and queued, since a resubmitted write goes through every test again.
 *
 * park_lock guards park_list, held_list (the waiters of writes held by
 * their copies) and waiting (how many of those still hold a write); taken
 * with interrupts saved (completions release writes), and it takes no
 * other lock. A session invalidated under session_list_lock takes it
 * there. parked mirrors park_list's length for the kick's fast path.
 */
#include "copy_budget.h"

static spinlock_t park_lock;
static bio_list park_list;
static atomic_t parked;
static list_head held_list;
static int waiting;
static atomic_t epoch;
static struct kapi_workqueue *park_wq;
static struct kapi_work park_work;

/*
 * A parker reads the epoch before its tests and adds itself to the list
 * after them; a kicker raises the epoch after its change and looks at the
 * list after that. Both sides use fully ordered read-modify-writes between
 * their store and their load, so either the kicker sees the request parked,
 * or the parker sees the epoch moved: no change is missed. The epoch is
 * read with a plain load ahead of the tests, which take each bitmap's lock;
 * x86 keeps loads in order.
 */
int park_epoch(void)
{
	return atomic_read(&epoch);
}

void park_kick(void)
{
	atomic_add_return(1, &epoch);
	if (atomic_read(&parked))
		kapi_queue_work(park_wq, &park_work);
}

blk_qc_t park_bio(struct bio *bio, int seen)
{
	unsigned long flags;

	spin_lock_irqsave(&park_lock, flags);
	bio_list_add(&park_list, bio);
	atomic_add_return(1, &parked);
	spin_unlock_irqrestore(&park_lock, flags);
	if (atomic_read(&epoch) != seen)
		kapi_queue_work(park_wq, &park_work);
	return BLK_QC_T_NONE;
}

/*
 * A first write mostly waits for nothing but the copies it started. On the
 * list, every copy's completion would resubmit it, to park again until its
 * own are in: with many writes in flight, each completion sent them all
 * through the entry once more. Held by its copies, it is resubmitted once.
 * A failed session holds no write back, so its failure lets every held
 * write go on at once (park_release_held); the copies still drop their
 * counts on a waiter that has no write left.
 */
struct park_waiter {
	list_head held;  /* on held_list, under park_lock */
	struct bio *bio; /* under park_lock; NULL once released */
	atomic_t left;
};

park_waiter *park_waiter_new(struct bio *bio)
{
	park_waiter *w = (park_waiter *)kmalloc(sizeof(*w), GFP_NOIO);
	unsigned long flags;

	if (!w)
		return nullptr;
	w->bio = bio;
	atomic_set(&w->left, 1);
	spin_lock_irqsave(&park_lock, flags);
	list_add_tail(&w->held, &held_list);
	waiting++;
	spin_unlock_irqrestore(&park_lock, flags);
	return w;
}

void park_waiter_hold(park_waiter *w)
{
	atomic_add_return(1, &w->left);
}

/* Caller holds park_lock. */
static void release(park_waiter *w)
{
	if (!w->bio)
		return;
	bio_list_add(&park_list, w->bio);
	atomic_add_return(1, &parked);
	w->bio = nullptr;
	waiting--;
}

void park_waiter_done(park_waiter *w)
{
	unsigned long flags;

	if (!atomic_dec_and_test(&w->left))
		return;
	spin_lock_irqsave(&park_lock, flags);
	list_del(&w->held);
	release(w);
	spin_unlock_irqrestore(&park_lock, flags);
	kfree(w);
	kapi_queue_work(park_wq, &park_work);
}

void park_release_held(void)
{
	unsigned long flags;
	park_waiter *w;

	spin_lock_irqsave(&park_lock, flags);
	list_for_each_entry (w, &held_list, held)
		release(w);
	spin_unlock_irqrestore(&park_lock, flags);
	park_kick();
}

/* Process context: each request is submitted as its task would, from a
 * fresh submission loop, so what it starts (copy reads) goes out after it. */
static void resubmit_parked(struct kapi_work *work)
{
	bio_list list;
	unsigned long flags;
	struct bio *bio;

	spin_lock_irqsave(&park_lock, flags);
	list = park_list;
	bio_list_init(&park_list);
	atomic_set(&parked, 0);
	spin_unlock_irqrestore(&park_lock, flags);

	while ((bio = bio_list_pop(&list))) {
		submit_bio_noacct(bio);
		cond_resched();
	}
}

int park_init(void)
{
	spin_lock_init(&park_lock);
	bio_list_init(&park_list);
	atomic_set(&parked, 0);
	INIT_LIST_HEAD(&held_list);
	waiting = 0;
	atomic_set(&epoch, 0);
	kapi_init_work(&park_work, resubmit_parked);
	park_wq = kapi_alloc_reclaim_workqueue("snvdriver_park", __func__);
	return park_wq ? 0 : -ENOMEM;
}

void park_flush(void)
{
	kapi_queue_work(park_wq, &park_work);
	kapi_flush_work(&park_work);
}

void park_exit(void)
{
	if (!park_wq)
		return;
	park_flush();
	kapi_destroy_workqueue(park_wq);
	park_wq = nullptr;
}

int park_count(void)
{
	unsigned long flags;
	int n;

	spin_lock_irqsave(&park_lock, flags);
	n = atomic_read(&parked) + waiting;
	spin_unlock_irqrestore(&park_lock, flags);
	return n;
}
