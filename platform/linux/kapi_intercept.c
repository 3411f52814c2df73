// SPDX-License-Identifier: GPL-2.0
/*
 * How the module's entry sees the requests of a disk it redirects.
 *
 * A bio-based disk (its own table has a request entry) is redirected by
 * pointing disk->fops at the module's copy of that table, whose entry is the
 * module's. The block layer reads disk->fops->submit_bio twice in
 * __submit_bio: once to choose the path, once to call it (5.15: both after
 * bio_queue_enter; 6.1: bio_queue_enter, which sleeps while the queue is
 * frozen, lies between them; 6.12 chooses by the BD_HAS_SUBMIT_BIO flag,
 * set once for a disk whose own table has an entry, and reads the entry
 * once). Both tables have an entry, so whichever read sees whichever table
 * calls a real function. A task may have loaded the copy's entry and be
 * preempted before it calls it, so taking the copy off waits an RCU-tasks
 * grace period (every task has since switched voluntarily, which no task
 * does between that load and the call) before the module may free it.
 *
 * A blk-mq disk's own table has no entry: the block layer calls
 * blk_mq_submit_bio for it (5.15 and 6.1: when fops->submit_bio is NULL;
 * 6.12: when BD_HAS_SUBMIT_BIO is clear, whatever the table says). Putting
 * its table back while a task sits between the two reads makes that task
 * call NULL, and on 6.12 a swapped table is never called at all. So the
 * table of a blk-mq disk is never written. The module's table for it is
 * kept in a map (disk -> table, RCU), which kapi_disk_fops and
 * kapi_disk_set_fops present as if it were disk->fops, and an ftrace hook on
 * blk_mq_submit_bio sends the requests of a disk in the map to
 * snv_redirected, which has blk_mq_submit_bio's signature and calls the
 * module's entry. Stopping is removing the disk from the map: a task that
 * read the old state either still runs the module's entry, which passes the
 * bio on as it always does, or finds no entry and requeues the bio; nothing
 * is ever called through NULL.
 *
 * The hook redirects only inside a submission loop (current->bio_list set).
 * 5.15 and 6.1 call blk_mq_submit_bio only from __submit_bio, always inside
 * the loop; 6.12 also calls it from the zone write plug work for a bio that
 * went through the loop, and so through the module, before. It does not
 * redirect calls made from this module: those are the module's own passing
 * on of a bio it has seen.
 *
 * The queue usage reference (q_usage_counter) on entry to blk_mq_submit_bio:
 *  - 5.15: __submit_bio took it (bio_queue_enter) and blk_mq_submit_bio
 *    consumes it. snv_redirected drops it when the module's entry returns;
 *    the module's passing on takes one of its own for blk_mq_submit_bio to
 *    consume (kapi_call_submit_bio). A freeze that starts meanwhile waits
 *    for these references; no step waits for the freeze while holding one.
 *  - 6.1 and 6.12: none is held; blk_mq_submit_bio enters the queue itself
 *    (or uses a request cached in the plug, which holds one). Neither the
 *    redirected entry nor the passing on takes any, so a task sleeping in
 *    bio_queue_enter holds nothing a freeze waits for.
 *
 * Passing on is a direct call: on IBT kernels (Debian's 6.12)
 * blk_mq_submit_bio's ENDBR is sealed, as its address is never taken in the
 * kernel, so an indirect call to it faults. The call goes through a static
 * call, which the kernel patches into a direct call (inline sites) or a
 * direct jump (the trampoline) once its target is set from the address user
 * space supplied and the kernel's symbol table confirmed. The redirection
 * itself is the ftrace trampoline returning to snv_redirected: a return, not
 * an indirect branch. snv_redirected and snv_pass_to_mq keep work after
 * their calls, so the compiler cannot make tail calls of them: the return
 * must come back through our frames (snv_redirected's read section ends
 * there), and the module's call of blk_mq_submit_bio must carry a return
 * address inside this module, which is how the hook tells it apart.
 *
 * Unload, before the module's own teardown (from then on a blk-mq disk's
 * writes go to its driver while the sessions stop): the hook is removed,
 * then an RCU-tasks grace period (a task between the hook and
 * snv_redirected's read lock has entered it), then an SRCU grace period (no
 * task is inside it), then another RCU-tasks grace period (none is in its
 * last instructions after the read unlock). After the teardown, one more
 * RCU-tasks grace period for the last tasks leaving the module's entry of a
 * bio-based disk.
 */
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/ftrace.h>
#include <linux/hashtable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/percpu-refcount.h>
#include <linux/printk.h>
#include <linux/rculist.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/srcu.h>
#include <linux/static_call.h>
#include <linux/string.h>
#include <linux/version.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_intercept.h"
#include "kapi_linux.h"

