/* The start, confirm and stop commands, driven through the control device as the tool drives them. */
#include "snap_rig.h"
#include "cow.h"
#include "inside_count.h"
#include "sb.h"
#include "session.h"

#include <cstring>
#include <functional>
#include <random>

using namespace snvtest;

namespace
{

constexpr size_t MiB = 1 << 20;
// Jiffies per simulated second, used to turn the module's waits into jiffies: the 30000 ms thread
// wait is 30000 * 250 / 1000 = 7500 jiffies, and five stop attempts of 1000 ms are 1250.
constexpr unsigned int HZ = 250;

// Starts from a zeroed record, so the id goes in as 0; that is why most refusal rows expect id 0
// back. snprintf cuts a name that is too long and still terminates it.
snap_shot_request request_for(unsigned int dev, int mode, const char *backing = "/backup/img")
{
	snap_shot_request req{};
	// A device number keeps the major above bit 20 and the minor in the low 20 bits: (8 << 20) | 9
	// splits into major 8 and minor 9, and the names below become dev9 and /dev/dev9.
	req.major = (int)(dev >> 20);
	req.minor = (int)(dev & 0xfffff);
	req.mode = mode;
	std::snprintf(req.device_name, sizeof(req.device_name), "dev%u", dev & 0xfffff);
	std::snprintf(req.device_path, sizeof(req.device_path), "/dev/dev%u", dev & 0xfffff);
	std::snprintf(req.backing_file, sizeof(req.backing_file), "%s", backing);
	return req;
}

// The using lines make these members of SnapRig public, because the setup lambdas in the Refusal
// rows are not members of the fixture and reach the rig through a SessionCmdsTest reference.
class SessionCmdsTest : public SnapRig
{
      public:
	using SnapRig::ctl;
	using SnapRig::disk;
	using SnapRig::part1;
	using SnapRig::part2;
	using SnapRig::start;
	using SnapRig::tool;
	using SnapRig::tool_ioctl;
	using SnapRig::tool_ioctl_record;

      protected:
	// The order matters: the rig comes up first, then the disk is made, and its operations table
	// is noted before any session can replace it. Every later check for a returned disk compares
	// with this pointer.
	void SetUp() override
	{
		SnapRig::SetUp();
		make_disk();
		orig_fops = kapi_disk_fops(disk);
	}

	// Compares table pointers, so it tells that some other table is installed but not who holds
	// it: a running session or change tracking left behind by a stopped one.
	bool redirected() const { return kapi_disk_fops(disk) != orig_fops; }

	/* Holds the snapshot device open as the tool would with a mount. */
	int open_snapshot(int id)
	{
		// The open runs as the tool's main task because the snapshot device refuses processes
		// outside the owner's family, as the test with a separate stopper shows. The result is
		// checked with EXPECT, since gtest's ASSERT macros return without a value and cannot be
		// used in a function that returns int.
		int h = -1;
		sim::run_as(sim::main_task(tool),
			    [&] { h = sim::blk_open((SNV_CLONE_MAJOR << 20) | (unsigned)id, 1); });
		EXPECT_GE(h, 0) << "the tool opens its snapshot device";
		return h;
	}
	void close_snapshot(int h)
	{
		sim::run_as(sim::main_task(tool), [&] { sim::blk_close(h); });
	}

	// Fills in just the id, which is enough for the command to find its session. The returned
	// record is dropped, so callers judge by the result, the log and the session count.
	long no_thread_shutdown(int id)
	{
		snap_shot_request req{};
		req.id = id;
		return tool_ioctl_record(IOCTL_NoThreadShutdown, req);
	}

