/* Module load and unload, the control device and the dispatcher's own answers. */
#include "cow.h"
#include "module_fixture.h"
#include "session.h"

#include <array>
#include <string>
#include <vector>

using namespace snvtest;

extern "C" {
size_t snv_c_sizeof_snap_shot_request(void);
size_t snv_c_offsetof_nsec_froze(void);
size_t snv_c_sizeof_session_list(void);
size_t snv_c_sizeof_change_record_usr(void);
unsigned int snv_c_code_getversion(void);
unsigned int snv_c_code_getchangedrecordsv2(void);
}

/* The layouts are held by static assertions in the header itself; here the
 * C compiler must agree with the C++ one. */
TEST(Abi, c_and_cpp_agree_on_layouts_and_codes)
{
	EXPECT_EQ(snv_c_sizeof_snap_shot_request(), sizeof(snap_shot_request));
	EXPECT_EQ(snv_c_offsetof_nsec_froze(), offsetof(snap_shot_request, nsec_froze));
	EXPECT_EQ(snv_c_sizeof_session_list(), sizeof(session_list));
	EXPECT_EQ(snv_c_sizeof_change_record_usr(), sizeof(change_record_usr));
	// Written as numbers so that a changed code fails here even when both compilers still agree.
	// In the Linux layout 0x40082a20 holds direction 1, size 8, type 0x2a and number 0x20;
	// 0x40182a2a has size 24 and number 0x2a.
	EXPECT_EQ(snv_c_code_getversion(), 0x40082a20u);
	EXPECT_EQ(snv_c_code_getchangedrecordsv2(), 0x40182a2au);
}

TEST_F(ModuleTest, load_and_removal_print_their_lines_in_order)
{
	ASSERT_EQ(load(), 0);
	ASSERT_EQ(sim::rmmod(), 0);

	std::vector<std::string> lines;
	for (const sim::LogLine &l : sim::klog())
		lines.push_back(std::to_string(l.level) + " " + l.text);
	// The whole log is compared, levels included, so an extra, missing or reordered line fails
	// too.
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "6 snv: INFO: snv driver loaded: 4.6.530 287, NR_CPUS: 8192",
				 "6 snv: INFO: snv driver has been shutdown.",
				 "6 snv: INFO: driver unloaded.",
			 }));
}

TEST_F(ModuleTest, unload_command_then_removal_releases_nothing_twice)
{
	int fd = load_and_open();
	// Runs the shutdown sequence while the control device stays registered and open; rmmod later
	// runs the same sequence again, over what this call has already released.
	EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_Unload, 0), 0);

	/* Still loaded and serving. */
	unsigned long out = put_user_record(version_info{});
	EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_GetVersion, out), 0);
	EXPECT_EQ(get_user_record<version_info>(out).build, 287u);

	EXPECT_EQ(sim::rmmod(), -EBUSY) << "an open control handle pins the module";
	close_control(fd);
	ASSERT_EQ(sim::rmmod(), 0);
	EXPECT_EQ(log_with("snv driver has been shutdown.").size(), 2u) << "the unload sequence ran twice";
	/* The fixture checks that nothing is live and no bad free was seen. */
}

TEST_F(ModuleTest, getversion_answers_with_the_version_whatever_its_declared_size)
{
	int fd = load_and_open();
	// The command code declares 8 bytes, yet all four fields must arrive. The record starts
	// zeroed, so the non-zero values checked below were stored by the command.
	unsigned long out = put_user_record(version_info{});
	ASSERT_EQ(sim::sys_ioctl(fd, IOCTL_GetVersion, out), 0);
	version_info v = get_user_record<version_info>(out);
	EXPECT_EQ(v.major, 4u);
	EXPECT_EQ(v.minor, 6u);
	EXPECT_EQ(v.maint, 530u);
	EXPECT_EQ(v.build, 287u);

	EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_GetVersion, bad_user_addr), -1);
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Could not copy version info to user space."));
}

struct DispatchCase {
	const char *name;
	unsigned int cmd;
	long result;
	const char *line; /* a line the command prints, or "" for none */
};

