// SPDX-License-Identifier: GPL-2.0
/* Tasks and processes: the process table, current, run_as and signals. */
#include "sim_internal.h"
#include "sim_vfs.h"

#include <cstring>
#include <thread>

namespace sim
{
namespace
{

/* Every capability, as root has. */
constexpr uint64_t ALL_CAPS = ~0ULL;
/* Signals whose default action is to ignore them: the kernel discards them
 * at sending time (SIGCHLD, SIGCONT, SIGURG, SIGWINCH). */
bool default_ignored(int sig)
{
	return sig == 17 || sig == 18 || sig == 23 || sig == 28;
}

/*
 * The process table. lock guards every field. Tasks and processes are
 * never freed (owned_* keeps them); reset only drops them from the table,
 * so a pointer that a stray thread still holds stays valid.
 */
struct Table {
	std::mutex lock;
	std::vector<Process *> procs;
	std::vector<Task *> tasks;
	std::vector<std::unique_ptr<Process>> owned_procs;
	std::vector<std::unique_ptr<Task>> owned_tasks;
	kapi_pid_t next_pid = 2;
	Process *init = nullptr;
	bool init_bound = false;
	/* Raised by reset: bindings of an older generation are void. */
	std::atomic<uint64_t> generation{1};
};

Table &table()
{
	static Table *t = new Table;
	return *t;
}

struct Binding {
	Task *task = nullptr;
	uint64_t gen = 0;
	bool automatic = false;

