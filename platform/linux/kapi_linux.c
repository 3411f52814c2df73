// SPDX-License-Identifier: GPL-2.0
/*
 * The platform header on a real kernel: memory, user copies, scheduling and
 * time, tasks and RCU read sections, the kernel log and red-black trees.
 * Locks live in kapi_sync.c, character devices in kapi_chrdev.c, the block
 * layer in kapi_block.c, kapi_bdops.c and kapi_disk.c, kernel symbols in
 * kapi_symbols.c. Every `site` argument is there for the simulated kernel's
 * fault injection and is ignored here.
 *
 * These services have the same interface in 5.15 and 6.1; where the two
 * kernels differ the code says so with a LINUX_VERSION_CODE check.
 */
#include <linux/atomic.h>
#include <linux/capability.h>
#include <linux/delay.h>
#include <linux/gfp.h>
#include <linux/irqflags.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <linux/preempt.h>
#include <linux/printk.h>
#include <linux/ratelimit.h>
#include <linux/rbtree.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/threads.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_flags.h"

/* ---- memory ---------------------------------------------------------- */

void *kapi_kmalloc(kapi_size_t size, kapi_gfp_t gfp, const char *site)
{
	return kmalloc(size, SNV_GFP(gfp));
}

void kapi_kfree(const void *ptr)
{
	kfree(ptr);
}

/*
 * The module copies its records to and from user space wherever they live,
 * as it may in the simulated kernel. With hardened user copies a slab object
 * is only copyable inside its cache's whitelisted region, so the whole
 * object is whitelisted.
 */
struct kmem_cache *kapi_kmem_cache_create(const char *name, unsigned int size, unsigned int align,
					  unsigned long flags, const char *site)
{
	if (WARN_ON_ONCE(flags & ~SNV_SLAB_KNOWN))
		return NULL;
	return kmem_cache_create_usercopy(name, size, align, SNV_SLAB(flags), 0, size, NULL);
}

void kapi_kmem_cache_destroy(struct kmem_cache *cache)
{
	kmem_cache_destroy(cache);
}

void *kapi_kmem_cache_alloc(struct kmem_cache *cache, kapi_gfp_t gfp, const char *site)
{
	return kmem_cache_alloc(cache, SNV_GFP(gfp));
}

void kapi_kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	kmem_cache_free(cache, obj);
}

struct page *kapi_alloc_pages(kapi_gfp_t gfp, unsigned int order, const char *site)
{
	return alloc_pages(SNV_GFP(gfp), order);
}

void kapi_free_pages(struct page *page, unsigned int order)
{
	__free_pages(page, order);
}

/* An inline over __alloc_pages_bulk (5.15, 6.1) or alloc_pages_bulk_noprof
 * (6.12), both exported. */
unsigned long kapi_alloc_pages_bulk(kapi_gfp_t gfp, unsigned long nr, struct page **pages, const char *site)
{
	return alloc_pages_bulk_array(SNV_GFP(gfp), nr, pages);
}

void *kapi_page_address(struct page *page)
{
	return page_address(page);
}

/* Pages of one allocation are contiguous as the kernel's nth_page sees them. */
struct page *kapi_nth_page(struct page *page, unsigned long n)
{
	return nth_page(page, n);
}

unsigned long kapi_page_private(struct page *page)
{
	return page_private(page);
}

void kapi_set_page_private(struct page *page, unsigned long value)
{
	set_page_private(page, value);
}

unsigned long kapi_copy_from_user(void *to, const void *from, unsigned long n, const char *site)
{
	return copy_from_user(to, (const void __user *)from, n);
}

unsigned long kapi_copy_to_user(void *to, const void *from, unsigned long n, const char *site)
{
	return copy_to_user((void __user *)to, from, n);
}

/* ---- scheduling and time --------------------------------------------- */

void kapi_schedule(void)
{
	schedule();
}

void kapi_cond_resched(void)
{
	cond_resched();
}

void kapi_io_schedule(void)
{
	io_schedule();
}

void kapi_msleep(unsigned int msecs)
{
	msleep(msecs);
}

unsigned long kapi_jiffies(void)
{
	return READ_ONCE(jiffies);
}

