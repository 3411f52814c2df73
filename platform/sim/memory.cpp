// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel heap, slab caches and pages, with live-object counts and the
 * allocation-context check. Memory that is not asked to be zeroed comes
 * filled with the poison byte 0x5a, so code that relies on zeroed memory
 * without __GFP_ZERO shows itself; freed memory is filled with 0x6b.
 */
#include "sim_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>

/* A slab cache. live counts its objects (across resets). */
struct kmem_cache {
	uint32_t magic;
	uint32_t gen;
	std::string name;
	unsigned int size;
	unsigned int align;
	unsigned long flags;
	std::atomic<long> live{0};
};

/* One allocation of 2^order pages is an array of these: head first. */
struct page {
	uint32_t magic;
	uint32_t gen;
	unsigned int order;
	unsigned int index;
	struct page *head;
	unsigned long private_;
	void *data;
};

namespace sim
{
namespace
{

constexpr uint32_t KMALLOC_MAGIC = 0x4b4d414c;
constexpr uint32_t SLAB_MAGIC = 0x534c4142;
constexpr uint32_t FREED_MAGIC = 0x46524545;
constexpr uint32_t CACHE_MAGIC = 0x4b4d4341;
constexpr uint32_t PAGE_MAGIC = 0x50414745;
constexpr uint32_t TAIL_MAGIC = 0x5441494c;
constexpr size_t KMALLOC_MAX_SIZE = 4UL << 20;
constexpr unsigned int MAX_PAGE_ORDER = 10;
constexpr unsigned char POISON_INUSE = 0x5a;
constexpr unsigned char POISON_FREE = 0x6b;
/* kmalloc's ZERO_SIZE_PTR: what a zero-byte allocation returns. */
void *const ZERO_SIZE_PTR = reinterpret_cast<void *>(16);

/* In front of every kmalloc block and slab object. */
struct Header {
	uint32_t magic;
	uint32_t gen;
	size_t size;
	size_t pad; /* from the host allocation to the object */
	kmem_cache *cache;
};

/*
 * Live counts of the current generation (relaxed: they synchronise
 * nothing). reset raises the generation, so objects left over from before
 * are no longer counted when freed.
 */
struct Counts {
	std::atomic<uint32_t> gen{1};
	std::atomic<long> kmalloc{0}, slab_objects{0}, caches{0}, pages{0};
	std::atomic<long long> kmalloc_bytes{0}, slab_bytes{0};
	/* Caches destroyed with objects left stay here, since the objects
	 * still point at them. */
	std::mutex lock;
	std::vector<kmem_cache *> graveyard;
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

void count(std::atomic<long> &c, uint32_t gen, long delta)
{
	if (gen == generation())
		c.fetch_add(delta, std::memory_order_relaxed);
}

void count_bytes(std::atomic<long long> &c, uint32_t gen, long long delta)
{
	if (gen == generation())
		c.fetch_add(delta, std::memory_order_relaxed);
}

/* What SLUB on x86-64 spends on a kmalloc of size bytes (6.1's
 * __kmalloc_index and __kmalloc_large_node): the smallest of its size
 * classes that holds it, and above 8192 bytes (KMALLOC_MAX_CACHE_SIZE)
 * PAGE_SIZE << get_order(size) from the page allocator. */
long long kmalloc_charge(size_t size)
{
	if (size > 2 * KAPI_PAGE_SIZE) {
		size_t bytes = KAPI_PAGE_SIZE;
		while (bytes < size)
			bytes <<= 1;
		return (long long)bytes;
	}
	if (size > 64 && size <= 96)
		return 96;
	if (size > 128 && size <= 192)
		return 192;
	size_t bytes = 8;
	while (bytes < size)
		bytes <<= 1;
	return (long long)bytes;
}

/* Inside ->submit_bio, reclaim must not start block I/O: it would queue
 * behind the very task that waits for the memory. */
void check_gfp(kapi_gfp_t gfp, const char *fn)
{
	if (gfp & KAPI___GFP_DIRECT_RECLAIM)
		might_sleep(fn);
	if ((gfp & KAPI___GFP_IO) && cur()->bio_list)
		violation(std::string("memory: ") + fn +
			  " with __GFP_IO inside submit_bio (GFP_NOIO is the flag there)");
}

void *alloc_object(size_t size, size_t align, uint32_t magic, kmem_cache *cache, bool zero)
{
	if (align < alignof(Header))
		align = alignof(Header);
	size_t pad = (sizeof(Header) + align - 1) / align * align;
	size_t total = (pad + size + align - 1) / align * align;
	unsigned char *raw = static_cast<unsigned char *>(std::aligned_alloc(align, total));
	if (!raw)
		return nullptr;
	unsigned char *obj = raw + pad;
	Header *h = reinterpret_cast<Header *>(obj) - 1;
	*h = Header{magic, generation(), size, pad, cache};
	std::memset(obj, zero ? 0 : POISON_INUSE, size);
	return obj;
}

Header *header_of(const void *obj)
{
	return reinterpret_cast<Header *>(const_cast<void *>(obj)) - 1;
}

void free_object(Header *h)
{
	unsigned char *obj = reinterpret_cast<unsigned char *>(h + 1);
	h->magic = FREED_MAGIC;
	std::memset(obj, POISON_FREE, h->size);
	std::free(obj - h->pad);
}

void free_slab_object(kmem_cache *c, Header *h)
{
	c->live.fetch_sub(1, std::memory_order_relaxed);
	count(counts().slab_objects, h->gen, -1);
	count_bytes(counts().slab_bytes, h->gen, -(long long)c->size);
	free_object(h);
}

std::string describe(const void *p)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

} // namespace

MemStats live()
{
	Counts &c = counts();
	MemStats s{c.kmalloc.load(), c.slab_objects.load(), c.caches.load(), c.pages.load()};
	s.kmalloc_bytes = c.kmalloc_bytes.load();
	s.slab_bytes = c.slab_bytes.load();
	s.page_bytes = (long long)s.pages * KAPI_PAGE_SIZE;
	block_counts(s);
	shrinker_counts(s);
	return s;
}

bool nothing_live()
{
	return live().total() == 0;
}

/* Generation 0 is never counted. */
struct page *alloc_sim_pages(unsigned int order)
{
	size_t n = 1UL << order;
	auto *data = static_cast<unsigned char *>(std::aligned_alloc(KAPI_PAGE_SIZE, n * KAPI_PAGE_SIZE));
	std::memset(data, POISON_INUSE, n * KAPI_PAGE_SIZE);
	page *pages = new page[n];
	for (size_t i = 0; i < n; i++)
		pages[i] = page{i ? TAIL_MAGIC : PAGE_MAGIC, 0, order, (unsigned int)i, pages, 0,
				data + i * KAPI_PAGE_SIZE};
	return pages;
}

struct page *page_in_allocation(struct page *p, unsigned long n)
{
	unsigned long index = p->index + n;
	return index < (1UL << p->head->order) ? p->head + index : nullptr;
}

void mem_reset()
{
	Counts &c = counts();
	c.gen.fetch_add(1);
	c.kmalloc = 0;
	c.slab_objects = 0;
	c.caches = 0;
	c.pages = 0;
	c.kmalloc_bytes = 0;
	c.slab_bytes = 0;
}

} // namespace sim

using namespace sim;

extern "C" {

void *kapi_kmalloc(kapi_size_t size, kapi_gfp_t gfp, const char *site)
{
	check_gfp(gfp, "kmalloc");
	if (fault_hit(Fault::Alloc, site))
		return nullptr;
	if (size == 0)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE)
		return nullptr;
	/* Power-of-two sizes are naturally aligned, up to a page. */
	size_t align = 8;
	if ((size & (size - 1)) == 0)
		align = size < KAPI_PAGE_SIZE ? size : KAPI_PAGE_SIZE;
	void *p = alloc_object(size, align, KMALLOC_MAGIC, nullptr, gfp & KAPI___GFP_ZERO);
	if (p) {
		count(counts().kmalloc, generation(), 1);
		count_bytes(counts().kmalloc_bytes, generation(), kmalloc_charge(size));
	}
	return p;
}

void kapi_kfree(const void *ptr)
{
	if (!ptr || ptr == ZERO_SIZE_PTR)
		return;
	Header *h = header_of(ptr);
	if (h->magic == SLAB_MAGIC) {
		free_slab_object(h->cache, h);
		return;
	}
	if (h->magic != KMALLOC_MAGIC) {
		violation(std::string("memory: kfree of ") + describe(ptr) +
			  (h->magic == FREED_MAGIC ? ", which was freed already"
						   : ", which kmalloc did not return"));
		return;
	}
	count(counts().kmalloc, h->gen, -1);
	count_bytes(counts().kmalloc_bytes, h->gen, -kmalloc_charge(h->size));
	free_object(h);
}

struct kmem_cache *kapi_kmem_cache_create(const char *name, unsigned int size, unsigned int align,
					  unsigned long flags, const char *site)
{
	might_sleep("kmem_cache_create");
	if (fault_hit(Fault::SlabCreate, site))
		return nullptr;
	if (!name || size == 0 || size > KMALLOC_MAX_SIZE)
		return nullptr;
	/* As the kernel aligns: to the cache line when asked, halved while the
	 * object fits twice; at least 8. */
	unsigned int a = 8;
	if (flags & KAPI_SLAB_HWCACHE_ALIGN) {
		unsigned int line = 64;
		while (size <= line / 2)
			line /= 2;
		a = std::max(a, line);
	}
	if (align > a)
		a = align;
	a = std::max(a, 8u);
	auto *c = new kmem_cache;
	c->magic = CACHE_MAGIC;
	c->gen = generation();
	c->name = name;
	c->align = a;
	c->size = (size + a - 1) / a * a;
	c->flags = flags;
	count(counts().caches, c->gen, 1);
	return c;
}

void kapi_kmem_cache_destroy(struct kmem_cache *cache)
{
	might_sleep("kmem_cache_destroy");
	if (!cache)
		return;
	if (cache->magic != CACHE_MAGIC) {
		violation("memory: kmem_cache_destroy of " + describe(cache) + ", which is not a live cache");
		return;
	}
	count(counts().caches, cache->gen, -1);
	long left = cache->live.load();
	if (left) {
		violation("memory: kmem_cache_destroy of cache '" + cache->name + "' with " +
			  std::to_string(left) + " objects left");
		cache->magic = FREED_MAGIC;
		Counts &c = counts();
		std::lock_guard<std::mutex> g(c.lock);
		c.graveyard.push_back(cache);
		return;
	}
	cache->magic = FREED_MAGIC;
	delete cache;
}

void *kapi_kmem_cache_alloc(struct kmem_cache *cache, kapi_gfp_t gfp, const char *site)
{
	check_gfp(gfp, "kmem_cache_alloc");
	if (fault_hit(Fault::Slab, site))
		return nullptr;
	if (!cache || cache->magic != CACHE_MAGIC) {
		violation("memory: kmem_cache_alloc from " + describe(cache) + ", which is not a live cache");
		return nullptr;
	}
	void *p = alloc_object(cache->size, cache->align, SLAB_MAGIC, cache, gfp & KAPI___GFP_ZERO);
	if (p) {
		cache->live.fetch_add(1, std::memory_order_relaxed);
		count(counts().slab_objects, generation(), 1);
		count_bytes(counts().slab_bytes, generation(), (long long)cache->size);
	}
	return p;
}

void kapi_kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	if (!obj) {
		violation("memory: kmem_cache_free of a null object");
		return;
	}
	Header *h = header_of(obj);
	if (h->magic != SLAB_MAGIC) {
		violation("memory: kmem_cache_free of " + describe(obj) +
			  (h->magic == FREED_MAGIC ? ", which was freed already"
						   : ", which is not a slab object"));
		return;
	}
	if (h->cache != cache)
		violation("memory: object of cache '" + h->cache->name + "' freed to cache '" +
			  (cache && cache->magic == CACHE_MAGIC ? cache->name : describe(cache)) + "'");
	free_slab_object(h->cache, h);
}