	~Binding()
	{
		if (automatic && task && gen == table().generation.load(std::memory_order_acquire)) {
			task->bound.fetch_sub(1);
			task->exited = true;
		}
	}
};
thread_local Binding tl_bind;

void copy_comm(Task *t, std::string_view comm)
{
	t->alloc_lock.lock();
	size_t n = std::min(comm.size(), sizeof(t->comm) - 1);
	std::memset(t->comm, 0, sizeof(t->comm));
	std::memcpy(t->comm, comm.data(), n);
	t->alloc_lock.unlock();
}

/* Under the table lock. */
Task *new_task_locked(Table &tb, Process *p, std::string_view comm, Task *parent, uint64_t caps)
{
	auto t = std::make_unique<Task>();
	t->pid = tb.next_pid++;
	copy_comm(t.get(), comm);
	t->parent = parent;
	t->proc = p;
	t->caps = caps;
	Task *raw = t.get();
	tb.owned_tasks.push_back(std::move(t));
	tb.tasks.push_back(raw);
	p->threads.push_back(raw);
	return raw;
}

/* Under the table lock. */
Process *new_process_locked(Table &tb, std::string_view comm, Task *parent, uint64_t caps)
{
	auto p = std::make_unique<Process>();
	Process *raw = p.get();
	tb.owned_procs.push_back(std::move(p));
	tb.procs.push_back(raw);
	raw->leader = new_task_locked(tb, raw, comm, parent, caps);
	raw->tgid = raw->leader->pid;
	return raw;
}

/* Under the table lock. */
void make_init_locked(Table &tb)
{
	auto p = std::make_unique<Process>();
	Process *raw = p.get();
	tb.owned_procs.push_back(std::move(p));
	tb.procs.push_back(raw);
	auto t = std::make_unique<Task>();
	t->pid = 1;
	copy_comm(t.get(), "init");
	t->proc = raw;
	t->caps = ALL_CAPS;
	raw->leader = t.get();
	raw->tgid = 1;
	raw->threads.push_back(t.get());
	tb.tasks.push_back(t.get());
	tb.owned_tasks.push_back(std::move(t));
	tb.init = raw;
	tb.init_bound = false;
	tb.next_pid = 2;
}

Table &ready_table()
{
	Table &tb = table();
	std::lock_guard<std::mutex> g(tb.lock);
	if (!tb.init)
		make_init_locked(tb);
	return tb;
}

Task *bind_default()
{
	Table &tb = ready_table();
	Task *t;
	{
		std::lock_guard<std::mutex> g(tb.lock);
		if (!tb.init_bound) {
			tb.init_bound = true;
			t = tb.init->leader;
		} else {
			t = new_task_locked(tb, tb.init, "init", tb.init->leader->parent, ALL_CAPS);
		}
		tl_bind.task = t;
		tl_bind.gen = tb.generation.load(std::memory_order_acquire);
		tl_bind.automatic = true;
	}
	t->bound.fetch_add(1);
	return t;
}

/* Generation 0 marks a binding that outlives resets (the interrupt task). */
Task *bound_task()
{
	if (tl_bind.task &&
	    (tl_bind.gen == 0 || tl_bind.gen == table().generation.load(std::memory_order_acquire)))
		return tl_bind.task;
	return nullptr;
}

} // namespace

Task *cur()
{
	Task *t = bound_task();
	return t ? t : bind_default();
}

void bind_permanently(Task *t)
{
	t->bound.fetch_add(1);
	tl_bind.task = t;
	tl_bind.gen = 0;
	tl_bind.automatic = false;
}

void for_each_task(void (*fn)(Task *))
{
	Table &tb = table();
	{
		std::lock_guard<std::mutex> g(tb.lock);
		for (Task *t : tb.tasks)
			fn(t);
	}
	fn(irq_task());
	fn(kworker_task());
}

void tasks_reset()
{
	Table &tb = table();
	std::vector<Process *> old;
	{
		std::lock_guard<std::mutex> g(tb.lock);
		old.swap(tb.procs);
		tb.tasks.clear();
		tb.generation.fetch_add(1, std::memory_order_release);
		make_init_locked(tb);
	}
	/* Drop what the old processes held, without calling the module. */
	for (Process *p : old) {
		{
			std::lock_guard<std::mutex> g(p->files_lock);
			for (file *f : p->fds)
				if (f)
					file_drop_for_reset(f);
			p->fds.clear();
		}
		std::unique_lock<std::shared_mutex> g(p->mm_lock);
		p->maps.clear();
		p->exited = true;
	}
}

/* ---- test controls ---- */

Process *create_process(std::string comm, Process *parent, bool cap_sys_admin)
{
	Table &tb = ready_table();
	std::lock_guard<std::mutex> g(tb.lock);
	Task *ptask = parent ? parent->leader : tb.init->leader;
	return new_process_locked(tb, comm, ptask, cap_sys_admin ? ALL_CAPS : 0);
}

Process *fork_process(Task *forker, std::string comm)
{
	Table &tb = ready_table();
	Process *src = forker->proc;
	Process *child;
	{
		std::lock_guard<std::mutex> g(tb.lock);
		std::string name = comm.empty() ? sim::comm(forker) : comm;
		child = new_process_locked(tb, name, forker, forker->caps.load());
	}
	if (!src)
		return child;
	for (int i = 0; i < 64; i++)
		child->sighand[i] = src->sighand[i].load();
	{
		/* As dup_mmap, which takes the parent's mmap lock for writing: no
		 * copy to or from user memory runs while the pages are copied. */
		std::unique_lock<std::shared_mutex> g(src->mm_lock);
		child->next_map = src->next_map;
		for (auto &[start, m] : src->maps) {
			Mapping c{m.start, m.len, m.writable, std::make_unique<unsigned char[]>(m.len)};
			std::memcpy(c.mem.get(), m.mem.get(), m.len);
			child->maps.emplace(start, std::move(c));
		}
	}
	std::lock_guard<std::mutex> g(src->files_lock);
	for (file *f : src->fds) {
		if (f)
			file_get(f);
		child->fds.push_back(f);
	}
	return child;
}

void exit_process(Process *p)
{
	std::vector<file *> fds;
	{
		std::lock_guard<std::mutex> g(p->files_lock);
		fds.swap(p->fds);
	}
	/* The last closes run as the exiting process, as they do in Linux,
	 * unless its leader is busy on another host thread. */
	auto close_all = [&] {
		for (file *f : fds)
			if (f)
				file_put(f);
	};
	if (cur() == p->leader || p->leader->bound.load() > 0)
		close_all();
	else
		run_as(p->leader, close_all);
	{
		std::unique_lock<std::shared_mutex> g(p->mm_lock);
		p->maps.clear();
	}
	Table &tb = table();
	std::lock_guard<std::mutex> g(tb.lock);
	for (Task *t : p->threads)
		t->exited = true;
	p->exited = true;
}

Process *init_process()
{
	return ready_table().init;
}

Task *main_task(Process *p)
{
	return p->leader;
}

Task *create_thread(Process *p, std::string comm)
{
	Table &tb = ready_table();
	std::lock_guard<std::mutex> g(tb.lock);
	return new_task_locked(tb, p, comm, p->leader->parent, p->leader->caps.load());
}

Process *process_of(Task *t)
{
	return t->proc;
}

Task *current()
{
	return cur();
}

int pid(Task *t)
{
	return t->pid;
}

int tgid(Process *p)
{
	return p->tgid;
}

std::string comm(Task *t)
{
	t->alloc_lock.lock();
	std::string s(t->comm, strnlen(t->comm, sizeof(t->comm)));
	t->alloc_lock.unlock();
	return s;
}

void set_comm(Task *t, std::string_view comm)
{
	copy_comm(t, comm);
}

Task *parent(Task *t)
{
	return t->parent.load();
}

void set_parent(Task *t, Task *parent)
{
	t->parent = parent;
}

int nice(Task *t)
{
	return t->nice.load();
}

void set_nice(Task *t, int nice)
{
	t->nice = nice;
}

unsigned int flags(Task *t)
{
	return t->flags.load();
}

void set_flags(Task *t, unsigned int flags)
{
	t->flags = flags;
}

bool capable(Task *t, int cap)
{
	return cap >= 0 && cap < 64 && (t->caps.load() >> cap) & 1;
}

void set_capable(Task *t, int cap, bool on)
{
	if (cap < 0 || cap >= 64)
		return;
	if (on)
		t->caps.fetch_or(1ULL << cap);
	else
		t->caps.fetch_and(~(1ULL << cap));
}

unsigned long sig_handler(Process *p, int sig)
{
	return sig >= 1 && sig <= 64 ? p->sighand[sig - 1].load() : SIG_DEFAULT;
}

void set_sig_handler(Process *p, int sig, unsigned long handler)
{
	if (sig >= 1 && sig <= 64)
		p->sighand[sig - 1] = handler;
}

void send_signal(Task *t, int sig)
{
	if (sig < 1 || sig > 64)
		return;
	Process *p = t->proc;
	if (p) {
		unsigned long h = p->sighand[sig - 1].load();
		if (h == SIG_IGNORE || (h == SIG_DEFAULT && default_ignored(sig)))
			return;
	}
	/* SIGKILL takes the whole process down (complete_signal): SIGKILL is
	 * queued in every thread and each is woken from interruptible and
	 * killable sleeps alike. Other signals reach only t, as if the process
	 * had a handler for them. */
	std::vector<Task *> victims{t};
	if (sig == 9 && p) {
		Table &tb = table();
		std::lock_guard<std::mutex> g(tb.lock);
		victims = p->threads;
	}
	for (Task *v : victims) {
		{
			std::lock_guard<std::mutex> g(v->m);
			if (sig == 9)
				v->sigkill = true;
			v->sigpending = true;
		}
		wake_task(v, sig == 9 ? TASK_INTERRUPTIBLE | TASK_WAKEKILL : TASK_INTERRUPTIBLE);
	}
}

bool signal_pending(Task *t)
{
	return t->sigpending.load();
}

void clear_signal(Task *t)
{
	std::lock_guard<std::mutex> g(t->m);
	t->sigpending = false;
}

int task_state(Task *t)
{
	return t->state.load();
}

bool wait_until_sleeping(Task *t, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!t->asleep.load()) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
	return true;
}

