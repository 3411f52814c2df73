/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The module's whole view of the kernel.
 *
 * Two worlds include this header: the real kernel glue (platform/linux, C,
 * compiled against kernel headers, with KAPI_IMPL defined) and the simulated
 * kernel (platform/sim, hosted C++). The module itself includes nothing else.
 *
 * Part one is the C ABI both implementations provide: kapi_* functions and
 * kapi_* types whose names cannot collide with the kernel's own.
 *   - Objects the module only points at (bio, page, file, task_struct, ...)
 *     are incomplete struct types with their kernel tags.
 *   - Objects the module embeds (locks, wait queues, completions) are opaque
 *     storage; each implementation asserts at compile time that its real
 *     object fits.
 *   - Layouts the kernel keeps stable (atomic_t, rb_node, timespec64) are
 *     declared as the kernel lays them out.
 * Part two (module only) gives these the kernel's names as inline wrappers,
 * so module code reads like kernel code.
 *
 * Each function says whether it may sleep: [sleeps] or [atomic-safe].
 */
#ifndef SNV_PLATFORM_KAPI_H
#define SNV_PLATFORM_KAPI_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Basic types (x86-64 kernel widths).                                     */

typedef unsigned char kapi_u8;
typedef unsigned short kapi_u16;
typedef unsigned int kapi_u32;
typedef unsigned long long kapi_u64;
typedef long long kapi_s64;
typedef __SIZE_TYPE__ kapi_size_t;
typedef long kapi_ssize_t;
typedef long kapi_loff_t; /* the kernel's long long: same width, and the hosted headers' spelling */
typedef unsigned int kapi_gfp_t;
typedef unsigned int kapi_dev_t;
typedef int kapi_pid_t;
typedef kapi_u64 kapi_sector_t;

/* Kernel error numbers the module uses. */
#define KAPI_EPERM 1
#define KAPI_ENOENT 2
#define KAPI_EINTR 4
#define KAPI_EIO 5
#define KAPI_EBADF 9
#define KAPI_ENOMEM 12
#define KAPI_EACCES 13
#define KAPI_EFAULT 14
#define KAPI_EBUSY 16
#define KAPI_ENODEV 19
#define KAPI_EINVAL 22
#define KAPI_ENOSPC 28
#define KAPI_EOPNOTSUPP 95
#define KAPI_ERESTARTSYS 512

#define KAPI_PAGE_SIZE 4096UL
#define KAPI_PAGE_SHIFT 12
#define KAPI_CAP_SYS_ADMIN 21

/* Allocation flags, with the values of the 5.15 and 6.1 kernels; the glue
 * maps them onto each kernel's and asserts the result (kapi_flags.h). */
#define KAPI___GFP_HIGH 0x20u
#define KAPI___GFP_IO 0x40u
#define KAPI___GFP_FS 0x80u
#define KAPI___GFP_ZERO 0x100u
#define KAPI___GFP_ATOMIC 0x200u
#define KAPI___GFP_DIRECT_RECLAIM 0x400u
#define KAPI___GFP_KSWAPD_RECLAIM 0x800u
#define KAPI___GFP_NOWARN 0x2000u
#define KAPI___GFP_RECLAIM (KAPI___GFP_DIRECT_RECLAIM | KAPI___GFP_KSWAPD_RECLAIM)
#define KAPI_GFP_ATOMIC (KAPI___GFP_HIGH | KAPI___GFP_ATOMIC | KAPI___GFP_KSWAPD_RECLAIM)
#define KAPI_GFP_NOWAIT (KAPI___GFP_KSWAPD_RECLAIM)
#define KAPI_GFP_NOIO (KAPI___GFP_RECLAIM)
#define KAPI_GFP_NOFS (KAPI___GFP_RECLAIM | KAPI___GFP_IO)
#define KAPI_GFP_KERNEL (KAPI___GFP_RECLAIM | KAPI___GFP_IO | KAPI___GFP_FS)

/* Slab cache flags (5.15 and 6.1 values; mapped like the allocation flags). */
#define KAPI_SLAB_HWCACHE_ALIGN 0x00002000UL
#define KAPI_SLAB_RECLAIM_ACCOUNT 0x00020000UL

/* ---------------------------------------------------------------------- */
/* Objects the module only points at.                                      */

struct page;
struct file;
struct inode;
struct task_struct;
struct kmem_cache;

/* ---------------------------------------------------------------------- */
/* Embedded objects: opaque storage, large enough for both worlds, also for */
/* a kernel built with lock debugging (lockdep with lock statistics).      */

#define KAPI_OPAQUE(name, bytes)                        \
	struct name {                                   \
		unsigned long long opaque[(bytes) / 8]; \
	} __attribute__((aligned(8)))

KAPI_OPAQUE(kapi_spinlock, 96);
KAPI_OPAQUE(kapi_semaphore, 128);
KAPI_OPAQUE(kapi_mutex, 192);
KAPI_OPAQUE(kapi_rw_semaphore, 192);
KAPI_OPAQUE(kapi_wait_queue_head, 128);
KAPI_OPAQUE(kapi_wait_queue_entry, 64);
KAPI_OPAQUE(kapi_completion, 128);

/* ---------------------------------------------------------------------- */
/* Stable layouts.                                                         */

struct kapi_atomic {
	int counter;
};

struct kapi_timespec64 {
	long long tv_sec;
	long tv_nsec;
};

