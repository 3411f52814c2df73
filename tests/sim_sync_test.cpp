/* The simulated kernel's sleeping primitives: signals, wait_event,
 * completions, the scaled clock and mutual exclusion. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace
{

// Runs simulated tasks on host threads and checks how their waits end. The usual course is to
// spawn a waiter, hold on until wait_until_sleeping reports it asleep, then wake it, signal it or
// move the clock, join the thread and compare the result. Acting before the waiter sleeps would
// test the entry path instead of the wake-up. Where exact jiffies matter, the time scale is 0 and
// time moves through advance_clock_ms. The fixture resets the global simulator before each test
// and expects no recorded violations after it.
constexpr int kSigUsr1 = 10;
constexpr int kSigKill = 9;
constexpr int kSigChld = 17;
constexpr long RESTART = -ERESTARTSYS;

std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "; ";
	return s;
}

class SimSync : public ::testing::Test
{
      protected:
	void SetUp() override { sim::reset(); }
	void TearDown() override
	{
		EXPECT_TRUE(sim::violations().empty()) << "no debug finding: " << joined(sim::violations());
	}

	/* A task of a fresh process, to run a waiter on. */
	static sim::Task *new_task(const char *comm = "waiter")
	{
		return sim::main_task(sim::create_process(comm));
	}
};

/* ---- semaphores and signals ---- */

