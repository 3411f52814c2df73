// SPDX-License-Identifier: GPL-2.0
/*
 * Bios and bio sets, with Linux 5.15's semantics: allocation from a set,
 * bio_add_page with the merging of contiguous pages, bio_split as a clone
 * sharing the vector, bio_chain, and bio_endio's completion count and chain
 * walk. Live bios and bio sets are counted; a bio keeps its pool alive, so a
 * set exited (or freed) with bios out is reported, not a use after free.
 */
#include "block_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sim
{

/*
 * What a bio set's storage points at. refs: the set itself while
 * initialised, plus one per bio out. Bios of the current generation count
 * in `live`.
 */
struct BioPool {
	std::atomic<long> refs;
	std::atomic<long> out;
	unsigned int front_pad;
	bool global;
	int flags; /* KAPI_BIOSET_NEED_* */
};

namespace
{

constexpr uint32_t BIOSET_MAGIC = 0x42534554;

/* Lives in the module's kapi_bio_set storage. */
struct SimBioSet {
	uint32_t magic;
	uint32_t gen;
	BioPool *pool;
};
static_assert(sizeof(SimBioSet) <= sizeof(kapi_bio_set) && alignof(SimBioSet) <= 8);

struct Counts {
	std::atomic<uint32_t> gen{1};
	std::atomic<long> bios{0};
	std::atomic<long> biosets{0};
};

Counts &counts()
{
	static Counts *c = new Counts;
	return *c;
}

uint32_t generation()
{
	return counts().gen.load(std::memory_order_relaxed);
}

/*
 * Freed bios wait here a while before their memory goes, so that a use
 * after the last put finds the freed magic instead of reused memory.
 */
struct Quarantine {
	std::mutex lock;
	std::deque<void *> mem;
};
constexpr size_t QUARANTINE = 4096;

Quarantine &quarantine()
{
	static Quarantine *q = new Quarantine;
	return *q;
}

SimBioSet *real(kapi_bio_set *bs)
{
	return reinterpret_cast<SimBioSet *>(bs);
}

void pool_put(BioPool *p)
{
	if (p->refs.fetch_sub(1) == 1)
		delete p;
}

bool all_zero(const void *p, size_t n)
{
	const unsigned char *c = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < n; i++)
		if (c[i])
			return false;
	return true;
}

std::string describe(const void *p)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

bio *alloc_bio(unsigned short nr_vecs, BioPool *pool)
{
	size_t pad = (pool->front_pad + 7) / 8 * 8;
	size_t bytes = pad + sizeof(bio) + (size_t)nr_vecs * sizeof(kapi_bio_vec);
	auto *raw = static_cast<unsigned char *>(std::malloc(bytes));
	std::memset(raw, 0, bytes);
	bio *b = new (raw + pad) bio{};
	b->magic = BIO_MAGIC;
	b->gen = generation();
	b->__bi_remaining.store(1, std::memory_order_relaxed);
	b->bi_max_vecs = nr_vecs;
	b->bi_io_vec = nr_vecs ? reinterpret_cast<kapi_bio_vec *>(b + 1) : nullptr;
	b->bi_pool = pool;
	pool->refs.fetch_add(1);
	pool->out.fetch_add(1);
	counts().bios.fetch_add(1, std::memory_order_relaxed);
	return b;
}

void free_bio(bio *b)
{
	BioPool *pool = b->bi_pool;
	size_t pad = (pool->front_pad + 7) / 8 * 8;
	if (b->gen == generation())
		counts().bios.fetch_sub(1, std::memory_order_relaxed);
	b->magic = BLK_FREED_MAGIC;
	b->bi_end_io = nullptr;
	b->bi_private = nullptr;
	pool->out.fetch_sub(1);
	pool_put(pool);
	void *old = nullptr;
	{
		Quarantine &q = quarantine();
		std::lock_guard<std::mutex> g(q.lock);
		q.mem.push_back(reinterpret_cast<unsigned char *>(b) - pad);
		if (q.mem.size() > QUARANTINE) {
			old = q.mem.front();
			q.mem.pop_front();
		}
	}
	std::free(old);
}

/* Completes the chained child and returns its parent (the kernel's
 * __bio_chain_endio): an error of the child becomes the parent's unless
 * the parent has one. */
bio *chain_step(bio *b)
{
	bio *parent = static_cast<bio *>(b->bi_private);
	kapi_blk_status_t st = b->bi_status.load();
	kapi_blk_status_t none = KAPI_BLK_STS_OK;
	if (st)
		parent->bi_status.compare_exchange_strong(none, st);
	kapi_bio_put(b);
	return parent;
}

/* bio_remaining_done: an unchained bio is done at once; a chained one when
 * its count reaches 0, which also clears BIO_CHAIN. */
bool remaining_done(bio *b)
{
	if (!(b->bi_flags.load() & BIO_CHAIN))
		return true;
	int left = b->__bi_remaining.fetch_sub(1) - 1;
	if (left < 0)
		violation("block: bio_endio of a chained bio whose completion count was already 0");
	if (left <= 0) {
		b->bi_flags.fetch_and(~BIO_CHAIN);
		return true;
	}
	return false;
}

} // namespace