struct page *kapi_alloc_pages(kapi_gfp_t gfp, unsigned int order, const char *site)
{
	check_gfp(gfp, "alloc_pages");
	if (fault_hit(Fault::Page, site))
		return nullptr;
	if (order > MAX_PAGE_ORDER)
		return nullptr;
	size_t n = 1UL << order;
	unsigned char *data =
		static_cast<unsigned char *>(std::aligned_alloc(KAPI_PAGE_SIZE, n * KAPI_PAGE_SIZE));
	if (!data)
		return nullptr;
	std::memset(data, gfp & KAPI___GFP_ZERO ? 0 : POISON_INUSE, n * KAPI_PAGE_SIZE);
	page *pages = new page[n];
	for (size_t i = 0; i < n; i++)
		pages[i] = page{i ? TAIL_MAGIC : PAGE_MAGIC, generation(), order, (unsigned int)i, pages, 0,
				data + i * KAPI_PAGE_SIZE};
	count(counts().pages, pages->gen, (long)n);
	return pages;
}

/* The kernel's call fills what its per-CPU lists hold and may stop short
 * of nr without any failure; stopping after BULK_MAX new pages has every
 * caller meet that. */
unsigned long kapi_alloc_pages_bulk(kapi_gfp_t gfp, unsigned long nr, struct page **pages, const char *site)
{
	constexpr unsigned long BULK_MAX = 16;
	unsigned long filled = 0, fresh = 0;
	for (unsigned long i = 0; i < nr; i++) {
		if (!pages[i] && fresh < BULK_MAX && (pages[i] = kapi_alloc_pages(gfp, 0, site)))
			fresh++;
		if (!pages[i])
			break;
		filled++;
	}
	return filled;
}