struct kapi_rb_node {
	unsigned long __rb_parent_color;
	struct kapi_rb_node *rb_right;
	struct kapi_rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct kapi_rb_root {
	struct kapi_rb_node *rb_node;
};

/* ---------------------------------------------------------------------- */
/* Memory. `site` names the calling function; the simulated kernel keys    */
/* fault injection on it, the real glue ignores it.                        */

void *kapi_kmalloc(kapi_size_t size, kapi_gfp_t gfp, const char *site); /* sleeps if gfp allows */
void kapi_kfree(const void *ptr);                                       /* atomic-safe */
struct kmem_cache *kapi_kmem_cache_create(const char *name, unsigned int size, unsigned int align,
					  unsigned long flags, const char *site); /* sleeps */
void kapi_kmem_cache_destroy(struct kmem_cache *cache);                           /* sleeps */
void *kapi_kmem_cache_alloc(struct kmem_cache *cache, kapi_gfp_t gfp,
			    const char *site);                  /* sleeps if gfp allows */
void kapi_kmem_cache_free(struct kmem_cache *cache, void *obj); /* atomic-safe */
struct page *kapi_alloc_pages(kapi_gfp_t gfp, unsigned int order,
			      const char *site);             /* sleeps if gfp allows */
void kapi_free_pages(struct page *page, unsigned int order); /* atomic-safe */
/* alloc_pages_bulk_array: order-0 pages into the NULL entries of
 * pages[0..nr), in one pass of the allocator; the entries filled after it
 * (some may stay NULL when memory is short). */
unsigned long kapi_alloc_pages_bulk(kapi_gfp_t gfp, unsigned long nr, struct page **pages,
				    const char *site);              /* sleeps if gfp allows */
void *kapi_page_address(struct page *page);                         /* atomic-safe */
struct page *kapi_nth_page(struct page *page, unsigned long n);     /* atomic-safe: within one allocation */
unsigned long kapi_page_private(struct page *page);                 /* atomic-safe */
void kapi_set_page_private(struct page *page, unsigned long value); /* atomic-safe */

/* User memory of the calling task's process: the number of bytes NOT copied. */
unsigned long kapi_copy_from_user(void *to, const void *from, unsigned long n, const char *site); /* sleeps */
unsigned long kapi_copy_to_user(void *to, const void *from, unsigned long n, const char *site);   /* sleeps */

/* ---------------------------------------------------------------------- */
/* Synchronisation. `name` is the lock's class for the lock-order checks.  */

void kapi_spin_lock_init(struct kapi_spinlock *lock, const char *name);            /* atomic-safe */
void kapi_spin_lock(struct kapi_spinlock *lock);                                   /* atomic-safe */
void kapi_spin_unlock(struct kapi_spinlock *lock);                                 /* atomic-safe */
unsigned long kapi_spin_lock_irqsave(struct kapi_spinlock *lock);                  /* atomic-safe */
void kapi_spin_unlock_irqrestore(struct kapi_spinlock *lock, unsigned long flags); /* atomic-safe */

void kapi_sema_init(struct kapi_semaphore *sem, int count, const char *name); /* atomic-safe */
void kapi_down(struct kapi_semaphore *sem);                                   /* sleeps */
int kapi_down_interruptible(struct kapi_semaphore *sem);                      /* sleeps; -EINTR */
void kapi_up(struct kapi_semaphore *sem);                                     /* atomic-safe */

void kapi_mutex_init(struct kapi_mutex *lock, const char *name); /* atomic-safe */
void kapi_mutex_lock(struct kapi_mutex *lock);                   /* sleeps */
int kapi_mutex_lock_interruptible(struct kapi_mutex *lock);      /* sleeps; -EINTR */
void kapi_mutex_unlock(struct kapi_mutex *lock);                 /* sleeps */

void kapi_init_rwsem(struct kapi_rw_semaphore *sem, const char *name); /* atomic-safe */
void kapi_down_read(struct kapi_rw_semaphore *sem);                    /* sleeps */
void kapi_up_read(struct kapi_rw_semaphore *sem);                      /* atomic-safe */
void kapi_down_write(struct kapi_rw_semaphore *sem);                   /* sleeps */
void kapi_up_write(struct kapi_rw_semaphore *sem);                     /* atomic-safe */

/* The calling task holds the lock (a semaphore: as a lock, initialised with
 * count 1; a rw_semaphore: for writing). The simulated kernel reports it
 * when not; the real kernel checks what lock debugging can see. `site`
 * names the asserting function. [atomic-safe] */
void kapi_spin_assert_held(struct kapi_spinlock *lock, const char *site);
void kapi_sem_assert_held(struct kapi_semaphore *sem, const char *site);
void kapi_rwsem_assert_held_write(struct kapi_rw_semaphore *sem, const char *site);

#define KAPI_TASK_INTERRUPTIBLE 0x1
#define KAPI_TASK_UNINTERRUPTIBLE 0x2
#define KAPI_TASK_WAKEKILL 0x100 /* a fatal signal ends the sleep */
#define KAPI_TASK_NOLOAD 0x400   /* the sleep counts neither as load nor as hung */

void kapi_init_waitqueue_head(struct kapi_wait_queue_head *wq, const char *name); /* atomic-safe */
void kapi_wake_up(struct kapi_wait_queue_head *wq); /* atomic-safe: one exclusive waiter, all others */
void kapi_wake_up_interruptible(struct kapi_wait_queue_head *wq); /* atomic-safe */
void kapi_wake_up_all(struct kapi_wait_queue_head *wq);           /* atomic-safe */
/* The pieces of the kernel's wait_event loop. */
void kapi_init_wait_entry(struct kapi_wait_queue_entry *entry); /* atomic-safe */
long kapi_prepare_to_wait_event(struct kapi_wait_queue_head *wq, struct kapi_wait_queue_entry *entry,
				int state); /* atomic-safe; -ERESTARTSYS on a signal */
void kapi_finish_wait(struct kapi_wait_queue_head *wq, struct kapi_wait_queue_entry *entry); /* atomic-safe */
#define KAPI_MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
long kapi_schedule_timeout(long timeout); /* sleeps; jiffies left */

void kapi_init_completion(struct kapi_completion *c);     /* atomic-safe */
void kapi_complete(struct kapi_completion *c);            /* atomic-safe */
void kapi_wait_for_completion(struct kapi_completion *c); /* sleeps */
unsigned long kapi_wait_for_completion_timeout(struct kapi_completion *c, unsigned long timeout); /* sleeps */

/* ---------------------------------------------------------------------- */
/* Scheduling and time.                                                    */

void kapi_schedule(void);                                         /* sleeps: yields the processor */
void kapi_cond_resched(void);                                     /* sleeps */
void kapi_io_schedule(void);                                      /* sleeps */
void kapi_msleep(unsigned int msecs);                             /* sleeps */
unsigned long kapi_jiffies(void);                                 /* atomic-safe */
unsigned long kapi_msecs_to_jiffies(unsigned int msecs);          /* atomic-safe */
void kapi_ktime_get_coarse_real_ts64(struct kapi_timespec64 *ts); /* atomic-safe */
/* 1 when the caller may sleep: not in interrupt or completion context, no
 * spinlock held, not in an RCU read section, interrupts enabled. */
int kapi_may_sleep(void); /* atomic-safe */

/* ---------------------------------------------------------------------- */
/* Tasks.                                                                  */

#define KAPI_TASK_COMM_LEN 16

struct task_struct *kapi_get_current(void);                     /* atomic-safe */
kapi_pid_t kapi_task_pid(struct task_struct *task);             /* atomic-safe */
const char *kapi_task_comm(struct task_struct *task);           /* atomic-safe: 16 bytes, NUL-terminated */
struct task_struct *kapi_task_parent(struct task_struct *task); /* atomic-safe; NULL at the top */
int kapi_capable(int cap);                                      /* atomic-safe: of the calling task */
int kapi_nr_cpus(void);                                         /* atomic-safe: the kernel's NR_CPUS */
/* A task's parent may exit and be freed: walk parents inside an RCU read section. */
void kapi_rcu_read_lock(void);   /* atomic-safe */
void kapi_rcu_read_unlock(void); /* atomic-safe */

/* ---------------------------------------------------------------------- */
/* Kernel log and formatting. Formats begin with a level (KAPI_KERN_*).    */

#define KAPI_KERN_SOH "\001"
#define KAPI_KERN_ERR KAPI_KERN_SOH "3"
#define KAPI_KERN_WARNING KAPI_KERN_SOH "4"
#define KAPI_KERN_INFO KAPI_KERN_SOH "6"

int kapi_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2))); /* atomic-safe */

/* The state of one rate-limited log line; zeroed storage is ready for use. */
KAPI_OPAQUE(kapi_ratelimit_state, 192);
/*
 * 1 when the line may be printed now, 0 when it is held back: at most 10 a
 * 5 s, as the kernel's printk_ratelimited allows; how many were held back
 * is logged at warning level ("%s: %d callbacks suppressed", with func)
 * once the interval has passed. [atomic-safe]
 */
int kapi_ratelimit(struct kapi_ratelimit_state *rs, const char *func);

/* ---------------------------------------------------------------------- */
/* Character devices: the module's operations; the glue builds the kernel's */
/* file_operations (owner = this module) around them.                      */

struct kapi_chrdev_ops {
	int (*open)(struct inode *inode, struct file *file);
	int (*release)(struct inode *inode, struct file *file);
	kapi_ssize_t (*read)(struct file *file, char *buf, kapi_size_t len, kapi_loff_t *pos);
	kapi_ssize_t (*write)(struct file *file, const char *buf, kapi_size_t len, kapi_loff_t *pos);
	unsigned int (*poll)(struct file *file, void *wait);
	int (*mmap)(struct file *file, void *vma);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
};