extern "C" void bio_chain_endio(struct bio *b)
{
	kapi_bio_endio(chain_step(b));
}

BioPool *fs_pool()
{
	static BioPool *p = [] {
		auto *n = new BioPool;
		n->refs = 1;
		n->out = 0;
		n->front_pad = 0;
		n->global = true;
		n->flags = KAPI_BIOSET_NEED_BVECS; /* as the kernel sets up fs_bio_set */
		return n;
	}();
	return p;
}

bool bio_ok(const bio *b, const char *fn)
{
	if (!b) {
		violation(std::string("block: ") + fn + " of a null bio");
		return false;
	}
	if (b->magic == BIO_MAGIC)
		return true;
	violation(std::string("block: ") + fn + " of bio " + describe(b) +
		  (b->magic == BLK_FREED_MAGIC ? ", which was put already" : ", which is not a bio"));
	return false;
}

bio *bio_alloc_quiet(unsigned short nr_vecs, BioPool *pool)
{
	return alloc_bio(nr_vecs, pool);
}

void bio_advance_all(bio *b)
{
	kapi_bvec_iter &it = b->bi_iter;
	unsigned int bytes = it.bi_size;
	it.bi_sector += bytes >> SECTOR_SHIFT;
	unsigned int op = b->bi_opf & REQ_OP_MASK;
	it.bi_size = 0;
	if (op == KAPI_REQ_OP_DISCARD || op == KAPI_REQ_OP_WRITE_ZEROES || !b->bi_io_vec)
		return;
	bytes += it.bi_bvec_done;
	unsigned int idx = it.bi_idx;
	while (bytes && bytes >= b->bi_io_vec[idx].bv_len) {
		bytes -= b->bi_io_vec[idx].bv_len;
		idx++;
	}
	it.bi_idx = idx;
	it.bi_bvec_done = bytes;
}

void bio_end_with(bio *b, kapi_blk_status_t status)
{
	b->bi_status.store(status);
	kapi_bio_endio(b);
}

void bio_counts(MemStats &s)
{
	s.bios = counts().bios.load(std::memory_order_relaxed);
	s.biosets = counts().biosets.load(std::memory_order_relaxed);
}

void bio_reset()
{
	Counts &c = counts();
	c.gen.fetch_add(1);
	c.bios = 0;
	c.biosets = 0;
}

/* ---- test controls ---- */

bool bio_remapped(bio *b)
{
	return b->bi_flags.load() & BIO_REMAPPED;
}

bool bio_chained(bio *b)
{
	return b->bi_flags.load() & BIO_CHAIN;
}

int bio_remaining(bio *b)
{
	return b->__bi_remaining.load();
}

request_queue *bio_blkg(bio *b)
{
	return b->bi_blkg;
}

} // namespace sim

using namespace sim;

