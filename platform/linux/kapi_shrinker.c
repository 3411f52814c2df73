// SPDX-License-Identifier: GPL-2.0
/*
 * A shrinker for memory the module keeps. 5.15 registers a shrinker its
 * caller allocates (register_shrinker), 6.0 to 6.6 the same with a name,
 * and from 6.7 on the kernel allocates it (shrinker_alloc, then
 * shrinker_register) and finds the caller's data through private_data.
 * Unregistering waits for the scans in progress: 5.15 and 6.1 take
 * shrinker_rwsem for writing, which shrink_slab holds for reading across
 * its calls; 6.12's shrinker_free drops the registration's reference and
 * waits for the completion the last user's put signals.
 */
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/shrinker.h>
#include <linux/slab.h>
#include <linux/version.h>

#define KAPI_IMPL
#include "kapi.h"

#define SNV_SHRINKER_ALLOC (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 7, 0))

struct kapi_shrinker {
#if SNV_SHRINKER_ALLOC
	struct shrinker *shrinker;
#else
	struct shrinker shrinker;
#endif
	kapi_shrink_count_fn count;
	kapi_shrink_scan_fn scan;
};

static struct kapi_shrinker *snv_shrinker_of(struct shrinker *s)
{
#if SNV_SHRINKER_ALLOC
	return s->private_data;
#else
	return container_of(s, struct kapi_shrinker, shrinker);
#endif
}

static unsigned long snv_shrink_count(struct shrinker *s, struct shrink_control *sc)
{
	unsigned long n = snv_shrinker_of(s)->count();

	return n ? n : SHRINK_EMPTY;
}

static unsigned long snv_shrink_scan(struct shrinker *s, struct shrink_control *sc)
{
	return snv_shrinker_of(s)->scan(sc->nr_to_scan);
}

/* What is kept costs an allocation to make again, no I/O: one seek. */
static void snv_shrinker_fill(struct shrinker *s)
{
	s->count_objects = snv_shrink_count;
	s->scan_objects = snv_shrink_scan;
	s->seeks = 1;
}

struct kapi_shrinker *kapi_register_shrinker(const char *name, kapi_shrink_count_fn count,
					     kapi_shrink_scan_fn scan, const char *site)
{
	struct kapi_shrinker *k = kzalloc(sizeof(*k), GFP_KERNEL);

	if (!k)
		return NULL;
	k->count = count;
	k->scan = scan;
#if SNV_SHRINKER_ALLOC
	k->shrinker = shrinker_alloc(0, "%s", name);
	if (!k->shrinker) {
		kfree(k);
		return NULL;
	}
	k->shrinker->private_data = k;
	snv_shrinker_fill(k->shrinker);
	shrinker_register(k->shrinker);
#else
	snv_shrinker_fill(&k->shrinker);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 0, 0)
	if (register_shrinker(&k->shrinker, "%s", name)) {
#else
	if (register_shrinker(&k->shrinker)) {
#endif
		kfree(k);
		return NULL;
	}
#endif
	return k;
}

void kapi_unregister_shrinker(struct kapi_shrinker *k)
{
#if SNV_SHRINKER_ALLOC
	shrinker_free(k->shrinker);
#else
	unregister_shrinker(&k->shrinker);
#endif
	kfree(k);
}