static void PrintTo(const DispatchCase &c, std::ostream *os)
{
	*os << c.name;
}

class DispatchTest : public ModuleTest, public ::testing::WithParamInterface<DispatchCase>
{
};

TEST_P(DispatchTest, command_gives_its_result_and_line)
{
	const DispatchCase &c = GetParam();
	int fd = load_and_open();
	q2_thread_info ti = {1, 7, 3, 8192, 0};
	unsigned long arg = put_user_record(ti); /* big enough for every record used here */
	// Drops the load's own lines, or the check for an empty log below could not hold.
	sim::klog_clear();

	EXPECT_EQ(sim::sys_ioctl(fd, c.cmd, arg), c.result) << c.name;
	if (*c.line)
		EXPECT_TRUE(sim::klog_contains(c.line)) << c.name << " prints: " << c.line;
	else
		EXPECT_TRUE(sim::klog().empty()) << c.name << " prints nothing";
}

// Three near misses each change one part of a command code: 0x40042a20 has GetVersion's number
// with size 4 instead of 8, 0x80082a20 has the other direction, and 0x40042b1f has type 0x2b
// instead of 0x2a. They give -1, so a match takes the whole code, not just the number. RunIOThread
// without a session prints an error yet returns 0.
INSTANTIATE_TEST_SUITE_P(
	Dispatcher, DispatchTest,
	::testing::Values(
		DispatchCase{
			"StartSN", IOCTL_StartSN, -255,
			"snv: ERROR: The snavix or cdp-agent making this snapshot request is out of date. "
			"Please update to the latest version."},
		DispatchCase{"UnblockChangeRecords", IOCTL_UnblockChangeRecords, 0, ""},
		DispatchCase{"ListLocks", IOCTL_ListLocks, 0, ""},
		DispatchCase{"GetVersion", IOCTL_GetVersion, 0, ""},
		DispatchCase{"GetSNListCount", IOCTL_GetSNListCount, 0, ""},
		DispatchCase{"ErrorCTS", IOCTL_ErrorCTS, 0, ""},
		DispatchCase{"Unload", IOCTL_Unload, 0, "snv: INFO: snv driver has been shutdown."},
		DispatchCase{"RunIOThread_without_session", IOCTL_RunIOThread, 0,
			     "snv: ERROR: started new thread without a session, thread exiting."},
		DispatchCase{"unassigned_24", 0x40042a18, -1, "snv: ERROR: ioctl command not found."},
		DispatchCase{"unassigned_43", 0x40042a2b, -1, "snv: ERROR: ioctl command not found."},
		DispatchCase{"GetVersion_other_size", 0x40042a20, -1, "snv: ERROR: ioctl command not found."},
		DispatchCase{"GetVersion_read_direction", 0x80082a20, -1,
			     "snv: ERROR: ioctl command not found."},
		DispatchCase{"ListLocks_other_type", 0x40042b1f, -1, "snv: ERROR: ioctl command not found."},
		DispatchCase{"zero", 0, -1, "snv: ERROR: ioctl command not found."}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, commands_refuse_bad_addresses_as_their_own_results)
{
	int fd = load_and_open();
	EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_StartSN, bad_user_addr), -255) << "the old start reads no record";
	// Callers cannot detect this failure by testing for a negative result.
	EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_RunIOThread, bad_user_addr), 1) << "not a negative value";
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Could not get session ID from user space."));
	sim::klog_clear();
	EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_GetSNListCount, bad_user_addr), -1);
	EXPECT_TRUE(sim::klog().empty()) << "GetSNListCount fails silently";
}

