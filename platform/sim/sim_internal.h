/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The simulated kernel's own records: tasks, processes, the host lock that
 * guards its bookkeeping, and the services one part of the simulation calls
 * in another (context checks, lock tracking, sleeping, the clock, faults).
 * Nothing here is visible to the module or to tests.
 *
 * How the parts work together, for whoever adds a service:
 *  - A sleeping call starts with might_sleep() (the context check), sets
 *    the task state, checks its condition, and calls sleep_current() or
 *    do_schedule_timeout(); a waker calls wake_task(). A primitive keeps a
 *    small state and an intrusive list of Waiters under its own HostLock,
 *    and takes the sleeper's task lock only inside wake_task and
 *    set_task_state (primitive lock first, then task lock).
 *  - Every timed sleep has a deadline in simulated nanoseconds; changing
 *    the clock wakes every task to recompute its host deadline.
 *  - A call with a `site` argument calls fault_hit(kind, site) before doing
 *    anything else and fails as the kernel would when it says so.
 *  - Locks call lock_check() before they may wait, lock_acquired() once
 *    they hold the lock and lock_released() when they let it go.
 *  - A part with state of its own clears it from reset().
 */
#ifndef SNV_SIM_INTERNAL_H
#define SNV_SIM_INTERNAL_H

#include "kapi.h"
#include "sim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace sim
{

/*
 * A futex-style lock for the simulation's own records (never one of the
 * module's locks). Zero is unlocked, so it lives in zero-filled storage.
 * States: 0 free, 1 locked, 2 locked with waiters.
 */
struct HostLock {
	std::atomic<uint32_t> v{0};

	void lock()
	{
		uint32_t c = 0;
		if (v.compare_exchange_strong(c, 1, std::memory_order_acquire))
			return;
		if (c != 2)
			c = v.exchange(2, std::memory_order_acquire);
		while (c != 0) {
			v.wait(2, std::memory_order_relaxed);
			c = v.exchange(2, std::memory_order_acquire);
		}
	}
	void unlock()
	{
		if (v.exchange(0, std::memory_order_release) == 2)
			v.notify_one();
	}
};
static_assert(sizeof(HostLock) == 4);

/* Kernel task states (the kapi values), plus running. */
constexpr int TASK_RUNNING = 0;
constexpr int TASK_INTERRUPTIBLE = KAPI_TASK_INTERRUPTIBLE;
constexpr int TASK_UNINTERRUPTIBLE = KAPI_TASK_UNINTERRUPTIBLE;
constexpr int TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr int TASK_WAKEKILL = KAPI_TASK_WAKEKILL;

/* x86's interrupt-enable bit, as spin_lock_irqsave's flags carry it. */
constexpr unsigned long IRQ_FLAG_IF = 0x200;

constexpr int SIM_EINTR = 4;
constexpr int64_t NO_DEADLINE = INT64_MAX;
constexpr long MAX_SCHEDULE_TIMEOUT = (long)(~0UL >> 1);

struct LockClass;

enum class LockKind { Spin, Mutex, Semaphore, RwsemRead, RwsemWrite };

struct HeldLock {
	const void *lock;
	LockClass *cls;
	LockKind kind;
};

/*
 * A sleeper on one of the simulated sleeping locks, on the sleeper's stack.
 * `granted` is set by the releaser, under the lock's own HostLock.
 */
struct Waiter {
	Waiter *next;
	Waiter *prev;
	::task_struct *task;
	bool granted;
	int kind;
};

/* Intrusive FIFO of waiters; all-zero is an empty list. */
struct WaitList {
	Waiter *head;
	Waiter *tail;

	bool empty() const { return head == nullptr; }
	void push_back(Waiter *w)
	{
		w->next = nullptr;
		w->prev = tail;
		if (tail)
			tail->next = w;
		else
			head = w;
		tail = w;
	}
	void remove(Waiter *w)
	{
		if (w->prev)
			w->prev->next = w->next;
		else
			head = w->next;
		if (w->next)
			w->next->prev = w->prev;
		else
			tail = w->prev;
		w->next = w->prev = nullptr;
	}
};

struct Mapping {
	unsigned long start;
	unsigned long len;
	bool writable;
	std::unique_ptr<unsigned char[]> mem;
};

} // namespace sim

