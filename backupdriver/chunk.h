/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The block maps: a sparse bitmap with one bit per origin block that spends
 * a page only on the 32768-bit regions holding a set bit, and a map from a
 * chunk number to its slot in the backing file.
 */
#ifndef SNV_CHUNK_H
#define SNV_CHUNK_H

#include "kapi.h"

/* Bits held by one bit page: 4096 bytes of 8 bits. */
#define SPBM_BITS_PER_PAGE (PAGE_SIZE * 8)

/*
 * Sparse page bitmap.
 *
 * lock guards pt, cache, and the contents and set-bit counts of every bit
 * page. It is taken with interrupts saved and disabled, since bits change in
 * block-request completion too. Never hold it across an allocation or a
 * free. It nests inside session_list_lock and takes no other lock.
 *
 * An installed page's private word counts its set bits; a page enters pt
 * with a count of 0 and leaves it when the count is back at 0, so every
 * installed page holds at least one set bit.
 *
 * Entries of pt and bytes of bit pages are stored with release and loaded
 * with acquire, so that spbm_peek_run and spbm_clear_run may read them
 * without the lock.
 */
struct sp_bitmap {
	spinlock_t lock;
	struct page **pt;        /* pages entries; NULL: all bits of that region are 0 */
	struct page *cache;      /* one spare page for the next install, or NULL */
	u32 pages;               /* bits / div + 1 */
	u32 div;                 /* bits per page */
	unsigned long long bits; /* valid indices are 0 .. bits - 1; fixed */
};

/* 0 with the new bitmap in *spbm; 1 when an allocation fails. [sleeps] */
int init_spbm(struct sp_bitmap **spbm, unsigned long long bits);
/* The caller guarantees nobody else uses the bitmap. [atomic-safe] */
void free_spbm(struct sp_bitmap *spbm);

/*
 * Set, clear and test one bit: 1 when done (set/clear) or set (test), 0 when
 * no page could be had (set/clear) or the bit is clear (test), -1 when bit is
 * out of range. All are callable from completion context: a set allocates
 * its spare page without sleeping there. [atomic-safe]
 */
int spbm_set_bit(struct sp_bitmap *spbm, unsigned long long bit);
int spbm_unset_bit(struct sp_bitmap *spbm, unsigned long long bit);
int spbm_check_bit(struct sp_bitmap *spbm, unsigned long long bit);
/*
 * How many bits from bit on, at most max and not past the end, are equal to
 * value (0 or 1), read under one hold of the lock. [atomic-safe]
 */
unsigned int spbm_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int max, int value);
/*
 * As spbm_run without the lock, only for a bitmap whose bits are never
 * cleared while it is used: none of its pages leaves pt, so what it reads
 * stays. A bit seen set was set, and whatever its setter did before is seen
 * after; a bit set meanwhile may be seen clear, unless its setting came
 * before a lock release that the caller's acquire of that lock followed.
 * [atomic-safe]
 */
unsigned int spbm_peek_run(const struct sp_bitmap *spbm, unsigned long long bit, unsigned int max, int value);
/*
 * spbm_run(spbm, bit, max, 0), without the lock when no bit page of the
 * range is installed. The page entries are loaded with acquire, and a page
 * leaves with its last set bit, its entry cleared with release: an entry
 * seen empty comes with every change made before that clear, and an
 * install the caller must see (made before a release that the caller's
 * acquire followed) is seen, or what replaced it. Not for a test that the
 * order of this bitmap's own lock holds must decide (a claim's test of the
 * other side's bits): that takes spbm_run. [atomic-safe]
 */
unsigned int spbm_clear_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int max);
/*
 * Test-and-set of a run: sets the clear bits from bit on, at most max, up to
 * the first bit already set, leaving the count it set in *claimed. 1 when
 * done, 0 when no page could be had (the bits before are claimed), -1 when
 * bit is out of range. [atomic-safe]
 */
int spbm_claim_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int max, unsigned int *claimed);
int _spbm_set_bit(struct sp_bitmap *spbm, int set, unsigned long long bit);
/*
 * Set or clear count bits from bit, returning as one bit's set or clear
 * does; on a failure the bits before the failing one are done. [atomic-safe]
 */
int spbm_set_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int count);
int spbm_unset_run(struct sp_bitmap *spbm, unsigned long long bit, unsigned int count);
int _spbm_set_run(struct sp_bitmap *spbm, int set, unsigned long long bit, unsigned int count);
/* Called with spbm->lock held. *page carries a spare in and a page to free out. */
int __spbm_set_bit(struct sp_bitmap *spbm, int set, unsigned long long bit, struct page **page);

/*
 * Extent map: key to value, only ever added to, released as a whole.
 *
 * lock guards root during additions and searches; taken alone, with
 * interrupts saved and disabled. Nodes are allocated before it is taken and
 * given back after it is released. A node handed out stays valid, key and
 * value unchanged, until the map is freed, so value is read unlocked. A map
 * that only one task ever uses (an I/O thread's own) needs no lock: that
 * task uses the _-prefixed forms without it.
 */
struct extent_map {
	spinlock_t lock;
	rb_root root; /* extent_node records ordered by key */
};

struct extent_node {
	rb_node node;
	unsigned long long key; /* unique within a map */
	unsigned long long value;
};

/* The module-wide node cache; exists between extent_init_slabs and extent_destory_slabs. */
extern struct kmem_cache *extent_node_slab;

/* 1 on success, 0 (logged) when the cache cannot be created. [sleeps] */
int extent_init_slabs(void);
/* Destroys the cache if there is one; a second call does nothing. [sleeps] */
void extent_destory_slabs(void);

/* 1 with the new empty map in *em, 0 on allocation failure. [sleeps] */
int init_extent_map(struct extent_map **em);
/* The caller guarantees nobody else uses the map. [atomic-safe] */
void free_extent_map(struct extent_map *em);

/* The new node, or NULL for a key already present or no memory. [sleeps] */
struct extent_node *extent_add(struct extent_map *em, unsigned long long key, unsigned long long value);
/* [atomic-safe] */
struct extent_node *extent_search(struct extent_map *em, unsigned long long key);
/* Links a caller-made node from the cache: 1, or 0 for a present key (node untouched). [atomic-safe] */
int extent_insert(struct extent_map *em, struct extent_node *en);
/* As extent_insert, extent_search and extent_add, for a caller that holds
 * em->lock or is the only one to use the map. */
int _extent_insert(rb_root *root, struct extent_node *en);
struct extent_node *_extent_search(rb_root *root, unsigned long long key);
struct extent_node *_extent_add(struct extent_map *em, unsigned long long key, unsigned long long value);
/* As _extent_search, looking first at the node after prev, a node of the
 * map or NULL: a run of adjacent keys is found a step at a time. */
struct extent_node *_extent_search_from(rb_root *root, struct extent_node *prev, unsigned long long key);

#endif /* SNV_CHUNK_H */
