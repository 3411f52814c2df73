/* The simulated kernel's debug checks: sleeping in atomic context, lock
 * order, unlock errors, interrupt safety of spinlocks. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

// Drives the simulated locking, allocation and interrupt calls through right and wrong sequences
// and compares the recorded findings with what each sequence should produce. Findings collect as
// strings in one list inside sim. A test reads and empties that list with taken(), usually matches
// an entry by its leading kind such as "lock-order: ", and fails in TearDown over any finding it
// leaves behind. Work that needs another context is passed as a function to run_as, for another
// task, or to run_in_irq, for an interrupt.
std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "; ";
	return s;
}

class SimChecks : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		sim::reset();
		sim::set_time_scale(1000);
	}
	void TearDown() override
	{
		// The streamed message is evaluated only when the expectation fails, so a passing test
		// does not call taken() here.
		EXPECT_TRUE(sim::violations().empty())
			<< "no finding beyond those expected: " << joined(taken());
	}

	/* The findings so far, which are then cleared. */
	static std::vector<std::string> taken()
	{
		// Copied before the clear, so the strings outlive the list they came from.
		std::vector<std::string> v = sim::violations();
		sim::clear_violations();
		return v;
	}

	static size_t count_kind(const std::vector<std::string> &v, const std::string &kind)
	{
		size_t n = 0;
		// rfind with position 0 can match at index 0 only, which makes this a prefix test: a
		// finding that mentions the kind further on is not counted.
		for (const std::string &x : v)
			if (x.rfind(kind, 0) == 0)
				n++;
		return n;
	}
};

/* ---- sleeping where the caller may not ---- */

enum class Ctx { Plain, Spinlock, IrqsOff, Rcu, Interrupt };

struct Action {
	const char *name;
	bool sleeps; /* may sleep, so a violation in atomic context */
	// A plain function pointer takes only lambdas without captures, so the objects the actions use
	// have to be the globals below.
	void (*run)();
};

// in_context holds this lock around an action, so no action may take it itself.
spinlock_t ctx_lock;
// free_sem starts at 1, so down on it never has to wait and a finding comes from the possibility
// of sleeping alone. signal_sem starts at 0 and is only ever upped, once per context.
semaphore free_sem, signal_sem;
completion done;

// Each entry runs once in every context, so whatever it takes it gives back. The giving back must
// cause no finding of its own, since the test allows one per entry at most.
const Action actions[] = {
	{"kmalloc(GFP_KERNEL)", true, [] { kapi_kfree(kapi_kmalloc(8, KAPI_GFP_KERNEL, "t")); }},
	{"kmalloc(GFP_NOIO)", true, [] { kapi_kfree(kapi_kmalloc(8, KAPI_GFP_NOIO, "t")); }},
	{"kmalloc(GFP_ATOMIC)", false, [] { kapi_kfree(kapi_kmalloc(8, KAPI_GFP_ATOMIC, "t")); }},
	{"alloc_pages(GFP_NOFS)", true, [] { kapi_free_pages(kapi_alloc_pages(KAPI_GFP_NOFS, 0, "t"), 0); }},
	{"msleep", true, [] { kapi_msleep(1); }},
	{"down (not contended)", true,
	 [] {
		 kapi_down(&free_sem);
		 kapi_up(&free_sem);
	 }},
	{"copy_from_user", true,
	 [] {
		 char b;
		 // The source is null and the result is ignored: b is never read, and only the finding for
		 // the call matters.
		 kapi_copy_from_user(&b, nullptr, 1, "t");
	 }},
	{"up", false, [] { kapi_up(&signal_sem); }},
	{"complete", false, [] { kapi_complete(&done); }},
};

