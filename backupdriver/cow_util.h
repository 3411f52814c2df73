/* SPDX-License-Identifier: GPL-2.0 */
#ifndef SNV_COW_UTIL_H
#define SNV_COW_UTIL_H

#include "kapi.h"

struct bio;
struct page;
struct kmem_cache;

/* Allocation and completion helpers of the request paths. */
struct bio *alloc_bio(bio_set *bs, unsigned int max_pages);
void *alloc_common(struct kmem_cache *cache, size_t size);
void free_common(struct kmem_cache *cache, void *ptr);
void bio_endIO(struct bio *bio, blk_status_t status);
u64 div(u64 x, u64 y);
u64 mod(u64 x, u64 y);

#endif /* SNV_COW_UTIL_H */