/*
 * The simulated task. Fields written by other threads are atomics or sit
 * under the named lock; the context fields (in_irq, irqs_disabled) belong to
 * the one host thread acting as the task at a time.
 */
struct task_struct {
	kapi_pid_t pid = 0;
	/* task_lock: guards writes of comm. */
	sim::HostLock alloc_lock;
	char comm[KAPI_TASK_COMM_LEN] = {};
	std::atomic<task_struct *> parent{nullptr};
	sim::Process *proc = nullptr;
	std::atomic<unsigned int> flags{0};
	std::atomic<int> nice{0};
	std::atomic<uint64_t> caps{0};

	/* Sleeping: state and sigpending change under m; waking notifies cv. */
	std::mutex m;
	std::condition_variable cv;
	std::atomic<int> state{sim::TASK_RUNNING};
	std::atomic<bool> sigpending{false};
	/* SIGKILL is in the pending set: the kernel's __fatal_signal_pending.
	 * Never cleared, as nothing but the task's death takes it away. */
	std::atomic<bool> sigkill{false};
	/* Blocked on cv right now (for tests that act once a task sleeps). */
	std::atomic<bool> asleep{false};

	bool in_irq = false;
	bool irqs_disabled = false;
	int rcu_depth = 0;
	/* The simulated CPU the task runs on; -1: its pid's (set_task_cpu). */
	std::atomic<int> cpu{-1};
	/* Who holds alloc_lock through kapi_task_lock. */
	std::atomic<task_struct *> alloc_lock_owner{nullptr};

	/* Locks held, for the lock-order and context checks. held_lock guards
	 * held, since a semaphore can be released by another task. */
	sim::HostLock held_lock;
	std::vector<sim::HeldLock> held;
	std::atomic<int> spins_held{0};

	/* Host threads acting as this task right now (more than one is a bug). */
	std::atomic<int> bound{0};
	std::atomic<bool> exited{false};

	/* The block layer's current->bio_list. */
	void *bio_list = nullptr;
};

namespace sim
{

struct Process {
	kapi_pid_t tgid = 0;
	Task *leader = nullptr;
	std::vector<Task *> threads; /* under the process table's lock */

	/* Address space: mappings by start address. */
	std::shared_mutex mm_lock;
	std::map<unsigned long, Mapping> maps;
	unsigned long next_map = 0;

	/* Descriptor table: index is the fd. */
	std::mutex files_lock;
	std::vector<::file *> fds;

	/* The 64-entry signal-handler table shared by the threads. */
	std::atomic<unsigned long> sighand[64] = {};

