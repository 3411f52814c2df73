// SPDX-License-Identifier: GPL-2.0
/* Allocation and completion helpers shared by the request paths. */
#include "cow_util.h"

/* Inside the block layer: reclaim must not issue block I/O. */
struct bio *alloc_bio(bio_set *bs, unsigned int max_pages)
{
	struct bio *bio = bio_alloc_bioset(GFP_NOIO, (unsigned short)max_pages, bs);

	if (!bio)
		bio = bio_alloc_bioset(GFP_NOIO, (unsigned short)max_pages, bs);
	return bio;
}

void *alloc_common(struct kmem_cache *cache, size_t size)
{
	for (int attempt = 0; attempt < 2; attempt++) {
		void *p = cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
		if (p)
			return p;
	}
	return nullptr;
}

void free_common(struct kmem_cache *cache, void *ptr)
{
	if (cache)
		kmem_cache_free(cache, ptr);
	else
		kfree(ptr);
}

void bio_endIO(struct bio *bio, blk_status_t status)
{
	kapi_bio_set_status(bio, status);
	bio_endio(bio);
}

u64 div(u64 x, u64 y)
{
	return x / (u32)y;
}

u64 mod(u64 x, u64 y)
{
	return (u32)y ? x % (u32)y : 0;
}
