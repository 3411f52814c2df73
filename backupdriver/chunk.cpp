// SPDX-License-Identifier: GPL-2.0
/* The block maps: sparse page bitmap and extent map. */
#include "chunk.h"
#include "snv_log.h"

/* ------------------------------------------------------------------ */
/* Sparse page bitmap.                                                 */

/* The table's length is a 32-bit signed count; larger bitmaps cannot be made. */
#define SPBM_MAX_PAGES 0x7fffffffULL

int init_spbm(struct sp_bitmap **spbm, unsigned long long bits)
{
	struct sp_bitmap *bm;
	unsigned long long pages = bits / SPBM_BITS_PER_PAGE + 1;

	if (pages > SPBM_MAX_PAGES)
		return 1;

	bm = (struct sp_bitmap *)kmalloc(sizeof(*bm), GFP_KERNEL);
	if (!bm)
		return 1;
	bm->pt = (struct page **)kzalloc(pages * sizeof(struct page *), GFP_KERNEL);
	if (!bm->pt) {
		kfree(bm);
		return 1;
	}
	spin_lock_init(&bm->lock);
	bm->cache = nullptr;
	bm->pages = (u32)pages;
	bm->div = SPBM_BITS_PER_PAGE;
	bm->bits = bits;
	*spbm = bm;
	return 0;
}

/* Bit pages are handed back with a count of 0, as they came. */
static void spbm_free_page(struct page *page)
{
	set_page_private(page, 0);
	__free_page(page);
}

void free_spbm(struct sp_bitmap *spbm)
{
	if (!spbm)
		return;
	for (u32 i = 0; i < spbm->pages; i++) {
		if (spbm->pt[i])
			spbm_free_page(spbm->pt[i]);
	}
	if (spbm->cache)
		spbm_free_page(spbm->cache);
	kfree(spbm->pt);
	kfree(spbm);
}

int spbm_set_bit(struct sp_bitmap *spbm, unsigned long long bit)
{
	return _spbm_set_bit(spbm, 1, bit);
}

int spbm_unset_bit(struct sp_bitmap *spbm, unsigned long long bit)
{
	return _spbm_set_bit(spbm, 0, bit);
}

/*
 * Bits are set from block-request completion as well as from the submit
 * paths: the spare page may only be waited for where sleeping is allowed,
 * and there without reclaim starting block I/O.
 */
static struct page *spbm_alloc_spare(void)
{
	gfp_t gfp = kapi_may_sleep() ? GFP_NOIO | __GFP_NOWARN : GFP_ATOMIC | __GFP_NOWARN;

	return alloc_page(gfp);
}

int _spbm_set_bit(struct sp_bitmap *spbm, int set, unsigned long long bit)
{
	return _spbm_set_run(spbm, set, bit, 1);
}

int spbm_set_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int count)
{
	return _spbm_set_run(spbm, 1, bit, count);
}

int spbm_unset_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int count)
{
	return _spbm_set_run(spbm, 0, bit, count);
}

/*
 * Lowers an installed page's count of set bits by n, with the lock held; a
 * page left with none leaves the table, kept as the spare or handed out in
 * *out to be freed once the lock is released.
 */
static void spbm_count_down(struct sp_bitmap *spbm, u32 pgnr, struct page *pg, unsigned long n,
			    struct page **out)
{
	set_page_private(pg, page_private(pg) - n);
	if (page_private(pg))
		return;
	smp_store_release(&spbm->pt[pgnr], (struct page *)nullptr);
	if (!spbm->cache)
		spbm->cache = pg;
	else
		*out = pg;
}

/* Bits set in a byte. */
static unsigned int bits_in(u8 x)
{
	x = (u8)(x - ((x >> 1) & 0x55));
	x = (u8)((x & 0x33) + ((x >> 2) & 0x33));
	return (x + (x >> 4)) & 0x0f;
}

/*
 * Sets or clears count bits from bit, all in one bit page, with the lock
 * held: the first bit goes through __spbm_set_bit (which installs a missing
 * page, or removes an emptied one), the rest a byte at a time where they
 * can, keeping the page's count of set bits.
 */
static int spbm_change_in_page(struct sp_bitmap *spbm, int set, unsigned long long bit, unsigned int count,
			       struct page **spare)
{
	int ret = __spbm_set_bit(spbm, set, bit, spare);
	u32 pgnr = (u32)(bit / spbm->div);
	u32 at = (u32)(bit - (unsigned long long)pgnr * spbm->div) + 1;
	u32 end = at - 1 + count;
	struct page *pg;
	u8 *addr;

	if (ret != 1 || count == 1)
		return ret;
	pg = spbm->pt[pgnr];
	if (!pg)
		return 1; /* clearing: the page left with its last set bit */
	addr = (u8 *)page_address(pg);
	if (unlikely(!addr))
		return __spbm_set_bit(spbm, set, bit + 1, spare);

