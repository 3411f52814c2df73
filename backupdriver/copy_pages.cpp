// SPDX-License-Identifier: GPL-2.0
/*
 * The copy page pool (copy_pages.h): a stack of pages chained through
 * their private field. pool_lock is a spinlock taken with interrupts off
 * (stores complete in interrupt context too), held only to splice a chain
 * on or off (reclaim's cut walks at most the batch it was asked for),
 * never across an allocation or a free; it takes no other lock. So reclaim,
 * entered from any allocation that may wait, can always take it.
 */
#include "copy_pages.h"

static spinlock_t pool_lock;
static struct page *pool_top;
static unsigned int pool_count;
static struct kapi_shrinker *pool_shrinker;

void copy_pages_init(void)
{
	spin_lock_init(&pool_lock);
	pool_top = nullptr;
	pool_count = 0;
	pool_shrinker = nullptr;
}

/* Frees a chain of pages linked through their private field. */
static void free_chain(struct page *top)
{
	while (top) {
		struct page *next = (struct page *)page_private(top);

		set_page_private(top, 0);
		__free_page(top);
		top = next;
	}
}

bool copy_pages_get(struct page **pages, unsigned int n, kapi_gfp_t gfp)
{
	unsigned long flags;
	unsigned int got = 0;

	spin_lock_irqsave(&pool_lock, flags);
	while (got < n && pool_top) {
		pages[got++] = pool_top;
		pool_top = (struct page *)page_private(pool_top);
		pool_count--;
	}
	spin_unlock_irqrestore(&pool_lock, flags);
	for (unsigned int i = got; i < n; i++)
		pages[i] = nullptr;
	for (unsigned int i = 0; i < got; i++)
		set_page_private(pages[i], 0);
	if (got == n || alloc_pages_bulk_array(gfp, n, pages) == n)
		return true;
	/* The bulk call takes what the per-CPU lists hold and stops short
	 * without reclaim; the rest come one by one, each free to reclaim as
	 * gfp allows. */
	for (unsigned int i = 0; i < n; i++)
		if (!pages[i] && !(pages[i] = alloc_page(gfp))) {
			for (unsigned int j = 0; j < n; j++)
				if (pages[j])
					__free_page(pages[j]);
			return false;
		}
	return true;
}

unsigned int copy_pages_put_bio(struct bio *bio)
{
	bio_vec *vecs = kapi_bio_io_vec(bio);
	struct page *top = nullptr, *bottom = nullptr;
	unsigned int pages = 0;
	unsigned long flags;

	for (unsigned short i = 0; i < kapi_bio_vcnt(bio); i++)
		for (unsigned int off = 0; off < vecs[i].bv_len; off += PAGE_SIZE, pages++) {
			struct page *page = kapi_nth_page(vecs[i].bv_page, off / PAGE_SIZE);

			set_page_private(page, (unsigned long)top);
			if (!top)
				bottom = page;
			top = page;
		}
	if (!top)
		return 0;
	spin_lock_irqsave(&pool_lock, flags);
	if (pages <= COPY_POOL_MAX - pool_count) {
		set_page_private(bottom, (unsigned long)pool_top);
		pool_top = top;
		pool_count += pages;
		top = nullptr;
	}
	spin_unlock_irqrestore(&pool_lock, flags);
	/* A full pool: this bio's pages go back to the allocator. */
	free_chain(top);
	return pages;
}

void copy_pages_drain(void)
{
	struct page *top;
	unsigned long flags;

	spin_lock_irqsave(&pool_lock, flags);
	top = pool_top;
	pool_top = nullptr;
	pool_count = 0;
	spin_unlock_irqrestore(&pool_lock, flags);
	free_chain(top);
}

/* Reclaim's calls. */
static unsigned long pool_count_objects(void)
{
	unsigned long flags, n;

	spin_lock_irqsave(&pool_lock, flags);
	n = pool_count;
	spin_unlock_irqrestore(&pool_lock, flags);
	return n;
}

static unsigned long pool_scan(unsigned long nr)
{
	struct page *top, *last = nullptr;
	unsigned long flags, taken = 0;

	spin_lock_irqsave(&pool_lock, flags);
	top = pool_top;
	for (struct page *p = top; p && taken < nr; p = (struct page *)page_private(p), taken++)
		last = p;
	if (last) {
		pool_top = (struct page *)page_private(last);
		set_page_private(last, 0);
		pool_count -= (unsigned int)taken;
	}
	spin_unlock_irqrestore(&pool_lock, flags);
	if (!last)
		return 0;
	free_chain(top);
	return taken;
}

int copy_pages_register(void)
{
	pool_shrinker =
		kapi_register_shrinker("snvdriver-copy-pages", pool_count_objects, pool_scan, __func__);
	return pool_shrinker ? 0 : -ENOMEM;
}

void copy_pages_exit(void)
{
	if (pool_shrinker) {
		kapi_unregister_shrinker(pool_shrinker);
		pool_shrinker = nullptr;
	}
	copy_pages_drain();
}

unsigned int copy_pages_pooled(void)
{
	return (unsigned int)pool_count_objects();
}