/* 0 on success (or the major when `major` is 0), a negative error otherwise. */
int kapi_register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
			 const struct kapi_chrdev_ops *ops, const char *site); /* sleeps */
void kapi_unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			    const char *name); /* sleeps */

/* ---------------------------------------------------------------------- */
/* Red-black trees (the kernel's lib/rbtree.c).                            */

void kapi_rb_insert_color(struct kapi_rb_node *node, struct kapi_rb_root *root); /* atomic-safe */
void kapi_rb_erase(struct kapi_rb_node *node, struct kapi_rb_root *root);        /* atomic-safe */
struct kapi_rb_node *kapi_rb_first(const struct kapi_rb_root *root);             /* atomic-safe */
struct kapi_rb_node *kapi_rb_next(const struct kapi_rb_node *node);              /* atomic-safe */

/* ---------------------------------------------------------------------- */
/* Block layer.                                                            */

struct bio;
struct block_device;
struct gendisk;
struct request_queue;
struct super_block;

typedef unsigned int kapi_blk_qc_t;
typedef kapi_u8 kapi_blk_status_t;
#define KAPI_BLK_QC_T_NONE (~0U)
#define KAPI_BLK_STS_OK 0
#define KAPI_BLK_STS_IOERR 10

/* Operation bits of bi_opf (5.15 and 6.1). */
#define KAPI_REQ_OP_READ 0u
#define KAPI_REQ_OP_WRITE 1u
#define KAPI_REQ_OP_FLUSH 2u
#define KAPI_REQ_OP_DISCARD 3u
#define KAPI_REQ_OP_WRITE_ZEROES 9u
#define KAPI_FMODE_READ 0x1u

/*
 * Stable layouts. struct bvec_iter is packed and 4-aligned from 6.0 on, laid
 * out naturally on 5.15: the glue's build says which (KAPI_BVEC_ITER_PACKED),
 * the simulated kernel keeps the packed form.
 */
#ifndef KAPI_BVEC_ITER_PACKED
#define KAPI_BVEC_ITER_PACKED 1
#endif
#if KAPI_BVEC_ITER_PACKED
#define KAPI_BVEC_ITER_LAYOUT __attribute__((packed, aligned(4)))
#else
#define KAPI_BVEC_ITER_LAYOUT
#endif
struct kapi_bvec_iter {
	kapi_sector_t bi_sector;
	unsigned int bi_size;
	unsigned int bi_idx;
	unsigned int bi_bvec_done;
} KAPI_BVEC_ITER_LAYOUT;

struct kapi_bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

struct kapi_bio_list {
	struct bio *head;
	struct bio *tail;
};

KAPI_OPAQUE(kapi_bio_set, 1280);
/* struct block_device_operations. A driver's own table is smaller than this
 * storage: copy tables only with kapi_bdops_copy, never by value. */
KAPI_OPAQUE(kapi_bdops, 256);

/* A disk's request entry. The module's entries return blk_qc_t; on 6.1,
 * where the kernel's return nothing, the glue bridges the two. */
typedef kapi_blk_qc_t (*kapi_submit_bio_fn)(struct bio *bio);
typedef void (*kapi_bio_end_io_t)(struct bio *bio);

/* bio fields. [atomic-safe] */
struct kapi_bvec_iter *kapi_bio_iter(struct bio *bio);
unsigned int kapi_bio_opf(const struct bio *bio);
void kapi_bio_set_opf(struct bio *bio, unsigned int opf);
struct block_device *kapi_bio_bdev(const struct bio *bio);
void kapi_bio_set_dev(struct bio *bio, struct block_device *bdev); /* clears BIO_REMAPPED */
kapi_bio_end_io_t kapi_bio_end_io(const struct bio *bio);
void kapi_bio_set_end_io(struct bio *bio, kapi_bio_end_io_t fn);
void *kapi_bio_private(const struct bio *bio);
void kapi_bio_set_private(struct bio *bio, void *priv);
kapi_blk_status_t kapi_bio_status(const struct bio *bio);
void kapi_bio_set_status(struct bio *bio, kapi_blk_status_t status);
struct bio *kapi_bio_next(const struct bio *bio);
void kapi_bio_set_next(struct bio *bio, struct bio *next);
struct kapi_bio_vec *kapi_bio_io_vec(struct bio *bio);
unsigned short kapi_bio_vcnt(const struct bio *bio);
/* __bi_remaining + 1, nothing more (no BIO_CHAIN flag). */
void kapi_bio_inc_remaining(struct bio *bio);
/* One more bio_endio than before is needed before the bio completes:
 * bio_inc_remaining, on a count first set back to 1 unless the bio is
 * chained (BIO_CHAIN) now. A bio that completed once as a chained parent
 * is left with a count of 0, which bio_endio ignores while the flag is
 * clear; raised from there it would complete one bio_endio early. */
void kapi_bio_hold_completion(struct bio *bio); /* atomic-safe */

/* bio operations. */
struct kapi_bio_set *kapi_fs_bio_set(void);
struct bio *kapi_bio_alloc_bioset(kapi_gfp_t gfp, unsigned short nr_vecs, struct kapi_bio_set *bs,
				  const char *site); /* sleeps if gfp allows */
int kapi_bio_add_page(struct bio *bio, struct page *page, unsigned int len,
		      unsigned int off); /* bytes added */
/* __bio_add_page for each of n pages, len bytes from offset 0, a vector
 * each, no merging and none of bio_add_page's tests per page; stops at the
 * bio's last vector. The pages added. */
unsigned int kapi_bio_add_pages(struct bio *bio, struct page *const *pages, unsigned int n, unsigned int len);
struct bio *kapi_bio_split(struct bio *bio, int sectors, kapi_gfp_t gfp, struct kapi_bio_set *bs,
			   const char *site);
void kapi_bio_chain(struct bio *bio, struct bio *parent);
void kapi_bio_endio(struct bio *bio); /* atomic-safe */
void kapi_bio_put(struct bio *bio);   /* atomic-safe */
void kapi_bio_associate_root_blkg(struct bio *bio, struct block_device *bdev);
/* Bio set flags (the same in 5.15, 6.1 and 6.12): a pool of vectors, for
 * bios allocated with segments; a rescuer that submits the set's bios parked
 * on current->bio_list when an allocation inside ->submit_bio would wait. */
#define KAPI_BIOSET_NEED_BVECS 1
#define KAPI_BIOSET_NEED_RESCUER 2
int kapi_bioset_init(struct kapi_bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags,
		     const char *site);         /* sleeps */
void kapi_bioset_exit(struct kapi_bio_set *bs); /* sleeps */
kapi_blk_qc_t kapi_submit_bio_noacct(struct bio *bio);
/* A plain read an entry moved to another device (kapi_bio_set_dev), sent on
 * from inside the submission loop: the end-of-device check and partition
 * remap of submit_bio_noacct, then queued as it would be, without its
 * second cgroup count and issue stamp; anything else goes through
 * submit_bio_noacct. */
kapi_blk_qc_t kapi_submit_bio_remapped(struct bio *bio);
/* current->bio_list: the calling task's pending lists, or NULL outside the submission loop. */
struct kapi_bio_list *kapi_current_bio_list(void);

/* Block devices. */
struct block_device *kapi_blkdev_get_by_dev(kapi_u32 dev, unsigned int mode,
					    void *holder);          /* sleeps; ERR_PTR */