// Runs fn in the given context and undoes that context afterwards, so that calls can follow each
// other in any order.
void in_context(Ctx ctx, void (*fn)())
{
	switch (ctx) {
	case Ctx::Plain:
		fn();
		break;
	case Ctx::Spinlock:
		kapi_spin_lock(&ctx_lock);
		fn();
		kapi_spin_unlock(&ctx_lock);
		break;
	case Ctx::IrqsOff: {
		/* Interrupts stay disabled after the plain unlock. */
		unsigned long flags = kapi_spin_lock_irqsave(&ctx_lock);
		// With the lock itself released, fn runs with interrupts off and no spinlock held, which
		// keeps this case apart from Ctx::Spinlock.
		kapi_spin_unlock(&ctx_lock);
		fn();
		// The irqrestore variant releases the lock as well as restoring the flags, so the lock has
		// to be held again first; otherwise it would be an unlock of a free lock.
		kapi_spin_lock(&ctx_lock);
		kapi_spin_unlock_irqrestore(&ctx_lock, flags);
		break;
	}
	case Ctx::Rcu:
		kapi_rcu_read_lock();
		fn();
		kapi_rcu_read_unlock();
		break;
	case Ctx::Interrupt:
		sim::run_in_irq(fn);
		break;
	}
}

// Crosses 5 contexts with 9 actions. Six of the actions may sleep and four of the contexts are
// atomic, so 24 of the 45 pairs must give a finding and the other 21 none.
TEST_F(SimChecks, sleeping_calls_are_flagged_exactly_in_atomic_contexts)
{
	kapi_spin_lock_init(&ctx_lock, "ctx_lock");
	kapi_sema_init(&free_sem, 1, "free_sem");
	kapi_sema_init(&signal_sem, 0, "signal_sem");
	kapi_init_completion(&done);
	const std::pair<Ctx, const char *> ctxs[] = {{Ctx::Plain, "plain"},
						     {Ctx::Spinlock, "under a spinlock"},
						     {Ctx::IrqsOff, "interrupts disabled"},
						     {Ctx::Rcu, "in an RCU read section"},
						     {Ctx::Interrupt, "interrupt context"}};
	for (auto [ctx, ctx_name] : ctxs) {
		for (const Action &a : actions) {
			SCOPED_TRACE(std::string(a.name) + ", " + ctx_name);
			in_context(ctx, a.run);
			// Emptied for each pair, so that a finding is charged to the action that caused it.
			std::vector<std::string> v = taken();
			bool expect = a.sleeps && ctx != Ctx::Plain;
			// The count by kind and the total are both checked: msleep in an RCU read section must
			// give one finding of this kind and nothing else beside it.
			EXPECT_EQ(count_kind(v, "sleep-in-atomic: "), expect ? 1u : 0u) << joined(v);
			EXPECT_EQ(v.size(), expect ? 1u : 0u) << joined(v);
		}
	}
}

TEST_F(SimChecks, may_sleep_answers_for_the_calling_context)
{
	spinlock_t l;
	kapi_spin_lock_init(&l, "l");
	EXPECT_EQ(kapi_may_sleep(), 1);
	kapi_spin_lock(&l);
	EXPECT_EQ(kapi_may_sleep(), 0) << "under a spinlock";
	kapi_spin_unlock(&l);
	unsigned long flags = kapi_spin_lock_irqsave(&l);
	// A plain unlock leaves the interrupt state alone, so the next check sees disabled interrupts
	// as the only reason not to sleep.
	kapi_spin_unlock(&l);
	EXPECT_EQ(kapi_may_sleep(), 0) << "interrupts disabled";
	kapi_spin_lock(&l);
	kapi_spin_unlock_irqrestore(&l, flags);
	EXPECT_EQ(kapi_may_sleep(), 1) << "restored";
	// Starts at a value kapi_may_sleep is not expected to return, so a function that never ran
	// cannot pass for the answer 0.
	int in_irq = -1;
	sim::run_in_irq([&] { in_irq = kapi_may_sleep(); });
	EXPECT_EQ(in_irq, 0) << "interrupt context";
}