extern "C" {

/* ---- fields ---- */

struct kapi_bvec_iter *kapi_bio_iter(struct bio *bio)
{
	return &bio->bi_iter;
}

unsigned int kapi_bio_opf(const struct bio *bio)
{
	return bio->bi_opf;
}

void kapi_bio_set_opf(struct bio *bio, unsigned int opf)
{
	bio->bi_opf = opf;
}

struct block_device *kapi_bio_bdev(const struct bio *bio)
{
	return bio->bi_bdev;
}

/* bio_set_dev: a new device is mapped again, and its queue's group is the
 * bio's. */
void kapi_bio_set_dev(struct bio *bio, struct block_device *bdev)
{
	bio->bi_flags.fetch_and(~BIO_REMAPPED);
	bio->bi_bdev = bdev;
	bio->bi_blkg = bdev && bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}

kapi_bio_end_io_t kapi_bio_end_io(const struct bio *bio)
{
	return bio->bi_end_io;
}

void kapi_bio_set_end_io(struct bio *bio, kapi_bio_end_io_t fn)
{
	bio->bi_end_io = fn;
}

void *kapi_bio_private(const struct bio *bio)
{
	return bio->bi_private;
}

void kapi_bio_set_private(struct bio *bio, void *priv)
{
	bio->bi_private = priv;
}

kapi_blk_status_t kapi_bio_status(const struct bio *bio)
{
	return bio->bi_status.load();
}

void kapi_bio_set_status(struct bio *bio, kapi_blk_status_t status)
{
	bio->bi_status.store(status);
}

struct bio *kapi_bio_next(const struct bio *bio)
{
	return bio->bi_next;
}

void kapi_bio_set_next(struct bio *bio, struct bio *next)
{
	bio->bi_next = next;
}

struct kapi_bio_vec *kapi_bio_io_vec(struct bio *bio)
{
	return bio->bi_io_vec;
}

unsigned short kapi_bio_vcnt(const struct bio *bio)
{
	return bio->bi_vcnt;
}

/* One more completion to count: the field itself, as an end_io that
 * completes its bio a second time raises it. BIO_CHAIN is left as it is
 * (the kernel's bio_inc_remaining would set it, and then an unchained bio
 * completed twice would never end). */
void kapi_bio_inc_remaining(struct bio *bio)
{
	bio->__bi_remaining.fetch_add(1);
}

void kapi_bio_hold_completion(struct bio *bio)
{
	if (!(bio->bi_flags.load() & BIO_CHAIN))
		bio->__bi_remaining.store(1);
	bio->bi_flags.fetch_or(BIO_CHAIN);
	bio->__bi_remaining.fetch_add(1);
}

/*
 * Inside ->submit_bio the task's earlier bios wait on current->bio_list
 * until it returns. An allocation that may wait for an entry of a pool
 * whose entries such a parked bio holds waits for itself, unless the set
 * has a rescuer to submit them meanwhile: a finding, as it would hang once
 * the pool ran dry.
 */
static void check_parked(SimBioSet *s, kapi_gfp_t gfp, const char *fn)
{
	auto *lists = static_cast<kapi_bio_list *>(cur()->bio_list);

	if (!lists || !(gfp & KAPI___GFP_DIRECT_RECLAIM) || (s->pool->flags & KAPI_BIOSET_NEED_RESCUER))
		return;
	for (int i = 0; i < 2; i++)
		for (bio *b = lists[i].head; b; b = b->bi_next)
			if (b->bi_pool == s->pool) {
				violation(std::string("block: ") + fn +
					  " may wait for a bio parked on current->bio_list: its bio set has "
					  "no rescuer");
				return;
			}
}

/* ---- operations ---- */

struct kapi_bio_set *kapi_fs_bio_set(void)
{
	static kapi_bio_set set;
	static bool once = [] {
		auto *s = new (&set) SimBioSet{};
		s->magic = BIOSET_MAGIC;
		s->pool = fs_pool();
		return true;
	}();
	(void)once;
	return &set;
}

struct bio *kapi_bio_alloc_bioset(kapi_gfp_t gfp, unsigned short nr_vecs, struct kapi_bio_set *bs,
				  const char *site)
{
	if (gfp & KAPI___GFP_DIRECT_RECLAIM)
		might_sleep("bio_alloc_bioset");
	if (fault_hit(Fault::BioAlloc, site))
		return nullptr;
	SimBioSet *s = bs ? real(bs) : nullptr;
	if (!s || s->magic != BIOSET_MAGIC) {
		violation("block: bio_alloc_bioset from " + describe(bs) +
			  ", which is not an initialised bio set");
		return nullptr;
	}
	if (nr_vecs > BIO_MAX_VECS)
		return nullptr;
	/* The kernel warns once and fails: it has no vector pool to take from. */
	if (nr_vecs && !(s->pool->flags & KAPI_BIOSET_NEED_BVECS)) {
		violation("block: bio_alloc_bioset of " + std::to_string(nr_vecs) +
			  " segments from a bio set without BIOSET_NEED_BVECS");
		return nullptr;
	}
	check_parked(s, gfp, "bio_alloc_bioset");
	return alloc_bio(nr_vecs, s->pool);
}

/* Merges into the last segment when the page continues it in memory and
 * is the same page or the next one of its allocation, as the kernel merges
 * physically contiguous pages. */
int kapi_bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	if (!bio_ok(bio, "bio_add_page"))
		return 0;
	if (bio->bi_flags.load() & BIO_CLONED) {
		violation("block: bio_add_page on a cloned bio");
		return 0;
	}
	if (bio->bi_vcnt) {
		kapi_bio_vec &bv = bio->bi_io_vec[bio->bi_vcnt - 1];
		size_t bv_end = bv.bv_offset + bv.bv_len;
		auto *vec_end = static_cast<unsigned char *>(kapi_page_address(bv.bv_page)) + bv_end;
		auto *start = static_cast<unsigned char *>(kapi_page_address(page)) + off;
		if (vec_end == start) {
			uintptr_t last = reinterpret_cast<uintptr_t>(vec_end - 1) & ~(KAPI_PAGE_SIZE - 1);
			bool same_page = last == reinterpret_cast<uintptr_t>(kapi_page_address(page));
			struct page *after = page_in_allocation(bv.bv_page, bv_end / KAPI_PAGE_SIZE);
			bool next_page = after && after == page_in_allocation(page, off / KAPI_PAGE_SIZE);
			if ((same_page || next_page) && bio->bi_iter.bi_size <= UINT32_MAX - len) {
				bv.bv_len += len;
				bio->bi_iter.bi_size += len;
				return (int)len;
			}
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs || bio->bi_iter.bi_size > UINT32_MAX - len)
		return 0;
	bio->bi_io_vec[bio->bi_vcnt++] = kapi_bio_vec{page, len, off};
	bio->bi_iter.bi_size += len;
	return (int)len;
}

/* The kernel's __bio_add_page warns on a clone and on a full bio; the
 * caller's loop stops at the last vector. */
unsigned int kapi_bio_add_pages(struct bio *bio, struct page *const *pages, unsigned int n, unsigned int len)
{
	if (!bio_ok(bio, "__bio_add_page"))
		return 0;
	if (bio->bi_flags.load() & BIO_CLONED) {
		violation("block: __bio_add_page on a cloned bio");
		return 0;
	}
	if (len == 0 || len > KAPI_PAGE_SIZE) {
		violation("block: __bio_add_page of " + std::to_string(len) + " bytes from a page");
		return 0;
	}
	unsigned int i = 0;
	for (; i < n && bio->bi_vcnt < bio->bi_max_vecs && bio->bi_iter.bi_size <= UINT32_MAX - len; i++) {
		bio->bi_io_vec[bio->bi_vcnt++] = kapi_bio_vec{pages[i], len, 0};
		bio->bi_iter.bi_size += len;
	}
	return i;
}

/* A clone with no vector of its own covering the first `sectors`; the
 * parent is advanced past them. */
struct bio *kapi_bio_split(struct bio *bio, int sectors, kapi_gfp_t gfp, struct kapi_bio_set *bs,
			   const char *site)
{
	if (gfp & KAPI___GFP_DIRECT_RECLAIM)
		might_sleep("bio_split");
	if (fault_hit(Fault::BioSplit, site))
		return nullptr;
	if (!bio_ok(bio, "bio_split"))
		return nullptr;
	unsigned int have = bio->bi_iter.bi_size >> SECTOR_SHIFT;
	if (sectors <= 0 || (unsigned int)sectors >= have) {
		violation("block: bio_split of " + std::to_string(sectors) + " sectors from a bio of " +
			  std::to_string(have));
		return nullptr;
	}
	SimBioSet *s = bs ? real(bs) : nullptr;
	if (!s || s->magic != BIOSET_MAGIC) {
		violation("block: bio_split from " + describe(bs) + ", which is not an initialised bio set");
		return nullptr;
	}
	check_parked(s, gfp, "bio_split");
	struct bio *split = alloc_bio(0, s->pool);
	split->bi_bdev = bio->bi_bdev;
	unsigned int keep = bio->bi_flags.load() & BIO_REMAPPED;
	split->bi_flags.store(BIO_CLONED | keep);
	split->bi_opf = bio->bi_opf;
	split->bi_iter = bio->bi_iter;
	split->bi_io_vec = bio->bi_io_vec;
	split->bi_blkg = bio->bi_blkg;
	split->bi_iter.bi_size = (unsigned int)sectors << SECTOR_SHIFT;

	/* bio_advance of the parent. */
	unsigned int bytes = split->bi_iter.bi_size;
	kapi_bvec_iter &it = bio->bi_iter;
	it.bi_sector += bytes >> SECTOR_SHIFT;
	it.bi_size -= bytes;
	unsigned int op = bio->bi_opf & REQ_OP_MASK;
	if (op != KAPI_REQ_OP_DISCARD && op != KAPI_REQ_OP_WRITE_ZEROES && bio->bi_io_vec) {
		bytes += it.bi_bvec_done;
		unsigned int idx = it.bi_idx;
		while (bytes && bytes >= bio->bi_io_vec[idx].bv_len) {
			bytes -= bio->bi_io_vec[idx].bv_len;
			idx++;
		}
		it.bi_idx = idx;
		it.bi_bvec_done = bytes;
	}
	return split;
}

void kapi_bio_chain(struct bio *bio, struct bio *parent)
{
	if (!bio_ok(bio, "bio_chain") || !bio_ok(parent, "bio_chain"))
		return;
	if (bio->bi_private || bio->bi_end_io)
		violation("block: bio_chain of a bio that has an end_io or private pointer already");
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	parent->bi_flags.fetch_or(BIO_CHAIN);
	parent->__bi_remaining.fetch_add(1);
}

/* The chain walk is a loop, as the kernel's, so long chains cost no stack. */
void kapi_bio_endio(struct bio *bio)
{
	for (;;) {
		if (!bio_ok(bio, "bio_endio"))
			return;
		if (!remaining_done(bio))
			return;
		if (bio->bi_end_io == bio_chain_endio) {
			bio = chain_step(bio);
			continue;
		}
		/* bio_uninit: the group association goes. */
		bio->bi_blkg = nullptr;
		if (bio->bi_end_io)
			bio->bi_end_io(bio);
		return;
	}
}

void kapi_bio_put(struct bio *bio)
{
	if (!bio_ok(bio, "bio_put"))
		return;
	free_bio(bio);
}

void kapi_bio_associate_root_blkg(struct bio *bio, struct block_device *bdev)
{
	bio->bi_blkg = bdev && bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}

int kapi_bioset_init(struct kapi_bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags,
		     const char *site)
{
	might_sleep("bioset_init");
	if (fault_hit(Fault::BiosetInit, site))
		return -KAPI_ENOMEM;
	SimBioSet *s = real(bs);
	if (s->magic == BIOSET_MAGIC)
		violation("block: bioset_init of a bio set that is initialised already");
	auto *pool = new BioPool;
	pool->refs = 1;
	pool->out = 0;
	pool->front_pad = front_pad;
	pool->global = false;
	pool->flags = flags;
	new (s) SimBioSet{BIOSET_MAGIC, generation(), pool};
	counts().biosets.fetch_add(1, std::memory_order_relaxed);
	return 0;
}

/* Harmless on a zero-filled set that was never initialised, and twice. */
void kapi_bioset_exit(struct kapi_bio_set *bs)
{
	might_sleep("bioset_exit");
	SimBioSet *s = real(bs);
	if (s->magic != BIOSET_MAGIC) {
		if (!all_zero(bs, sizeof(*bs)) && s->magic != BLK_FREED_MAGIC)
			violation("uninit: bio set at " + describe(bs) + " exited without being initialised");
		return;
	}
	long out = s->pool->out.load();
	if (out)
		violation("block: bioset_exit with " + std::to_string(out) + " bios not yet put");
	if (s->gen == generation())
		counts().biosets.fetch_sub(1, std::memory_order_relaxed);
	BioPool *pool = s->pool;
	s->magic = BLK_FREED_MAGIC;
	s->pool = nullptr;
	pool_put(pool);
}

} /* extern "C" */