void run_as(Task *t, const std::function<void()> &fn)
{
	struct Restore {
		Task *task, *prev;
		uint64_t gen;
		bool automatic;
		~Restore()
		{
			check_task_clean(task, "run_as", false);
			task->bound.fetch_sub(1);
			tl_bind.task = prev;
			tl_bind.gen = gen;
			tl_bind.automatic = automatic;
		}
	} restore{t, tl_bind.task, tl_bind.gen, tl_bind.automatic};

	if (t->bound.fetch_add(1) > 0)
		violation("task: pid " + std::to_string(t->pid) + " (" + comm(t) +
			  ") runs on two host threads at once");
	tl_bind.task = t;
	tl_bind.gen = table().generation.load(std::memory_order_acquire);
	tl_bind.automatic = false;
	fn();
}

std::thread spawn(Task *t, std::function<void()> fn)
{
	return std::thread([t, fn = std::move(fn)] { run_as(t, fn); });
}

} // namespace sim

/* ---- the kernel's view ---- */

using namespace sim;

extern "C" {

struct task_struct *kapi_get_current(void)
{
	return cur();
}

kapi_pid_t kapi_task_pid(struct task_struct *task)
{
	return task->pid;
}

const char *kapi_task_comm(struct task_struct *task)
{
	return task->comm;
}

struct task_struct *kapi_task_parent(struct task_struct *task)
{
	return task->parent.load();
}

int kapi_capable(int cap)
{
	return sim::capable(cur(), cap) ? 1 : 0;
}

int kapi_nr_cpus(void)
{
	return 8192;
}

/* Nothing is freed under a reader here (tasks live for the whole run); the
 * section counts for the context checks, since a reader may not sleep. */
void kapi_rcu_read_lock(void)
{
	cur()->rcu_depth++;
}

void kapi_rcu_read_unlock(void)
{
	Task *t = cur();
	if (t->rcu_depth <= 0) {
		violation("bad-unlock: rcu_read_unlock outside an RCU read section");
		return;
	}
	t->rcu_depth--;
}

/* task_lock is a spinlock: it counts as one for the context checks. */
void kapi_task_lock(struct task_struct *task)
{
	static LockClass *cls = lock_class("&p->alloc_lock");
	Task *t = cur();
	lock_check(t, &task->alloc_lock, cls, LockKind::Spin);
	task->alloc_lock.lock();
	task->alloc_lock_owner = t;
	lock_acquired(t, &task->alloc_lock, cls, LockKind::Spin);
}

void kapi_task_unlock(struct task_struct *task)
{
	Task *t = cur();
	Task *o = task->alloc_lock_owner.load();
	if (!o) {
		violation("bad-unlock: task_unlock of pid " + std::to_string(task->pid) +
			  " while not locked");
		return;
	}
	lock_released(o, &task->alloc_lock);
	if (o != t)
		violation("bad-unlock: task_lock of pid " + std::to_string(task->pid) + " taken by pid " +
			  std::to_string(o->pid) + " released by pid " + std::to_string(t->pid));
	task->alloc_lock_owner = nullptr;
	task->alloc_lock.unlock();
}

void kapi_task_add_flags(struct task_struct *task, unsigned int flags)
{
	if (task->alloc_lock_owner.load() != cur())
		violation("task: kapi_task_add_flags on pid " + std::to_string(task->pid) +
			  " without its task_lock");
	task->flags.fetch_or(flags);
}

void kapi_task_set_comm_locked(struct task_struct *task, const char *name)
{
	if (task->alloc_lock_owner.load() != cur())
		violation("task: kapi_task_set_comm_locked on pid " + std::to_string(task->pid) +
			  " without its task_lock");
	std::memset(task->comm, 0, sizeof(task->comm));
	std::strncpy(task->comm, name, sizeof(task->comm) - 1);
}

unsigned int kapi_task_flags(struct task_struct *task)
{
	return task->flags.load();
}

/* Out-of-range values change nothing, as in the kernel. */
void kapi_set_user_nice(struct task_struct *task, long nice)
{
	if (nice >= -20 && nice <= 19)
		task->nice = (int)nice;
}

long kapi_task_nice(struct task_struct *task)
{
	return task->nice.load();
}

void kapi_ignore_catchable_signals(void)
{
	Process *p = cur()->proc;
	if (!p)
		return;
	for (int sig = 1; sig <= 64; sig++)
		if (sig != 9 && sig != 19) /* SIGKILL, SIGSTOP */
			p->sighand[sig - 1] = SIG_IGNORE;
}

/* A pending SIGKILL keeps the flag, as the glue's test under siglock does. */
void kapi_clear_sigpending(void)
{
	Task *t = cur();
	std::lock_guard<std::mutex> g(t->m);
	if (!t->sigkill.load())
		t->sigpending = false;
}

int kapi_fatal_signal_pending(void)
{
	Task *t = cur();
	return t->sigpending.load() && t->sigkill.load();
}

} /* extern "C" */