TEST_F(SimChecks, interrupt_context_runs_as_the_idle_task_with_interrupts_off)
{
	// pid and flags start at values other than the expected 0, so the checks also prove that the
	// function ran. They are read straight after run_in_irq, which must therefore have finished
	// the function by then.
	int pid = -1;
	std::string comm;
	unsigned long flags = 1;
	std::vector<int> order;
	sim::run_in_irq([&] {
		pid = kapi_task_pid(kapi_get_current());
		comm = kapi_task_comm(kapi_get_current());
		spinlock_t l;
		kapi_spin_lock_init(&l, "irq_local");
		flags = kapi_spin_lock_irqsave(&l);
		kapi_spin_unlock_irqrestore(&l, flags);
	});
	EXPECT_EQ(pid, 0);
	EXPECT_EQ(comm, "swapper/0");
	EXPECT_EQ(flags, 0u) << "irqsave in interrupt context finds interrupts disabled";
	// i is captured by value because the loop has moved on by the time a queued function may run;
	// order is captured by reference and must live until irq_sync returns.
	for (int i = 0; i < 5; i++)
		sim::run_in_irq_async([&order, i] { order.push_back(i); });
	// Waits for the queued functions, so that order is complete and no longer written to when it
	// is compared.
	sim::irq_sync();
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4})) << "queued functions run in order";
}

/* ---- lock order ---- */

TEST_F(SimChecks, lock_order_inversion_between_classes_is_reported_once)
{
	semaphore work, list;
	mutex open_mutex;
	spinlock_t users;
	kapi_sema_init(&work, 1, "workLock");
	kapi_sema_init(&list, 1, "session_list_lock");
	kapi_mutex_init(&open_mutex, "open_mutex");
	kapi_spin_lock_init(&users, "device_users_lock");
	sim::Task *a = sim::main_task(sim::create_process("a"));
	sim::Task *b = sim::main_task(sim::create_process("b"));

	/* The documented order, twice: no finding. */
	for (int i = 0; i < 2; i++)
		sim::run_as(a, [&] {
			// Teaches the checker two separate orders: workLock before session_list_lock, and
			// open_mutex before device_users_lock.
			kapi_down(&work);
			kapi_down(&list);
			kapi_up(&list);
			kapi_up(&work);
			kapi_mutex_lock(&open_mutex);
			kapi_spin_lock(&users);
			kapi_spin_unlock(&users);
			kapi_mutex_unlock(&open_mutex);
		});
	EXPECT_TRUE(taken().empty());

	/* Another task, the other way round, each pair twice. */
	for (int i = 0; i < 2; i++)
		sim::run_as(b, [&] {
			// Both semaphores are free by now, so nothing blocks: the finding comes from the
			// remembered order, not from a real deadlock. The second round repeats the inversion
			// and must stay silent.
			kapi_down(&list);
			kapi_down(&work);
			kapi_up(&work);
			kapi_up(&list);
		});
	std::vector<std::string> v = taken();
	ASSERT_EQ(v.size(), 1u) << joined(v);
	EXPECT_EQ(v[0].rfind("lock-order: ", 0), 0u) << v[0];
	// The message names the lock being taken first and the one already held second.
	EXPECT_NE(v[0].find("'workLock' while holding 'session_list_lock'"), std::string::npos) << v[0];
}

// No two locks here are ever taken in both orders directly. The cycle appears only when the
// recorded pairs are followed from A over B to C.
TEST_F(SimChecks, lock_order_inversion_through_a_chain_is_reported)
{
	mutex a, b, c;
	kapi_mutex_init(&a, "A");
	kapi_mutex_init(&b, "B");
	kapi_mutex_init(&c, "C");
	// Releases both locks before returning, so each call adds just the one pair outer before
	// inner.
	auto nest = [](mutex *outer, mutex *inner) {
		kapi_mutex_lock(outer);
		kapi_mutex_lock(inner);
		kapi_mutex_unlock(inner);
		kapi_mutex_unlock(outer);
	};
	nest(&a, &b);
	nest(&b, &c);
	EXPECT_TRUE(taken().empty());
	nest(&c, &a);
	std::vector<std::string> v = taken();
	EXPECT_EQ(count_kind(v, "lock-order: "), 1u) << "A -> B -> C, then C -> A: " << joined(v);
}

TEST_F(SimChecks, second_lock_of_one_class_is_recursive_locking)
{
	spinlock_t x, y;
	/* Two instances initialised at one place share a class. */
	kapi_spin_lock_init(&x, "&bm->lock");
	// The name is the same but the lock is another object, so taking y while holding x does not
	// block and the test can go on.
	kapi_spin_lock_init(&y, "&bm->lock");
	kapi_spin_lock(&x);
	kapi_spin_lock(&y);
	kapi_spin_unlock(&y);
	kapi_spin_unlock(&x);
	std::vector<std::string> v = taken();
	EXPECT_EQ(count_kind(v, "recursive-lock: "), 1u) << joined(v);
}