	const kapi_bdops *orig_fops = nullptr;
};

/* ---- StartSN2 ---------------------------------------------------------- */

TEST_F(SessionCmdsTest, startsn2_reply_carries_id_mode_and_timings)
{
	// Two readings of the same coarse clock bracket the start. The bounds below are inclusive
	// because the whole command can run within a single second.
	timespec64 before{}, after{};
	kapi_ktime_get_coarse_real_ts64(&before);
	ASSERT_EQ(start(part1, USER_SPACE_FILE | CHANGE_TRACKING), 0);
	kapi_ktime_get_coarse_real_ts64(&after);

	EXPECT_EQ(last_req.mode, 7) << "the reply adds SESSION_STARTED to the caller's 5";
	EXPECT_EQ(last_req.id, 1) << "the id is N of the new snvN";
	EXPECT_NE(sim::lookup_bdev((SNV_CLONE_MAJOR << 20) | 1), nullptr) << "snv1 exists";
	EXPECT_EQ(last_req.active_sessions, 1);
	EXPECT_GE((long long)last_req.time, before.tv_sec)
		<< "the snapshot time is the second after the freeze";
	EXPECT_LE((long long)last_req.time, after.tv_sec);
	// The nanosecond parts must stay below one second, otherwise the sums below would count a full
	// second twice over and the comparison of the two durations would mean nothing.
	EXPECT_LT(last_req.nsec_get_freez, 1000000000u);
	EXPECT_LT(last_req.nsec_froze, 1000000000u);
	// Seconds and nanoseconds are joined into one number before comparing, since neither part
	// orders durations alone: 1 s + 2 ns gives 1000000002, which is longer than 0 s + 900000000 ns
	// although its nanosecond part is smaller.
	unsigned long long freeze = last_req.sec_get_freez * 1000000000ull + last_req.nsec_get_freez;
	unsigned long long froze = last_req.sec_froze * 1000000000ull + last_req.nsec_froze;
	EXPECT_LE(freeze, froze) << "the freeze took no longer than freeze to thaw";
	EXPECT_EQ(log_with("snv: INFO: session started for device:(8,1) with session id: snv1").size(), 1u);
	EXPECT_TRUE(redirected());
}

// One row of the refusal table: how to reach the situation, and what the log and the returned
// record must then show. The scene is a function because the rows are built before any fixture
// exists; it runs later, inside the test body, on that test's own rig.
struct Refusal {
	// Becomes the suffix of the gtest name, so it has to be unique in the table and made of
	// letters, digits and underscores.
	const char *name;
	/* Sets the scene and gives the request to send. */
	std::function<snap_shot_request(SessionCmdsTest &)> setup;
	const char *message;
	// The id expected in the returned record: 0 as sent for most rows, -2 when the backing file
	// belongs to a running session.
	int id;
	// Sessions running after the refusal, which are the ones the setup itself started.
	int active;
};

// Adds the row parameter to the fixture, so that GetParam() hands each instance its Refusal while
// the helpers above stay usable.
class StartRefusalTest : public SessionCmdsTest, public ::testing::WithParamInterface<Refusal>
{
};

/* Every refusal answers -1 with exactly its message, writes the record back
 * with the current count, and leaves the count and the disk as they were. */
TEST_P(StartRefusalTest, start_is_refused_with_its_message)
{
	const Refusal &c = GetParam();
	// The setup has to run before the baselines are read, because it may start sessions or unload
	// the driver. In the seventeenth_session row the count is therefore 16 before and after, not
	// 0.
	snap_shot_request req = c.setup(*this);
	int count_before = session_count_now();
	// Taken here instead of using orig_fops: where the setup has started a session the disk is
	// already redirected, and the refusal must leave that table in place.
	const kapi_bdops *fops_before = kapi_disk_fops(disk);
	// Drops the lines logged by the setup. Without this the "session started" lines of its
	// successful starts would fail the check that nothing started.
	sim::klog_clear();

	EXPECT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	EXPECT_EQ(log_with(c.message).size(), 1u) << "the refusal logs: " << c.message;
	EXPECT_EQ(req.id, c.id);
	EXPECT_EQ(req.active_sessions, c.active) << "the record comes back with the running count";
	EXPECT_EQ(req.mode & SESSION_STARTED, 0) << "no started bit on a refusal";
	EXPECT_EQ(session_count_now(), count_before) << "a failed start leaves the count as it was";
	EXPECT_EQ(session_count, count_before);
	EXPECT_FALSE(log_with("session started").size()) << "nothing started";
	// Among the rows below, no_user_space_file is the one that asks for CHANGE_TRACKING. Its disk
	// table is checked in start_without_user_space_file_is_refused_before_anything_happens.
	if (req.mode & CHANGE_TRACKING)
		return; /* the tracking session keeps the disk redirected */
	EXPECT_EQ(kapi_disk_fops(disk), fops_before) << "the disk's table is as before";
}

INSTANTIATE_TEST_SUITE_P(
	Limits, StartRefusalTest,
	::testing::Values(
		Refusal{"seventeenth_session",
			[](SessionCmdsTest &t) {
				// Sixteen starts on the same partition must succeed, which fixes the limit
				// exactly: a lower limit fails in this loop, a higher one lets the seventeenth
				// request through.
				for (int i = 0; i < 16; i++)
					EXPECT_EQ(t.start(t.part1, USER_SPACE_FILE), 0)
						<< "session " << i + 1;
				return request_for(dev_of(t.part1), USER_SPACE_FILE);
			},
			"snv: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!", 0,
			16},
		Refusal{"snapshot_device_major",
			[](SessionCmdsTest &t) {
				// With snv1 running, the requested device really exists, so the refusal comes from
				// its major number and not from a failed lookup.
				EXPECT_EQ(t.start(t.part1, USER_SPACE_FILE), 0);
				return request_for((SNV_CLONE_MAJOR << 20) | 1, USER_SPACE_FILE);
			},
			"snv: ERROR: Can not take snapshot of Snavix Device!", 0, 1},
		Refusal{"after_unload",
			[](SessionCmdsTest &t) {
				// An Unload with no sessions succeeds and leaves the driver refusing starts, even
				// though the module is still loaded and answers on its control device.
				EXPECT_EQ(t.tool_ioctl(IOCTL_Unload, 0), 0);
				return request_for(dev_of(t.part1), USER_SPACE_FILE);
			},
			"snv: ERROR: Driver is currently not accepting new Snavix sessions request.", 0, 0},
		Refusal{"backing_file_in_use",
			[](SessionCmdsTest &t) {
				// The running session writes to its base path plus ".cow_snv1". Asking for that
				// full path as a new base is the collision; the ioctl still returns -1 and the
				// reason is carried by the -2 in the id.
				EXPECT_EQ(t.start(t.part1, USER_SPACE_FILE), 0);
				return request_for(dev_of(t.part1), USER_SPACE_FILE, "/backup/img.cow_snv1");
			},
			"snv: ERROR: Backing file `/backup/img.cow_snv1' is already in use by another active "
			"session.",
			-2, 1},
		Refusal{"unmounted_device",
			[](SessionCmdsTest &t) { return request_for(dev_of(t.part2), USER_SPACE_FILE); },
			"snv: ERROR: please check that the device (8,2) is mounted!", 0, 0},
		Refusal{"block_larger_than_a_page",
			[](SessionCmdsTest &t) {
				// Mounted first, so that the request gets past the check for an unmounted device
				// and is refused for its block size: 8192 bytes against a page of 4096.
				sim::mount_fs(t.part2, 8192);
				return request_for(dev_of(t.part2), USER_SPACE_FILE);
			},
			"snv: ERROR: the file system on device (8,2) has 8192-byte blocks, larger than a "
			"page "
			"(4096 bytes): not supported!",
			0, 0},
		Refusal{"missing_device",
			[](SessionCmdsTest &t) { return request_for((8u << 20) | 9, USER_SPACE_FILE); },
			"snv: ERROR: could not get block device info for (8,9), please check that the device "
			"is mounted: -6",
			0, 0},
		Refusal{"freeze_fails",
			[](SessionCmdsTest &t) {
				// The failure is armed on the partition beforehand and takes effect when the start
				// tries to freeze it.
				sim::fail_freeze(t.part1, -EBUSY);
				return request_for(dev_of(t.part1), USER_SPACE_FILE);
			},
			"snv: ERROR: could not start new session for device:(8,1).", 0, 0},
		Refusal{"thaw_fails",
			[](SessionCmdsTest &t) {
				sim::fail_thaw(t.part1, -EIO);
				return request_for(dev_of(t.part1), USER_SPACE_FILE);
			},
			"snv: ERROR: could not thaw block device (8,1).", 0, 0},
		Refusal{"no_user_space_file",
			[](SessionCmdsTest &t) { return request_for(dev_of(t.part1), CHANGE_TRACKING); },
			"snv: ERROR: Error: USER_SPACE_FILE was not set!", 0, 0}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionCmdsTest, refused_builds_leave_the_device_unopened)
{
	// The open count is the measure here: a build that gives up halfway has to drop the reference
	// it took on the device, or the count stays one higher.
	int opens = sim::bdev_open_count(part2);
	snap_shot_request req = request_for(dev_of(part2), USER_SPACE_FILE);
	EXPECT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	EXPECT_EQ(log_with("snv: ERROR: could not create new session for device:(8,2).").size(), 1u);
	EXPECT_EQ(sim::bdev_open_count(part2), opens) << "the unmounted device is not left held open";

	// With a file system mounted the start fails at a later check, the block size, and has to
	// release the device from there too. The count is read again after the mount so that the
	// comparison covers the start alone.
	sim::mount_fs(part2, 65536);
	opens = sim::bdev_open_count(part2);
	EXPECT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	EXPECT_EQ(sim::bdev_open_count(part2), opens) << "a device with 64 KiB blocks is not left held open";
	sim::umount_fs(part2);

	// Both refusals above came from a failed build, which logs a "could not" line. The absence of
	// such a line after clearing the log shows that this request was turned away earlier.
	req = request_for((SNV_CLONE_MAJOR << 20) | 1, USER_SPACE_FILE);
	sim::klog_clear();
	EXPECT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	EXPECT_FALSE(sim::klog_contains("could not")) << "major 121 is refused before anything is built";
}

TEST_F(SessionCmdsTest, start_with_failing_freeze_logs_nothing_of_its_own_and_touches_nothing)
{
	sim::fail_freeze(part1, -EBUSY);
	snap_shot_request req = request_for(dev_of(part1), USER_SPACE_FILE);
	ASSERT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	// Collects the error lines (kernel log level 3) in order and compares the complete list, so an
	// extra message, a lost one or a changed order all fail the test.
	std::vector<std::string> errors;
	for (const sim::LogLine &l : sim::klog())
		if (l.level == 3)
			errors.push_back(l.text);
	EXPECT_EQ(errors,
		  (std::vector<std::string>{"snv: ERROR: could not start new session for device:(8,1).",
					    "snv: ERROR: [0] not found in replicas"}))
		<< "the freeze's failure has no message; the stop finds no snapshot device";
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops) << "the disk was never redirected";
	EXPECT_FALSE(sim::fs_frozen(part1));
}

/* A request the start would refuse touches nothing: no flush, no freeze, no
 * change tracking listed, the disk not redirected. */
TEST_F(SessionCmdsTest, start_without_user_space_file_is_refused_before_anything_happens)
{
	long fsyncs = sim::fsync_calls(part1);
	int opens = sim::bdev_open_count(part1);
	sim::klog_clear();
	snap_shot_request req = request_for(dev_of(part1), CHANGE_TRACKING);
	ASSERT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	// Counts lines by the module's common prefix and not by the refusal's text, so any other
	// message of the module would raise the count above 1.
	EXPECT_EQ(log_with("snv: ").size(), 1u) << "the refusal is the only line";
	EXPECT_EQ(sim::fsync_calls(part1), fsyncs) << "the device was not flushed";
	EXPECT_TRUE(list_empty(&ct_list_head)) << "no change tracking was started";
	EXPECT_FALSE(redirected());
	EXPECT_EQ(sim::bdev_open_count(part1), opens) << "the device was not opened";
}

TEST_F(SessionCmdsTest, start_with_failing_thaw_unlists_and_stop_gives_the_disk_back)
{
	sim::fail_thaw(part1, -EIO);
	snap_shot_request req = request_for(dev_of(part1), USER_SPACE_FILE);
	ASSERT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	EXPECT_TRUE(list_empty(&session_list_head));
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops)
		<< "the stop after the failed start gave the redirection up";
	EXPECT_TRUE(sim::fs_frozen(part1)) << "the device stays as the failed thaw left it";
	// The armed failure is used up by the start's own thaw, so this second thaw succeeds and the
	// partition does not stay frozen after the test.
	sim::run_as(sim::main_task(tool), [&] { EXPECT_EQ(kapi_thaw_bdev(part1), 0); });
}

