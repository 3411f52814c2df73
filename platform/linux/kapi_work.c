// SPDX-License-Identifier: GPL-2.0
/*
 * Work items on a workqueue of the module's own, and the machine's RAM
 * size. The module's function is called through a trampoline that finds it
 * beside the kernel's work_struct in the opaque storage. The same in 5.15,
 * 6.1 and 6.12: alloc_workqueue with WQ_MEM_RECLAIM gives the queue a
 * rescuer thread, so its items make progress when reclaim cannot create a
 * worker; totalram_pages() is an inline reading _totalram_pages in all three.
 */
#include <linux/build_bug.h>
#include <linux/mm.h>
#include <linux/workqueue.h>

#define KAPI_IMPL
#include "kapi.h"

struct kapi_work_real {
	struct work_struct work;
	kapi_work_fn fn;
};

static_assert(sizeof(struct kapi_work) >= sizeof(struct kapi_work_real),
	      "work_struct fits in struct kapi_work");
static_assert(__alignof__(struct kapi_work) >= __alignof__(struct kapi_work_real),
	      "work_struct is aligned in struct kapi_work");

static void kapi_work_trampoline(struct work_struct *work)
{
	struct kapi_work_real *real = container_of(work, struct kapi_work_real, work);

	real->fn((struct kapi_work *)real);
}

struct kapi_workqueue *kapi_alloc_reclaim_workqueue(const char *name, const char *site)
{
	return (struct kapi_workqueue *)alloc_workqueue("%s", WQ_MEM_RECLAIM, 0, name);
}

void kapi_destroy_workqueue(struct kapi_workqueue *wq)
{
	destroy_workqueue((struct workqueue_struct *)wq);
}

void kapi_init_work(struct kapi_work *work, kapi_work_fn fn)
{
	struct kapi_work_real *real = (struct kapi_work_real *)work;

	INIT_WORK(&real->work, kapi_work_trampoline);
	real->fn = fn;
}

int kapi_queue_work(struct kapi_workqueue *wq, struct kapi_work *work)
{
	return queue_work((struct workqueue_struct *)wq, &((struct kapi_work_real *)work)->work);
}

int kapi_flush_work(struct kapi_work *work)
{
	return flush_work(&((struct kapi_work_real *)work)->work);
}

unsigned long kapi_totalram_pages(void)
{
	return totalram_pages();
}