	std::atomic<bool> exited{false};
};

/* ---- tasks (task.cpp) ---- */

/* A sleep in `state` ends for a pending signal (signal_pending_state):
 * any signal for an interruptible one, a fatal one for a killable one. */
inline bool signal_ends_sleep(const Task *t, int state)
{
	if (!t->sigpending.load())
		return false;
	return (state & TASK_INTERRUPTIBLE) || ((state & TASK_WAKEKILL) && t->sigkill.load());
}

/* The calling host thread's task; binds a default one when it has none. */
Task *cur();
/* Makes t the calling host thread's task for good, across resets. */
void bind_permanently(Task *t);
/* Calls fn(t) for every live task and the interrupt task. */
void for_each_task(void (*fn)(Task *));
Task *irq_task();

/* ---- context checks and lock tracking (checks.cpp) ---- */

void violation(const std::string &text);
/* Empty when t may sleep, else why it may not. */
std::string atomic_reason(Task *t);
/* The check at the top of every sleeping call; `sched` for the calls that
 * are meant to run with the task state already set. */
void might_sleep(const char *fn, bool sched = false);

LockClass *lock_class(const char *name);
const char *lock_class_name(LockClass *cls);
/* Before taking (and perhaps waiting for) a lock: order and recursion. */
void lock_check(Task *t, const void *lock, LockClass *cls, LockKind kind);
/* After taking it. */
void lock_acquired(Task *t, const void *lock, LockClass *cls, LockKind kind);
/* True when t held it (and no longer does). */
bool lock_released(Task *t, const void *lock);
/* Reports a violation unless the current task holds lock as kind. */
void lock_assert_held(const void *lock, LockClass *cls, LockKind kind, const char *site);
/* Violations for what a task still holds when it leaves `where`: spinlocks,
 * disabled interrupts or a wait state; with sleeping_locks also mutexes
 * and rw semaphores (as on a return to user space). */
void check_task_clean(Task *t, const char *where, bool sleeping_locks);
void lockdep_reset();

/* Checks an embedded object's magic; reports a use before init once. */
bool check_magic(std::atomic<uint32_t> &magic, uint32_t expected, const char *what, const void *obj);

/* ---- sleeping (sched.cpp) ---- */

void set_task_state(Task *t, int state);
/* Wakes t when its state is in mask; true when it did. */
bool wake_task(Task *t, int mask);
/* Sleeps in the state set before until woken, a signal (interruptible
 * sleeps), or the simulated deadline; returns in TASK_RUNNING. */
void sleep_current(Task *t, int64_t deadline_ns);
/*
 * Waits, with lk held on entry and on return, until a releaser sets
 * w->granted (w is queued on the lock's list). An interruptible wait ends
 * with -EINTR on a signal, taking w off `list`; else 0.
 */
int wait_granted(Task *t, HostLock &lk, WaitList &list, Waiter &w, int state);
/* schedule_timeout without the context check. */
long do_schedule_timeout(Task *t, long timeout);
void notify_all_tasks();

/* ---- clock (clock.cpp) ---- */

int64_t sim_now_ns();
unsigned long jiffies_now();
/* The simulated time at which the jiffies counter reaches j. */
int64_t jiffies_to_sim_ns(unsigned long j);
/* The host time to wait until for a simulated deadline. */
std::chrono::steady_clock::time_point host_deadline(int64_t sim_ns);

/* ---- faults (faults.cpp) ---- */

/* Records a hit of a fault point; true when this hit must fail. */
bool fault_hit(Fault kind, const char *site);

/* ---- the module frame, for other parts (chrdev.cpp) ---- */

/* The loaded module's instance (coming, live or going), 0 when none. */
uint64_t module_instance();
/* A reference on that instance, as try_module_get: false unless it is the
 * module loaded now and it is not going. */
bool module_try_get(uint64_t instance);
void module_put_ref();

/* Adds the shrinkers registered (shrinker.cpp). */
void shrinker_counts(MemStats &s);

/* ---- the block layer (block*.cpp, kallsyms.cpp) ---- */

/* Adds its live bios, bio sets and disks. */
void block_counts(MemStats &s);
/* Findings for block majors that the module `name` left registered. */
void block_module_gone(const std::string &name, bool failed_init);

/* ---- pages for the simulation's own buffers (memory.cpp) ---- */

/* 2^order pages with no fault point, never counted as live; freed with
 * kapi_free_pages. */
struct ::page *alloc_sim_pages(unsigned int order);
/* The page n pages after p in p's allocation, else nullptr. */
struct ::page *page_in_allocation(struct ::page *p, unsigned long n);

/* ---- resets of the parts ---- */

void mem_reset();
void chrdev_reset();
void klog_reset();
void ratelimit_reset();
void tasks_reset();
void irq_reset();
void work_reset();
void block_reset();
void files_reset();
void shrinker_reset();

} // namespace sim

#endif /* SNV_SIM_INTERNAL_H */