TEST_F(SessionCmdsTest, same_base_path_twice_gives_each_session_its_own_file)
{
	// Both sessions are given the same base path. The module adds ".cow_snv" and the id, so they
	// end up on img.cow_snv1 and img.cow_snv2 and do not collide; the replies to the stops show
	// the full names.
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0);
	EXPECT_EQ(last_req.id, 1);
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0) << "a base path is no full path of a running session";
	EXPECT_EQ(last_req.id, 2);
	EXPECT_EQ(last_req.active_sessions, 2);
	EXPECT_EQ(stop(2), 0);
	EXPECT_STREQ(last_req.backing_file, "/backup/img.cow_snv2");
	EXPECT_EQ(stop(1), 0);
	EXPECT_STREQ(last_req.backing_file, "/backup/img.cow_snv1");
}

/* The four commands that carry a start request share its frame. */
TEST_F(SessionCmdsTest, request_commands_refuse_what_they_cannot_allocate_or_read)
{
	// Each command is tried twice: first with an address that cannot be read, so copying the
	// request in fails, then with a good record but a failing allocation. The log is cleared
	// before each try so that one message can be tied to one cause.
	for (unsigned int cmd :
	     {IOCTL_StartSN2, IOCTL_StopSN, IOCTL_ThreadWaitTimeout, IOCTL_NoThreadShutdown}) {
		sim::klog_clear();
		EXPECT_EQ(tool_ioctl(cmd, bad_user_addr), -1) << std::hex << cmd;
		EXPECT_EQ(log_with("snv: ERROR: Could not copy snapshot request from user space.").size(), 1u)
			<< std::hex << cmd;

		snap_shot_request req = request_for(dev_of(part1), USER_SPACE_FILE);
		sim::klog_clear();
		sim::fail_nth(sim::Fault::Alloc, 1, false, "copy_request_in");
		EXPECT_EQ(tool_ioctl_record(cmd, req), -1) << std::hex << cmd;
		// Disarmed at once, so that the fault cannot reach into the next command of the loop.
		sim::clear_faults();
		EXPECT_EQ(log_with("snv: ERROR: Could not allocate kernel snapshot request.").size(), 1u)
			<< std::hex << cmd;
	}
	EXPECT_EQ(session_count_now(), 0) << "nothing was started";
}

TEST_F(SessionCmdsTest, startsn2_whose_reply_cannot_be_written_stops_the_session_again)
{
	// Fails the copy that returns the record, at a point where the session is already running. The
	// start must then undo itself, since a session whose id was not delivered could not be stopped
	// by its caller.
	sim::fail_nth(sim::Fault::CopyToUser, 1, false, "handle_ioctlStartSN2");
	snap_shot_request req = request_for(dev_of(part1), USER_SPACE_FILE);
	EXPECT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	sim::clear_faults();
	EXPECT_EQ(log_with("snv: ERROR: Could not copy snapshot request to user space.").size(), 1u);
	EXPECT_EQ(log_with("snv: INFO: snv session snv1 stopped.").size(), 1u)
		<< "the caller never learnt the id";
	EXPECT_EQ(session_count_now(), 0);
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops);
}

/* The failed copy-back may sleep, and a stop of the new session (its id is
 * the next free one, so guessable) may run meanwhile and free it: the start
 * then stops by the id it wrote into its request, never through the freed
 * session. */