#if !defined(CONFIG_DYNAMIC_FTRACE_WITH_REGS) || !defined(CONFIG_TASKS_RCU) || \
	!defined(CONFIG_HAVE_STATIC_CALL)
#error "redirecting blk-mq disks needs ftrace with registers, RCU-tasks and static calls"
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
#define SNV_MQ_RET void
#define SNV_MQ_DONE return
#else
#define SNV_MQ_RET blk_qc_t
#define SNV_MQ_DONE return BLK_QC_T_NONE
#endif

#define SNV_ENTRY(table) ((kapi_submit_bio_fn)(void *)READ_ONCE((table)->submit_bio))

/* ---- passing on to blk_mq_submit_bio --------------------------------- */

/* The target until user space has named blk_mq_submit_bio: never reached, as
 * the module passes a bio on only through the function it was given. */
static SNV_MQ_RET snv_mq_unset(struct bio *bio)
{
	WARN_ON_ONCE(1);
	bio_io_error(bio);
	SNV_MQ_DONE;
}

DEFINE_STATIC_CALL(snv_mq_submit, snv_mq_unset);

static unsigned long snv_mq_addr;
static DEFINE_MUTEX(snv_mq_mutex);

int kapi_set_mq_submit_bio(kapi_submit_bio_fn fn)
{
	unsigned long addr = (unsigned long)fn, offset;
	char name[32];

	if (kapi_symbol_offset(addr, &offset) || offset)
		return -EINVAL;
	kapi_symbol_name(addr, name, sizeof(name));
	if (strcmp(name, "blk_mq_submit_bio"))
		return -EINVAL;
	mutex_lock(&snv_mq_mutex);
	if (addr != snv_mq_addr) {
		static_call_update(snv_mq_submit, (typeof(&snv_mq_unset))(void *)addr);
		WRITE_ONCE(snv_mq_addr, addr);
	}
	mutex_unlock(&snv_mq_mutex);
	return 0;
}

bool snv_is_mq_submit_bio(kapi_submit_bio_fn fn)
{
	unsigned long known = READ_ONCE(snv_mq_addr);

	return known && (unsigned long)fn == known;
}

/* Keeps the call from being the function's last act (see the top). */
#define SNV_NO_TAIL_CALL() asm volatile("" ::: "memory")

kapi_blk_qc_t snv_pass_to_mq(struct bio *bio)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
	static_call(snv_mq_submit)(bio);
	SNV_NO_TAIL_CALL();
	return KAPI_BLK_QC_T_NONE;
#else
	kapi_blk_qc_t ret;

	percpu_ref_get(&bdev_get_queue(bio->bi_bdev)->q_usage_counter);
	ret = static_call(snv_mq_submit)(bio);
	SNV_NO_TAIL_CALL();
	return ret;
#endif
}

/* ---- the map of redirected blk-mq disks ------------------------------ */

/*
 * Writers hold snv_map_mutex; the hook and snv_redirected look up under
 * rcu_read_lock. A record holds a reference on its disk, so the pointer it
 * is found by cannot name a later disk.
 */