void kapi_blkdev_put(struct block_device *bdev, unsigned int mode); /* sleeps */
struct gendisk *kapi_bdev_disk(struct block_device *bdev);
struct super_block *kapi_bdev_super(struct block_device *bdev);
kapi_sector_t kapi_bdev_start_sect(struct block_device *bdev);
kapi_s64 kapi_bdev_size(struct block_device *bdev); /* bytes: the device inode's i_size */
kapi_u32 kapi_bdev_dev(struct block_device *bdev);
void kapi_bdev_lock_fsfreeze(struct block_device *bdev); /* sleeps: bd_fsfreeze_mutex */
void kapi_bdev_unlock_fsfreeze(struct block_device *bdev);
int kapi_fsync_bdev(struct block_device *bdev);  /* sleeps */
int kapi_freeze_bdev(struct block_device *bdev); /* sleeps */
int kapi_thaw_bdev(struct block_device *bdev);   /* sleeps */
unsigned long kapi_sb_blocksize(struct super_block *sb);

/* Disks and their operations tables. */
int kapi_disk_major(struct gendisk *disk);
int kapi_disk_first_minor(struct gendisk *disk);
int kapi_disk_minors(struct gendisk *disk);
struct block_device *kapi_disk_part0(struct gendisk *disk);
void *kapi_disk_private(struct gendisk *disk);
void kapi_disk_set_private(struct gendisk *disk, void *priv);
struct request_queue *kapi_disk_queue(struct gendisk *disk);
const struct kapi_bdops *kapi_disk_fops(struct gendisk *disk);
/* [sleeps] The disk's requests go to fops' entry from now on, or back to its own with its own
 * table. A submitter sees the old table or the new one; once a table is replaced no submitter
 * still reads it, so the caller may free it. A table the disk could not take leaves
 * kapi_disk_fops unchanged. */
void kapi_disk_set_fops(struct gendisk *disk, const struct kapi_bdops *fops);
/* [sleeps] Sets up what redirecting the disk's requests will take (once per load), so that none
 * of it (code patching, grace periods) happens while its file system is frozen. */
void kapi_disk_prepare_redirect(struct gendisk *disk);
void kapi_bdops_copy(struct kapi_bdops *dst, const struct kapi_bdops *src);
kapi_submit_bio_fn kapi_bdops_submit_bio(const struct kapi_bdops *ops);
void kapi_bdops_set_submit_bio(struct kapi_bdops *ops, kapi_submit_bio_fn fn);
kapi_blk_qc_t kapi_call_submit_bio(kapi_submit_bio_fn fn, struct bio *bio);
/* [sleeps] fn is the kernel's blk-mq submit function, as user space says: 0 once confirmed,
 * -EINVAL if the kernel's symbol table names something else there. */
int kapi_set_mq_submit_bio(kapi_submit_bio_fn fn);
unsigned int kapi_queue_physical_block_size(struct request_queue *q);

/* Block device operations of the module's own disks; the glue fills the
 * kernel's table (owner = this module) from them. */