TEST_F(ModuleTest, commands_need_cap_sys_admin_except_the_version)
{
	ASSERT_EQ(load(), 0);
	sim::Process *user = sim::create_process("backup-user", nullptr, false);
	// Opening, commands and close all run as the unprivileged process, so the descriptor belongs
	// to it. The open itself succeeds: the capability is checked per command.
	sim::run_as(sim::main_task(user), [&] {
		int fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
		ASSERT_GE(fd, 0);
		unsigned long arg = put_user_record(version_info{});
		for (unsigned int cmd : {IOCTL_GetSNListCount, IOCTL_Unload, IOCTL_ErrorCTS,
					 IOCTL_UnblockChangeRecords, IOCTL_ListLocks, IOCTL_RunIOThread}) {
			sim::klog_clear();
			EXPECT_EQ(sim::sys_ioctl(fd, cmd, arg), -EPERM) << std::hex << cmd;
			EXPECT_EQ(log_with("CAP_SYS_ADMIN required").size(), 1u) << std::hex << cmd;
		}
		EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_GetVersion, arg), 0)
			<< "the version is open to every user";
		EXPECT_EQ(get_user_record<version_info>(arg).maint, 530u);
		// StartSN gives its fixed -255 rather than -EPERM, so it too answers without the
		// capability.
		EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_StartSN, arg), -255);
		sim::sys_close(fd);
	});
	EXPECT_FALSE(sim::klog_contains("snv driver has been shutdown.")) << "the refused Unload did nothing";
}

TEST_F(ModuleTest, getsnlistcount_counts_listed_sessions)
{
	int fd = load_and_open();
	// Starts at -1 so that the 0 read back must have been stored by the command.
	unsigned long out = put_user_record(-1);
	ASSERT_EQ(sim::sys_ioctl(fd, IOCTL_GetSNListCount, out), 0);
	EXPECT_EQ(get_user_record<int>(out), 0);

	// Zeroed sessions on the stack are enough here because the count needs no more than their list
	// links. Both must be unlinked before the test returns, or session_list_head would be left
	// pointing into a dead stack frame.
	cow_session a{}, b{};
	list_add_tail(&a.list, &session_list_head);
	list_add_tail(&b.list, &session_list_head);
	ASSERT_EQ(sim::sys_ioctl(fd, IOCTL_GetSNListCount, out), 0);
	EXPECT_EQ(get_user_record<int>(out), 2);
	list_del(&a.list);
	list_del(&b.list);
}

TEST_F(ModuleTest, read_write_and_poll_of_the_control_device_do_nothing)
{
	int fd = load_and_open();
	using Buf = std::array<char, 16>;
	unsigned long buf = put_user_record(Buf{'x'});
	EXPECT_EQ(sim::sys_read(fd, buf, 16), 0) << "end of file";
	EXPECT_EQ(sim::sys_write(fd, buf, 16), 0) << "nothing written";
	EXPECT_EQ(get_user_record<Buf>(buf)[0], 'x');
}

/* The last close, and only the last, declares change tracking broken and
 * throws the queued records away. */
TEST_F(ModuleTest, last_close_breaks_tracking_and_empties_the_queue)
{
	int fd1 = load_and_open();
	int fd2 = open_control();

	// cts is reachable through the listed session, while other hangs only on the queued record.
	// Their flags therefore prove two separate paths: walking the sessions and discarding the
	// records.
	ct_session cts{};
	cow_session cs{};
	cs.cts = &cts;
	list_add_tail(&cs.list, &session_list_head);
	ct_session other{};
	// Allocated rather than placed on the stack because emptying the queue gives it back; the test
	// must not free it again.
	change_record *rc = alloc_change_record();
	ASSERT_NE(rc, nullptr);
	*rc = change_record{};
	rc->cts = &other;
	unsigned long flags;
	// The list and its counter change together under the lock, so that they agree for whoever
	// takes it next. Local interrupts are off while it is held.
	spin_lock_irqsave(&record_list_lock, flags);
	list_add_tail(&rc->list, &record_list);
	atomic_inc(&record_list_lenght);
	spin_unlock_irqrestore(&record_list_lock, flags);

	close_control(fd1);
	EXPECT_EQ(atomic_read(&cts.missed_write), 0) << "one of two closes changes nothing";
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);

	close_control(fd2);
	EXPECT_EQ(atomic_read(&cts.missed_write), 1) << "the session's tracking is broken";
	EXPECT_EQ(atomic_read(&other.missed_write), 1) << "a session that lost a record missed a write";
	EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "the queue is empty";
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&record_list_unblock), 1) << "waiting readers are released";
	list_del(&cs.list);
}