void kapi_free_pages(struct page *page, unsigned int order)
{
	if (!page) {
		violation("memory: __free_pages of a null page");
		return;
	}
	if (page->magic != PAGE_MAGIC) {
		violation("memory: __free_pages of " + describe(page) +
			  (page->magic == TAIL_MAGIC    ? ", which is not the first page of its allocation"
			   : page->magic == FREED_MAGIC ? ", which was freed already"
							: ", which is not a page"));
		return;
	}
	if (order != page->order)
		violation("memory: page of order " + std::to_string(page->order) + " freed as order " +
			  std::to_string(order));
	size_t n = 1UL << page->order;
	count(counts().pages, page->gen, -(long)n);
	std::memset(page->data, POISON_FREE, n * KAPI_PAGE_SIZE);
	std::free(page->data);
	page->magic = FREED_MAGIC;
	delete[] page;
}

void *kapi_page_address(struct page *page)
{
	return page->data;
}

struct page *kapi_nth_page(struct page *page, unsigned long n)
{
	struct page *head = page->head;
	unsigned long index = page->index + n;
	if (index >= (1UL << head->order)) {
		violation("memory: nth_page " + std::to_string(n) + " from page " +
			  std::to_string(page->index) + " is beyond its allocation of " +
			  std::to_string(1UL << head->order) + " pages");
		return nullptr;
	}
	return head + index;
}

unsigned long kapi_page_private(struct page *page)
{
	return page->private_;
}

void kapi_set_page_private(struct page *page, unsigned long value)
{
	page->private_ = value;
}

} /* extern "C" */