TEST_F(SimSync, down_interruptible_with_signal_pending_fails_only_when_it_must_wait)
{
	struct Case {
		const char *name;
		int count;
		long expect;
	} cases[] = {
		{"count available: taken despite the signal", 1, 0},
		{"count empty: interrupted before sleeping", 0, -4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		semaphore sem;
		kapi_sema_init(&sem, c.count, "sem");
		sim::Task *t = new_task();
		sim::send_signal(t, kSigUsr1);
		// 1 is neither result expected here, so a body that did not run would fail the check.
		long r = 1;
		sim::run_as(t, [&] { r = kapi_down_interruptible(&sem); });
		EXPECT_EQ(r, c.expect) << "a pending signal matters only to a down that would sleep";
		if (r == 0)
			sim::run_as(t, [&] { kapi_up(&sem); });
	}
}

TEST_F(SimSync, signal_wakes_down_interruptible_but_not_down_or_an_ignored_signal)
{
	semaphore sem;
	kapi_sema_init(&sem, 0, "sem");
	sim::Process *p = sim::create_process("tool");
	sim::Task *intr = sim::main_task(p);
	// Both waiters belong to one process and so share its signal handlers, but they sleep in
	// different states on the same semaphore.
	sim::Task *unintr = sim::create_thread(p, "tool-worker");
	long r_intr = 1;
	std::atomic<bool> unintr_done{false};
	std::thread a = sim::spawn(intr, [&] { r_intr = kapi_down_interruptible(&sem); });
	std::thread b = sim::spawn(unintr, [&] {
		kapi_down(&sem);
		unintr_done = true;
	});
	ASSERT_TRUE(sim::wait_until_sleeping(intr));
	ASSERT_TRUE(sim::wait_until_sleeping(unintr));

	/* Ignored by the process: discarded, as the kernel does at sending. */
	sim::set_sig_handler(p, kSigKill, sim::SIG_IGNORE);
	sim::send_signal(intr, kSigKill);
	// No handler was set for this one: the default action of SIGCHLD is to be ignored, so it is
	// discarded as well.
	sim::send_signal(intr, kSigChld);
	EXPECT_FALSE(sim::signal_pending(intr)) << "ignored signals are not made pending";

	// The uninterruptible task is signalled first, so its signal has long been sent when the other
	// waiter's return is seen and its state is checked.
	sim::send_signal(unintr, kSigUsr1);
	sim::send_signal(intr, kSigUsr1);
	a.join();
	EXPECT_EQ(r_intr, -4) << "a signal ends an interruptible wait with -EINTR";
	EXPECT_EQ(sim::task_state(unintr), KAPI_TASK_UNINTERRUPTIBLE) << "down() sleeps on through a signal";
	EXPECT_FALSE(unintr_done);

	// One count is enough only if the interrupted waiter has left the queue; otherwise the count
	// could go to it and the join would hang.
	kapi_up(&sem);
	b.join();
	EXPECT_TRUE(unintr_done) << "the count goes to the waiter that is left";
}

TEST_F(SimSync, mutex_lock_interruptible_is_interrupted_and_leaves_the_lock_usable)
{
	mutex m;
	kapi_mutex_init(&m, "m");
	sim::Task *holder = new_task("holder"), *waiter = new_task("waiter");
	int r = 1;
	sim::run_as(holder, [&] { kapi_mutex_lock(&m); });
	std::thread w = sim::spawn(waiter, [&] { r = kapi_mutex_lock_interruptible(&m); });
	ASSERT_TRUE(sim::wait_until_sleeping(waiter));
	sim::send_signal(waiter, kSigUsr1);
	w.join();
	EXPECT_EQ(r, -4);
	sim::run_as(holder, [&] { kapi_mutex_unlock(&m); });
	// Cleared so that the retry depends on the state of the lock alone, not on the old signal.
	sim::clear_signal(waiter);
	sim::run_as(waiter, [&] {
		EXPECT_EQ(kapi_mutex_lock_interruptible(&m), 0) << "the interrupted waiter left the queue";
		kapi_mutex_unlock(&m);
	});
}

/* Signals racing with up(): a waiter either gets a count or is interrupted,
 * never both or neither. */
TEST_F(SimSync, counts_are_conserved_when_signals_race_with_up)
{
	semaphore sem;
	kapi_sema_init(&sem, 0, "sem");
	constexpr int waiters = 8, ups = 200;
	std::atomic<int> got{0};
	std::atomic<bool> stop{false};
	std::vector<sim::Task *> tasks;
	std::vector<std::thread> threads;
	for (int i = 0; i < waiters; i++) {
		tasks.push_back(new_task());
		// The task pointer is captured by value: reading tasks from the thread would race with the
		// push_back calls of later iterations.
		threads.push_back(sim::spawn(tasks.back(), [&, t = tasks.back()] {
			while (!stop) {
				if (kapi_down_interruptible(&sem) == 0)
					got++;
				else
					sim::clear_signal(t);
			}
		}));
	}
	for (int i = 0; i < ups; i++) {
		kapi_up(&sem);
		// The signal follows the up at once, and i % 8 goes round the waiters, so each gets 25
		// signals, some meeting a count on its way.
		sim::send_signal(tasks[i % waiters], kSigUsr1);
		if (i % 16 == 0)
			std::this_thread::yield();
	}
	/* Interrupted waiters retry, so every count must arrive. */
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// The deadline turns a count that does not arrive into a failed check instead of a hang.
	while (got < ups && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	stop = true;
	// A waiter may be asleep and unable to see stop, so one more up is given for each. These can
	// add at most 8 to got, hence the range 200 to 208.
	for (int i = 0; i < waiters; i++)
		kapi_up(&sem);
	for (std::thread &t : threads)
		t.join();
	EXPECT_GE(got, ups) << "every up reached a waiter";
	EXPECT_LE(got, ups + waiters);
}

/* ---- wait_event ---- */

enum class Act { None, SetAndWake, Signal, Advance, SetThenAdvance };

// One row of the table. The expected value is the jiffies left, at least 1, when the condition
// held, 0 when time ran out with it false, and RESTART when a signal ended the wait.
struct WaitCase {
	const char *name;
	bool cond_at_start;
	bool signal_before;
	Act act; /* done once the waiter sleeps */
	long expect;
};

/* With the clock stopped, time passes only when a case advances it, so the
 * jiffies left are exact. */
TEST_F(SimSync, wait_event_interruptible_timeout_results)
{
	const long timeout = 250;
	const WaitCase cases[] = {
		{"condition already true: full timeout, no sleep", true, false, Act::None, timeout},
		{"condition true despite a pending signal", true, true, Act::None, timeout},
		{"pending signal: -ERESTARTSYS without sleeping", false, true, Act::None, RESTART},
		{"woken with the condition true: jiffies left", false, false, Act::SetAndWake, timeout},
		{"signal while waiting: -ERESTARTSYS", false, false, Act::Signal, RESTART},
		{"time-out with the condition false: 0", false, false, Act::Advance, 0},
		{"time-out with the condition true but no wake-up: 1", false, false, Act::SetThenAdvance, 1},
	};
	sim::set_time_scale(0);
	for (const WaitCase &c : cases) {
		SCOPED_TRACE(c.name);
		wait_queue_head_t wq;
		kapi_init_waitqueue_head(&wq, "wq");
		std::atomic<bool> cond{c.cond_at_start};
		sim::Task *t = new_task();
		if (c.signal_before)
			sim::send_signal(t, kSigUsr1);
		// No row expects 12345, so a result that was not written shows up.
		long r = 12345;
		std::thread w = sim::spawn(
			t, [&] { r = wait_event_interruptible_timeout(wq, cond.load(), timeout); });
		if (c.act != Act::None) {
			ASSERT_TRUE(sim::wait_until_sleeping(t));
			switch (c.act) {
			case Act::SetAndWake:
				// The condition must be set before the wake-up, or the waiter could check it, find
				// it false and go back to sleep.
				cond = true;
				kapi_wake_up(&wq);
				break;
			case Act::Signal:
				sim::send_signal(t, kSigUsr1);
				break;
			case Act::SetThenAdvance:
				// Nobody wakes the queue here. The time-out itself makes the waiter look at the
				// condition once more, and finding it true gives 1, since 0 would mean failure.
				cond = true;
				[[fallthrough]];
			case Act::Advance:
				// At 4 ms a jiffy, 1000 ms are 250 jiffies, the whole timeout.
				sim::advance_clock_ms(1000);
				break;
			case Act::None:
				break;
			}
		}
		w.join();
		EXPECT_EQ(r, c.expect);
	}
}

/* Two tasks hand a turn back and forth: a wake-up lost between
 * prepare_to_wait_event and the sleep would show as a 5 s time-out. */
TEST_F(SimSync, wait_event_ping_pong_loses_no_wake_up)
{
	wait_queue_head_t wq;
	kapi_init_waitqueue_head(&wq, "wq");
	std::atomic<int> turn{0};
	constexpr int rounds = 5000;
	auto player = [&](int me) {
		for (int i = 0; i < rounds; i++) {
			// Player 0 moves on even turns and player 1 on odd ones. Of the 1250 jiffies, a wait
			// may use fewer than 250, which is one second, before it counts as a lost wake-up.
			long r = wait_event_interruptible_timeout(wq, turn.load() % 2 == me, 1250);
			/* A lost wake-up would still end in 1, at the time-out. */
			ASSERT_GT(r, 1000)
				<< "round " << i << " of player " << me << " was woken, not timed out";
			// The turn changes before the wake-up, so the woken player finds its condition true.
			// If an assertion ends one player, the other times out and ends too, so both joins
			// return.
			turn++;
			kapi_wake_up(&wq);
		}
	};
	std::thread a = sim::spawn(new_task("ping"), [&] { player(0); });
	std::thread b = sim::spawn(new_task("pong"), [&] { player(1); });
	a.join();
	b.join();
	EXPECT_EQ(turn, 2 * rounds);
}

TEST_F(SimSync, wake_up_interruptible_leaves_uninterruptible_sleepers_and_wake_up_all_wakes_all)
{
	wait_queue_head_t wq;
	kapi_init_waitqueue_head(&wq, "wq");
	std::atomic<bool> cond{false};
	std::atomic<int> woken{0};
	std::vector<sim::Task *> tasks;
	std::vector<std::thread> threads;
	for (int i = 0; i < 3; i++) {
		tasks.push_back(new_task());
		threads.push_back(sim::spawn(tasks.back(), [&] {
			// The inner macro is used directly to choose the uninterruptible state with no time
			// limit, which leaves a wake-up with cond true as the way out.
			__kapi_wait_event(&wq, cond.load(), KAPI_TASK_UNINTERRUPTIBLE,
					  KAPI_MAX_SCHEDULE_TIMEOUT);
			woken++;
		}));
	}
	for (sim::Task *t : tasks)
		ASSERT_TRUE(sim::wait_until_sleeping(t));
	kapi_wake_up_interruptible(&wq);
	for (sim::Task *t : tasks)
		EXPECT_EQ(sim::task_state(t), KAPI_TASK_UNINTERRUPTIBLE)
			<< "not woken by wake_up_interruptible";
	cond = true;
	kapi_wake_up_all(&wq);
	for (std::thread &th : threads)
		th.join();
	EXPECT_EQ(woken, 3);
}

/* ---- completions and the clock ---- */

TEST_F(SimSync, completion_counts_completes_and_times_out_on_the_stopped_clock)
{
	sim::set_time_scale(0);
	completion c;
	kapi_init_completion(&c);
	// Completes add up: the two waits below take one each, so the third wait finds nothing and has
	// to sleep.
	kapi_complete(&c);
	kapi_complete(&c);
	EXPECT_EQ(kapi_wait_for_completion_timeout(&c, 100), 100u)
		<< "a complete before the wait: no time used";
	EXPECT_EQ(kapi_wait_for_completion_timeout(&c, 0), 1u) << "taken even with no time: at least 1";

	/* A wait of 100 jiffies ends when the counter has moved on by 100: after
	 * 99 to 100 jiffies' time, depending on where in a jiffy it began. */
	sim::Task *t = new_task();
	// The wait returns 0 on time-out, so a value still at 99 shows that the waiter has not come
	// back.
	std::atomic<unsigned long> r{99};
	std::thread w = sim::spawn(t, [&] { r = kapi_wait_for_completion_timeout(&c, 100); });
	ASSERT_TRUE(sim::wait_until_sleeping(t));
	// 392 ms are 98 jiffies; the 8 ms added later make it 100.
	sim::advance_clock_ms(392);
	// Host time for a waiter woken too early to return and overwrite r, which the next check would
	// then catch.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(r, 99u) << "98 jiffies are not enough";
	sim::advance_clock_ms(8);
	w.join();
	EXPECT_EQ(r, 0u) << "time-out";

	w = sim::spawn(t, [&] { r = kapi_wait_for_completion_timeout(&c, 100); });
	ASSERT_TRUE(sim::wait_until_sleeping(t));
	// 40 ms move the counter by exactly 10, leaving 90 of the 100 jiffies.
	sim::advance_clock_ms(40);
	sim::run_in_irq([&] { kapi_complete(&c); });
	w.join();
	EXPECT_EQ(r, 90u) << "completed from interrupt context with 90 jiffies left";
}

TEST_F(SimSync, scaled_clock_makes_long_sleeps_cheap_and_jiffies_stay_monotonic)
{
	// At 1000 times host speed, the 35 simulated seconds below take about 35 ms; the limit of 3000
	// leaves room for a slow host.
	sim::set_time_scale(1000);
	completion c;
	kapi_init_completion(&c);
	auto start = std::chrono::steady_clock::now();
	unsigned long j0 = kapi_jiffies();
	EXPECT_EQ(kapi_wait_for_completion_timeout(&c, kapi_msecs_to_jiffies(30000)), 0u);
	kapi_msleep(5000);
	unsigned long j1 = kapi_jiffies();
	double host_ms =
		std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
	EXPECT_GE(j1 - j0, 7500u + 1250u) << "35 s of simulated time passed";
	EXPECT_LT(host_ms, 3000.0) << "in milliseconds of host time";

	/* Changing the scale never moves time back. */
	unsigned long last = kapi_jiffies();
	for (double scale : {0.0, 1.0, 5000.0, 0.5, 0.0}) {
		sim::set_time_scale(scale);
		unsigned long now = kapi_jiffies();
		EXPECT_GE(now, last);
		last = now;
	}
	kapi_timespec64 a, b;
	kapi_ktime_get_coarse_real_ts64(&a);
	// The last scale set was 0, so this advance alone separates the two readings and the
	// difference is exact.
	sim::advance_clock_ms(10000);
	kapi_ktime_get_coarse_real_ts64(&b);
	EXPECT_EQ(b.tv_sec - a.tv_sec, 10) << "the wall clock follows simulated time";
}

TEST_F(SimSync, msecs_to_jiffies_rounds_up_at_250_hz)
{
	// A jiffy is 4 ms, so 5 ms need 2: rounding down would end a wait early. The last input is
	// negative as an int, which the kernel takes as an endless time and caps at its largest jiffy
	// offset.
	struct {
		unsigned int ms;
		unsigned long j;
	} cases[] = {
		{0, 0}, {1, 1}, {4, 1}, {5, 2}, {1000, 250}, {30000, 7500}, {0x80000000u, (~0UL >> 2) - 1}};
	for (auto c : cases)
		EXPECT_EQ(kapi_msecs_to_jiffies(c.ms), c.j) << c.ms << " ms";
}

/* ---- mutual exclusion ---- */

/* Each lock kind guards a plain counter against many tasks. */
TEST_F(SimSync, every_lock_kind_excludes_concurrent_holders)
{
	struct Kind {
		const char *name;
		std::function<void()> lock, unlock;
	};
	spinlock_t spin;
	semaphore sem;
	mutex mtx;
	rw_semaphore rw;
	kapi_spin_lock_init(&spin, "spin");
	kapi_sema_init(&sem, 1, "sem");
	kapi_mutex_init(&mtx, "mtx");
	kapi_init_rwsem(&rw, "rw");
	std::vector<Kind> kinds = {
		{"spinlock", [&] { kapi_spin_lock(&spin); }, [&] { kapi_spin_unlock(&spin); }},
		{"spinlock irqsave",
		 [&] {
			 // The two lambdas share no state, so the flags are asserted here and the unlock
			 // passes the same value as a constant.
			 unsigned long f = kapi_spin_lock_irqsave(&spin);
			 ASSERT_EQ(f, 0x200u);
		 },
		 [&] { kapi_spin_unlock_irqrestore(&spin, 0x200); }},
		{"semaphore", [&] { kapi_down(&sem); }, [&] { kapi_up(&sem); }},
		{"mutex", [&] { kapi_mutex_lock(&mtx); }, [&] { kapi_mutex_unlock(&mtx); }},
		{"rw semaphore (write)", [&] { kapi_down_write(&rw); }, [&] { kapi_up_write(&rw); }},
	};
	constexpr int threads = 6, rounds = 1000;
	for (const Kind &k : kinds) {
		SCOPED_TRACE(k.name);
		long counter = 0;
		std::vector<std::thread> ts;
		for (int i = 0; i < threads; i++)
			ts.push_back(sim::spawn(new_task(), [&] {
				for (int r = 0; r < rounds; r++) {
					k.lock();
					// The increment is split into a read and a write, with a yield between them
					// now and then, so that two holders at once would overwrite each other's
					// result. counter is not atomic: the lock must also order the memory accesses.
					// Six threads of 1000 rounds must give 6000.
					long v = counter;
					if (r % 64 == 0)
						std::this_thread::yield();
					counter = v + 1;
					k.unlock();
				}
			}));
		for (std::thread &t : ts)
			t.join();
		EXPECT_EQ(counter, (long)threads * rounds) << "no increment was lost";
	}
}

TEST_F(SimSync, rwsem_readers_share_and_a_reader_waits_behind_a_queued_writer)
{
	rw_semaphore rw;
	kapi_init_rwsem(&rw, "rw");
	sim::Task *r1 = new_task("r1"), *w = new_task("w"), *r2 = new_task("r2");
	sim::Task *r0 = new_task("r0");
	// The lock stays held after run_as returns, because it belongs to the simulated task and not
	// to the host thread.
	sim::run_as(r0, [&] { kapi_down_read(&rw); });
	sim::run_as(r1, [&] { kapi_down_read(&rw); }); /* shares at once */

	std::atomic<int> order{0};
	int w_at = 0, r2_at = 0;
	std::thread tw = sim::spawn(w, [&] {
		kapi_down_write(&rw);
		// Numbered while the lock is held, so the numbers follow the order in which it was
		// granted.
		w_at = ++order;
		kapi_up_write(&rw);
	});
	ASSERT_TRUE(sim::wait_until_sleeping(w));
	std::thread tr = sim::spawn(r2, [&] {
		kapi_down_read(&rw);
		r2_at = ++order;
		kapi_up_read(&rw);
	});
	ASSERT_TRUE(sim::wait_until_sleeping(r2)) << "a new reader queues behind the waiting writer";
	// Both readers must let go before the writer can enter; r2 has to wait for the writer in turn.
	sim::run_as(r0, [&] { kapi_up_read(&rw); });
	sim::run_as(r1, [&] { kapi_up_read(&rw); });
	tw.join();
	tr.join();
	EXPECT_EQ(w_at, 1) << "the writer goes first";
	EXPECT_EQ(r2_at, 2);
}

} // namespace
