// SPDX-License-Identifier: GPL-2.0
/*
 * Compile-time proof that the platform header agrees with this kernel: the
 * opaque storage holds the real objects, the stable layouts are the
 * kernel's, and the constants have the kernel's values. No code.
 */
#include <linux/atomic.h>
#include <linux/bio.h>
#include <linux/blk_types.h>
#include <linux/blkdev.h>
#include <linux/build_bug.h>
#include <linux/bvec.h>
#include <linux/capability.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/falloc.h>
#include <linux/gfp.h>
#include <linux/mutex.h>
#include <linux/numa.h>
#include <linux/rbtree.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/signal.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/stddef.h>
#include <linux/time64.h>
#include <linux/types.h>
#include <linux/version.h>
#include <linux/wait.h>

#define KAPI_IMPL
#include "kapi.h"
#include "kapi_flags.h"

/* Opaque storage: large and aligned enough for the kernel's object. */
#define SNV_FITS(kapi, real)                                                                \
	static_assert(sizeof(struct kapi) >= sizeof(real), #real " fits in struct " #kapi); \
	static_assert(__alignof__(struct kapi) >= __alignof__(real), #real " is aligned in struct " #kapi)

// Sizes are compared with >= because this storage is only reserved room that the kernel's object
// is built in, so spare bytes do no harm. How big a lock is depends on the kernel's configuration:
// lock debugging makes a spinlock or mutex larger, and a build whose storage is too small stops
// here. The first argument is a bare struct tag, the second a full type name.
SNV_FITS(kapi_spinlock, spinlock_t);
SNV_FITS(kapi_semaphore, struct semaphore);
SNV_FITS(kapi_mutex, struct mutex);
SNV_FITS(kapi_rw_semaphore, struct rw_semaphore);
SNV_FITS(kapi_wait_queue_head, wait_queue_head_t);
SNV_FITS(kapi_wait_queue_entry, struct wait_queue_entry);
SNV_FITS(kapi_completion, struct completion);
// bioset_init fills this storage through the SNV_BIO_SET cast, so a struct smaller than the
// kernel's would let it write over whatever follows.
SNV_FITS(kapi_bio_set, struct bio_set);
SNV_FITS(kapi_bdops, struct block_device_operations);

/* Stable layouts: the same size, alignment and field offsets. */
#define SNV_SAME_SHAPE(kapi, real)                                                    \
	static_assert(sizeof(kapi) == sizeof(real), #kapi " has the size of " #real); \
	static_assert(__alignof__(kapi) == __alignof__(real), #kapi " has the alignment of " #real)
// Matching struct sizes do not show that the fields are in the same order, so each field's offset
// and width are compared too. The null pointers are never followed, since sizeof does not evaluate
// its operand. Types are not compared: a signed and an unsigned field of equal width pass.
#define SNV_SAME_FIELD(kapi, real, kfield, rfield)                                        \
	static_assert(offsetof(kapi, kfield) == offsetof(real, rfield) &&                 \
			      sizeof(((kapi *)0)->kfield) == sizeof(((real *)0)->rfield), \
		      #kapi "." #kfield " lies where " #real "." #rfield " does")

SNV_SAME_SHAPE(struct kapi_atomic, atomic_t);
SNV_SAME_FIELD(struct kapi_atomic, atomic_t, counter, counter);

SNV_SAME_SHAPE(struct kapi_timespec64, struct timespec64);
SNV_SAME_FIELD(struct kapi_timespec64, struct timespec64, tv_sec, tv_sec);
SNV_SAME_FIELD(struct kapi_timespec64, struct timespec64, tv_nsec, tv_nsec);

// Alignment matters beyond access here: the kernel keeps a node's colour in the low bits of
// __rb_parent_color, next to the parent's address, which works only if node addresses leave those
// bits clear.
SNV_SAME_SHAPE(struct kapi_rb_node, struct rb_node);
SNV_SAME_FIELD(struct kapi_rb_node, struct rb_node, __rb_parent_color, __rb_parent_color);
SNV_SAME_FIELD(struct kapi_rb_node, struct rb_node, rb_right, rb_right);
SNV_SAME_FIELD(struct kapi_rb_node, struct rb_node, rb_left, rb_left);
SNV_SAME_SHAPE(struct kapi_rb_root, struct rb_root);
SNV_SAME_FIELD(struct kapi_rb_root, struct rb_root, rb_node, rb_node);

// kapi_bio_iter hands out a pointer into the live bio, so writes through this type change the bio
// itself. An 8-byte sector and three 4-byte fields take 20 bytes packed but 24 when padded to
// 8-byte alignment. The offsets 0, 8, 12 and 16 are the same either way, so only the shape check
// notices a packing difference.
SNV_SAME_SHAPE(struct kapi_bvec_iter, struct bvec_iter);
SNV_SAME_FIELD(struct kapi_bvec_iter, struct bvec_iter, bi_sector, bi_sector);
SNV_SAME_FIELD(struct kapi_bvec_iter, struct bvec_iter, bi_size, bi_size);
SNV_SAME_FIELD(struct kapi_bvec_iter, struct bvec_iter, bi_idx, bi_idx);
SNV_SAME_FIELD(struct kapi_bvec_iter, struct bvec_iter, bi_bvec_done, bi_bvec_done);

// kapi_bio_io_vec returns the bio's vector array, so the size is also the step from one element to
// the next. Swapping bv_len and bv_offset would keep that size, and only the offset checks would
// catch it.
SNV_SAME_SHAPE(struct kapi_bio_vec, struct bio_vec);
SNV_SAME_FIELD(struct kapi_bio_vec, struct bio_vec, bv_page, bv_page);
SNV_SAME_FIELD(struct kapi_bio_vec, struct bio_vec, bv_len, bv_len);
SNV_SAME_FIELD(struct kapi_bio_vec, struct bio_vec, bv_offset, bv_offset);

/* current->bio_list points at two of them: the running entry's, then the older. */
SNV_SAME_SHAPE(struct kapi_bio_list, struct bio_list);
SNV_SAME_FIELD(struct kapi_bio_list, struct bio_list, head, head);
SNV_SAME_FIELD(struct kapi_bio_list, struct bio_list, tail, tail);

/* The module's entries of its own disks' tables have the kernel's types. */
#define SNV_SAME_ENTRY(field)                                                                             \
	static_assert(__builtin_types_compatible_p(typeof(((struct kapi_blockdev_ops *)0)->field),        \
						   typeof(((struct block_device_operations *)0)->field)), \
		      "kapi_blockdev_ops." #field " has the kernel's type")
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 5, 0)
// 6.5 changed the arguments of both entries, so their types are compared only on kernels before
// it.
SNV_SAME_ENTRY(open);
SNV_SAME_ENTRY(release);
#endif
SNV_SAME_ENTRY(ioctl);
// The kernel's bio_end_io_t is a function type, hence the added star. kapi_bio_set_end_io stores
// the pointer without a cast and bio_endio calls it directly.
static_assert(__builtin_types_compatible_p(kapi_bio_end_io_t, bio_end_io_t *),
	      "kapi_bio_end_io_t is the kernel's completion type");

/* Scalar types the glue passes through by cast. */
SNV_SAME_SHAPE(kapi_gfp_t, gfp_t);
// The read and write trampolines in kapi_chrdev.c cast a loff_t pointer to this type, so the file
// position is updated through it and the width must be exact.
SNV_SAME_SHAPE(kapi_loff_t, loff_t);
SNV_SAME_SHAPE(kapi_pid_t, pid_t);
SNV_SAME_SHAPE(kapi_size_t, size_t);
SNV_SAME_SHAPE(kapi_ssize_t, ssize_t);
SNV_SAME_SHAPE(kapi_dev_t, dev_t);
SNV_SAME_SHAPE(kapi_sector_t, sector_t);
SNV_SAME_SHAPE(kapi_blk_status_t, blk_status_t);
/* 6.1 still has blk_qc_t, as the polling cookie; request entries no longer return it. */
SNV_SAME_SHAPE(kapi_blk_qc_t, blk_qc_t);

/* Constants. */
#define SNV_SAME_VALUE(kapi, real) static_assert((kapi) == (real), #kapi " equals the kernel's " #real)

// The glue returns kernel errors untranslated, such as -EBUSY from kapi_register_chrdev, so the
// module's numbers must be the kernel's.
SNV_SAME_VALUE(KAPI_EPERM, EPERM);
SNV_SAME_VALUE(KAPI_ENOENT, ENOENT);
SNV_SAME_VALUE(KAPI_EINTR, EINTR);
SNV_SAME_VALUE(KAPI_EIO, EIO);
SNV_SAME_VALUE(KAPI_EBADF, EBADF);
SNV_SAME_VALUE(KAPI_ENOMEM, ENOMEM);
SNV_SAME_VALUE(KAPI_EACCES, EACCES);
SNV_SAME_VALUE(KAPI_EFAULT, EFAULT);
SNV_SAME_VALUE(KAPI_EBUSY, EBUSY);
SNV_SAME_VALUE(KAPI_ENODEV, ENODEV);
SNV_SAME_VALUE(KAPI_EINVAL, EINVAL);
SNV_SAME_VALUE(KAPI_ENOSPC, ENOSPC);
SNV_SAME_VALUE(KAPI_EOPNOTSUPP, EOPNOTSUPP);
SNV_SAME_VALUE(KAPI_ERESTARTSYS, ERESTARTSYS);

// Some architectures offer several page sizes, so a kernel built with a different one fails here.
// Size and shift are checked separately, since code may use either.
SNV_SAME_VALUE(KAPI_PAGE_SIZE, PAGE_SIZE);
SNV_SAME_VALUE(KAPI_PAGE_SHIFT, PAGE_SHIFT);
SNV_SAME_VALUE(KAPI_CAP_SYS_ADMIN, CAP_SYS_ADMIN);
SNV_SAME_VALUE(KAPI_TASK_COMM_LEN, TASK_COMM_LEN);
SNV_SAME_VALUE(KAPI_TASK_INTERRUPTIBLE, TASK_INTERRUPTIBLE);
// These are single bits that combine by OR: TASK_KILLABLE is WAKEKILL with UNINTERRUPTIBLE, and
// TASK_IDLE is UNINTERRUPTIBLE with NOLOAD.
SNV_SAME_VALUE(KAPI_TASK_WAKEKILL, TASK_WAKEKILL);
SNV_SAME_VALUE(KAPI_TASK_NOLOAD, TASK_NOLOAD);
SNV_SAME_VALUE(KAPI_TASK_UNINTERRUPTIBLE, TASK_UNINTERRUPTIBLE);

/* Every allocation flag and mask the module uses comes out as the kernel's (kapi_flags.h). */
#define SNV_SAME_GFP(kapi, real) \
	SNV_SAME_VALUE((__force unsigned int)SNV_GFP(kapi), (__force unsigned int)(real))
SNV_SAME_GFP(KAPI___GFP_HIGH, __GFP_HIGH);
SNV_SAME_GFP(KAPI___GFP_IO, __GFP_IO);
SNV_SAME_GFP(KAPI___GFP_FS, __GFP_FS);
SNV_SAME_GFP(KAPI___GFP_ZERO, __GFP_ZERO);
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 3, 0)
// 6.3 removed __GFP_ATOMIC, which leaves no kernel name to compare with.
SNV_SAME_GFP(KAPI___GFP_ATOMIC, __GFP_ATOMIC);
#endif
SNV_SAME_GFP(KAPI___GFP_DIRECT_RECLAIM, __GFP_DIRECT_RECLAIM);
SNV_SAME_GFP(KAPI___GFP_KSWAPD_RECLAIM | KAPI___GFP_HIGH, __GFP_KSWAPD_RECLAIM | __GFP_HIGH);
SNV_SAME_GFP(KAPI___GFP_NOWARN, __GFP_NOWARN);
SNV_SAME_GFP(KAPI___GFP_RECLAIM, __GFP_RECLAIM);
SNV_SAME_GFP(KAPI_GFP_ATOMIC, GFP_ATOMIC);
// Combinations are checked as well as single flags, because correct single translations do not
// prove that a translated OR is the OR of the translations.
SNV_SAME_GFP(KAPI_GFP_ATOMIC | KAPI___GFP_NOWARN, GFP_ATOMIC | __GFP_NOWARN);
SNV_SAME_GFP(KAPI_GFP_NOWAIT, GFP_NOWAIT);
SNV_SAME_GFP(KAPI_GFP_NOWAIT | KAPI___GFP_ZERO, GFP_NOWAIT | __GFP_ZERO);
SNV_SAME_GFP(KAPI_GFP_NOIO, GFP_NOIO);
SNV_SAME_GFP(KAPI_GFP_NOFS, GFP_NOFS);
SNV_SAME_GFP(KAPI_GFP_NOFS | KAPI___GFP_NOWARN, GFP_NOFS | __GFP_NOWARN);
// GFP_NOFS brings direct reclaim into this mask, so an allocation with it may sleep despite the
// GFP_ATOMIC part.
SNV_SAME_GFP(KAPI_GFP_NOFS | KAPI_GFP_ATOMIC, GFP_NOFS | GFP_ATOMIC);
SNV_SAME_GFP(KAPI_GFP_KERNEL, GFP_KERNEL);
SNV_SAME_GFP(KAPI_GFP_KERNEL | KAPI___GFP_ZERO, GFP_KERNEL | __GFP_ZERO);
SNV_SAME_GFP(KAPI_GFP_KERNEL | KAPI___GFP_NOWARN, GFP_KERNEL | __GFP_NOWARN);

#define SNV_SAME_BITS(kapi, real) SNV_SAME_VALUE(kapi, (__force unsigned int)(real))
// From 5.16 on kapi_submit_bio_noacct returns this constant itself, as the kernel no longer
// supplies a value.
SNV_SAME_VALUE(KAPI_BLK_QC_T_NONE, BLK_QC_T_NONE);
SNV_SAME_BITS(KAPI_BLK_STS_OK, BLK_STS_OK);
SNV_SAME_BITS(KAPI_BLK_STS_IOERR, BLK_STS_IOERR);
// kapi_bio_opf and kapi_bio_set_opf pass bi_opf through whole, with the request flags above the
// operation, so these values are used in the kernel's field as they are.
SNV_SAME_BITS(KAPI_REQ_OP_READ, REQ_OP_READ);
SNV_SAME_BITS(KAPI_REQ_OP_WRITE, REQ_OP_WRITE);
SNV_SAME_BITS(KAPI_REQ_OP_FLUSH, REQ_OP_FLUSH);
SNV_SAME_BITS(KAPI_REQ_OP_DISCARD, REQ_OP_DISCARD);
SNV_SAME_VALUE(KAPI_BIOSET_NEED_BVECS, BIOSET_NEED_BVECS);
SNV_SAME_VALUE(KAPI_BIOSET_NEED_RESCUER, BIOSET_NEED_RESCUER);
SNV_SAME_BITS(KAPI_REQ_OP_WRITE_ZEROES, REQ_OP_WRITE_ZEROES);
// kapi_blkdev_get_by_dev casts this number to fmode_t, or to blk_mode_t from 6.9 on.
SNV_SAME_BITS(KAPI_FMODE_READ, FMODE_READ);
SNV_SAME_VALUE(KAPI_NUMA_NO_NODE, NUMA_NO_NODE);
/* The module builds device numbers as (major << 20) | minor. */
SNV_SAME_VALUE(20, MINORBITS);
/* The module's "no bouncing" limit is 0 (6.12 has a feature bit instead, kapi_disk.c). */
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 12, 0)
SNV_SAME_VALUE(0, BLK_BOUNCE_NONE);
#endif

// Cache flags are compared after SNV_SLAB has translated them, so the module's own numbers may
// differ from the kernel's.
#define SNV_SAME_SLAB(kapi, real) \
	SNV_SAME_VALUE((__force unsigned long)SNV_SLAB(kapi), (__force unsigned long)(real))
SNV_SAME_SLAB(KAPI_SLAB_HWCACHE_ALIGN, SLAB_HWCACHE_ALIGN);
SNV_SAME_SLAB(KAPI_SLAB_RECLAIM_ACCOUNT, SLAB_RECLAIM_ACCOUNT);
SNV_SAME_SLAB(KAPI_SLAB_HWCACHE_ALIGN | KAPI_SLAB_RECLAIM_ACCOUNT, SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT);

/* Files and the I/O thread's task. */
SNV_SAME_VALUE(KAPI_FALLOC_FL_ZERO_RANGE, FALLOC_FL_ZERO_RANGE);
SNV_SAME_VALUE(KAPI_PF_NOFREEZE, PF_NOFREEZE);
SNV_SAME_VALUE(KAPI_PF_LOCAL_THROTTLE, PF_LOCAL_THROTTLE);
// The length includes the terminating null, so a 16-byte array holds a name of 15 characters.
static_assert(sizeof(((struct task_struct *)0)->comm) == KAPI_TASK_COMM_LEN,
	      "task_struct.comm holds KAPI_TASK_COMM_LEN bytes");
// An architecture with more signals would have dispositions beyond those 64, so the build stops
// there.
static_assert(_NSIG == 64, "a process has the 64 signal dispositions kapi_ignore_catchable_signals sets");