TEST_F(SessionCmdsTest, startsn2_reply_failure_with_a_racing_stop_stops_by_the_id_it_holds)
{
	// The racing stop comes from a second process with its own handle on the control device, as a
	// separate run of the tool would send it.
	sim::Process *other = sim::create_process("snvctl");
	int other_ctl = -1;
	sim::run_as(sim::main_task(other), [&] { other_ctl = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
	ASSERT_GE(other_ctl, 0);
	sim::fail_nth(sim::Fault::CopyToUser, 1, false, "handle_ioctlStartSN2");
	// The hook makes the race repeatable: it runs when the copy fault fires, and it joins the
	// racer before returning. So the stop has completed, and the session is gone, before the start
	// continues with its error path.
	sim::on_fault_fired([&] {
		std::thread racer = sim::spawn(sim::main_task(other), [&] {
			snap_shot_request stop_req{};
			// The first session of a fresh rig gets id 1, so the racer can name it without having
			// seen the start's reply.
			stop_req.id = 1;
			EXPECT_EQ(sim::sys_ioctl(other_ctl, IOCTL_StopSN, put_user_record(stop_req)), 0);
		});
		racer.join();
	});
	snap_shot_request req = request_for(dev_of(part1), USER_SPACE_FILE);
	EXPECT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	sim::clear_faults();
	EXPECT_EQ(log_with("snv: INFO: snv session snv1 stopped.").size(), 1u)
		<< "stopped once, by the racer";
	// Gathers what was logged after the racer's stop. The push comes before the flag is updated,
	// so the "stopped" line itself is left out and the list begins with the line that follows it.
	std::vector<std::string> after;
	bool stopped = false;
	for (const sim::LogLine &l : sim::klog()) {
		if (stopped)
			after.push_back(l.text);
		stopped = stopped || l.text == "snv: INFO: snv session snv1 stopped.";
	}
	EXPECT_EQ(after,
		  (std::vector<std::string>{"snv: ERROR: Could not copy snapshot request to user space.",
					    "snv: INFO: failed to get (121, 1) block device: -6"}))
		<< "the start's own stop looked for snv1 and found it gone";
	EXPECT_EQ(session_count_now(), 0);
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops);
	sim::run_as(sim::main_task(other), [&] { sim::sys_close(other_ctl); });
}

TEST_F(SessionCmdsTest, stopsn_whose_reply_cannot_be_written_stops_all_the_same)
{
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0);
	sim::klog_clear();
	sim::fail_nth(sim::Fault::CopyToUser, 1, false, "handle_ioctlStopSN");
	// The -1 reports the lost reply and not a failed stop: the session has ended by then, and the
	// count below is 0.
	EXPECT_EQ(stop(1), -1);
	sim::clear_faults();
	EXPECT_EQ(log_with("snv: INFO: snv session snv1 stopped.").size(), 1u);
	EXPECT_EQ(sim::klog().back().text, "snv: INFO: snv session snv1 stopped.") << "no message of its own";
	EXPECT_EQ(session_count_now(), 0);
}

TEST_F(SessionCmdsTest, unknown_code_is_not_found_for_an_unprivileged_caller_too)
{
	// The process is created without privilege, yet it may open the control device; the capability
	// is checked per command.
	sim::Process *user = sim::create_process("backup-user", nullptr, false);
	sim::run_as(sim::main_task(user), [&] {
		int fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
		ASSERT_GE(fd, 0);
		sim::klog_clear();
		// The two results show the order of the checks. A code that is not in the table is
		// answered with -1 before the capability is looked at, while StopSN, which is in the
		// table, gets as far as the check and returns -EPERM.
		EXPECT_EQ(sim::sys_ioctl(fd, 0x40042a18, 0), -1);
		EXPECT_EQ(log_with("snv: ERROR: ioctl command not found.").size(), 1u);
		sim::klog_clear();
		EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_StopSN, 0), -EPERM)
			<< "a command of the table needs the capability";
		EXPECT_EQ(log_with("CAP_SYS_ADMIN required").size(), 1u);
		sim::sys_close(fd);
	});
}

/* Start and stop wait for workLock interruptibly: a signal ends the wait
 * with -1, the record back changed only in its count, nothing started or
 * stopped. */
TEST_F(SessionCmdsTest, start_and_stop_interrupted_while_waiting_for_worklock)
{
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0);
	int id = last_req.id;
	for (unsigned int cmd : {IOCTL_StartSN2, IOCTL_StopSN}) {
		snap_shot_request req = request_for(dev_of(part1), USER_SPACE_FILE);
		req.id = id;
		// A count that cannot be true, with one session running. Getting 1 back proves that the
		// record was written even though the command was interrupted.
		req.active_sessions = 99;
		snap_shot_request back{};
		long r = 0;
		// The command needs a task of its own: the tool's main task holds workLock in the
		// meantime, and the signal has to hit the task that sleeps on it.
		sim::Task *t = sim::create_thread(tool, "snvctl-cmd");
		sim::run_as(sim::main_task(tool), [&] { down(&workLock); });
		std::thread th = sim::spawn(t, [&] {
			unsigned long a = put_user_record(req);
			r = sim::sys_ioctl(ctl, cmd, a);
			back = get_user_record<snap_shot_request>(a);
		});
		// The signal is sent once the task is known to sleep on the lock, so what is tested is the
		// end of a wait and not a signal that was already pending when the command began.
		ASSERT_TRUE(sim::wait_until_sleeping(t));
		sim::send_signal(t, 10);
		// Joined while workLock is still held, so the command cannot have ended by getting the
		// lock. Releasing it first would allow a normal start or stop.
		th.join();
		sim::run_as(sim::main_task(tool), [&] { up(&workLock); });
		EXPECT_EQ(r, -1) << std::hex << cmd;
		EXPECT_EQ(back.active_sessions, 1) << std::hex << cmd;
		// Puts the sent count back so that the whole record can be compared byte by byte; any
		// other changed field, the id included, then shows up.
		back.active_sessions = req.active_sessions;
		EXPECT_EQ(std::memcmp(&back, &req, sizeof(req)), 0)
			<< "only the count changed: " << std::hex << cmd;
		EXPECT_EQ(session_count_now(), 1) << std::hex << cmd;
	}
}

/* ---- a whole session, as the tool runs it ------------------------------- */