	unsigned long changed = 0;
	while (at < end) {
		u8 *byte = &addr[at >> 3];
		u8 mask;
		if (!(at & 7) && end - at >= 8) {
			mask = 0xff;
			at += 8;
		} else {
			mask = (u8)(1u << (at & 7));
			at++;
		}
		u8 now = set ? (u8)(*byte | mask) : (u8)(*byte & ~mask);
		changed += bits_in((u8)(now ^ *byte));
		smp_store_release(byte, now);
	}
	if (set) {
		set_page_private(pg, page_private(pg) + changed);
		return 1;
	}
	/* A clear brings no spare in, and the first bit left the page in place. */
	spbm_count_down(spbm, pgnr, pg, changed, spare);
	return 1;
}

/* One hold of the lock per bit page the run touches: a page needs at most one install. */
int _spbm_set_run(struct sp_bitmap *spbm, int set, unsigned long long bit, unsigned int count)
{
	/* The bits within range are done; the first past the end fails the run. */
	unsigned long long in_range = bit < spbm->bits ? spbm->bits - bit : 0;
	bool beyond = count > in_range;

	if (beyond)
		count = (unsigned int)in_range;
	while (count) {
		unsigned int in_page = spbm->div - (unsigned int)(bit % spbm->div);
		unsigned int n = count < in_page ? count : in_page;
		struct page *spare = nullptr;
		unsigned long flags;
		int ret = 1;

		spin_lock_irqsave(&spbm->lock, flags);
		/* The spare comes first, whether or not the bit's page is missing. */
		if (set) {
			if (spbm->cache) {
				spare = spbm->cache;
				spbm->cache = nullptr;
			} else {
				spin_unlock_irqrestore(&spbm->lock, flags);
				spare = spbm_alloc_spare();
				if (!spare) {
					snv_err("SET BIT ALLOC PAGE FAILURE\n");
					return 0;
				}
				spin_lock_irqsave(&spbm->lock, flags);
			}
		}

		ret = spbm_change_in_page(spbm, set, bit, n, &spare);

		/*
		 * Keep one page for the next install: an unused spare, a page that left
		 * the table, or one another caller brought in while the lock was down.
		 */
		if (!spbm->cache) {
			spbm->cache = spare;
			spare = nullptr;
		}
		spin_unlock_irqrestore(&spbm->lock, flags);
		if (spare)
			spbm_free_page(spare);
		if (ret != 1)
			return ret;
		bit += n;
		count -= n;
	}
	if (beyond) {
		struct page *none = nullptr;
		return __spbm_set_bit(spbm, set, bit, &none); /* reports the bit out of range */
	}
	return 1;
}

int __spbm_set_bit(struct sp_bitmap *spbm, int set, unsigned long long bit, struct page **page)
{
	struct page *pg;
	u8 *addr;
	u32 pgnr, poff;
	u8 mask;

	/* bits never changes: a bit out of range is reported without the lock. */
	if (unlikely(bit >= spbm->bits)) {
		snv_err("SET BIT OUT OF RANGE %llu >=  %llu\n", bit, spbm->bits);
		return -1;
	}
	lockdep_assert_held(&spbm->lock);
	pgnr = (u32)(bit / spbm->div);
	poff = (u32)(bit - (unsigned long long)pgnr * spbm->div);

	pg = spbm->pt[pgnr];
	if (!pg) {
		if (!set)
			return 1;
		/* Addressed before it is installed, so a failure leaves the table as it was. */
		addr = (u8 *)page_address(*page);
		if (unlikely(!addr))
			goto no_address;
		pg = *page;
		*page = nullptr;
		memset(addr, 0, PAGE_SIZE);
		set_page_private(pg, 0);
		smp_store_release(&spbm->pt[pgnr], pg); /* zeroed before it is seen */
	} else {
		addr = (u8 *)page_address(pg);
		if (unlikely(!addr))
			goto no_address;
	}

	addr += poff >> 3;
	mask = (u8)(1u << (poff & 7));
	if (set) {
		if (!(*addr & mask)) {
			smp_store_release(addr, (u8)(*addr | mask));
			set_page_private(pg, page_private(pg) + 1);
		}
		return 1;
	}
	if (*addr & mask) {
		smp_store_release(addr, (u8)(*addr & ~mask));
		spbm_count_down(spbm, pgnr, pg, 1, page);
	}
	return 1;

no_address:
	snv_err("page_address has failed us!\n");
	snv_err("SET BIT HAD ERROR!\n");
	return 0;
}