struct snv_redirect {
	struct hlist_node node;
	struct gendisk *disk;
	const struct block_device_operations *table;
};

static DEFINE_HASHTABLE(snv_map, 6);
static DEFINE_MUTEX(snv_map_mutex);
static atomic_t snv_map_count = ATOMIC_INIT(0);

static struct snv_redirect *snv_find(struct gendisk *disk)
{
	struct snv_redirect *r;

	hash_for_each_possible_rcu (snv_map, r, node, (unsigned long)disk) {
		if (r->disk == disk)
			return r;
	}
	return NULL;
}

DEFINE_STATIC_SRCU(snv_inside);

static noinline SNV_MQ_RET snv_redirected(struct bio *bio)
{
	/* Read first: the bio may be completed and freed by the calls below. */
	struct request_queue *q __maybe_unused = bdev_get_queue(bio->bi_bdev);
	kapi_submit_bio_fn entry = NULL;
	struct snv_redirect *r;
	int idx = srcu_read_lock(&snv_inside);

	rcu_read_lock();
	r = snv_find(bio->bi_bdev->bd_disk);
	if (r)
		entry = SNV_ENTRY(rcu_dereference(r->table));
	rcu_read_unlock();

	/* Taken out of the map meanwhile: back on the loop's list, which
	 * submits it to the disk's own path. */
	if (entry)
		entry(bio);
	else
		submit_bio_noacct(bio);
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 16, 0)
	percpu_ref_put(&q->q_usage_counter);
#endif
	srcu_read_unlock(&snv_inside, idx);
	SNV_MQ_DONE;
}

static void notrace snv_mq_hook(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
				struct ftrace_regs *fregs)
{
	struct pt_regs *regs = ftrace_get_regs(fregs);
	struct snv_redirect *r;
	struct bio *bio;

	if (!atomic_read(&snv_map_count) || !regs || !current->bio_list ||
	    within_module(parent_ip, THIS_MODULE))
		return;
	bio = (struct bio *)regs_get_kernel_argument(regs, 0);
	rcu_read_lock();
	r = snv_find(bio->bi_bdev->bd_disk);
	/* A table without an entry redirects nothing: snv_redirected would
	 * requeue the bio, and it would come straight back here. */
	if (r && SNV_ENTRY(rcu_dereference(r->table)))
		instruction_pointer_set(regs, (unsigned long)snv_redirected);
	rcu_read_unlock();
}

static struct ftrace_ops snv_mq_ops = {
	.func = snv_mq_hook,
	.flags = FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY,
};
static bool snv_hooked;

/* Under snv_map_mutex. By name: ftrace resolves it through the kernel's
 * symbol table to the one traceable blk_mq_submit_bio. */
static int snv_hook(void)
{
	unsigned char name[] = "blk_mq_submit_bio";
	int ret;

	if (snv_hooked)
		return 0;
	ret = ftrace_set_filter(&snv_mq_ops, name, sizeof(name) - 1, 1);
	if (!ret)
		ret = register_ftrace_function(&snv_mq_ops);
	if (ret) {
		pr_err("snvdriver: cannot hook blk_mq_submit_bio (%d): blk-mq disks cannot be redirected\n",
		       ret);
		return ret;
	}
	snv_hooked = true;
	return 0;
}

/* ---- the disk's table as the module sees it -------------------------- */

static bool snv_is_mq_disk(struct gendisk *disk)
{
	return !READ_ONCE(disk->fops)->submit_bio;
}

const struct kapi_bdops *kapi_disk_fops(struct gendisk *disk)
{
	const struct block_device_operations *table = NULL;
	struct snv_redirect *r;

	if (snv_is_mq_disk(disk)) {
		rcu_read_lock();
		r = snv_find(disk);
		if (r)
			table = rcu_dereference(r->table);
		rcu_read_unlock();
	}
	return (const struct kapi_bdops *)(table ? table : READ_ONCE(disk->fops));
}