TEST_F(SessionCmdsTest, tool_starts_confirms_serves_and_stops_a_session)
{
	std::vector<unsigned char> before = fill_pattern(part1, 0, 2 * MiB, 3);
	ASSERT_EQ(start(part1, USER_SPACE_FILE | CHANGE_TRACKING), 0);
	int id = last_req.id;
	IoThread *io = run_io_thread(id);

	/* At host speed a first wait that did not end when the thread came up
	 * would take the full 30 s: the bound holds however slow the host is. */
	sim::set_time_scale(1);
	unsigned long j0 = sim::jiffies();
	EXPECT_EQ(thread_wait(id), 0) << "the thread came up";
	// The limit is 7500 jiffies. A wait that ended by timeout would reach it, so staying below
	// shows that the thread's start woke the waiter.
	EXPECT_LT(sim::jiffies() - j0, 30000u * HZ / 1000) << "the first wait ends when the thread starts";
	sim::set_time_scale(1000);
	sim::klog_clear();
	j0 = sim::jiffies();
	EXPECT_EQ(thread_wait(id), -1) << "one start signals the completion once";
	EXPECT_GE(sim::jiffies() - j0, 30000u * HZ / 1000) << "the second waits its full time";
	EXPECT_EQ(
		log_with("snv: ERROR: Backing thread for session 1 did not start after 30000 msecs!").size(),
		1u);

	std::vector<unsigned char> data(64 * 1024);
	// A fixed seed gives the same writes on every run, so a failure can be reproduced.
	std::mt19937 rng(11);
	for (int i = 0; i < 20; i++) {
		for (auto &b : data)
			b = (unsigned char)rng();
		// The sector offset of up to 7 * 512 bytes makes most writes straddle a 64 KiB boundary.
		// The furthest one starts at 27 * 65536 + 7 * 512 = 1773056 and ends at 1838592, inside
		// the 2 MiB that are compared with the snapshot.
		ASSERT_EQ(origin_write(part1, (rng() % 28) * 65536 + (rng() % 8) * 512, data.data(),
				       data.size()),
			  0);
	}

	/* The backup program is the tool's child. */
	sim::Process *backup = sim::fork_process(sim::main_task(tool), "backup");
	std::vector<unsigned char> snap(2 * MiB);
	sim::run_as(sim::main_task(backup), [&] {
		int h = sim::blk_open((SNV_CLONE_MAJOR << 20) | (unsigned)id, 1);
		ASSERT_GE(h, 0) << "the tool's child may open the snapshot";
		EXPECT_EQ(sim::blk_pread(h, 0, snap.data(), snap.size()), (long)snap.size());
		// The snapshot has to be closed before the stop below, because an open one makes StopSN
		// give up with -1.
		sim::blk_close(h);
	});
	EXPECT_TRUE(snap == before) << "point in time: the child reads the partition as at the freeze";
	sim::exit_process(backup);

	EXPECT_EQ(stop(id), 0);
	EXPECT_STREQ(last_req.backing_file, "/backup/img.cow_snv1") << "StopSN returns the full backing path";
	EXPECT_EQ(last_req.active_sessions, 0);
	EXPECT_FALSE(io->thread.joinable()) << "the I/O thread returned";
	EXPECT_EQ(io->result, 0);
	// The helper gives "NO ERROR" when there is no such session. A healthy running session gives
	// an empty string, and one marked by NoThreadShutdown gives "NO THREADS".
	EXPECT_EQ(session_error(id), "NO ERROR") << "the session is gone";
}

/* ---- StopSN ------------------------------------------------------------- */

TEST_F(SessionCmdsTest, stopsn_of_no_session_answers_zero)
{
	struct Case {
		int id;
		size_t warnings;
	};
	// The ids lie on both sides of the valid range. For 0, 7 and 255 the module tries to open the
	// device and logs the failure; 256 and -1 are out of range and give no line. The answer is 0
	// in every case, as there is nothing to stop.
	for (Case c : {Case{0, 1}, Case{7, 1}, Case{255, 1}, Case{256, 0}, Case{-1, 0}}) {
		sim::klog_clear();
		snap_shot_request req{};
		req.id = c.id;
		// A marker for the path field: with no session found, the reply must not put a path of its
		// own there.
		std::strcpy(req.backing_file, "untouched");
		EXPECT_EQ(tool_ioctl_record(IOCTL_StopSN, req), 0) << c.id;
		EXPECT_STREQ(req.backing_file, "untouched") << c.id;
		EXPECT_EQ(sim::klog().size(), c.warnings)
			<< "one attempt, only its open failure logged: " << c.id;
		if (c.warnings) {
			std::string want = "snv: INFO: failed to get (121, " + std::to_string(c.id) +
					   ") block device: -6";
			EXPECT_EQ(sim::klog()[0].text, want);
			EXPECT_EQ(sim::klog()[0].level, 4) << "at warning level";
		}
	}
}

TEST_F(SessionCmdsTest, stopsn_while_snapshot_is_open_gives_up_after_five_attempts)
{
	// Unlike start(), start_session() also brings up the I/O thread, so the open snapshot is the
	// one thing that stands in the way of the stop.
	int id = start_session(part1, USER_SPACE_FILE);
	int h = open_snapshot(id);
	sim::klog_clear();

	snap_shot_request req{};
	req.id = id;
	unsigned long j0 = sim::jiffies();
	EXPECT_EQ(tool_ioctl_record(IOCTL_StopSN, req), -1);
	unsigned long waited = sim::jiffies() - j0;
	// 5000 ms are 1250 jiffies. The log shows the number of attempts and this bound shows that the
	// module really slept between them.
	EXPECT_GE(waited, 5000u * HZ / 1000) << "five sleeps of 1000 ms";
	EXPECT_EQ(log_with("Shutdown request").size(), 5u) << "five attempts";
	EXPECT_EQ(log_with("snv: ERROR: Can not stop mounted snv session snv1, please unmount and try again.")
			  .size(),
		  1u);
	EXPECT_EQ(req.active_sessions, 1) << "the reply carries the running count";
	EXPECT_EQ(session_count_now(), 1) << "the session is kept";
	EXPECT_EQ(session_error(id), "") << "and healthy";

	close_snapshot(h);
	EXPECT_EQ(stop(id), 0) << "once closed it stops";
	EXPECT_EQ(session_count_now(), 0);
}

/* The snapshot tool usually stops a session from another process than the
 * one that started it (snvctl stop, snvctl unload). The module's own open for
 * the write-back before each removal attempt is not that process's open: it
 * passes the owner rule and logs nothing, while the stopper's own opens are
 * still refused. */