/* ---- unlock errors and leftovers ---- */

TEST_F(SimChecks, bad_unlocks_are_reported_and_leave_the_lock_working)
{
	mutex m;
	spinlock_t s;
	rw_semaphore rw;
	kapi_mutex_init(&m, "m");
	kapi_spin_lock_init(&s, "s");
	kapi_init_rwsem(&rw, "rw");
	sim::Task *other = sim::main_task(sim::create_process("other"));

	// Nothing is held at this point, so each of the four releases must give one finding.
	kapi_mutex_unlock(&m);
	kapi_spin_unlock(&s);
	kapi_up_write(&rw);
	kapi_up_read(&rw);
	std::vector<std::string> v = taken();
	EXPECT_EQ(count_kind(v, "bad-unlock: "), 4u) << "each release of a free lock: " << joined(v);

	kapi_mutex_lock(&m);
	// The mutex was taken by the test's own task, which the message below reports as pid 1.
	sim::run_as(other, [&] { kapi_mutex_unlock(&m); });
	v = taken();
	ASSERT_EQ(v.size(), 1u) << joined(v);
	EXPECT_NE(v[0].find("bad-unlock: mutex 'm' held by pid 1"), std::string::npos) << v[0];
	// No proper unlock came in between, so this lock succeeds only because the reported unlock by
	// the other task did free the mutex.
	kapi_mutex_lock(&m);
	kapi_mutex_unlock(&m);
	EXPECT_TRUE(taken().empty()) << "the lock still works";
}

TEST_F(SimChecks, leaving_a_task_or_interrupt_holding_a_spinlock_is_reported)
{
	spinlock_t s;
	kapi_spin_lock_init(&s, "leaked");
	sim::Task *t = sim::main_task(sim::create_process("t"));
	// The check happens when run_as ends. It reports the lock but does not release it.
	sim::run_as(t, [&] { kapi_spin_lock(&s); });
	std::vector<std::string> v = taken();
	ASSERT_EQ(v.size(), 1u) << joined(v);
	EXPECT_NE(v[0].find("task: pid"), std::string::npos);
	EXPECT_NE(v[0].find("holding spinlock 'leaked'"), std::string::npos) << v[0];
	// The same task gives the lock back, which must cause no further finding.
	sim::run_as(t, [&] { kapi_spin_unlock(&s); });

	spinlock_t in_irq;
	kapi_spin_lock_init(&in_irq, "irq_leaked");
	sim::run_in_irq([&] { kapi_spin_lock(&in_irq); });
	v = taken();
	ASSERT_EQ(v.size(), 1u) << joined(v);
	EXPECT_NE(v[0].find("leaves interrupt context holding spinlock 'irq_leaked'"), std::string::npos)
		<< v[0];
	sim::run_in_irq([&] { kapi_spin_unlock(&in_irq); });
}

// A plain lock taken with interrupts on can be interrupted on its own CPU by a handler that wants
// the same lock and then spins forever. Using irqsave outside the handler prevents that.
TEST_F(SimChecks, spinlock_taken_in_interrupt_and_with_interrupts_on_is_irq_unsafe)
{
	spinlock_t safe, unsafe;
	kapi_spin_lock_init(&safe, "record_list_lock");
	kapi_spin_lock_init(&unsafe, "cow_thread_lock");
	// The second round repeats the same misuse, yet one finding in total is expected.
	for (int i = 0; i < 2; i++) {
		unsigned long f = kapi_spin_lock_irqsave(&safe);
		kapi_spin_unlock_irqrestore(&safe, f);
		kapi_spin_lock(&unsafe);
		kapi_spin_unlock(&unsafe);
		sim::run_in_irq([&] {
			// The plain variant is enough for the safe lock here, because interrupts are already
			// disabled in this context.
			kapi_spin_lock(&safe);
			kapi_spin_unlock(&safe);
			kapi_spin_lock(&unsafe);
			kapi_spin_unlock(&unsafe);
		});
	}
	std::vector<std::string> v = taken();
	ASSERT_EQ(v.size(), 1u) << joined(v);
	EXPECT_NE(v[0].find("irq-unsafe-lock: spinlock class 'cow_thread_lock'"), std::string::npos) << v[0];
}