int spbm_check_bit(struct sp_bitmap *spbm, unsigned long long bit)
{
	struct page *pg;
	unsigned long flags;
	u32 pgnr, poff;
	int ret = 0;

	/* bits never changes: the range needs no lock. */
	if (unlikely(bit >= spbm->bits)) {
		snv_err("SET BIT OUT OF RANGE %llu >=  %llu\n", bit, spbm->bits);
		return -1;
	}
	pgnr = (u32)(bit / spbm->div);
	poff = (u32)(bit - (unsigned long long)pgnr * spbm->div);

	spin_lock_irqsave(&spbm->lock, flags);
	pg = spbm->pt[pgnr];
	if (pg) {
		const u8 *addr = (const u8 *)page_address(pg);

		if (likely(addr))
			ret = (addr[poff >> 3] >> (poff & 7)) & 1;
		else
			snv_err("FAILED TO GET PAGE PTR!\n");
	}
	spin_unlock_irqrestore(&spbm->lock, flags);
	return ret;
}

/*
 * How many of the n bits from bit, all in one bit page, equal value, with
 * the lock held or for spbm_peek_run. Whole bytes at a time where the run
 * is byte-aligned.
 */
static unsigned int run_in_page(const struct sp_bitmap *spbm, unsigned long long bit, unsigned int n,
				int value)
{
	u32 pgnr = (u32)(bit / spbm->div);
	u32 poff = (u32)(bit - (unsigned long long)pgnr * spbm->div);
	struct page *pg = smp_load_acquire(&spbm->pt[pgnr]);
	const u8 *addr = pg ? (const u8 *)page_address(pg) : nullptr;
	const u8 whole = value ? 0xff : 0;
	unsigned int i = 0;

	/* A missing page holds only clear bits. */
	if (!addr)
		return value ? 0 : n;
	while (i < n) {
		unsigned int at = poff + i;
		u8 byte = smp_load_acquire(&addr[at >> 3]);

		if (!(at & 7) && n - i >= 8 && byte == whole) {
			i += 8;
			continue;
		}
		if ((int)((byte >> (at & 7)) & 1) != value)
			break;
		i++;
	}
	return i;
}

/* The run of spbm_run, under the lock or for spbm_peek_run. */
static unsigned int run_from(const struct sp_bitmap *spbm, unsigned long long bit, unsigned int max,
			     int value)
{
	unsigned int run = 0;

	if (bit >= spbm->bits)
		return 0;
	if (max > spbm->bits - bit)
		max = (unsigned int)(spbm->bits - bit);
	while (run < max) {
		unsigned int in_page = spbm->div - (unsigned int)(bit % spbm->div);

		if (in_page > max - run)
			in_page = max - run;
		unsigned int i = run_in_page(spbm, bit, in_page, value);
		run += i;
		bit += i;
		if (i < in_page)
			break;
	}
	return run;
}

unsigned int spbm_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int max, int value)
{
	unsigned long flags;
	unsigned int run;

	spin_lock_irqsave(&spbm->lock, flags);
	run = run_from(spbm, bit, max, value);
	spin_unlock_irqrestore(&spbm->lock, flags);
	return run;
}

unsigned int spbm_peek_run(const struct sp_bitmap *spbm, unsigned long long bit, unsigned int max, int value)
{
	return run_from(spbm, bit, max, value);
}

unsigned int spbm_clear_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int max)
{
	if (!max || bit >= spbm->bits)
		return 0;
	if (max > spbm->bits - bit)
		max = (unsigned int)(spbm->bits - bit);
	u32 last = (u32)((bit + max - 1) / spbm->div);
	for (u32 pgnr = (u32)(bit / spbm->div); pgnr <= last; pgnr++)
		if (smp_load_acquire(&spbm->pt[pgnr]))
			return spbm_run(spbm, bit, max, 0);
	return max;
}

/*
 * Each bit is tested and set in one hold of the lock, so of two callers that
 * claim one bit exactly one gets it; a run over several bit pages takes the
 * lock once per page.
 */
int spbm_claim_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int max, unsigned int *claimed)
{
	*claimed = 0;
	if (bit >= spbm->bits)
		return -1;
	if (max > spbm->bits - bit)
		max = (unsigned int)(spbm->bits - bit);
	while (*claimed < max) {
		unsigned int in_page = spbm->div - (unsigned int)(bit % spbm->div);
		struct page *spare = nullptr;
		unsigned long flags;
		unsigned int n;
		int ret;

		if (in_page > max - *claimed)
			in_page = max - *claimed;
		spin_lock_irqsave(&spbm->lock, flags);
		n = run_in_page(spbm, bit, in_page, 0);
		/* A clear bit in a missing page needs the page: the spare first. */
		if (n && !spbm->pt[bit / spbm->div]) {
			if (spbm->cache) {
				spare = spbm->cache;
				spbm->cache = nullptr;
			} else {
				spin_unlock_irqrestore(&spbm->lock, flags);
				spare = spbm_alloc_spare();
				if (!spare) {
					snv_err("SET BIT ALLOC PAGE FAILURE\n");
					return 0;
				}
				spin_lock_irqsave(&spbm->lock, flags);
				/* Tested again: the lock was down. */
				n = run_in_page(spbm, bit, in_page, 0);
			}
		}
		ret = n ? spbm_change_in_page(spbm, 1, bit, n, &spare) : 1;
		if (!spbm->cache) {
			spbm->cache = spare;
			spare = nullptr;
		}
		spin_unlock_irqrestore(&spbm->lock, flags);
		if (spare)
			spbm_free_page(spare);
		if (ret != 1)
			return ret;
		*claimed += n;
		bit += n;
		if (n < in_page)
			break;
	}
	return 1;
}

