/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The simulated kernel's controls, for tests (namespace sim).
 *
 * The simulation implements every kapi_* call of platform/kapi.h with the
 * kernel's semantics; this header is how a test sets the scene and looks
 * behind it:
 *
 *   processes and tasks   create_process, fork_process, create_thread,
 *                         main_task, run_as, spawn, send_signal, ...
 *   user memory           map_user, unmap_user, user_ptr
 *   system calls          sys_open, sys_ioctl, sys_read, sys_write,
 *                         sys_dup, sys_close (as the current task)
 *   files                 install_file, host_file, host_path, file_is_open,
 *                         file_refs, file_counts, clear_file_counts,
 *                         file_faults, set_file_faults
 *   the module            insmod, rmmod, module_loaded, module_refcount
 *   kernel log            klog, klog_clear, klog_contains, klog_count
 *   memory                live, nothing_live
 *   fault injection       fail_nth, fail_site, clear_faults, faults_fired,
 *                         fault_hits, sites_hit, sites_failed
 *   clock                 set_time_scale, advance_clock_ms, jiffies
 *   debug checks          violations, clear_violations
 *   interrupt context     run_in_irq, run_in_irq_async, irq_sync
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
 * set and an interruptible sleep ends. */
void send_signal(Task *t, int sig);
bool signal_pending(Task *t);
void clear_signal(Task *t);

/* The task's state: 0 running, else the sleep state (KAPI_TASK_*). */
int task_state(Task *t);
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
	bool read = true, write = true;           /* the file's read and write */
	bool read_iter = false, write_iter = false;
	Fallocate fallocate = Fallocate::ZeroRange;
};
constexpr FileOps RW_OPS{};
constexpr FileOps ITER_OPS{false, false, true, true, Fallocate::ZeroRange};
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
	long calls() const { return read.calls + write.calls + read_iter.calls + write_iter.calls + fallocate.calls; }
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
	long kmalloc;      /* kmalloc blocks */
	long slab_objects; /* objects of slab caches */
	long caches;       /* slab caches */
	long pages;        /* pages (an order-n allocation counts 2^n) */
	long total() const { return kmalloc + slab_objects + caches + pages; }
};
MemStats live();
bool nothing_live();

/* ---- fault injection ------------------------------------------------------------- */

/*
 * Fault points: every kapi call with a `site` argument is a hit of one kind
 * at a site (the calling function's name, a string that lives for the
 * whole run). The names are stable; new kinds are added at the end (and
 * named in fault_name). Any matches every kind.
 */
enum class Fault {
	Any,
	Alloc,          /* kapi_kmalloc */
	Slab,           /* kapi_kmem_cache_alloc */
	SlabCreate,     /* kapi_kmem_cache_create */
	Page,           /* kapi_alloc_pages */
	CopyFromUser,   /* kapi_copy_from_user */
	CopyToUser,     /* kapi_copy_to_user */
	ChrdevRegister, /* kapi_register_chrdev */
	Fget,           /* kapi_fget (site "fget"): NULL as for a closed descriptor */
	FileIo,         /* a host file's operations (site: "read", "write", "read_iter",
			   "write_iter", "fallocate"): -EIO, nothing moved */
};
const char *fault_name(Fault kind);

/* Fails the nth hit (counted from this call, from 1) of kind, only at site
 * when one is given; persistent: that hit and every later one. */
void fail_nth(Fault kind, long n, bool persistent = false, std::string site = "");
/* Fails every hit at site (of kind, when not Any). */
void fail_site(std::string site, Fault kind = Fault::Any);
/* Drops the rules and zeroes the counts below. */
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

/* ---- reset ------------------------------------------------------------------------ */

/*
 * A fresh simulated kernel for the next test: no faults, violations, log
 * lines, character devices or module; a new process table with only init
 * (earlier tasks and their files are dropped without calling the module);
 * live counts from zero; no lock-order history; time scale 1. Call it
 * when no simulated task is running.
 */
void reset();

} // namespace sim

#endif /* SNV_SIM_SIM_H */