/* A table with an entry goes into the map; the disk's own, or any without
 * one, takes the disk out. A table that fails to go in leaves the disk on
 * its own, which the caller sees through kapi_disk_fops. */
static void snv_map_set(struct gendisk *disk, const struct block_device_operations *table)
{
	struct snv_redirect *r, *gone = NULL;
	bool replaced = false;

	mutex_lock(&snv_map_mutex);
	rcu_read_lock();
	r = snv_find(disk);
	rcu_read_unlock();
	if (table && table != disk->fops && table->submit_bio) {
		if (r) {
			replaced = r->table != table;
			rcu_assign_pointer(r->table, table);
		} else if (!snv_hook() && (r = kmalloc(sizeof(*r), GFP_NOIO))) {
			get_device(disk_to_dev(disk));
			r->disk = disk;
			r->table = table;
			hash_add_rcu(snv_map, &r->node, (unsigned long)disk);
			atomic_inc(&snv_map_count);
		}
	} else if (r) {
		hash_del_rcu(&r->node);
		atomic_dec(&snv_map_count);
		gone = r;
	}
	mutex_unlock(&snv_map_mutex);
	/* No reader holds the record, nor the table it named, after this. */
	if (gone || replaced)
		synchronize_rcu();
	if (gone) {
		put_device(disk_to_dev(gone->disk));
		kfree(gone);
	}
}

/* The hook is registered here, before a start freezes the file system:
 * registering patches code and may wait for grace periods, which must not
 * lengthen the freeze, and snv_map_set then finds it in place. */
void kapi_disk_prepare_redirect(struct gendisk *disk)
{
	if (!snv_is_mq_disk(disk))
		return;
	mutex_lock(&snv_map_mutex);
	snv_hook();
	mutex_unlock(&snv_map_mutex);
}

/* A bio-based disk was ever given a module table. */
static bool snv_swapped;

void kapi_disk_set_fops(struct gendisk *disk, const struct kapi_bdops *fops)
{
	const struct block_device_operations *table = (const struct block_device_operations *)fops;
	const struct block_device_operations *old;

	if (snv_is_mq_disk(disk)) {
		snv_map_set(disk, table);
		return;
	}
	/* One aligned pointer store: a submitter sees the old table or the new one. */
	old = xchg(&disk->fops, table);
	if (within_module((unsigned long)table->submit_bio, THIS_MODULE))
		WRITE_ONCE(snv_swapped, true);
	if (old != table && within_module((unsigned long)old->submit_bio, THIS_MODULE))
		synchronize_rcu_tasks();
}

/* ---- unload ---------------------------------------------------------- */

/* [sleeps] Before the module's own teardown: from here on no task enters it
 * through the hook, and none is inside. */
void snv_intercept_stop(void)
{
	/* Never hooked: no task ever entered snv_redirected. */
	if (!snv_hooked)
		return;
	unregister_ftrace_function(&snv_mq_ops);
	snv_hooked = false;
	synchronize_rcu_tasks();
	synchronize_srcu(&snv_inside);
	synchronize_rcu_tasks();
	/* An empty filter frees ftrace's copy (ftrace_free_filter is not exported on 5.15). */
	ftrace_set_filter(&snv_mq_ops, NULL, 0, 1);
}

/* [sleeps] After it: records the module could not take back. The module's
 * entry counts the tasks inside it and its unload waits for none to be
 * left; a task between that count's decrement and the return is still in
 * the module's text until it switches voluntarily. */
void snv_intercept_exit(void)
{
	struct snv_redirect *r;
	struct hlist_node *tmp;
	int bkt;

	if (READ_ONCE(snv_swapped))
		synchronize_rcu_tasks();

	mutex_lock(&snv_map_mutex);
	hash_for_each_safe (snv_map, bkt, tmp, r, node) {
		hash_del_rcu(&r->node);
		put_device(disk_to_dev(r->disk));
		kfree(r);
	}
	atomic_set(&snv_map_count, 0);
	mutex_unlock(&snv_map_mutex);
}