/* ------------------------------------------------------------------ */
/* Extent map.                                                         */

struct kmem_cache *extent_node_slab;

int extent_init_slabs(void)
{
	extent_node_slab = kmem_cache_create("q2_extent_node", sizeof(struct extent_node), 0,
					     SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!extent_node_slab) {
		snv_err("Failed to create extent_node slab!\n");
		return 0;
	}
	return 1;
}

void extent_destory_slabs(void)
{
	if (extent_node_slab) {
		kmem_cache_destroy(extent_node_slab);
		extent_node_slab = nullptr;
	}
}

int init_extent_map(struct extent_map **em)
{
	struct extent_map *map = (struct extent_map *)kmalloc(sizeof(*map), GFP_KERNEL);

	if (!map)
		return 0;
	spin_lock_init(&map->lock);
	map->root.rb_node = nullptr;
	*em = map;
	return 1;
}

void free_extent_map(struct extent_map *em)
{
	rb_node *n;

	if (!em)
		return;
	while ((n = rb_first(&em->root))) {
		rb_erase(n, &em->root);
		kmem_cache_free(extent_node_slab, rb_entry(n, struct extent_node, node));
	}
	kfree(em);
}

int _extent_insert(rb_root *root, struct extent_node *en)
{
	rb_node **link = &root->rb_node, *parent = nullptr;

	while (*link) {
		struct extent_node *cur = rb_entry(*link, struct extent_node, node);

		parent = *link;
		if (en->key < cur->key)
			link = &parent->rb_left;
		else if (en->key > cur->key)
			link = &parent->rb_right;
		else
			return 0;
	}
	rb_link_node(&en->node, parent, link);
	rb_insert_color(&en->node, root);
	return 1;
}

struct extent_node *_extent_search(rb_root *root, unsigned long long key)
{
	rb_node *n = root->rb_node;

	while (n) {
		struct extent_node *cur = rb_entry(n, struct extent_node, node);

		if (key < cur->key)
			n = n->rb_left;
		else if (key > cur->key)
			n = n->rb_right;
		else
			return cur;
	}
	return nullptr;
}

struct extent_node *_extent_search_from(rb_root *root, struct extent_node *prev, unsigned long long key)
{
	if (prev && prev->key < key) {
		rb_node *next = rb_next(&prev->node);

		if (next && rb_entry(next, struct extent_node, node)->key == key)
			return rb_entry(next, struct extent_node, node);
	}
	return _extent_search(root, key);
}

int extent_insert(struct extent_map *em, struct extent_node *en)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&em->lock, flags);
	ret = _extent_insert(&em->root, en);
	spin_unlock_irqrestore(&em->lock, flags);
	return ret;
}

/* The node's allocation is named after the caller, site. */
static struct extent_node *add_node(struct extent_map *em, unsigned long long key, unsigned long long value,
				    bool locked, const char *site)
{
	struct extent_node *en = nullptr;

	/* Without the cache (module not loaded) there is nothing to allocate from. */
	if (likely(extent_node_slab))
		en = (struct extent_node *)kapi_kmem_cache_alloc(extent_node_slab, GFP_KERNEL, site);
	if (!en) {
		snv_err("Failed to allocate extent size: %ld\n", (long)sizeof(struct extent_node));
		return nullptr;
	}
	en->key = key;
	en->value = value;
	if (!(locked ? extent_insert(em, en) : _extent_insert(&em->root, en))) {
		kmem_cache_free(extent_node_slab, en);
		return nullptr;
	}
	return en;
}

struct extent_node *extent_add(struct extent_map *em, unsigned long long key, unsigned long long value)
{
	return add_node(em, key, value, true, __func__);
}

struct extent_node *_extent_add(struct extent_map *em, unsigned long long key, unsigned long long value)
{
	return add_node(em, key, value, false, __func__);
}

struct extent_node *extent_search(struct extent_map *em, unsigned long long key)
{
	struct extent_node *en;
	unsigned long flags;

	spin_lock_irqsave(&em->lock, flags);
	en = _extent_search(&em->root, key);
	spin_unlock_irqrestore(&em->lock, flags);
	return en;
}
