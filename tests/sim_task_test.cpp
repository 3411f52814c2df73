/* The simulated kernel's tasks and processes. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Checks which task a host thread stands for and what threads and forks share or copy. A thread
// outside run_as and spawn acts as a task of init, while run_as lends it another task's identity
// for one callback, so kapi_get_current and the permission checks answer for that task. Signal
// handlers belong to the process; comm, nice and flags belong to the task. Violations must be
// empty at the end, so a test that provokes one has to clear it.
class SimTask : public ::testing::Test
{
      protected:
	void SetUp() override { sim::reset(); }
	void TearDown() override { EXPECT_TRUE(sim::violations().empty()); }
};

TEST_F(SimTask, bare_host_threads_become_init_and_its_threads)
{
	EXPECT_EQ(kapi_task_pid(kapi_get_current()), 1);
	EXPECT_STREQ(kapi_task_comm(kapi_get_current()), "init");
	EXPECT_EQ(kapi_task_parent(kapi_get_current()), nullptr) << "init is the top";
	EXPECT_EQ(kapi_capable(KAPI_CAP_SYS_ADMIN), 1);
	EXPECT_EQ(kapi_nr_cpus(), 8192);
	int other = 0;
	std::thread([&] { other = kapi_task_pid(kapi_get_current()); }).join();
	EXPECT_GT(other, 1) << "a second bare thread is another task";
	EXPECT_EQ(sim::process_of(sim::current()), sim::init_process());
}

TEST_F(SimTask, processes_threads_and_forks_have_the_kernels_parents)
{
	sim::Process *tool = sim::create_process("snvctl");
	sim::Task *main = sim::main_task(tool);
	sim::Task *worker = sim::create_thread(tool, "snvctl-io");
	sim::Process *backup = sim::fork_process(worker, "backup");
	// The null parent puts it under init, and the false makes it a process without the admin
	// capability, tested below.
	sim::Process *agent = sim::create_process("cdp-agent", nullptr, false);

	// A set drops duplicates, so a size of 5 proves that the five ids differ.
	std::set<int> pids = {sim::pid(main), sim::pid(worker), sim::tgid(backup), sim::tgid(agent), 1};
	EXPECT_EQ(pids.size(), 5u) << "every task has a pid of its own";
	EXPECT_EQ(sim::tgid(tool), sim::pid(main));
	EXPECT_EQ(sim::parent(main), sim::main_task(sim::init_process())) << "a null parent means init";
	EXPECT_EQ(sim::parent(worker), sim::parent(main)) << "threads share the process's parent";
	EXPECT_EQ(sim::parent(sim::main_task(backup)), worker) << "a fork's parent is the forking thread";

	sim::run_as(sim::main_task(agent), [&] {
		EXPECT_EQ(kapi_capable(KAPI_CAP_SYS_ADMIN), 0);
		EXPECT_EQ(kapi_get_current(), sim::main_task(agent));
	});
	sim::set_comm(worker, "a-name-longer-than-fifteen");
	EXPECT_STREQ(kapi_task_comm(worker), "a-name-longer-t") << "comm holds 15 bytes and a NUL";

	// backup already exists and has its own copy of the handlers, so this change must not reach
	// it; later is forked afterwards and inherits it.
	sim::set_sig_handler(tool, 9, sim::SIG_IGNORE);
	EXPECT_EQ(sim::sig_handler(tool, 9), sim::SIG_IGNORE);
	EXPECT_EQ(sim::sig_handler(backup, 9), sim::SIG_DEFAULT) << "forked before the change";
	// No name is given, so the child keeps the comm of main, not the one just set on worker.
	sim::Process *later = sim::fork_process(main);
	EXPECT_EQ(sim::sig_handler(later, 9), sim::SIG_IGNORE) << "a fork copies the table";
	EXPECT_EQ(sim::comm(sim::main_task(later)), "snvctl");
}

/* What the I/O thread does to itself, through the platform calls. */
TEST_F(SimTask, io_thread_properties_change_as_the_kernel_changes_them)
{
	sim::Process *tool = sim::create_process("snvctl");
	sim::Task *t = sim::create_thread(tool, "snvctl");
	// Gives kapi_clear_sigpending something to clear; without it the later check for no pending
	// signal would prove nothing.
	sim::send_signal(t, 10);
	sim::run_as(t, [&] {
		struct task_struct *me = kapi_get_current();
		// Changing the flags and comm needs this lock; the end of the test shows the finding
		// recorded without it.
		kapi_task_lock(me);
		EXPECT_EQ(kapi_may_sleep(), 0) << "task_lock is a spinlock";
		kapi_task_add_flags(me, KAPI_PF_NOFREEZE | KAPI_PF_LOCAL_THROTTLE);
		kapi_task_set_comm_locked(me, "snv_io/3/0");
		kapi_task_unlock(me);
		kapi_set_user_nice(me, -19);
		// The lowest nice value is -20, so the -19 set just before must remain.
		kapi_set_user_nice(me, -21); /* out of range: ignored */
		kapi_ignore_catchable_signals();
		kapi_clear_sigpending();
	});
	EXPECT_EQ(sim::flags(t), KAPI_PF_NOFREEZE | KAPI_PF_LOCAL_THROTTLE);
	EXPECT_EQ(sim::comm(t), "snv_io/3/0");
	EXPECT_EQ(sim::nice(t), -19);
	EXPECT_FALSE(sim::signal_pending(t));
	// These include both ends of the signal range, 1 and 64; 9 and 19 cannot be caught and must
	// keep their default.
	for (int sig : {1, 15, 18, 64})
		EXPECT_EQ(sim::sig_handler(tool, sig), sim::SIG_IGNORE) << "signal " << sig;
	for (int sig : {9, 19})
		EXPECT_EQ(sim::sig_handler(tool, sig), sim::SIG_DEFAULT)
			<< "signal " << sig << " is left alone";
	// Sent to the main thread but checked on t, since a kill is meant for the whole process.
	sim::send_signal(sim::main_task(tool), 9);
	EXPECT_TRUE(sim::signal_pending(t)) << "SIGKILL reaches every thread";
	int fatal = 0;
	sim::run_as(t, [&] {
		kapi_clear_sigpending();
		fatal = kapi_fatal_signal_pending();
	});
	EXPECT_EQ(fatal, 1) << "clearing the flag does not lose a kill";

	sim::run_as(t, [&] { kapi_task_add_flags(kapi_get_current(), 1); });
	// Copied before clearing, so the text can be checked while TearDown still finds an empty list.
	std::vector<std::string> v = sim::violations();
	sim::clear_violations();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_NE(v[0].find("without its task_lock"), std::string::npos) << v[0];
}

} // namespace
