// SPDX-License-Identifier: GPL-2.0
/*
 * Debug checks: the violation list, the sleeping-context check, and lock
 * tracking by class in the manner of lockdep (order, recursion, interrupt
 * safety).
 */
#include "sim_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace sim
{

/*
 * A lock class: every lock initialised with the same name. Classes live
 * for the whole run, since locks in static storage keep pointing at them.
 */
struct LockClass {
	// Also the key in Lockdep::classes. Locks initialised without a name all share the class
	// "(unnamed)".
	std::string name;
	/* Interrupt usage of spinlock classes: taken in interrupt context, and
	 * taken in process context with interrupts enabled. */
	std::atomic<bool> in_irq{false};
	std::atomic<bool> irqs_on{false};
	std::atomic<bool> irq_reported{false};
};

namespace
{

constexpr size_t MAX_VIOLATIONS = 1000;

struct Violations {
	std::mutex lock;
	std::vector<std::string> list;
	size_t dropped = 0;
	bool quiet = false;
	// SNV_SIM_QUIET is read once, at the first violation. Changing it later has no effect, and
	// clear_violations does not make it be read again.
	bool quiet_read = false;
};

Violations &vio()
{
	// Never deleted, so a violation raised while static objects are destroyed at exit still finds
	// the list and its mutex alive.
	static Violations *v = new Violations;
	return *v;
}

/*
 * The class graph. lock guards every field. An edge a -> b means "b was
 * taken while a was held". generation is raised when the graph is cleared,
 * so threads drop the edges they remember.
 */
struct Lockdep {
	std::mutex lock;
	std::unordered_map<std::string, std::unique_ptr<LockClass>> classes;
	// Stays free of cycles: record_order refuses an edge whose reverse path already exists, and
	// lock_check does not pass it two locks of one class.
	std::unordered_map<LockClass *, std::unordered_set<LockClass *>> after;
	std::unordered_set<std::string> reported;
	// Starts at 1 while a thread's cache starts at 0, so the first comparison in each thread finds
	// a mismatch and sets the cache up.
	std::atomic<uint64_t> generation{1};
};

Lockdep &ld()
{
	static Lockdep *l = new Lockdep;
	return *l;
}

// The standard library has no hash for pairs. The factor 31 keeps (a, b) and (b, a) apart, which
// are opposite orders and must be remembered separately.
struct PairHash {
	size_t operator()(const std::pair<LockClass *, LockClass *> &p) const
	{
		return std::hash<void *>()(p.first) * 31 + std::hash<void *>()(p.second);
	}
};

/* Edges this thread has already had checked: the global graph (and its
 * lock) is consulted only for an order the thread has not seen yet. */
struct EdgeCache {
	uint64_t generation = 0;
	std::unordered_set<std::pair<LockClass *, LockClass *>, PairHash> seen;
};
thread_local EdgeCache tl_edges;

/* Under ld().lock: whether `to` can be reached from `from`. */
bool reachable(Lockdep &l, LockClass *from, LockClass *to)
{
	// Depth-first search with an explicit stack. A class is marked when it is pushed, so it is
	// expanded at most once.
	std::vector<LockClass *> stack{from};
	std::unordered_set<LockClass *> visited{from};
	while (!stack.empty()) {
		LockClass *c = stack.back();
		stack.pop_back();
		if (c == to)
			return true;
		auto it = l.after.find(c);
		if (it == l.after.end())
			continue;
		for (LockClass *n : it->second)
			if (visited.insert(n).second)
				stack.push_back(n);
	}
	return false;
}

std::string task_name(Task *t)
{
	// The length is capped at 16 because comm may fill its array without a terminating zero.
	return "pid " + std::to_string(t->pid) + " (" + std::string(t->comm, strnlen(t->comm, 16)) + ")";
}

void record_order(Task *t, LockClass *held, LockClass *next)
{
	Lockdep &l = ld();
	uint64_t gen = l.generation.load(std::memory_order_acquire);
	if (tl_edges.generation != gen) {
		tl_edges.seen.clear();
		tl_edges.generation = gen;
	}
	// Remembered before the graph is consulted, so this thread does not search again for an
	// inverted order either. Other threads still do, which is why the reported set exists as well.
	if (!tl_edges.seen.insert({held, next}).second)
		return;
	std::string report;
	{
		std::lock_guard<std::mutex> g(l.lock);
		if (l.after[held].count(next))
			return;
		// Example: B was taken under A, so A -> B is stored. Now A is taken under B: held is B,
		// next is A, and B can be reached from A, so the order is reported and B -> A is not
		// stored. Storing it would close a cycle, and later searches would then blame innocent
		// orders.
		if (reachable(l, next, held)) {
			std::string key = held->name + "\n" + next->name;
			if (l.reported.insert(key).second)
				report = "lock-order: " + task_name(t) + " takes '" + next->name +
					 "' while holding '" + held->name + "', but '" + held->name +
					 "' was taken while holding '" + next->name + "' before";
		} else {
			l.after[held].insert(next);
		}
	}
	// Done after the graph's lock is dropped, so the output to stderr does not hold up other
	// threads' lock checks.
	if (!report.empty())
		violation(report);
}

const char *kind_name(LockKind k)
{
	switch (k) {
	case LockKind::Spin:
		return "spinlock";
	case LockKind::Mutex:
		return "mutex";
	case LockKind::Semaphore:
		return "semaphore";
	case LockKind::RwsemRead:
	case LockKind::RwsemWrite:
		return "rw semaphore";
	}
	return "lock";
}

} // namespace

void violation(const std::string &text)
{
	Violations &v = vio();
	// Held across the print too, which keeps the order on stderr the same as the order in the
	// list.
	std::lock_guard<std::mutex> g(v.lock);
	if (!v.quiet_read) {
		const char *q = std::getenv("SNV_SIM_QUIET");
		v.quiet = q && *q == '1';
		v.quiet_read = true;
	}
	if (!v.quiet)
		std::fprintf(stderr, "sim violation: %s\n", text.c_str());
	if (v.list.size() < MAX_VIOLATIONS)
		v.list.push_back(text);
	else
		v.dropped++;
}

std::vector<std::string> violations()
{
	Violations &v = vio();
	std::lock_guard<std::mutex> g(v.lock);
	std::vector<std::string> out = v.list;
	// The note goes into the copy only, so a caller can get one entry more than MAX_VIOLATIONS.
	if (v.dropped)
		out.push_back("(" + std::to_string(v.dropped) + " more violations dropped)");
	return out;
}

void clear_violations()
{
	Violations &v = vio();
	std::lock_guard<std::mutex> g(v.lock);
	v.list.clear();
	v.dropped = 0;
}

// Gives the first reason that applies, or an empty string when the task may sleep. might_sleep and
// kapi_may_sleep both decide by that emptiness.
std::string atomic_reason(Task *t)
{
	if (t->in_irq)
		return "in interrupt context";
	if (t->spins_held.load(std::memory_order_relaxed) > 0) {
		std::string name;
		t->held_lock.lock();
		// Searched from the newest entry back, so the report names the innermost spinlock.
		for (auto it = t->held.rbegin(); it != t->held.rend(); ++it)
			if (it->kind == LockKind::Spin) {
				name = it->cls ? it->cls->name : "?";
				break;
			}
		t->held_lock.unlock();
		return "while holding spinlock '" + name + "'";
	}
	if (t->irqs_disabled)
		return "with interrupts disabled";
	if (t->rcu_depth > 0)
		return "in an RCU read section";
	return {};
}

void might_sleep(const char *fn, bool sched)
{
	Task *t = cur();
	std::string why = atomic_reason(t);
	if (!why.empty()) {
		violation("sleep-in-atomic: " + std::string(fn) + " called " + why + " by " + task_name(t));
		return;
	}
	// A blocking call would set the state back to running and lose the wait the task had prepared.
	// Callers that pass sched are exempt from this test. Either way the result is only a report
	// and the caller goes on.
	if (!sched && t->state.load() != TASK_RUNNING)
		violation("blocking-not-running: " + std::string(fn) + " called by " + task_name(t) +
			  " after its state was set for a wait");
}

LockClass *lock_class(const char *name)
{
	Lockdep &l = ld();
	std::string key = name ? name : "(unnamed)";
	std::lock_guard<std::mutex> g(l.lock);
	// The map owns each class through a pointer and no entry is erased, so the returned address
	// stays valid when the table grows.
	auto &slot = l.classes[key];
	if (!slot) {
		slot = std::make_unique<LockClass>();
		slot->name = key;
	}
	return slot.get();
}

const char *lock_class_name(LockClass *cls)
{
	return cls ? cls->name.c_str() : "?";
}

void lock_check(Task *t, const void *lock, LockClass *cls, LockKind kind)
{
	// Without a class no check is made at all, not even the one for recursion.
	if (!cls)
		return;
	/* Only this task adds to its list, so it stays as read here; held_lock
	 * nests outside the graph's lock and the violation list. */
	t->held_lock.lock();
	// Must run before lock_acquired adds this lock, or the lock would match its own entry and be
	// reported as recursive.
	for (const HeldLock &h : t->held) {
		if (h.lock == lock) {
			violation("recursive-lock: " + task_name(t) + " takes " + kind_name(kind) + " '" +
				  cls->name + "' that it already holds");
			// Skips the class test below, which would report the same lock a second time.
			continue;
		}
		if (!h.cls)
			continue;
		if (h.cls == cls)
			violation("recursive-lock: " + task_name(t) + " takes a second lock of class '" +
				  cls->name + "' while holding one");
		else
			record_order(t, h.cls, cls);
	}
	t->held_lock.unlock();
	// The two flags add up over the whole run, so the two uses need not overlap. A class taken
	// first by a task with interrupts on and much later in an interrupt is reported at the second
	// use. Taking it in a task with interrupts off sets neither flag.
	if (kind == LockKind::Spin) {
		if (t->in_irq)
			cls->in_irq.store(true, std::memory_order_relaxed);
		else if (!t->irqs_disabled)
			cls->irqs_on.store(true, std::memory_order_relaxed);
		if (cls->in_irq.load(std::memory_order_relaxed) &&
		    cls->irqs_on.load(std::memory_order_relaxed) &&
		    !cls->irq_reported.exchange(true, std::memory_order_relaxed))
			violation("irq-unsafe-lock: spinlock class '" + cls->name +
				  "' is taken in interrupt context and elsewhere with interrupts enabled");
	}
}

void lock_acquired(Task *t, const void *lock, LockClass *cls, LockKind kind)
{
	t->held_lock.lock();
	// A lock taken twice gets two entries, and each needs its own lock_released.
	t->held.push_back({lock, cls, kind});
	t->held_lock.unlock();
	if (kind == LockKind::Spin)
		t->spins_held.fetch_add(1, std::memory_order_relaxed);
}

bool lock_released(Task *t, const void *lock)
{
	bool found = false, spin = false;
	t->held_lock.lock();
	for (auto it = t->held.rbegin(); it != t->held.rend(); ++it) {
		if (it->lock == lock) {
			spin = it->kind == LockKind::Spin;
			// A reverse iterator's base() is one element further on. With A, B, C held and the
			// match at B, it.base() is C and std::next(it).base() is B, the entry to erase.
			t->held.erase(std::next(it).base());
			found = true;
			break;
		}
	}
	t->held_lock.unlock();
	if (spin)
		t->spins_held.fetch_sub(1, std::memory_order_relaxed);
	return found;
}

void lock_assert_held(const void *lock, LockClass *cls, LockKind kind, const char *site)
{
	Task *t = cur();
	bool held = false;
	t->held_lock.lock();
	// The kind must match as well: a rw semaphore held for reading does not satisfy an assertion
	// for writing.
	for (const HeldLock &h : t->held)
		if (h.lock == lock && h.kind == kind) {
			held = true;
			break;
		}
	t->held_lock.unlock();
	if (!held)
		violation("lock-not-held: " + std::string(site ? site : "?") + " expects " + kind_name(kind) +
			  " '" + lock_class_name(cls) + "' held by " + task_name(t));
}

void check_task_clean(Task *t, const char *where, bool sleeping_locks)
{
	std::vector<HeldLock> held;
	t->held_lock.lock();
	// Works on a copy, so the reports below are made without held_lock.
	held = t->held;
	t->held_lock.unlock();
	for (const HeldLock &h : held) {
		/* As lockdep: semaphores may stay held across calls. */
		if (h.kind == LockKind::Semaphore || (h.kind != LockKind::Spin && !sleeping_locks))
			continue;
		violation("task: " + task_name(t) + " leaves " + where + " holding " + kind_name(h.kind) +
			  " '" + lock_class_name(h.cls) + "'");
	}
	// The flags below are put right after the report, so one slip is not reported again at every
	// later exit. Held locks are left in the list, since their owner may still release them.
	if (t->irqs_disabled && !t->in_irq) {
		violation("task: " + task_name(t) + " leaves " + where + " with interrupts disabled");
		t->irqs_disabled = false;
	}
	if (t->rcu_depth > 0) {
		violation("task: " + task_name(t) + " leaves " + where + " in an RCU read section");
		t->rcu_depth = 0;
	}
	if (t->state.load() != TASK_RUNNING) {
		violation("task: " + task_name(t) + " leaves " + where + " with its state set for a wait");
		set_task_state(t, TASK_RUNNING);
	}
}

void lockdep_reset()
{
	Lockdep &l = ld();
	std::lock_guard<std::mutex> g(l.lock);
	l.after.clear();
	l.reported.clear();
	// The classes themselves stay, because locks keep pointers to them. Only their usage flags
	// start afresh.
	for (auto &[name, cls] : l.classes) {
		cls->in_irq = false;
		cls->irqs_on = false;
		cls->irq_reported = false;
	}
	// Without this a thread would skip orders it remembers from before, and the emptied graph
	// would never learn them again.
	l.generation.fetch_add(1, std::memory_order_release);
}

bool check_magic(std::atomic<uint32_t> &magic, uint32_t expected, const char *what, const void *obj)
{
	constexpr uint32_t REPORTED = 0xbadbad00;
	uint32_t m = magic.load(std::memory_order_relaxed);
	if (m == expected)
		return true;
	// The exchange lets just one of several racing threads report. The marker then makes later
	// calls fail silently until an init call stores the expected value.
	if (m != REPORTED && magic.compare_exchange_strong(m, REPORTED, std::memory_order_relaxed)) {
		char buf[160];
		std::snprintf(buf, sizeof(buf), "uninit: %s at %p used before its init call", what, obj);
		violation(buf);
	}
	return false;
}

} // namespace sim

extern "C" int kapi_may_sleep(void)
{
	// Asks without recording a violation, and ignores a task state set for a wait.
	return sim::atomic_reason(sim::cur()).empty() ? 1 : 0;
}