TEST_F(SessionCmdsTest, stop_by_another_process_writes_back_without_a_refusal)
{
	// StopSN has to come first: after a successful Unload the driver refuses new sessions, so the
	// second round could not start one.
	for (unsigned int cmd : {IOCTL_StopSN, IOCTL_Unload}) {
		SCOPED_TRACE(cmd == IOCTL_StopSN ? "StopSN" : "Unload");
		int id = start_session(part1, USER_SPACE_FILE);
		unsigned int snapdev = (SNV_CLONE_MAJOR << 20) | (unsigned)id;
		block_device *snap = sim::lookup_bdev(snapdev);
		ASSERT_NE(snap, nullptr);
		// A child of the tool passes the owner rule, so it can hold the snapshot open while an
		// unrelated process tries to stop the session.
		sim::Process *backup = sim::fork_process(sim::main_task(tool), "backup");
		int h = -1;
		sim::run_as(sim::main_task(backup), [&] { h = sim::blk_open(snapdev, 1); });
		ASSERT_GE(h, 0) << "the tool's child holds the snapshot open";

		sim::Process *stopper = sim::create_process("snvctl");
		// Opens the control device as the stopper, sends the command and closes it again. It is
		// called twice per round, first against the open snapshot and then after its release.
		// Unload takes no record, so its argument is 0.
		auto command = [&] {
			long r = 0;
			sim::run_as(sim::main_task(stopper), [&] {
				int fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
				snap_shot_request req{};
				req.id = id;
				unsigned long a = put_user_record(req);
				r = sim::sys_ioctl(fd, cmd, cmd == IOCTL_StopSN ? a : 0);
				sim::sys_close(fd);
			});
			return r;
		};
		sim::klog_clear();
		EXPECT_EQ(command(), -1) << "the open snapshot keeps the session";
		EXPECT_EQ(sim::fsync_calls(snap), 5)
			<< "each of the five attempts wrote the snapshot device back";
		EXPECT_EQ(log_with("denying open"), std::vector<std::string>{});
		EXPECT_EQ(log_with("failed to get"), std::vector<std::string>{});
		int own = 0;
		// The same process whose stop has just reached the device from inside the module now opens
		// it directly and gets -13 (EACCES): the exemption covers the module's own open, not the
		// process that asked for the stop.
		sim::run_as(sim::main_task(stopper), [&] { own = sim::blk_open(snapdev, 1); });
		EXPECT_EQ(own, -13) << "an open of the stopper's own is refused as before";

		sim::run_as(sim::main_task(backup), [&] { sim::blk_close(h); });
		sim::exit_process(backup);
		sim::klog_clear();
		EXPECT_EQ(command(), 0) << "released, the session stops";
		// Lower levels are more severe, and 6 is information. Any warning or error during an
		// ordinary stop, such as a refused open at write-back, would fail here.
		for (const sim::LogLine &l : sim::klog())
			EXPECT_GE(l.level, 6) << "a normal stop logs nothing above information: " << l.text;
		EXPECT_EQ(log_with("denying open"), std::vector<std::string>{});
		EXPECT_EQ(session_count_now(), 0);
		// The stop makes the I/O threads return, but their host threads still have to be joined.
		// The list keeps those of earlier rounds, so the ones already joined are skipped.
		for (auto &t : threads)
			if (t->thread.joinable())
				t->thread.join();
		sim::exit_process(stopper);
	}
}

/* ---- ThreadWaitTimeout and NoThreadShutdown ------------------------------ */

TEST_F(SessionCmdsTest, threadwaittimeout_of_no_session_answers_minus_one_silently)
{
	sim::klog_clear();
	EXPECT_EQ(thread_wait(3), -1);
	EXPECT_TRUE(sim::klog().empty());
}

TEST_F(SessionCmdsTest, nothreadshutdown_stops_a_session_that_never_had_a_thread)
{
	// Plain start() leaves the session without an I/O thread, which is the state this command
	// looks for.
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0);
	int id = last_req.id;
	// The -1 here goes with a successful shutdown: it tells the caller that the session had no
	// thread and was stopped. The 0 further down means there was nothing to act on.
	EXPECT_EQ(no_thread_shutdown(id), -1);
	EXPECT_EQ(log_with("snv: ERROR: snavix session snv1 had no threads running, shutting down!").size(),
		  1u);
	EXPECT_EQ(log_with("snv: INFO: snv session snv1 stopped.").size(), 1u);
	EXPECT_EQ(session_count_now(), 0);
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops);

	sim::klog_clear();
	EXPECT_EQ(no_thread_shutdown(id), 0) << "no session: nothing to do";
	EXPECT_TRUE(sim::klog().empty());
}

TEST_F(SessionCmdsTest, nothreadshutdown_leaves_a_session_with_a_thread)
{
	// The counterpart of the test above: with an I/O thread running the same command returns 0,
	// logs nothing and leaves the session healthy.
	int id = start_session(part1, USER_SPACE_FILE);
	sim::klog_clear();
	EXPECT_EQ(no_thread_shutdown(id), 0);
	EXPECT_TRUE(sim::klog().empty());
	EXPECT_EQ(session_count_now(), 1);
	EXPECT_EQ(session_error(id), "");
}

TEST_F(SessionCmdsTest, nothreadshutdown_with_snapshot_open_keeps_the_session_marked)
{
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0);
	int id = last_req.id;
	int h = open_snapshot(id);
	// The session is marked before the stop is tried. The open snapshot then blocks the stop, so
	// the session remains listed and the mark can be read back as "NO THREADS".
	EXPECT_EQ(no_thread_shutdown(id), -1);
	EXPECT_EQ(log_with("snv: ERROR: Can not stop mounted snv session snv1, please unmount and try again.")
			  .size(),
		  1u);
	EXPECT_EQ(session_count_now(), 1) << "the stop gave up: the session stays listed";
	EXPECT_EQ(session_error(id), "NO THREADS");
	close_snapshot(h);
}

/* A wait for the thread holds a reference, not workLock: a stop meanwhile
 * waits until the wait gives up, and then frees the session. */
TEST_F(SessionCmdsTest, stop_during_a_thread_wait_waits_for_the_wait_to_give_up)
{
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0);
	int id = last_req.id;
	// The waiter is a second thread of the tool, so that the main task stays free to send the stop
	// while the wait is running.
	sim::Task *waiter = sim::create_thread(tool, "snvctl-wait");
	long waited = 0;
	unsigned long j0 = sim::jiffies();
	std::thread w = sim::spawn(waiter, [&] {
		snap_shot_request req{};
		req.id = id;
		unsigned long a = put_user_record(req);
		waited = sim::sys_ioctl(ctl, IOCTL_ThreadWaitTimeout, a);
	});
	// The stop must not be sent earlier: if it ran first it would free the session, the waiter
	// would find none, and the wait for its reference would not be tested.
	ASSERT_TRUE(sim::wait_until_sleeping(waiter)) << "the wait is under way";
	EXPECT_EQ(stop(id), 0);
	EXPECT_GE(sim::jiffies() - j0, 30000u * HZ / 1000) << "the stop waited for the waiter's reference";
	w.join();
	EXPECT_EQ(waited, -1) << "no thread came";
	EXPECT_EQ(session_count_now(), 0);
}