/* ---- assertions that the caller holds a lock ---- */

TEST_F(SimChecks, assert_held_passes_only_for_the_holder)
{
	spinlock_t spin;
	semaphore sem, signal;
	rw_semaphore rw;
	kapi_spin_lock_init(&spin, "spin");
	kapi_sema_init(&sem, 1, "sem");
	kapi_sema_init(&signal, 0, "signal");
	kapi_init_rwsem(&rw, "rw");
	sim::Task *other = sim::main_task(sim::create_process("other"));

	struct Case {
		const char *name;
		// std::function rather than a function pointer, because these lambdas capture the test's
		// local locks.
		std::function<void()> take, release, check;
		bool held; /* whether the check must pass */
		// The name expected between quotes in the finding, used only when held is false. The
		// signal semaphore was upped without a down, and its finding must show '?' instead of a
		// name.
		const char *lock;
	} cases[] = {
		{"spinlock held", [&] { kapi_spin_lock(&spin); }, [&] { kapi_spin_unlock(&spin); },
		 [&] { kapi_spin_assert_held(&spin, "f"); }, true, "spin"},
		{"spinlock free", [] {}, [] {}, [&] { kapi_spin_assert_held(&spin, "f"); }, false, "spin"},
		{"semaphore held", [&] { kapi_down(&sem); }, [&] { kapi_up(&sem); },
		 [&] { kapi_sem_assert_held(&sem, "f"); }, true, "sem"},
		{"semaphore free", [] {}, [] {}, [&] { kapi_sem_assert_held(&sem, "f"); }, false, "sem"},
		{"semaphore held by another task", [&] { sim::run_as(other, [&] { kapi_down(&sem); }); },
		 [&] { sim::run_as(other, [&] { kapi_up(&sem); }); },
		 [&] { kapi_sem_assert_held(&sem, "f"); }, false, "sem"},
		{"semaphore that is a signal", [&] { kapi_up(&signal); }, [&] { kapi_down(&signal); },
		 [&] { kapi_sem_assert_held(&signal, "f"); }, false, "?"},
		{"rw semaphore held for writing", [&] { kapi_down_write(&rw); }, [&] { kapi_up_write(&rw); },
		 [&] { kapi_rwsem_assert_held_write(&rw, "f"); }, true, "rw"},
		{"rw semaphore held for reading", [&] { kapi_down_read(&rw); }, [&] { kapi_up_read(&rw); },
		 [&] { kapi_rwsem_assert_held_write(&rw, "f"); }, false, "rw"},
	};
	for (const Case &c : cases) {
		c.take();
		c.check();
		// Released before the findings are read, so an unexpected finding from take or release
		// fails the case too.
		c.release();
		std::vector<std::string> v = taken();
		if (c.held) {
			EXPECT_TRUE(v.empty()) << c.name << ": " << joined(v);
			continue;
		}
		// Stops the test when there is no finding, since the lines below read v[0].
		ASSERT_EQ(v.size(), 1u) << c.name << ": " << joined(v);
		EXPECT_EQ(v[0].rfind("lock-not-held: f expects ", 0), 0u) << c.name << ": " << v[0];
		EXPECT_NE(v[0].find(std::string("'") + c.lock + "' held by pid"), std::string::npos)
			<< c.name << ": " << v[0];
	}
}

TEST_F(SimChecks, objects_used_before_init_are_reported_once)
{
	semaphore zeroed{}; /* zero-filled, never initialised */
	// The up comes first so that the down has a count to take and does not wait. Two uses of the
	// object must give one finding.
	kapi_up(&zeroed);
	kapi_down(&zeroed);
	std::vector<std::string> v = taken();
	EXPECT_EQ(count_kind(v, "uninit: semaphore"), 1u) << joined(v);
}

} // namespace
