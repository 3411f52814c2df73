/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The simulated kernel's controls, for tests (namespace sim).
 *
 * The simulation implements every kapi_* call of platform/kapi.h with the
 * kernel's semantics; this header is how a test sets the scene and looks
 * behind it:
 *
 *   processes and tasks   create_process, fork_process, create_thread,
 *                         main_task, run_as, spawn, send_signal,
 *                         set_task_cpu, ...
 *   user memory           map_user, unmap_user, user_ptr
 *   system calls          sys_open, sys_ioctl, sys_read, sys_write,
 *                         sys_dup, sys_close (as the current task)
 *   files                 install_file, host_file, host_path, file_is_open,
 *                         file_refs, file_counts, clear_file_counts,
 *                         file_faults, set_file_faults
 *   block devices         create_disk, add_partition, remove_disk, lookup_bdev,
 *                         bdev_open_count, disk_store_write, disk_store_read,
 *                         disk_store_bytes, fail_disk_io, hold_completions,
 *                         held_completions, release_completion(s),
 *                         disk_io_log (the simulation's disks); mount_fs,
 *                         umount_fs, freeze_count, fs_frozen, fail_freeze,
 *                         fail_thaw, fail_fsync, fsync_calls (file systems);
 *                         blk_read, blk_write, blk_start, blk_done, blk_wait
 *                         (I/O as the current task); blk_open, blk_pread,
 *                         blk_pwrite, blk_close (block-device files);
 *                         bio_remapped, bio_chained, bio_remaining, bio_blkg,
 *                         bdops_view
 *   kernel symbols        register_symbol, blk_mq_submit_bio_addr,
 *                         simdisk_submit_bio_addr
 *   the module            insmod, rmmod, module_loaded, module_refcount
 *   kernel log            klog, klog_clear, klog_contains, klog_count
 *   memory                live, nothing_live, shrink_memory
 *   fault injection       fail_nth, fail_site, on_fault_fired, clear_faults, faults_fired,
 *                         fault_hits, sites_hit, sites_failed
 *   clock                 set_time_scale, advance_clock_ms, jiffies
 *   debug checks          violations, clear_violations
 *   interrupt context     run_in_irq, run_in_irq_async, irq_sync, set_irq_window
 *   workqueues, RAM       kworker_task, work_sync, set_totalram_pages
 *   everything            reset
 *
 * A host thread that calls into the simulation without a task is given
 * one: the first such thread becomes init (pid 1, CAP_SYS_ADMIN), later
 * ones become further threads of init. sim::Task is the kernel's
 * task_struct, so kapi_get_current() compares equal to the sim::Task of
 * the running task.
 */
#ifndef SNV_SIM_SIM_H
#define SNV_SIM_SIM_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct task_struct;
struct bio;
struct block_device;
struct gendisk;
struct request_queue;
struct super_block;
struct kapi_bdops;

namespace sim
{

using Task = ::task_struct;
struct Process;

/* ---- processes and tasks ------------------------------------------------ */

/* A new process with one thread named comm. A null parent makes it a child
 * of init. cap_sys_admin gives its thread every capability, else none. */
Process *create_process(std::string comm, Process *parent = nullptr, bool cap_sys_admin = true);
/* A child of `forker` (its parent task): a copy of the forker's process,
 * with the descriptor table's files shared, the address space copied and
 * the signal-handler table copied. An empty comm keeps the forker's. */
Process *fork_process(Task *forker, std::string comm = {});
/* The process exits: its files are closed (the last close calls release),
 * its address space is unmapped, its threads count as exited. */
void exit_process(Process *p);
Process *init_process();
Task *main_task(Process *p);
/* Another thread of p, sharing its address space, descriptor table and
 * signal-handler table; its parent is the process's parent, as in Linux. */
Task *create_thread(Process *p, std::string comm);
Process *process_of(Task *t);
/* The calling host thread's task. */
Task *current();

int pid(Task *t);
int tgid(Process *p);
std::string comm(Task *t);
void set_comm(Task *t, std::string_view comm); /* cut to 15 bytes */
Task *parent(Task *t);
void set_parent(Task *t, Task *parent);
int nice(Task *t);
void set_nice(Task *t, int nice);
unsigned int flags(Task *t);
void set_flags(Task *t, unsigned int flags);
bool capable(Task *t, int cap = 21 /* CAP_SYS_ADMIN */);
void set_capable(Task *t, int cap, bool on);

/* Signal-handler table entries (the kernel's SIG_DFL and SIG_IGN). */
constexpr unsigned long SIG_DEFAULT = 0;
constexpr unsigned long SIG_IGNORE = 1;
unsigned long sig_handler(Process *p, int sig); /* sig 1..64 */
void set_sig_handler(Process *p, int sig, unsigned long handler);

/* Sends sig to the task: unless its process ignores it, the pending flag is
 * set and an interruptible sleep ends. SIGKILL (9) is fatal to the whole
 * process: every thread gets it and killable sleeps end too. */
void send_signal(Task *t, int sig);
bool signal_pending(Task *t);
void clear_signal(Task *t);

/* The task's state: 0 running, else the sleep state (KAPI_TASK_*). */
int task_state(Task *t);

/* The simulation has NR_SIM_CPUS CPUs, all possible. A task runs on the one
 * its pid names (pid modulo the count; interrupts on CPU 0) until it is
 * moved, which a test does to show a task migrating between two calls. */
constexpr int NR_SIM_CPUS = 4;
void set_task_cpu(Task *t, int cpu);
/* Waits (host time, up to timeout_ms) until t is blocked in a sleep (any
 * sleeping call, past its last check); false on time-out. Lets a test act
 * only once a task waits. */
bool wait_until_sleeping(Task *t, int timeout_ms = 5000);

/* ---- running as a task ---------------------------------------------------- */

/* Runs fn on the calling host thread acting as t, then restores the
 * previous task. A task left holding locks or with interrupts disabled is
 * a violation. */
void run_as(Task *t, const std::function<void()> &fn);
/* Runs fn on a new host thread acting as t; join the thread. */
std::thread spawn(Task *t, std::function<void()> fn);

/* ---- user memory ----------------------------------------------------------- */

/* Maps len zero-filled bytes (rounded up to pages) in p's address space and
 * returns the user address. Mappings are apart by an unmapped page. */
unsigned long map_user(Process *p, std::size_t len, bool writable = true);
bool unmap_user(Process *p, unsigned long addr);
/* The host memory behind [addr, addr+len) when one mapping holds it all,
 * else nullptr. */
void *user_ptr(Process *p, unsigned long addr, std::size_t len = 1);

/* ---- system calls, made by the current task -------------------------------- */

constexpr int SIM_O_RDONLY = 0;
constexpr int SIM_O_WRONLY = 1;
constexpr int SIM_O_RDWR = 2;

/* Opens the character device (major, minor): a descriptor, or -ENXIO when
 * nothing is registered there, or the open operation's error. */
int sys_open(unsigned int major, unsigned int minor, int oflags = SIM_O_RDWR);
/* The raw result of unlocked_ioctl; -EBADF, -ENOTTY. */
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
/* buf is a user address of the current process. */
long sys_read(int fd, unsigned long buf, std::size_t len);
long sys_write(int fd, unsigned long buf, std::size_t len);
int sys_dup(int fd);
/* Release runs when the last descriptor of the open file goes. */
int sys_close(int fd);

/* ---- files ------------------------------------------------------------------- */

/*
 * Regular files backed by host files, installed in a process's descriptor
 * table. kapi_fget/kapi_fput reach them (and character devices) through the
 * current task's process; the last reference closes the host descriptor.
 * Their operations move data between the host file and the current
 * process's user memory as a file system's would: a range above user space
 * gives -EFAULT; otherwise the mapped (for reads, writable) start of the
 * range moves and its length is the result, -EFAULT when that is nothing.
 * Reads at or past the end of the file return short counts or 0; writes
 * extend it. Lengths are cut to MAX_RW_COUNT, as the system calls cut
 * them. A call of an operation the file lacks is a "file: " violation and
 * gives -EINVAL (-EOPNOTSUPP for fallocate).
 */
enum class Fallocate {
	None,         /* no fallocate operation */
	ZeroRange,    /* modes 0 and FALLOC_FL_ZERO_RANGE, with or without KEEP_SIZE */
	NotSupported, /* answers -EOPNOTSUPP to every mode */
	Fails,        /* answers FileFaults::fallocate_error */
};
struct FileOps {
	bool read = true, write = true; /* the file's read and write */
	bool read_iter = false, write_iter = false;
	Fallocate fallocate = Fallocate::ZeroRange;
	/* Takes direct transfers (kapi_file_aio_start) of pieces aligned to
	 * SIM_FILE_BLOCK; needs the iter operations. */
	bool direct = false;
};
constexpr FileOps RW_OPS{};
constexpr FileOps ITER_OPS{false, false, true, true, Fallocate::ZeroRange};
constexpr FileOps DIRECT_OPS{false, false, true, true, Fallocate::ZeroRange, true};
/* The block of the file system host files live on, to which direct
 * transfers are aligned. */
constexpr unsigned int SIM_FILE_BLOCK = 4096;
constexpr FileOps NO_OPS{false, false, false, false, Fallocate::None};

/* Faults of one file; the defaults inject none. */
struct FileFaults {
	/* Writes fail with -ENOSPC once this many bytes were written since the
	 * faults were set; the write that reaches the limit is cut short. */
	long long enospc_after = -1;
	/* Each read moves at most this many bytes (0: no limit). */
	long short_read_max = 0;
	/* -EIO, moving nothing, for reads or writes whose range meets
	 * [eio_from, eio_to); eio_to -1 is the end of any file. */
	bool eio_reads = false, eio_writes = false;
	long long eio_from = 0, eio_to = -1;
	/* What a Fallocate::Fails file answers. */
	int fallocate_error = -5;
};

/* Calls of each operation (failed ones too) and the bytes they moved. */
struct OpCount {
	long calls = 0;
	long long bytes = 0;
};
struct FileCounts {
	OpCount read, write, read_iter, write_iter, fallocate;
	/* Of read_iter and write_iter: those over kernel pages, not user memory,
	 * and of those the direct transfers. */
	OpCount read_pages, write_pages, read_direct, write_direct;
	long calls() const
	{
		return read.calls + write.calls + read_iter.calls + write_iter.calls + fallocate.calls;
	}
};

struct HostFile;

/* Opens (creating it when missing, never truncating) the host file at path,
 * or a new empty temporary file when path is empty (removed at reset), as
 * an open file of access mode oflags in p's descriptor table: the lowest
 * free descriptor, or -errno. Reads through a write-only file and writes
 * or fallocate through a read-only one give -EBADF. */
int install_file(Process *p, const std::string &path = {}, const FileOps &ops = RW_OPS,
		 const FileFaults &faults = {}, int oflags = SIM_O_RDWR);
/* The host file behind p's descriptor fd, or nullptr. Valid until reset,
 * also after the file is closed. */
HostFile *host_file(Process *p, int fd);
std::string host_path(HostFile *h);
/* False once the last reference (descriptor or fget) is gone. */
bool file_is_open(HostFile *h);
/* References held on the open file: descriptors and fgets. */
long file_refs(HostFile *h);
FileCounts file_counts(HostFile *h);
void clear_file_counts(HostFile *h);
FileFaults file_faults(HostFile *h);
/* Replaces the file's faults; the -ENOSPC count starts again. */
void set_file_faults(HostFile *h, const FileFaults &faults);

/* ---- the module -------------------------------------------------------------- */

/* Loads the module: calls init as the current task and returns its result
 * (negative: not loaded; -EEXIST when a module is loaded). Character
 * devices registered while it is loaded are its own: each open file of
 * them holds a reference. */
int insmod(int (*init)(void), void (*exit)(void), std::string name = "snvdriver");
/* -EBUSY while a reference is held, -ENOENT when none is loaded; else calls
 * exit and returns 0. Devices exit left registered are violations. */
int rmmod();
bool module_loaded();
int module_refcount();

/* ---- kernel log ---------------------------------------------------------------- */

/* One printed line without its level prefix or newline; level 0..7 (4 when
 * the format had none). SNV_SIM_KLOG=1 echoes lines to stderr. */
struct LogLine {
	int level;
	std::string text;
};
std::vector<LogLine> klog();
void klog_clear();
bool klog_contains(std::string_view text);
std::size_t klog_count(std::string_view text);

/* ---- memory -------------------------------------------------------------------- */

/* Live objects allocated since the last reset and not yet freed. */
struct MemStats {
	long kmalloc;       /* kmalloc blocks */
	long slab_objects;  /* objects of slab caches */
	long caches;        /* slab caches */
	long pages;         /* pages (an order-n allocation counts 2^n) */
	long bios = 0;      /* bios allocated or split and not yet put */
	long biosets = 0;   /* bio sets initialised and not yet exited */
	long disks = 0;     /* disks of kapi_blk_alloc_disk not yet released */
	long shrinkers = 0; /* shrinkers registered and not unregistered */
	/* Bytes the kernel would charge for them: a kmalloc block its size
	 * class (SLUB's on x86-64: 8 .. 8192 bytes, then whole pages of the
	 * next order), a slab object its cache's object size, pages 4096 each. */
	long long kmalloc_bytes = 0, slab_bytes = 0, page_bytes = 0;
	long total() const
	{
		return kmalloc + slab_objects + caches + pages + bios + biosets + disks + shrinkers;
	}
	long long bytes() const { return kmalloc_bytes + slab_bytes + page_bytes; }
};
MemStats live();
bool nothing_live();
/* Reclaim as the kernel's shrink_slab makes it: every registered shrinker
 * is asked to free up to nr objects, in the calling task; what they freed. */
unsigned long shrink_memory(unsigned long nr);

/* ---- fault injection ------------------------------------------------------------- */

/*
 * Fault points: every kapi call with a `site` argument is a hit of one kind
 * at a site (the calling function's name, a string that lives for the
 * whole run). SIM_FAULT_KINDS is the one list of the kinds, X(kind, name)
 * each: the enum, fault_name and fault_kinds come from it. The names are
 * stable; new kinds are added at the end. Any matches every kind.
 */
#define SIM_FAULT_KINDS(X)                                                                       \
	X(Alloc, "kmalloc")                  /* kapi_kmalloc */                                  \
	X(Slab, "kmem_cache_alloc")          /* kapi_kmem_cache_alloc */                         \
	X(SlabCreate, "kmem_cache_create")   /* kapi_kmem_cache_create */                        \
	X(Page, "alloc_pages")               /* kapi_alloc_pages */                              \
	X(CopyFromUser, "copy_from_user")    /* kapi_copy_from_user */                           \
	X(CopyToUser, "copy_to_user")        /* kapi_copy_to_user */                             \
	X(ChrdevRegister, "register_chrdev") /* kapi_register_chrdev */                          \
	X(Fget, "fget")                      /* kapi_fget (site "fget"): NULL as for a closed    \
						descriptor */                                    \
	X(FileIo, "file_io")                 /* a host file's operations (site: "read", "write", \
						"read_iter", "write_iter", "fallocate"): -EIO,   \
						nothing moved */                                 \
	X(BioAlloc, "bio_alloc_bioset")      /* kapi_bio_alloc_bioset: NULL */                   \
	X(BioSplit, "bio_split")             /* kapi_bio_split: NULL, the bio unchanged */       \
	X(BiosetInit, "bioset_init")         /* kapi_bioset_init: -ENOMEM */                     \
	X(BlkdevRegister, "register_blkdev") /* kapi_register_blkdev: -EBUSY */                  \
	X(DiskAlloc, "blk_alloc_disk")       /* kapi_blk_alloc_disk: NULL */                     \
	X(DiskAdd, "device_add_disk")        /* kapi_device_add_disk: -ENOMEM, the disk not added */

enum class Fault {
	Any,
#define SIM_FAULT_ENUM(kind, name) kind,
	SIM_FAULT_KINDS(SIM_FAULT_ENUM)
#undef SIM_FAULT_ENUM
};
/* "any" for Any. */
const char *fault_name(Fault kind);
/* Every kind but Any, in the list's order: what a sweep of every fault
 * point iterates. */
const std::vector<Fault> &fault_kinds();

/* Fails the nth hit (counted from this call, from 1) of kind, only at site
 * when one is given; persistent: that hit and every later one. */
void fail_nth(Fault kind, long n, bool persistent = false, std::string site = "");
/* Fails every hit at site (of kind, when not Any). */
void fail_site(std::string site, Fault kind = Fault::Any);
/* Runs fn on the failing task each time a failure is injected, before the
 * failing call returns: what a task that slept in the failing call (a user
 * page fault) lets other tasks do meanwhile. */
void on_fault_fired(std::function<void()> fn);
/* Drops the rules and the hook, and zeroes the counts below. */
void clear_faults();
/* Failures injected since the last clear. */
long faults_fired();
/* Hits of kind since the last clear. */
long fault_hits(Fault kind);
/* Distinct sites hit by kind since the last clear, sorted. */
std::vector<std::string> sites_hit(Fault kind = Fault::Any);
/* Sites of the injected failures, in order ("kind@site"). */
std::vector<std::string> sites_failed();

/* ---- clock ----------------------------------------------------------------------- */

/*
 * Simulated time runs at scale times host time (1 by default; 1000 makes
 * msleep(1000) take about 1 ms; 0 stops it). Jiffies (HZ 250), timed
 * sleeps and the coarse wall clock follow it and never go back.
 */
void set_time_scale(double scale);
double time_scale();
/* Moves simulated time forward at once; timed sleeps that expire end. */
void advance_clock_ms(unsigned long ms);
unsigned long jiffies();

/* ---- debug checks ---------------------------------------------------------------- */

/*
 * Kernel-debug findings, each a line that begins with its kind:
 *   "sleep-in-atomic: " a sleeping call (or an allocation that may reclaim)
 *       under a spinlock, with interrupts disabled, or in interrupt context
 *   "blocking-not-running: " a sleeping call after the task state was set
 *   "bad-unlock: " releasing a lock not held, or a mutex by a non-owner
 *   "lock-order: " a lock-class order that inverts an earlier one
 *   "recursive-lock: " taking a lock (or its class) already held
 *   "irq-unsafe-lock: " a spinlock class taken in interrupt context and
 *       elsewhere with interrupts enabled
 *   "uninit: " an embedded object used before its init call
 *   "memory: " bad frees, caches destroyed with objects left
 *   "task: " a task leaves run_as or spawn holding a spinlock, interrupts
 *       disabled or its state set; a system call returns holding a
 *       spinlock, mutex or rw semaphore; interrupt context ends holding
 *       any lock
 *   "module: " module frame errors (devices left registered, ...)
 *   "file: " a file operation the file does not have, fput of what is not
 *       an open file
 *   "sched: " a negative schedule_timeout
 *   "block: " a bio used after its last put, bio_chain of a bio that has a
 *       completion already, bio_split out of range, a bio set exited with
 *       bios out or initialised twice, blk_mq_submit_bio for a bio-based
 *       disk, a disk released while added or with its queue not cleaned
 *       up, block majors or disks the module left behind at exit
 * Each is also echoed to stderr unless SNV_SIM_QUIET=1.
 */
std::vector<std::string> violations();
void clear_violations();

/* ---- interrupt context ----------------------------------------------------------- */

/*
 * fn runs on the simulation's interrupt thread, in interrupt context with
 * interrupts disabled (sleeping there is a violation); current is the idle
 * task, pid 0 "swapper/0", as for an interrupt on an idle CPU. run_in_irq
 * waits for fn; the async form queues it (in order) and returns. Called
 * from interrupt context, both run fn at once.
 */
void run_in_irq(std::function<void()> fn);
void run_in_irq_async(std::function<void()> fn);
/* Waits until every queued interrupt function has run. */
void irq_sync();
/* While max_ns is not 0, a task that turns interrupts back on (the restore
 * of spin_unlock_irqrestore) is held up a random time below max_ns, as by
 * an interrupt arriving there: it widens the windows between a task's
 * locked steps, so that races between them show in a test. reset turns it
 * off. */
void set_irq_window(unsigned int max_ns);

/* The kernel worker task that runs every queued work item, in process
 * context. work_sync waits (host time) until no item is queued or running. */
Task *kworker_task();
void work_sync();
/* What kapi_totalram_pages answers until reset (4 GiB of pages). */
void set_totalram_pages(unsigned long pages);

/* ---- block layer --------------------------------------------------------------- */

/*
 * The block layer of Linux 5.15: bios, bio sets, the submission loop with
 * current->bio_list, block devices opened by number, disks registered by
 * the module, and disks of the simulation's own that tests create.
 *
 * Device numbers are the kernel's (major << 20 | minor). Opening a number
 * that no live device has gives ERR_PTR(-ENXIO) (6), as for a deleted disk
 * or a partition of no sectors. Every open calls the open entry of the
 * disk's table at that moment, with the opening task as current and the
 * disk's open_mutex held (for a partition: the whole disk's device, on the
 * partition's first open); every put calls release likewise. An open takes
 * a reference on the module that owns the disk's table (kapi_bdops_init's
 * owner), so rmmod answers -EBUSY while one is open; it fails with -ENXIO
 * while that module is going.
 *
 * Submission (kapi_submit_bio_noacct) is 5.15's: a bio that is not
 * BIO_REMAPPED is checked against the end of its device (beyond it: ended
 * at once with BLK_STS_IOERR) and, for a partition, remapped (bi_sector +=
 * bd_start_sect when it has sectors; BIO_REMAPPED set; bi_bdev stays the
 * partition). Inside the loop (current->bio_list set) the bio is only
 * appended to current->bio_list[0]. At top level the loop installs a fresh
 * pair of lists on the task and hands each bio to its disk's table as it
 * is now (its submit_bio, or blk_mq_submit_bio when it has none); after
 * each call the bios it submitted for other queues come first, then those
 * for the same queue, then those pending before. A bio for a deleted disk
 * or cleaned-up queue ends with BLK_STS_IOERR when its turn comes.
 * Inside the loop these are findings: an allocation with __GFP_IO, and one
 * that may wait for a bio set's pool while a bio of that set is parked on
 * current->bio_list and the set has no BIOSET_NEED_RESCUER. A bio with
 * segments from a set without BIOSET_NEED_BVECS is a finding and NULL.
 *
 * bio_endio is 5.15's: a bio with BIO_CHAIN ends when its __bi_remaining
 * reaches 0 (clearing the flag), one without ends at once; a chained
 * child's error becomes its parent's unless the parent has one.
 * kapi_bio_inc_remaining raises __bi_remaining alone, so an end_io may
 * complete its bio again whether or not it was chained. bio_split gives a
 * clone (bi_vcnt 0, sharing the vector) that keeps BIO_REMAPPED.
 * del_gendisk takes the disk's open_mutex, as 5.15 does, and it and
 * blk_cleanup_queue wait until entry calls in progress have returned.
 *
 * The simulation's disks move data at their entry (writes, discards and
 * write-zeroes change the contents then; reads copy the contents when they
 * complete) and complete each bio later on the interrupt thread: an error
 * status is set (a good one leaves bi_status as it was), then bio_endio.
 * Completions of blk-mq disks advance bi_iter over the whole bio first, as
 * the kernel's request completion does; bio-based ones leave it. A test can
 * hold a disk's completions and release them one at a time.
 */
struct DiskSpec {
	std::string name = "sda";
	unsigned int major = 8;
	unsigned int first_minor = 0;
	unsigned int minors = 16;
	unsigned long long sectors = 2048;
	/* The table has no submit_bio: requests go to blk_mq_submit_bio. */
	bool blk_mq = false;
	unsigned int physical_block_size = 512;
	/* Contents in this host file (made or extended to the size) instead
	 * of zero-filled memory. */
	std::string backing_file;
	/* Contents in memory as the pages written (reads of others give
	 * zeroes; a discard or write-zeroes of whole pages lets them go), so
	 * a disk far larger than the host's memory costs what was written to
	 * it. Takes precedence over backing_file. */
	bool sparse = false;
};
/* Created and added: the whole disk's device opens by (major, first_minor). */
gendisk *create_disk(const DiskSpec &disk_spec);
/* Partition partno (1.., below minors) of [start, start + sectors), added. */
block_device *add_partition(gendisk *disk, unsigned int partno, unsigned long long start_sect,
			    unsigned long long sectors);
/* As del_gendisk: no new opens or requests; the disk goes with its last
 * open. Held completions are delivered first. */
void remove_disk(gendisk *disk);
/* The live device with that number, not opened; nullptr when none. */
block_device *lookup_bdev(unsigned int dev);
/* Opens of the device now (bd_openers; a mount counts as one). */
int bdev_open_count(block_device *bdev);
/* A simulated disk's contents, bypassing the block layer (whole-disk byte
 * offsets). */
void disk_store_write(gendisk *disk, unsigned long long offset, const void *buf, std::size_t len);
void disk_store_read(gendisk *disk, unsigned long long offset, void *buf, std::size_t len);
std::vector<unsigned char> disk_store_bytes(gendisk *disk, unsigned long long offset, std::size_t len);
/* Reads and/or writes that touch [first, first + count) whole-disk sectors
 * complete with BLK_STS_IOERR and move nothing. */
void fail_disk_io(gendisk *disk, unsigned long long first_sector, unsigned long long sectors, bool reads,
		  bool writes);
void clear_disk_io_faults(gendisk *disk);
/* While held, completions of the disk queue instead of being delivered;
 * turning the hold off delivers them all. */
void hold_completions(gendisk *disk, bool hold = true);
std::size_t held_completions(gendisk *disk);
/* Delivers the oldest held completion and waits until its bio_endio has
 * run; false when none is held. */
bool release_completion(gendisk *disk);
std::size_t release_completions(gendisk *disk);
/* What reached a simulated disk's entry, in order. */
struct DiskIo {
	unsigned int op;           /* bi_opf & 0xff */
	unsigned long long sector; /* whole-disk sector */
	unsigned int bytes;
	bool blk_mq; /* through blk_mq_submit_bio */
	int pid;     /* the submitting task */
};
std::vector<DiskIo> disk_io_log(gendisk *disk);
void clear_disk_io_log(gendisk *disk);

/* A file system mounted on the device (whole disk or partition): its super
 * block has s_blocksize (512..65536, a power of two: 6.12 mounts file
 * systems whose blocks are larger than a page) and the mount holds an open
 * of the device. */
super_block *mount_fs(block_device *bdev, unsigned long blocksize = 4096);
void umount_fs(block_device *bdev);
/* bd_fsfreeze_count, and whether the file system is frozen. */
int freeze_count(block_device *bdev);
bool fs_frozen(block_device *bdev);
/* The next freeze_bdev, thaw_bdev or fsync_bdev of the device (every one
 * when always) fails with error (negative) and changes nothing. */
void fail_freeze(block_device *bdev, int error, bool always = false);
void fail_thaw(block_device *bdev, int error, bool always = false);
void fail_fsync(block_device *bdev, int error, bool always = false);
void clear_fs_faults(block_device *bdev);
long fsync_calls(block_device *bdev);

/*
 * I/O as the current task, through the block layer from top level. The
 * bytes are cut into segments of `segment` bytes (the last may be
 * shorter), each in pages of its own starting at page_offset (a segment
 * may run over several pages), at most 256 segments and bio_bytes bytes
 * (0: no limit) per bio; offset and len are multiples of 512. The result
 * is 0, the first failing bio's status (BLK_STS_IOERR is 10), or -EINVAL
 * for a bad range, -ENODEV for a file-system write with no file system.
 * A write through_fs waits (uninterruptibly) while the file system is
 * frozen and counts as a writer that a freeze waits for.
 */
struct IoOpts {
	unsigned int segment = 4096;
	unsigned int page_offset = 0;
	unsigned int bio_bytes = 0;
	bool through_fs = false;
};
int blk_read(block_device *bdev, unsigned long long offset, void *buf, std::size_t len, const IoOpts &o = {});
int blk_write(block_device *bdev, unsigned long long offset, const void *buf, std::size_t len,
	      const IoOpts &o = {});
/* The same, returning once submitted; buf must live until blk_wait. */
struct BlockIo;
BlockIo *blk_start(block_device *bdev, bool write, unsigned long long offset, void *buf, std::size_t len,
		   const IoOpts &o = {});
bool blk_done(BlockIo *io);
/* Waits as the current task, frees io and returns its result. */
int blk_wait(BlockIo *io);

/* A process's open block-device file, as open(2) of the device node: a
 * handle (not a descriptor), -ENXIO or the open entry's result. mode is
 * FMODE_READ 1 | FMODE_WRITE 2. pread and pwrite move whole sectors at an
 * offset as direct I/O does, cut at the device's end: the bytes moved or
 * -EIO. Close as the task that opened. reset drops handles without calling
 * release. */
int blk_open(unsigned int dev, unsigned int mode = 3);
long blk_pread(int handle, unsigned long long offset, void *buf, std::size_t len, const IoOpts &o = {});
long blk_pwrite(int handle, unsigned long long offset, const void *buf, std::size_t len,
		const IoOpts &o = {});
int blk_close(int handle);

/* A bio's flags and completion count. */
bool bio_remapped(bio *b);
bool bio_chained(bio *b);
int bio_remaining(bio *b);
/* The queue whose root group the bio is associated with, or nullptr. */
request_queue *bio_blkg(bio *b);

/* Every entry of an operations table as an address, and its owner (the
 * module instance that kapi_bdops_init ran in, 0 for the kernel's own
 * drivers). */
struct BdopsView {
	unsigned long submit_bio, open, release, ioctl, compat_ioctl, check_events, unlock_native_capacity,
		getgeo;
	unsigned long long owner;
	bool operator==(const BdopsView &) const = default;
};
BdopsView bdops_view(const kapi_bdops *ops);

/* ---- kernel symbols ----------------------------------------------------------- */

/*
 * kallsyms knows blk_mq_submit_bio, simdisk_submit_bio (the bio-based
 * disks' entry), bio_chain_endio and the simulated disks' open and release
 * (each as 16 bytes from its address), and what tests register. An address
 * belongs to the symbol with the nearest start at or below it, when it
 * lies within that symbol's size.
 */
void register_symbol(std::string name, unsigned long start, unsigned long size);
unsigned long blk_mq_submit_bio_addr();
unsigned long simdisk_submit_bio_addr();

/* ---- reset ------------------------------------------------------------------------ */

/*
 * A fresh simulated kernel for the next test: no faults, violations, log
 * lines, character devices, block devices, disks, mounts, held
 * completions, registered symbols or module; a new process table with only init
 * (earlier tasks and their files are dropped without calling the module);
 * live counts from zero; no lock-order history; time scale 1. Call it
 * when no simulated task is running.
 */
void reset();

} // namespace sim

#endif /* SNV_SIM_SIM_H */