/* ---- SetDefaultRequestFnAbs -------------------------------------------- */

TEST_F(SessionCmdsTest, setdefaultrequestfnabs_accepts_only_the_start_of_blk_mq_submit_bio)
{
	unsigned long start_addr = sim::blk_mq_submit_bio_addr();
	// A made-up symbol of 64 bytes whose name begins with the wanted one. The address 0x7000008
	// lies 8 bytes inside it, so a check that compared just the first part of the name would take
	// it for blk_mq_submit_bio.
	sim::register_symbol("blk_mq_submit_bio_wrapper", 0x7000000, 64);
	struct Case {
		const char *name;
		bool readable;
		unsigned long addr;
		long result;
		std::string line;
	};
	// An address is accepted if it resolves to blk_mq_submit_bio and is its first byte. The
	// "inside" row fails on the second condition, start + 4, which is why its message names the
	// same function twice.
	for (const Case &c : {
		     Case{"unreadable", false, 0, -12,
			  "snv: ERROR: could not copy default_request_fn_addr from user space."},
		     Case{"zero", true, 0, -22, "snv: ERROR: invalid default request function address"},
		     Case{"inside", true, start_addr + 4, -22,
			  "snv: ERROR: invalid default request fn (blk_mq_submit_bio) instead of "
			  "(blk_mq_submit_bio)"},
		     Case{"other_function", true, sim::simdisk_submit_bio_addr(), -22,
			  "snv: ERROR: invalid default request fn (simdisk_submit_bio) instead of "
			  "(blk_mq_submit_bio)"},
		     Case{"inside_a_longer_name", true, 0x7000008, -22,
			  "snv: ERROR: invalid default request fn (blk_mq_submit_bio_wrapper) instead of "
			  "(blk_mq_submit_bio)"},
		     Case{"start", true, start_addr, 0, "snv: INFO: setting default request function"},
	     }) {
		// A recognisable value set before each row. After a refusal it must still be there, and
		// after the accepted row it must have been replaced by the function's address.
		default_request_fn = (submit_bio_fn)0x1234;
		sim::klog_clear();
		unsigned long addr = c.addr;
		long r = c.readable ? tool_ioctl_record(IOCTL_SetDefaultRequestFnAbs, addr)
				    : tool_ioctl(IOCTL_SetDefaultRequestFnAbs, bad_user_addr);
		EXPECT_EQ(r, c.result) << c.name;
		ASSERT_EQ(sim::klog().size(), 1u) << c.name;
		EXPECT_EQ(sim::klog()[0].text, c.line) << c.name;
		EXPECT_EQ((unsigned long)default_request_fn, c.result == 0 ? start_addr : 0x1234ul)
			<< "a refusal keeps the previous value: " << c.name;
	}
	// The variable belongs to the module and outlives this test, so the address is not left behind
	// for the tests that follow.
	default_request_fn = nullptr;
}

/* ---- unload ------------------------------------------------------------- */

TEST_F(SessionCmdsTest, unload_stops_every_session_unless_a_snapshot_is_open)
{
	sim::mount_fs(part2, 4096);
	// Started in this order, part1 becomes snv1 and part2 becomes snv2. With snv2 held open,
	// Unload stops snv1 and then fails, so its partial progress can be seen.
	int a = start_session(part1);
	int b = start_session(part2);
	int h = open_snapshot(b);

	sim::klog_clear();
	EXPECT_EQ(tool_ioctl(IOCTL_Unload, 0), -1);
	EXPECT_EQ(log_with("snv: ERROR: could not stop all snv sessions!").size(), 1u);
	EXPECT_EQ(log_with("snv: INFO: snv session snv1 stopped.").size(), 1u)
		<< "sessions before the open one stop";
	EXPECT_EQ(session_count_now(), 1) << "the open one and those after it keep running";
	EXPECT_FALSE(sim::klog_contains("has been shutdown"));

	close_snapshot(h);
	// The failed Unload can simply be repeated: the second call finds snv2 closed, stops it and
	// completes the shutdown.
	sim::klog_clear();
	EXPECT_EQ(tool_ioctl(IOCTL_Unload, 0), 0);
	EXPECT_EQ(log_with("snv: INFO: snv session snv2 stopped.").size(), 1u);
	EXPECT_EQ(log_with("snv: INFO: snv driver has been shutdown.").size(), 1u);
	EXPECT_EQ(session_count_now(), 0);
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops) << "the change tracking gave the disk back";
	for (auto &t : threads) {
		t->thread.join();
		EXPECT_EQ(t->result, 0) << "each I/O thread returned";
	}
	// A completed Unload does not release the module: the open control handle keeps a reference,
	// and rmmod succeeds once that is closed.
	EXPECT_EQ(sim::rmmod(), -EBUSY) << "the tool's handle still holds the module";
	sim::run_as(sim::main_task(tool), [&] { sim::sys_close(ctl); });
	// The handle was closed by the line above, so its old number must not be used again.
	ctl = -1;
	EXPECT_EQ(sim::rmmod(), 0);
	(void)a;
	sim::umount_fs(part2);
}

/* A write that came in through the redirected table and sleeps in the
 * entry while Unload gives the disk its own table back: it goes on through
 * that table once it wakes, and Unload frees nothing it still looks up
 * until it has left, also when it leaves on another CPU. */