unsigned long kapi_msecs_to_jiffies(unsigned int msecs)
{
	return msecs_to_jiffies(msecs);
}

void kapi_ktime_get_coarse_real_ts64(struct kapi_timespec64 *ts)
{
	ktime_get_coarse_real_ts64((struct timespec64 *)ts);
}

/*
 * in_atomic() sees held spinlocks only where the kernel counts preemption
 * (CONFIG_PREEMPT_COUNT, which Debian's 6.1 has); it also covers interrupt,
 * softirq and preemption-disabled sections. With preemptible RCU (Debian's
 * 6.1 has it) a read section leaves the preemption count alone and is
 * counted per task instead; without it, the section disables preemption.
 */
int kapi_may_sleep(void)
{
	return !in_atomic() && !irqs_disabled() && !rcu_preempt_depth();
}

/* ---- tasks ----------------------------------------------------------- */

struct task_struct *kapi_get_current(void)
{
	return current;
}

kapi_pid_t kapi_task_pid(struct task_struct *task)
{
	return task->pid;
}

const char *kapi_task_comm(struct task_struct *task)
{
	return task->comm;
}

/* The idle task is its own parent: that is the top of the tree. */
struct task_struct *kapi_task_parent(struct task_struct *task)
{
	struct task_struct *parent = READ_ONCE(task->parent);

	return parent == task ? NULL : parent;
}

int kapi_capable(int cap)
{
	return capable(cap);
}

int kapi_nr_cpus(void)
{
	return NR_CPUS;
}

void kapi_rcu_read_lock(void)
{
	rcu_read_lock();
}

void kapi_rcu_read_unlock(void)
{
	rcu_read_unlock();
}

/* ---- kernel log ------------------------------------------------------ */

/* The module's formats begin with KERN_SOH and a level, which vprintk reads. */
int kapi_printk(const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vprintk(fmt, args);
	va_end(args);
	return ret;
}

/*
 * The kernel's ratelimit_state in the module's storage, set up at its first
 * use, since the module's static storage starts zeroed and a zeroed state
 * would limit nothing: ___ratelimit (lib/ratelimit.c, alike in 5.15, 6.1
 * and 6.12) lets every caller through while interval is 0, and
 * ratelimit_state_init is what sets the lock, interval and burst up. A
 * caller that finds another CPU setting it up is held back, as ___ratelimit
 * holds back one that finds the state's lock taken.
 */
struct snv_ratelimit {
	atomic_t ready; /* 0 unset, 1 being set up, 2 ready */
	struct ratelimit_state rs;
};
static_assert(sizeof(struct snv_ratelimit) <= sizeof(struct kapi_ratelimit_state) &&
		      __alignof__(struct snv_ratelimit) <= __alignof__(struct kapi_ratelimit_state),
	      "struct snv_ratelimit fits in struct kapi_ratelimit_state");

int kapi_ratelimit(struct kapi_ratelimit_state *state, const char *func)
{
	struct snv_ratelimit *r = (struct snv_ratelimit *)state;

	if (atomic_read_acquire(&r->ready) != 2) {
		if (atomic_cmpxchg(&r->ready, 0, 1) != 0)
			return 0;
		ratelimit_state_init(&r->rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		atomic_set_release(&r->ready, 2);
	}
	return ___ratelimit(&r->rs, func);
}

/* ---- red-black trees: the layouts are the kernel's ------------------- */

void kapi_rb_insert_color(struct kapi_rb_node *node, struct kapi_rb_root *root)
{
	rb_insert_color((struct rb_node *)node, (struct rb_root *)root);
}

void kapi_rb_erase(struct kapi_rb_node *node, struct kapi_rb_root *root)
{
	rb_erase((struct rb_node *)node, (struct rb_root *)root);
}

struct kapi_rb_node *kapi_rb_first(const struct kapi_rb_root *root)
{
	return (struct kapi_rb_node *)rb_first((const struct rb_root *)root);
}

struct kapi_rb_node *kapi_rb_next(const struct kapi_rb_node *node)
{
	return (struct kapi_rb_node *)rb_next((const struct rb_node *)node);
}