/* Load steps that fail give back what came before them. */
struct LoadFaultCase {
	const char *name;
	sim::Fault kind;
	// Names the function in which the fault strikes. The same SlabCreate fault is fatal in
	// extent_init_slabs but survivable in snv_init.
	const char *site;
	int result;
	std::vector<std::string> lines;
};

static void PrintTo(const LoadFaultCase &c, std::ostream *os)
{
	*os << c.name;
}

class LoadFaultTest : public ModuleTest, public ::testing::WithParamInterface<LoadFaultCase>
{
};

TEST_P(LoadFaultTest, failing_step_unwinds)
{
	const LoadFaultCase &c = GetParam();
	// Armed before the load and cleared straight after it, so the later open and ioctl run without
	// faults.
	sim::fail_site(c.site, c.kind);
	EXPECT_EQ(load(), c.result);
	sim::clear_faults();
	for (const std::string &line : c.lines)
		EXPECT_TRUE(sim::klog_contains(line)) << c.name << ": " << line;
	// A survived fault must leave a working driver; a fatal one must leave no module, no device
	// and nothing live.
	if (c.result == 0) {
		int fd = open_control();
		unsigned long out = put_user_record(version_info{});
		EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_GetVersion, out), 0) << "the module works on";
	} else {
		EXPECT_FALSE(sim::module_loaded());
		EXPECT_LT(sim::sys_open(SNV_CONTROL_MAJOR, 0), 0) << "no control device is left registered";
		EXPECT_TRUE(sim::nothing_live()) << c.name << ": the failed load gave everything back";
	}
}

INSTANTIATE_TEST_SUITE_P(Load, LoadFaultTest,
			 ::testing::Values(LoadFaultCase{"extent_cache",
							 sim::Fault::SlabCreate,
							 "extent_init_slabs",
							 -1,
							 {"snv: ERROR: Failed to create extent_node slab!",
							  "snv: ERROR: Failed to initialize spbm slabs!"}},
					   LoadFaultCase{"record_cache_is_not_fatal",
							 sim::Fault::SlabCreate,
							 "snv_init",
							 0,
							 {"snv: ERROR: Could not create cdp record cache.",
							  "snv: INFO: snv driver loaded"}},
					   LoadFaultCase{"control_device",
							 sim::Fault::ChrdevRegister,
							 "snv_init",
							 -1,
							 {"snv: ERROR: could not register char device",
							  "snv: ERROR: failed to initialize snv driver"}}),
			 [](const auto &info) { return std::string(info.param.name); });

/* Every fault point the load reaches, failed in turn until none fires. */
TEST_F(ModuleTest, load_survives_a_fault_at_every_point_it_reaches)
{
	int trials = 0;
	// n picks which fault point fails. With three points, loads 1 to 3 each meet a fault, the
	// fourth meets none and ends the loop with trials at 3.
	for (long n = 1;; n++) {
		sim::clear_faults();
		sim::fail_nth(sim::Fault::Any, n);
		int r = load();
		// Read before the faults are cleared, and they are cleared before rmmod so that removal
		// itself cannot be made to fail.
		bool fired = sim::faults_fired() > 0;
		sim::clear_faults();
		// Success does not mean that no fault fired, since the record cache may fail without
		// stopping the load. A loaded module has to go before the next trial, and the loop ends on
		// fired, not on r.
		if (r == 0)
			ASSERT_EQ(sim::rmmod(), 0);
		EXPECT_TRUE(sim::nothing_live()) << "fault at hit " << n << " leaves nothing behind";
		if (!fired)
			break;
		trials++;
	}
	// Guards against a loop that ends at once because no fault was hit, which would otherwise pass
	// without testing anything.
	EXPECT_GE(trials, 3) << "the load reaches the extent cache, the record cache and the control device";
}