TEST_F(SessionCmdsTest, unload_lets_a_write_asleep_in_the_entry_finish_first)
{
	{
		// Starting and stopping a session leaves the disk redirected by change tracking alone, so
		// the write below enters through the module's table with no session running.
		int id = start_session(part1);
		ASSERT_EQ(stop(id), 0);
		ASSERT_TRUE(redirected()) << "the change tracking keeps the disk";

		// A second thread of the writer process holds the list lock, which makes the write sleep
		// inside the module at a known point for as long as the test wants.
		sim::Task *holder = sim::create_thread(writer, "holder");
		sim::run_as(holder, [] { down(&session_list_lock); });
		std::vector<unsigned char> data(4096, 0x6b);
		// A value no completed write is expected to give, so a call that did not return cannot
		// pass for success.
		int written = -100;
		std::thread w([&] { written = origin_write(part1, 8192, data.data(), data.size()); });
		ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(writer)))
			<< "the write sleeps in the entry";
		// Confirms that the sleeping write is counted as being inside the entry; this count is
		// what Unload has to see fall back to zero.
		ASSERT_EQ(inside_now(&cow_request_calls), 1);
		/* It wakes on another CPU than the one it entered on. */
		sim::set_task_cpu(sim::main_task(writer), sim::pid(sim::main_task(writer)) + 1);

		sim::klog_clear();
		long unloaded = -100;
		std::thread u([&] { unloaded = tool_ioctl(IOCTL_Unload, 0); });
		ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(tool)))
			<< "Unload waits behind the write";
		// Checked while the write is still asleep: the table is handed back first, so that no new
		// requests come in, and then Unload waits for those already inside.
		EXPECT_EQ(kapi_disk_fops(disk), orig_fops) << "the disk has its own table back";
		// Releasing the lock lets the write finish, and its leaving lets Unload finish. Joining
		// Unload before this point would hang the test.
		sim::run_as(holder, [] { up(&session_list_lock); });
		w.join();
		u.join();

		EXPECT_EQ(written, 0) << "the write completed";
		EXPECT_EQ(unloaded, 0);
		EXPECT_TRUE(origin_bytes(part1, 8192, data.size()) == data) << "and reached the disk";
		// The first matching line is indexed although the list should be empty; gtest evaluates
		// the streamed text only when the check has failed, so there is a line to print by then.
		EXPECT_TRUE(log_with("snv: ERROR:").empty()) << log_with("snv: ERROR:")[0];
		EXPECT_EQ(inside_now(&cow_request_calls), 0);
	}
}

/* ---- two partitions of one disk ----------------------------------------- */

TEST_F(SessionCmdsTest, two_partitions_keep_the_disk_redirected_until_the_last_session_stops)
{
	sim::mount_fs(part2, 4096);
	// Both sessions run without change tracking, so the sessions themselves are what holds the
	// disk and the last stop must give it back.
	int a = start_session(part1, USER_SPACE_FILE);
	int b = start_session(part2, USER_SPACE_FILE);
	std::vector<unsigned char> before2 = origin_bytes(part2, 0, 256 * 1024);

	EXPECT_EQ(stop(a), 0);
	EXPECT_TRUE(redirected()) << "the second session still holds the disk";
	std::vector<unsigned char> data(128 * 1024, 0xc3);
	// Writes from 65536 to 196608, inside the 256 KiB read back below, so the comparison covers
	// overwritten blocks as well as untouched ones on both sides.
	ASSERT_EQ(origin_write(part2, 65536, data.data(), data.size()), 0);
	std::vector<unsigned char> snap(before2.size());
	ASSERT_EQ(snap_read(b, 0, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(snap == before2) << "the second session keeps working";

	EXPECT_EQ(stop(b), 0);
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops) << "the last holder gives the disk's own table back";
	sim::umount_fs(part2);
}

/* Both partitions snapshotted with change tracking under a concurrent
 * workload on each: both snapshots keep their point in time, and the
 * tracking keeps the disk redirected and recording after both stop. */
TEST_F(SessionCmdsTest, two_tracked_partitions_keep_their_point_in_time_under_concurrent_writes)
{
	sim::mount_fs(part2, 4096);
	constexpr size_t span = 3 * MiB;
	std::vector<unsigned char> before1 = fill_pattern(part1, 0, span, 1);
	std::vector<unsigned char> before2 = fill_pattern(part2, 0, span, 2);
	int a = start_session(part1);
	int b = start_session(part2);

	// These copies follow the writes and end up as the expected contents of the partitions, while
	// before1 and before2 stay as the expected contents of the snapshots.
	std::vector<unsigned char> now1 = before1, now2 = before2;
	auto workload = [&](block_device *part, std::vector<unsigned char> *now, unsigned seed) {
		sim::Task *t = sim::create_thread(writer, "writer" + std::to_string(seed));
		// Captured by value because the thread outlives the call to workload. The pointer to the
		// expected contents still refers to the test's own vector, which has to live until the
		// thread is joined.
		return sim::spawn(t, [=] {
			std::mt19937 rng(seed);
			for (int i = 0; i < 60; i++) {
				// Between 512 bytes and 12 KiB in whole sectors, so many writes cover just part of
				// a larger block.
				size_t len = (1 + rng() % 24) * 512;
				// The remainder keeps the offset below span - len, so a write cannot pass the
				// compared range: with len 512 the largest offset is 6142 * 512 = 3144704, and the
				// write ends at 3145216 of 3145728.
				unsigned long long off = (rng() % ((span - len) / 512)) * 512;
				std::vector<unsigned char> d(len);
				for (auto &x : d)
					x = (unsigned char)rng();
				EXPECT_EQ(sim::blk_write(part, off, d.data(), len), 0);
				// One thread writes to each partition and waits for every write, so copying in the
				// same order gives exactly what the disk must hold, overlapping writes included.
				std::memcpy(now->data() + off, d.data(), len);
			}
		});
	};
	std::thread w1 = workload(part1, &now1, 21);
	std::thread w2 = workload(part2, &now2, 22);
	std::vector<unsigned char> snap(span);
	// These reads run alongside the writers, so they cover blocks being saved at that moment; the
	// reads after the joins cover the settled state.
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(snap_read(a, 0, snap.data(), span), (long)span);
		EXPECT_TRUE(snap == before1) << "point in time of snv" << a << " during the writes";
		ASSERT_EQ(snap_read(b, 0, snap.data(), span), (long)span);
		EXPECT_TRUE(snap == before2) << "point in time of snv" << b << " during the writes";
	}
	w1.join();
	w2.join();
	ASSERT_EQ(snap_read(a, 0, snap.data(), span), (long)span);
	EXPECT_TRUE(snap == before1) << "point in time of snv" << a;
	ASSERT_EQ(snap_read(b, 0, snap.data(), span), (long)span);
	EXPECT_TRUE(snap == before2) << "point in time of snv" << b;
	EXPECT_TRUE(origin_bytes(part1, 0, span) == now1) << "origin integrity of sda1";
	EXPECT_TRUE(origin_bytes(part2, 0, span) == now2) << "origin integrity of sda2";

	EXPECT_EQ(stop(a), 0);
	EXPECT_TRUE(redirected());
	EXPECT_EQ(stop(b), 0);
	EXPECT_TRUE(redirected()) << "the change tracking keeps the disk redirected between snapshots";
	// Sampled after both stops, so a higher count after the next write comes from change tracking
	// and not from a session.
	int queued = atomic_read(&record_list_lenght);
	std::vector<unsigned char> d(4096, 1);
	ASSERT_EQ(origin_write(part2, 0, d.data(), d.size()), 0);
	EXPECT_GT(atomic_read(&record_list_lenght), queued) << "writes go on being recorded";

	ASSERT_EQ(tool_ioctl(IOCTL_Unload, 0), 0);
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops) << "unload gives the disk its own table back";
	sim::umount_fs(part2);
}

} // namespace