struct kapi_blockdev_ops {
	kapi_submit_bio_fn submit_bio;
	int (*open)(struct block_device *bdev, unsigned int mode);
	void (*release)(struct gendisk *disk, unsigned int mode);
	int (*ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
};
void kapi_bdops_init(struct kapi_bdops *ops, const struct kapi_blockdev_ops *mine);

/* Disk registration and removal. */
int kapi_register_blkdev(unsigned int major, const char *name, const char *site); /* sleeps */
void kapi_unregister_blkdev(unsigned int major, const char *name);                /* sleeps */
struct gendisk *kapi_blk_alloc_disk(int node, const char *site);                  /* sleeps */
/* major, first minor, minors, name ("%s%d" already applied), no partition scan. */
void kapi_disk_setup(struct gendisk *disk, int major, int first_minor, int minors, const char *name,
		     const struct kapi_bdops *fops, void *private_data);
void kapi_set_capacity(struct gendisk *disk, kapi_sector_t sectors);
int kapi_device_add_disk(struct gendisk *disk, const char *site); /* sleeps */
void kapi_del_gendisk(struct gendisk *disk);                      /* sleeps */
void kapi_blk_cleanup_queue(struct request_queue *q);             /* sleeps */
void kapi_blk_cleanup_disk(struct gendisk *disk);                 /* sleeps */
void kapi_put_disk(struct gendisk *disk);                         /* sleeps */
#define KAPI_NUMA_NO_NODE (-1)

enum kapi_queue_limit {
	KAPI_QL_MAX_SEGMENT_SIZE,
	KAPI_QL_MAX_HW_SECTORS,
	KAPI_QL_MAX_DEV_SECTORS,
	KAPI_QL_MAX_SECTORS,
	KAPI_QL_MAX_INTEGRITY_SEGMENTS,
	KAPI_QL_MAX_SEGMENTS,
	KAPI_QL_VIRT_BOUNDARY,
	KAPI_QL_DMA_ALIGNMENT,
	KAPI_QL_BOUNCE,
	KAPI_QL_SEGMENT_BOUNDARY,
};
void kapi_blk_queue_limit(struct request_queue *q, enum kapi_queue_limit which, unsigned long value);
unsigned long kapi_queue_get_limit(struct request_queue *q, enum kapi_queue_limit which);
void kapi_queue_set_queuedata(struct request_queue *q, void *data);

/* ---------------------------------------------------------------------- */
/* Files of the calling task's process, and the task's own properties.     */

struct file *kapi_fget(unsigned int fd); /* sleeps; NULL when not open */
void kapi_fput(struct file *file);       /* sleeps */
/* Which operations the file offers. [atomic-safe] */
int kapi_file_has_read(struct file *file);
int kapi_file_has_write(struct file *file);
int kapi_file_has_read_iter(struct file *file);
int kapi_file_has_write_iter(struct file *file);
int kapi_file_has_fallocate(struct file *file);
/* The file's own read and write operations on a user address of the calling
 * process, as the read and write system calls would call them. [sleeps] */
kapi_ssize_t kapi_file_read(struct file *file, char *ubuf, kapi_size_t len, kapi_loff_t *pos);
kapi_ssize_t kapi_file_write(struct file *file, const char *ubuf, kapi_size_t len, kapi_loff_t *pos);
/* One synchronous read_iter or write_iter over one user iovec: a kiocb set
 * up as init_sync_kiocb does, positioned at *pos, which is advanced by a
 * positive result. [sleeps] */
kapi_ssize_t kapi_file_read_iter_sync(struct file *file, char *ubuf, kapi_size_t len, kapi_loff_t *pos);
kapi_ssize_t kapi_file_write_iter_sync(struct file *file, const char *ubuf, kapi_size_t len,
				       kapi_loff_t *pos);
/* The file's fallocate operation, called directly. [sleeps] */
long kapi_file_fallocate(struct file *file, int mode, kapi_loff_t offset, kapi_loff_t len);
#define KAPI_FALLOC_FL_ZERO_RANGE 0x10

/* ---------------------------------------------------------------------- */
/* Block pages to and from a file, without a stop in user memory.          */

/*
 * One synchronous read_iter or write_iter of the file over the pages
 * vec[0..nr), len bytes in all, as the file's own operation moves them for
 * the read and write system calls, but from a page iterator: *pos is
 * advanced by a positive result. -EOPNOTSUPP, with nothing moved, for a
 * file that is no regular file, is open for direct I/O, or lacks the iter
 * operation; the caller then goes through user memory. -EBADF for a file
 * not open for the direction. [sleeps]
 */
kapi_ssize_t kapi_file_read_pages(struct file *file, const struct kapi_bio_vec *vec, unsigned int nr,
				  kapi_size_t len, kapi_loff_t *pos);
kapi_ssize_t kapi_file_write_pages(struct file *file, const struct kapi_bio_vec *vec, unsigned int nr,
				   kapi_size_t len, kapi_loff_t *pos);

/*
 * Direct transfers of block pages to and from a file, several in flight
 * while the caller goes on: the pages move between the disk and the file's
 * blocks with no copy through the page cache.
 *
 * kapi_file_aio_start begins one transfer of len bytes at pos between the
 * pages vec[0..nr) and the file (write: to the file). 0: begun, and done
 * is called exactly once with the bytes moved or -errno, maybe before the
 * call returns, maybe later from interrupt context; the vector and its
 * pages stay the caller's to keep until then, and the aio may be started
 * again only after. -EOPNOTSUPP, with nothing begun and done not called:
 * the file takes no direct I/O (no regular file, no direct I/O in its file
 * system, no iter operation), or pos, len or a piece is not aligned to the
 * file system's block. -EBADF: the file is not open for the direction.
 * [start sleeps; done runs in any context and must not sleep]
 */
struct kapi_file_aio;
typedef void (*kapi_file_aio_done)(struct kapi_file_aio *aio, void *priv, kapi_ssize_t ret);
struct kapi_file_aio *kapi_file_aio_alloc(kapi_file_aio_done done, void *priv); /* [sleeps] NULL */
void kapi_file_aio_free(struct kapi_file_aio *aio); /* not while a transfer is in flight */
int kapi_file_aio_start(struct kapi_file_aio *aio, struct file *file, int write,
			const struct kapi_bio_vec *vec, unsigned int nr, kapi_size_t len, kapi_loff_t pos);

/* Task flags (5.15 and 6.1 values). */
#define KAPI_PF_NOFREEZE 0x00008000u
#define KAPI_PF_LOCAL_THROTTLE 0x00100000u
void kapi_task_lock(struct task_struct *task); /* atomic-safe: alloc_lock */
void kapi_task_unlock(struct task_struct *task);
/* Called with the task's lock held. */
void kapi_task_add_flags(struct task_struct *task, unsigned int flags);
void kapi_task_set_comm_locked(struct task_struct *task, const char *name);
unsigned int kapi_task_flags(struct task_struct *task);       /* atomic-safe */
void kapi_set_user_nice(struct task_struct *task, long nice); /* atomic-safe */
long kapi_task_nice(struct task_struct *task);                /* atomic-safe */
/* Sets the calling process's signal dispositions to ignored, all but
 * SIGKILL and SIGSTOP, which no process may ignore. */
void kapi_ignore_catchable_signals(void); /* atomic-safe */
/* Clears TIF_SIGPENDING unless a fatal signal is pending, so that a kill
 * is never lost. */
void kapi_clear_sigpending(void); /* atomic-safe */
/* 1 when the calling task has a fatal signal pending (it is being killed). */
int kapi_fatal_signal_pending(void); /* atomic-safe */

/* ---------------------------------------------------------------------- */
/* Deferred work and the machine's size.                                   */

/* A work item: its function runs later, in process context, on a worker
 * thread of the workqueue it was queued on. */
KAPI_OPAQUE(kapi_work, 128);
typedef void (*kapi_work_fn)(struct kapi_work *work);
struct kapi_workqueue;
/* A workqueue with a rescuer (WQ_MEM_RECLAIM): its items run also when no
 * new worker can be created under memory pressure. NULL on failure. [sleeps] */
struct kapi_workqueue *kapi_alloc_reclaim_workqueue(const char *name, const char *site);
/* Runs what is queued on it, then frees it. [sleeps] */
void kapi_destroy_workqueue(struct kapi_workqueue *wq);
void kapi_init_work(struct kapi_work *work, kapi_work_fn fn); /* atomic-safe */
/* 1 when queued, 0 when it was pending already; an item that is running
 * (no longer pending) is queued to run once more. [atomic-safe] */
int kapi_queue_work(struct kapi_workqueue *wq, struct kapi_work *work);
/* Waits until the item's last queueing has run: 1 when it waited. [sleeps] */
int kapi_flush_work(struct kapi_work *work);
/* The machine's usable RAM in pages (totalram_pages). [atomic-safe] */
unsigned long kapi_totalram_pages(void);

/*
 * Memory the module keeps that reclaim may take back (a shrinker). Reclaim
 * asks count how many objects could be freed now, then has scan free up to
 * nr of them; scan answers how many it freed. Both run in whichever task
 * reclaims, so they take only locks never held across an allocation, and
 * neither allocates nor waits for I/O.
 */
typedef unsigned long (*kapi_shrink_count_fn)(void);
typedef unsigned long (*kapi_shrink_scan_fn)(unsigned long nr);
struct kapi_shrinker;
/* NULL when it cannot be registered. [sleeps] */
struct kapi_shrinker *kapi_register_shrinker(const char *name, kapi_shrink_count_fn count,
					     kapi_shrink_scan_fn scan, const char *site);
/* Returns once no count or scan of it runs, nor can start. [sleeps] */
void kapi_unregister_shrinker(struct kapi_shrinker *shrinker);

/* ---------------------------------------------------------------------- */
/* Kernel symbols.                                                         */

/* The symbol's name without offset, as "%ps" prints it. [atomic-safe] */
void kapi_symbol_name(unsigned long addr, char *buf, kapi_size_t len);
/* 0 with the address's offset into its symbol, or -ENOENT. [atomic-safe] */
int kapi_symbol_offset(unsigned long addr, unsigned long *offset);

/* ---------------------------------------------------------------------- */
/* Per-CPU data.                                                           */

/* Zeroed storage of size bytes (align a power of two, at most a page) for
 * every possible CPU; NULL without memory. [sleeps] */
void *kapi_alloc_percpu(kapi_size_t size, kapi_size_t align, const char *site);
void kapi_free_percpu(void *p); /* sleeps */
/* CPU cpu's copy of storage from kapi_alloc_percpu. [atomic-safe] */
void *kapi_per_cpu_ptr(void *p, int cpu);
/* CPUs are numbered below this; kapi_cpu_possible says which exist. [atomic-safe] */
int kapi_nr_cpu_ids(void);
int kapi_cpu_possible(int cpu); /* atomic-safe */
/* The CPU the caller runs on now; with preemption on it may move at once
 * (raw_smp_processor_id). [atomic-safe] */
int kapi_raw_smp_processor_id(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ====================================================================== */
/* Part two: the kernel's names, for module code only.                    */
/* ====================================================================== */
#if defined(__cplusplus) && !defined(KAPI_IMPL)

/*
 * Only names the hosted C and C++ headers do not define differently may
 * appear here, since tests include module headers beside them. So device
 * numbers are plain u32 in module records (hosted headers have a wider
 * dev_t), and the string functions are declared exactly as the C library
 * declares them (the kernel exports the same symbols).
 */
typedef kapi_u8 u8;
typedef kapi_u16 u16;
typedef kapi_u32 u32;
typedef kapi_u64 u64;
typedef kapi_s64 s64;
typedef kapi_size_t size_t;
typedef kapi_ssize_t ssize_t;
typedef kapi_loff_t loff_t;
typedef kapi_gfp_t gfp_t;
typedef kapi_pid_t pid_t;
typedef kapi_sector_t sector_t;
typedef kapi_spinlock spinlock_t;
typedef kapi_semaphore semaphore;
typedef kapi_mutex mutex;
typedef kapi_rw_semaphore rw_semaphore;
typedef kapi_wait_queue_head wait_queue_head_t;
typedef kapi_wait_queue_entry wait_queue_entry;
typedef kapi_completion completion;
typedef kapi_atomic atomic_t;
typedef kapi_timespec64 timespec64;
typedef kapi_rb_node rb_node;
typedef kapi_rb_root rb_root;

/* The same tokens as the hosted errno headers, so either may come first. */
#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define EBADF 9
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define ENODEV 19
#define EINVAL 22
#define ENOSPC 28
#define EOPNOTSUPP 95
#define ERESTARTSYS KAPI_ERESTARTSYS
#define PAGE_SIZE KAPI_PAGE_SIZE
#define PAGE_SHIFT KAPI_PAGE_SHIFT
#define CAP_SYS_ADMIN KAPI_CAP_SYS_ADMIN
#define TASK_COMM_LEN KAPI_TASK_COMM_LEN

#define __GFP_NOWARN KAPI___GFP_NOWARN
#define __GFP_ZERO KAPI___GFP_ZERO
#define GFP_ATOMIC KAPI_GFP_ATOMIC
#define GFP_NOWAIT KAPI_GFP_NOWAIT
#define GFP_NOIO KAPI_GFP_NOIO
#define GFP_NOFS KAPI_GFP_NOFS
#define GFP_KERNEL KAPI_GFP_KERNEL
#define SLAB_HWCACHE_ALIGN KAPI_SLAB_HWCACHE_ALIGN
#define SLAB_RECLAIM_ACCOUNT KAPI_SLAB_RECLAIM_ACCOUNT

#define KERN_ERR KAPI_KERN_ERR
#define KERN_WARNING KAPI_KERN_WARNING
#define KERN_INFO KAPI_KERN_INFO
#define printk kapi_printk
/* One state per call site, as the kernel's macro keeps it. */
#define printk_ratelimited(fmt, ...)                    \
	({                                              \
		static struct kapi_ratelimit_state _rs; \
		if (kapi_ratelimit(&_rs, __func__))     \
			printk(fmt, ##__VA_ARGS__);     \
	})

#ifndef offsetof
#define offsetof(TYPE, MEMBER) __builtin_offsetof(TYPE, MEMBER)
#endif
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

extern "C" {
void *memset(void *dst, int c, size_t n) noexcept;
void *memcpy(void *dst, const void *src, size_t n) noexcept;
int memcmp(const void *a, const void *b, size_t n) noexcept;
size_t strlen(const char *s) noexcept;
size_t strnlen(const char *s, size_t max) noexcept;
int strncmp(const char *a, const char *b, size_t n) noexcept;
int snprintf(char *buf, size_t size, const char *fmt, ...) noexcept __attribute__((format(printf, 3, 4)));
}

/* Memory: the calling function is the fault-injection site. */
#define kmalloc(size, gfp) kapi_kmalloc((size), (gfp), __func__)
#define kzalloc(size, gfp) kapi_kmalloc((size), (gfp) | __GFP_ZERO, __func__)
static inline void kfree(const void *p)
{
	kapi_kfree(p);
}
#define kmem_cache_create(name, size, align, flags, ctor) \
	kapi_kmem_cache_create((name), (size), (align), (flags), __func__)
static inline void kmem_cache_destroy(struct kmem_cache *c)
{
	kapi_kmem_cache_destroy(c);
}
#define kmem_cache_alloc(c, gfp) kapi_kmem_cache_alloc((c), (gfp), __func__)
static inline void kmem_cache_free(struct kmem_cache *c, void *p)
{
	kapi_kmem_cache_free(c, p);
}
#define alloc_pages(gfp, order) kapi_alloc_pages((gfp), (order), __func__)
#define alloc_page(gfp) kapi_alloc_pages((gfp), 0, __func__)
#define alloc_pages_bulk_array(gfp, nr, pages) kapi_alloc_pages_bulk((gfp), (nr), (pages), __func__)
static inline void __free_pages(struct page *page, unsigned int order)
{
	kapi_free_pages(page, order);
}
static inline void __free_page(struct page *page)
{
	kapi_free_pages(page, 0);
}
static inline void *page_address(struct page *page)
{
	return kapi_page_address(page);
}
static inline unsigned long page_private(struct page *page)
{
	return kapi_page_private(page);
}
static inline void set_page_private(struct page *page, unsigned long v)
{
	kapi_set_page_private(page, v);
}
#define copy_from_user(to, from, n) kapi_copy_from_user((to), (const void *)(from), (n), __func__)
#define copy_to_user(to, from, n) kapi_copy_to_user((void *)(to), (from), (n), __func__)

/* Locks: the lock's expression names its class, as lockdep's static keys do. */
#define spin_lock_init(l) kapi_spin_lock_init((l), #l)
#define sema_init(s, n) kapi_sema_init((s), (n), #s)
#define mutex_init(m) kapi_mutex_init((m), #m)
#define init_rwsem(s) kapi_init_rwsem((s), #s)
#define init_waitqueue_head(w) kapi_init_waitqueue_head((w), #w)
#define spin_lock_irqsave(l, flags) ((flags) = kapi_spin_lock_irqsave(l))
static inline void spin_lock(spinlock_t *l)
{
	kapi_spin_lock(l);
}
static inline void spin_unlock(spinlock_t *l)
{
	kapi_spin_unlock(l);
}
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
	kapi_spin_unlock_irqrestore(l, flags);
}
static inline void down(semaphore *s)
{
	kapi_down(s);
}
static inline int down_interruptible(semaphore *s)
{
	return kapi_down_interruptible(s);
}
static inline void up(semaphore *s)
{
	kapi_up(s);
}
static inline void mutex_lock(mutex *m)
{
	kapi_mutex_lock(m);
}
static inline int mutex_lock_interruptible(mutex *m)
{
	return kapi_mutex_lock_interruptible(m);
}
static inline void mutex_unlock(mutex *m)
{
	kapi_mutex_unlock(m);
}
static inline void down_read(rw_semaphore *s)
{
	kapi_down_read(s);
}
static inline void up_read(rw_semaphore *s)
{
	kapi_up_read(s);
}
static inline void down_write(rw_semaphore *s)
{
	kapi_down_write(s);
}
static inline void up_write(rw_semaphore *s)
{
	kapi_up_write(s);
}
/* "The caller holds": checked, as the kernel's lockdep assertions are. */
static inline void __kapi_assert_held(spinlock_t *l, const char *site)
{
	kapi_spin_assert_held(l, site);
}
static inline void __kapi_assert_held(semaphore *s, const char *site)
{
	kapi_sem_assert_held(s, site);
}
#define lockdep_assert_held(l) __kapi_assert_held((l), __func__)
#define lockdep_assert_held_write(s) kapi_rwsem_assert_held_write((s), __func__)
static inline void wake_up(wait_queue_head_t *w)
{
	kapi_wake_up(w);
}
static inline void wake_up_interruptible(wait_queue_head_t *w)
{
	kapi_wake_up_interruptible(w);
}
static inline void wake_up_all(wait_queue_head_t *w)
{
	kapi_wake_up_all(w);
}
static inline void init_completion(completion *c)
{
	kapi_init_completion(c);
}
static inline void complete(completion *c)
{
	kapi_complete(c);
}
static inline void wait_for_completion(completion *c)
{
	kapi_wait_for_completion(c);
}
static inline unsigned long wait_for_completion_timeout(completion *c, unsigned long t)
{
	return kapi_wait_for_completion_timeout(c, t);
}

/* The kernel's wait_event loops, built from the same pieces. The timeout
 * form returns 0 on time-out with the condition false, at least 1 when the
 * condition held, -ERESTARTSYS on a signal. */
#define __kapi_wait_event(wq, cond, state, timeout)                                             \
	({                                                                                      \
		long __ret = (timeout);                                                         \
		if (!(cond)) {                                                                  \
			wait_queue_entry __we;                                                  \
			kapi_init_wait_entry(&__we);                                            \
			for (;;) {                                                              \
				long __intr = kapi_prepare_to_wait_event((wq), &__we, (state)); \
				if (cond) {                                                     \
					if (!__ret)                                             \
						__ret = 1;                                      \
					break;                                                  \
				}                                                               \
				if (__intr) {                                                   \
					__ret = __intr;                                         \
					break;                                                  \
				}                                                               \
				__ret = kapi_schedule_timeout(__ret);                           \
				if (!__ret) {                                                   \
					if (cond)                                               \
						__ret = 1;                                      \
					break;                                                  \
				}                                                               \
			}                                                                       \
			kapi_finish_wait((wq), &__we);                                          \
		}                                                                               \
		__ret;                                                                          \
	})
#define wait_event_interruptible(wq, cond)                                                                  \
	({                                                                                                  \
		long __r =                                                                                  \
			__kapi_wait_event(&(wq), cond, KAPI_TASK_INTERRUPTIBLE, KAPI_MAX_SCHEDULE_TIMEOUT); \
		__r < 0 ? (int)__r : 0;                                                                     \
	})
#define wait_event_interruptible_timeout(wq, cond, timeout) \
	__kapi_wait_event(&(wq), cond, KAPI_TASK_INTERRUPTIBLE, (long)(timeout))
/* Ended only by a fatal signal, and counted neither as load nor as a hung task. */
#define wait_event_idle_killable_timeout(wq, cond, timeout)                                               \
	__kapi_wait_event(&(wq), cond, KAPI_TASK_WAKEKILL | KAPI_TASK_UNINTERRUPTIBLE | KAPI_TASK_NOLOAD, \
			  (long)(timeout))

static inline void schedule(void)
{
	kapi_schedule();
}
static inline void cond_resched(void)
{
	kapi_cond_resched();
}
static inline void io_schedule(void)
{
	kapi_io_schedule();
}
static inline void msleep(unsigned int ms)
{
	kapi_msleep(ms);
}
static inline unsigned long msecs_to_jiffies(unsigned int ms)
{
	return kapi_msecs_to_jiffies(ms);
}
static inline void ktime_get_coarse_real_ts64(timespec64 *ts)
{
	kapi_ktime_get_coarse_real_ts64(ts);
}
static inline struct task_struct *get_current(void)
{
	return kapi_get_current();
}
static inline bool capable(int cap)
{
	return kapi_capable(cap) != 0;
}

/* Atomics: the kernel's atomic_t layout, operated on with compiler builtins
 * (fully ordered read-modify-writes, relaxed plain reads and sets). */
static inline int atomic_read(const atomic_t *v)
{
	return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);
}
static inline void atomic_set(atomic_t *v, int i)
{
	__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);
}
static inline void atomic_add(int i, atomic_t *v)
{
	__atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_sub(int i, atomic_t *v)
{
	__atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_inc(atomic_t *v)
{
	atomic_add(1, v);
}
static inline void atomic_dec(atomic_t *v)
{
	atomic_sub(1, v);
}
static inline int atomic_add_return(int i, atomic_t *v)
{
	return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_inc_return(atomic_t *v)
{
	return atomic_add_return(1, v);
}
static inline int atomic_dec_return(atomic_t *v)
{
	return atomic_add_return(-1, v);
}
static inline bool atomic_dec_and_test(atomic_t *v)
{
	return atomic_dec_return(v) == 0;
}
/* What a decrement would leave: done only when that is not negative. */
static inline int atomic_dec_if_positive(atomic_t *v)
{
	int old = atomic_read(v);

	while (old > 0 && !__atomic_compare_exchange_n(&v->counter, &old, old - 1, false, __ATOMIC_SEQ_CST,
						       __ATOMIC_RELAXED))
		;
	return old - 1;
}
/* Ordered loads and stores of one word or byte, as the kernel's: what the
 * storing side did before a release store is seen by a load that reads its
 * value with acquire, and after it. */
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
/* A read after which everything done before the store of the value read is seen. */
static inline int atomic_read_acquire(const atomic_t *v)
{
	return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE);
}

/* Lists: the kernel's list_head, kept in module records only. */
struct list_head {
	list_head *next, *prev;
};
#define LIST_HEAD_INIT(name)     \
	{                        \
		&(name), &(name) \
	}
static inline void INIT_LIST_HEAD(list_head *l)
{
	l->next = l->prev = l;
}
static inline void __list_add(list_head *n, list_head *prev, list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}
static inline void list_add(list_head *n, list_head *head)
{
	__list_add(n, head, head->next);
}
static inline void list_add_tail(list_head *n, list_head *head)
{
	__list_add(n, head->prev, head);
}
static inline void list_del(list_head *e)
{
	e->next->prev = e->prev;
	e->prev->next = e->next;
	e->next = e->prev = nullptr;
}
static inline void list_del_init(list_head *e)
{
	e->next->prev = e->prev;
	e->prev->next = e->next;
	INIT_LIST_HEAD(e);
}
static inline bool list_empty(const list_head *head)
{
	return head->next == head;
}
static inline void list_splice_init(list_head *list, list_head *head)
{
	if (list_empty(list))
		return;
	list_head *first = list->next, *last = list->prev, *at = head->next;
	first->prev = head;
	head->next = first;
	last->next = at;
	at->prev = last;
	INIT_LIST_HEAD(list);
}
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_for_each_entry(pos, head, member)                                                 \
	for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                  \
	for (pos = list_entry((head)->next, __typeof__(*pos), member),  \
	    n = list_entry(pos->member.next, __typeof__(*pos), member); \
	     &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

/* Red-black trees. */
#define RB_ROOT         \
	{               \
		nullptr \
	}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
static inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*link = node;
}
static inline void rb_insert_color(rb_node *n, rb_root *r)
{
	kapi_rb_insert_color(n, r);
}
static inline void rb_erase(rb_node *n, rb_root *r)
{
	kapi_rb_erase(n, r);
}
static inline rb_node *rb_first(const rb_root *r)
{
	return kapi_rb_first(r);
}
static inline rb_node *rb_next(const rb_node *n)
{
	return kapi_rb_next(n);
}

/* Block layer. */
typedef kapi_blk_qc_t blk_qc_t;
typedef kapi_blk_status_t blk_status_t;
typedef kapi_bvec_iter bvec_iter;
typedef kapi_bio_vec bio_vec;
typedef kapi_bio_list bio_list;
typedef kapi_bio_set bio_set;
typedef kapi_bdops block_device_operations;
typedef kapi_submit_bio_fn submit_bio_fn;
typedef kapi_bio_end_io_t bio_end_io_t;
#define BLK_QC_T_NONE KAPI_BLK_QC_T_NONE
#define BLK_STS_OK ((blk_status_t)KAPI_BLK_STS_OK)
#define BLK_STS_IOERR ((blk_status_t)KAPI_BLK_STS_IOERR)
#define REQ_OP_READ KAPI_REQ_OP_READ
#define REQ_OP_WRITE KAPI_REQ_OP_WRITE
/* Whether a request's operation (its opf) writes: odd operations do. */
static inline bool op_is_write(unsigned int op)
{
	return op & 1;
}
/* The block layer's unit: sizes and offsets in 512-byte sectors. */
#define SECTOR_SHIFT 9
#define SECTOR_SIZE (1 << SECTOR_SHIFT)
#define FMODE_READ KAPI_FMODE_READ
#define NUMA_NO_NODE KAPI_NUMA_NO_NODE
#define MAX_ERRNO 4095

static inline void *ERR_PTR(long error)
{
	return (void *)error;
}
static inline long PTR_ERR(const void *ptr)
{
	return (long)ptr;
}
static inline bool IS_ERR(const void *ptr)
{
	return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO;
}
static inline bool IS_ERR_OR_NULL(const void *ptr)
{
	return !ptr || IS_ERR(ptr);
}

#define GOLDEN_RATIO_64 0x61C8864680B583EBull
static inline u32 hash_64(u64 val, unsigned int bits)
{
	return (u32)((val * GOLDEN_RATIO_64) >> (64 - bits));
}

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
static inline u32 MKDEV(u32 ma, u32 mi)
{
	return (ma << MINORBITS) | mi;
}
static inline u32 MAJOR(u32 dev)
{
	return dev >> MINORBITS;
}
static inline u32 MINOR(u32 dev)
{
	return dev & MINORMASK;
}

#define bio_alloc_bioset(gfp, nr, bs) kapi_bio_alloc_bioset((gfp), (nr), (bs), __func__)
#define bio_split(bio, sectors, gfp, bs) kapi_bio_split((bio), (sectors), (gfp), (bs), __func__)
#define bioset_init(bs, size, pad, flags) kapi_bioset_init((bs), (size), (pad), (flags), __func__)
#define BIOSET_NEED_BVECS KAPI_BIOSET_NEED_BVECS
#define BIOSET_NEED_RESCUER KAPI_BIOSET_NEED_RESCUER
#define blk_alloc_disk(node) kapi_blk_alloc_disk((node), __func__)
static inline void bioset_exit(bio_set *bs)
{
	kapi_bioset_exit(bs);
}
/* The kernel's bio_for_each_segment: single-page segments from an iterator
 * copy, leaving the bio's own iterator as it is. The bio's vectors are
 * looked up once per walk, and a segment in a vector's first page (all of
 * them, in single-page vectors) takes that page as it is. */
static inline bool bio_iter_segment(const bio_vec *vecs, const bvec_iter *it, bio_vec *seg)
{
	if (!it->bi_size)
		return false;
	const bio_vec *bv = &vecs[it->bi_idx];
	unsigned int off = bv->bv_offset + it->bi_bvec_done;
	unsigned int len = bv->bv_len - it->bi_bvec_done;
	seg->bv_page = off < PAGE_SIZE ? bv->bv_page : kapi_nth_page(bv->bv_page, off / PAGE_SIZE);
	seg->bv_offset = off % PAGE_SIZE;
	if (len > it->bi_size)
		len = it->bi_size;
	if (len > PAGE_SIZE - seg->bv_offset)
		len = (unsigned int)(PAGE_SIZE - seg->bv_offset);
	seg->bv_len = len;
	return true;
}
static inline void bio_iter_advance(const bio_vec *vecs, bvec_iter *it, unsigned int bytes)
{
	it->bi_sector += bytes >> 9;
	it->bi_size -= bytes;
	it->bi_bvec_done += bytes;
	if (it->bi_bvec_done == vecs[it->bi_idx].bv_len) {
		it->bi_idx++;
		it->bi_bvec_done = 0;
	}
}
#define bio_for_each_segment(bvl, bio, iter)                                                  \
	for (const bio_vec *bio_vecs_ = ((iter) = *kapi_bio_iter(bio), kapi_bio_io_vec(bio)); \
	     bio_iter_segment(bio_vecs_, &(iter), &(bvl));                                    \
	     bio_iter_advance(bio_vecs_, &(iter), (bvl).bv_len))
static inline void bio_list_init(bio_list *bl)
{
	bl->head = bl->tail = nullptr;
}
static inline bool bio_list_empty(const bio_list *bl)
{
	return bl->head == nullptr;
}
static inline void bio_list_add(bio_list *bl, struct bio *b)
{
	kapi_bio_set_next(b, nullptr);
	if (bl->tail)
		kapi_bio_set_next(bl->tail, b);
	else
		bl->head = b;
	bl->tail = b;
}
static inline struct bio *bio_list_pop(bio_list *bl)
{
	struct bio *b = bl->head;
	if (b) {
		bl->head = kapi_bio_next(b);
		if (!bl->head)
			bl->tail = nullptr;
		kapi_bio_set_next(b, nullptr);
	}
	return b;
}
static inline int bio_add_page(struct bio *b, struct page *p, unsigned int len, unsigned int off)
{
	return kapi_bio_add_page(b, p, len, off);
}
static inline void bio_chain(struct bio *b, struct bio *parent)
{
	kapi_bio_chain(b, parent);
}
static inline void bio_endio(struct bio *b)
{
	kapi_bio_endio(b);
}
static inline void bio_put(struct bio *b)
{
	kapi_bio_put(b);
}
static inline blk_qc_t submit_bio_noacct(struct bio *b)
{
	return kapi_submit_bio_noacct(b);
}
static inline struct block_device *blkdev_get_by_dev(u32 dev, unsigned int mode, void *holder)
{
	return kapi_blkdev_get_by_dev(dev, mode, holder);
}
static inline void blkdev_put(struct block_device *bdev, unsigned int mode)
{
	kapi_blkdev_put(bdev, mode);
}
static inline int fsync_bdev(struct block_device *bdev)
{
	return kapi_fsync_bdev(bdev);
}
static inline int freeze_bdev(struct block_device *bdev)
{
	return kapi_freeze_bdev(bdev);
}
static inline int thaw_bdev(struct block_device *bdev)
{
	return kapi_thaw_bdev(bdev);
}

#define FALLOC_FL_ZERO_RANGE KAPI_FALLOC_FL_ZERO_RANGE
#define PF_NOFREEZE KAPI_PF_NOFREEZE
#define PF_LOCAL_THROTTLE KAPI_PF_LOCAL_THROTTLE
static inline struct file *fget(unsigned int fd)
{
	return kapi_fget(fd);
}
static inline void fput(struct file *file)
{
	kapi_fput(file);
}
static inline void task_lock(struct task_struct *t)
{
	kapi_task_lock(t);
}
static inline void task_unlock(struct task_struct *t)
{
	kapi_task_unlock(t);
}
static inline void set_user_nice(struct task_struct *t, long nice)
{
	kapi_set_user_nice(t, nice);
}
static inline void rcu_read_lock(void)
{
	kapi_rcu_read_lock();
}
static inline void rcu_read_unlock(void)
{
	kapi_rcu_read_unlock();
}

/* Per-CPU data. */
#define alloc_percpu_bytes(size, align) kapi_alloc_percpu((size), (align), __func__)
static inline void free_percpu(void *p)
{
	kapi_free_percpu(p);
}
static inline void *per_cpu_ptr(void *p, int cpu)
{
	return kapi_per_cpu_ptr(p, cpu);
}
static inline int raw_smp_processor_id(void)
{
	return kapi_raw_smp_processor_id();
}
#define for_each_possible_cpu(cpu)                          \
	for ((cpu) = 0; (cpu) < kapi_nr_cpu_ids(); (cpu)++) \
		if (!kapi_cpu_possible(cpu)) {              \
		} else

#endif /* module section */

#endif /* SNV_PLATFORM_KAPI_H */
