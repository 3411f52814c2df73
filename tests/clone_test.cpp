/* Snapshot devices: ids, block major 121, who may open a device, removal while open, the open register. */
#include "clone.h"
#include "cow.h"
#include "module_fixture.h"
#include "session.h"

#include <atomic>
#include <thread>

using namespace snvtest;

namespace
{

// Device number with the major above 20 minor bits: for id 1 and major 121, 0x7900000 | 1 =
// 0x7900001. The id must fit in those 20 bits, or it would change the major.
unsigned int clone_dev(int id)
{
	return (SNV_CLONE_MAJOR << 20) | (unsigned int)id;
}

/* Whether anyone holds block major 121: a probe registration succeeds only on a free major. */
bool clone_major_registered()
{
	// Any failure to register counts as "held", so an unrelated registration error would also read
	// as true.
	if (kapi_register_blkdev(SNV_CLONE_MAJOR, "probe", "clone_test_probe") != 0)
		return true;
	// The probe has to give the major back, or it would hold 121 itself and the next first device
	// could not register.
	kapi_unregister_blkdev(SNV_CLONE_MAJOR, "probe");
	return false;
}

/*
 * The registry driven directly, as session start and stop drive it, with a
 * session record that carries only the origin device: far more devices
 * than sessions may exist at once.
 */
class CloneTest : public ModuleTest
{
      protected:
	// The base fixture and the module come first, then the origin. As partition 1 of sda the
	// origin has number (8,1), which the tests expect in the log lines.
	void SetUp() override
	{
		ModuleTest::SetUp();
		ASSERT_EQ(load(), 0);
		sim::DiskSpec disk_spec;
		disk_spec.name = "sda";
		disk_spec.sectors = 32768;
		disk = sim::create_disk(disk_spec);
		origin = sim::add_partition(disk, 1, 2048, 12288);
		// The one field the tests set; the rest of the record stays zero from its initializer.
		cs.bdev = origin;
		tool = sim::create_process("snvctl");
	}

	// Drops what a test left behind, newest first, before the base fixture tears down. This also
	// covers tests that stop early at a failed ASSERT.
	void TearDown() override
	{
		// Terminates even if a drop fails, because unclone() takes the id off the list before it
		// calls the module.
		while (!live.empty())
			unclone(live.back());
		ModuleTest::TearDown();
	}

	/* blkdev_clone as the snapshot tool, which becomes the owner. */
	int clone()
	{
		// Filled in by the lambda and read after run_as, so this relies on run_as having finished
		// the callback when it returns.
		int id;
		sim::run_as(sim::main_task(tool), [&] { id = blkdev_clone(kapi_bdev_dev(origin), &cs); });
		// Refusals come back as negative errors and are not recorded, so TearDown drops only
		// devices that were created.
		if (id > 0)
			live.push_back(id);
		return id;
	}

	// blkdev_unclone as the tool. The id leaves the list whatever the result, and an id that was
	// never on it, such as 99, is fine.
	int unclone(int id)
	{
		std::erase(live, id);
		int r;
		sim::run_as(sim::main_task(tool), [&] { r = blkdev_unclone(id); });
		return r;
	}

	// blkdev_shutdown as the tool. The id stays in the list, because a removal takes only the disk
	// and the record still has to be dropped with unclone().
	int shutdown(int id)
	{
		int r;
		sim::run_as(sim::main_task(tool), [&] { r = blkdev_shutdown(id); });
		return r;
	}

	/* An open of the device as p's main task: a handle or the open entry's error. */
	static int open_as(sim::Process *p, int id)
	{
		int h;
		sim::run_as(sim::main_task(p), [&] { h = sim::blk_open(clone_dev(id), 1); });
		return h;
	}

	// Expects 0 even where the device has been removed or dropped in the meantime; what such a
	// close did shows only in the counts and the log.
	static void close_as(sim::Process *p, int h)
	{
		sim::run_as(sim::main_task(p), [&] { EXPECT_EQ(sim::blk_close(h), 0); });
	}

	// Walks the list without taking a lock, so call it only while no other thread opens or closes.
	static size_t register_entries()
	{
		size_t n = 0;
		for (device_users *du = device_users_head; du; du = du->next)
			n++;
		return n;
	}

	gendisk *disk = nullptr;
	block_device *origin = nullptr;
	// Shared by every device of a test: clone() hands the same address to each creation.
	cow_session cs{};
	sim::Process *tool = nullptr;
	// Ids created and not yet dropped, in order of creation.
	std::vector<int> live;
};

TEST_F(CloneTest, blkdev_clone_numbers_devices_from_1_with_the_lowest_free_id)
{
	// Asking for the next id reserves nothing: the creation that follows still gets 1.
	EXPECT_EQ(next_replica(), 1) << "with no device the next id is 1";
	ASSERT_EQ(clone(), 1) << "the first device is snv1";
	ASSERT_EQ(clone(), 2);
	ASSERT_EQ(clone(), 3);
	EXPECT_EQ(sim::lookup_bdev(clone_dev(0)), nullptr) << "minor 0 is never used: no snv0";
	for (int id = 1; id <= 3; id++) {
		block_device *b = sim::lookup_bdev(clone_dev(id));
		ASSERT_NE(b, nullptr) << "snv" << id << " exists";
		EXPECT_EQ(kapi_bdev_size(b), kapi_bdev_size(origin))
			<< "a snapshot device has the origin's size";
		EXPECT_EQ(replicas[id]->dev, kapi_bdev_dev(origin))
			<< "the record keys on the origin's number";
		EXPECT_EQ(replicas[id]->owner, sim::pid(sim::main_task(tool))) << "the creating task owns it";
	}

	EXPECT_EQ(unclone(2), 0);
	EXPECT_EQ(sim::lookup_bdev(clone_dev(2)), nullptr) << "a dropped device is gone";
	// The gap is preferred to the id after the highest one, 4, which comes up only once 2 is taken
	// again.
	EXPECT_EQ(next_replica(), 2) << "with 1 and 3 live the lowest free id is 2";
	EXPECT_EQ(clone(), 2) << "creation takes the lowest free id";
	EXPECT_EQ(next_replica(), 4);

	// The result alone does not tell a real drop from a missing id; the log line does.
	EXPECT_EQ(unclone(99), 0) << "dropping an id not in the table still answers 0";
	EXPECT_EQ(sim::klog_count("snv: ERROR: [99] not found in replicas"), 1u);
	// Valid slots run from 0 to 255, so -1 and 256 are the nearest ids outside on either side.
	EXPECT_EQ(get_blkdev_replica(-1), nullptr) << "ids outside the table have no record";
	EXPECT_EQ(get_blkdev_replica(256), nullptr);
}

TEST_F(CloneTest, blkdev_clone_holds_major_121_exactly_while_a_device_exists)
{
	EXPECT_FALSE(clone_major_registered()) << "no device, no major";
	ASSERT_EQ(clone(), 1);
	EXPECT_TRUE(clone_major_registered()) << "the first device registers major 121";
	ASSERT_EQ(clone(), 2);
	// Drops the device whose creation registered the major, which shows that the major follows the
	// number of devices and not the first one.
	EXPECT_EQ(unclone(1), 0);
	EXPECT_TRUE(clone_major_registered()) << "the major stays while another device exists";
	EXPECT_EQ(unclone(2), 0);
	EXPECT_FALSE(clone_major_registered()) << "dropping the last device unregisters major 121";
	EXPECT_EQ(atomic_read(&clone_count), 0);

	ASSERT_EQ(clone(), 1) << "the next creation starts again at snv1";
	EXPECT_TRUE(clone_major_registered()) << "and registers the major again";
}

TEST_F(CloneTest, blkdev_clone_refuses_a_256th_device_leaving_nothing_behind)
{
	// Slot 0 is never given out, so a table of 256 slots holds 255 devices.
	for (int i = 1; i <= 255; i++)
		ASSERT_EQ(clone(), i) << "ids 1 to 255 are given in order";
	EXPECT_EQ(next_replica(), 256) << "a full table has no free id";

	// Taken with 255 devices alive, so the comparison below sees only what the refused attempt
	// left.
	sim::MemStats before = sim::live();
	sim::klog_clear();
	EXPECT_EQ(clone(), -16) << "the 256th device is refused with -EBUSY";
	// Two lines for one refusal: the limit itself, then the creation that failed because of it.
	EXPECT_EQ(sim::klog_count("snv: ERROR: max 256 writers supported"), 1u);
	EXPECT_EQ(sim::klog_count("snv: ERROR: could not create new replica for device (8,1)."), 1u);
	sim::MemStats after = sim::live();
	EXPECT_EQ(after.total(), before.total()) << "a refused creation allocates nothing that stays";
	EXPECT_EQ(after.disks, before.disks) << "and leaves no disk";
	// The count must not include the refused attempt, or it would not return to 0 with the last
	// drop and the major would stay registered.
	EXPECT_EQ(atomic_read(&clone_count), 255);
	EXPECT_TRUE(clone_major_registered());

	// With every other slot taken, 200 is the sole free id, so the next creation has to find it in
	// the middle of the table.
	EXPECT_EQ(unclone(200), 0);
	EXPECT_EQ(clone(), 200) << "a freed slot is usable again";
}

/* Creation fails at each of its steps, with and without another device alive. */
TEST_F(CloneTest, blkdev_clone_failure_unwinds_and_the_next_creation_succeeds)
{
	// One failing step: kind and site choose where the fault strikes, and the other fields are
	// what the caller and the log must then show.
	struct Case {
		const char *what;
		sim::Fault kind;
		const char *site;
		int result;
		const char *line; /* besides the replica message, or nullptr */
		bool replica_line;
	};
	// A failed major registration ends the creation before any replica is tried, hence its own
	// result of -1 and no replica line. The other three fail inside clone_setup and all come back
	// as -12 (-ENOMEM).
	const Case cases[] = {
		{"major registration", sim::Fault::BlkdevRegister, "blkdev_clone", -1,
		 "snv: ERROR: could not register clone device driver.", false},
		{"record allocation", sim::Fault::Alloc, "clone_setup", -12, nullptr, true},
		{"disk allocation", sim::Fault::DiskAlloc, "clone_setup", -12,
		 "snv: ERROR: clone_setup: failed to alloc_disk", true},
		{"disk addition", sim::Fault::DiskAdd, "clone_setup", -12, nullptr, true},
	};
	for (bool other : {false, true}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.what) +
				     (other ? ", another device alive" : ", first device"));
			/* Registration is tried only for the first device. */
			if (other && c.kind == sim::Fault::BlkdevRegister)
				continue;
			// 0 means that no other device was made, which cannot clash with a real id since ids
			// start at 1.
			int first = 0;
			if (other)
				ASSERT_EQ(first = clone(), 1);
			// Measured after the other device exists, so that its memory belongs to the baseline.
			sim::MemStats before = sim::live();
			sim::klog_clear();
			sim::fail_nth(c.kind, 1, false, c.site);
			EXPECT_EQ(clone(), c.result) << "the failure's own result";
			// Must come before the probe and the next creation below, which are expected to work.
			sim::clear_faults();
			if (c.line)
				EXPECT_EQ(sim::klog_count(c.line), 1u) << "the step that failed says so";
			EXPECT_EQ(
				sim::klog_count("snv: ERROR: could not create new replica for device (8,1)."),
				c.replica_line ? 1u : 0u);
			EXPECT_EQ(sim::live().total(), before.total())
				<< "a failed creation leaves nothing allocated";
			// A failed first creation must release the major it had just registered, while a
			// failed second one must leave it to the device still alive.
			EXPECT_EQ(clone_major_registered(), other)
				<< "major 121 is held only while a device exists";
			EXPECT_EQ(atomic_read(&clone_count), other ? 1 : 0);

			int id = clone();
			EXPECT_EQ(id, other ? 2 : 1) << "the next creation succeeds with the lowest free id";
			EXPECT_TRUE(clone_major_registered());
			// Both devices go before the next case, which counts on an empty table and a free
			// major.
			if (id > 0)
				unclone(id);
			if (first)
				unclone(first);
		}
	}
}

TEST_F(CloneTest, clone_open_blkdev_admits_the_owner_and_its_descendants_counting_agents_apart)
{
	ASSERT_EQ(clone(), 1);
	// The tree is tool > backup > reader, with agent as a second child of tool, so reader is two
	// generations away from the owner.
	sim::Process *backup = sim::fork_process(sim::main_task(tool), "backup");
	sim::Process *reader = sim::fork_process(sim::main_task(backup), "reader");
	sim::Process *agent = sim::fork_process(sim::main_task(tool), "cdp-agent");

	int h_tool = open_as(tool, 1);
	int h_backup = open_as(backup, 1);
	int h_reader = open_as(reader, 1);
	int h_agent = open_as(agent, 1);
	EXPECT_GT(h_tool, 0) << "the owner may open";
	EXPECT_GT(h_backup, 0) << "the owner's child (a backup program it started) may open";
	EXPECT_GT(h_reader, 0) << "so may its grandchild";
	EXPECT_GT(h_agent, 0) << "an agent started by the owner may open";
	// Tool, backup and reader make 3; the agent goes to the other counter, and the register below
	// holds all 4.
	EXPECT_EQ(atomic_read(&replicas[1]->users), 3) << "handles of others than agents";
	EXPECT_EQ(atomic_read(&replicas[1]->users_cdp), 1) << "agents are counted apart";
	EXPECT_EQ(atomic_read(&device_users_count), 4) << "every open is in the register";
	EXPECT_EQ(register_entries(), 4u) << "one entry per process";

	// Each process closes its own handle here; closes by other tasks have their own test. A failed
	// open is skipped, so it is reported once and not again as a failed close.
	for (auto [p, h] :
	     {std::pair{tool, h_tool}, {backup, h_backup}, {reader, h_reader}, {agent, h_agent}})
		if (h > 0)
			close_as(p, h);
	EXPECT_EQ(atomic_read(&replicas[1]->users), 0) << "every close counts down";
	EXPECT_EQ(atomic_read(&replicas[1]->users_cdp), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(device_users_head, nullptr) << "the register empties with the last close";
	EXPECT_TRUE(sim::violations().empty())
		<< "opens and closes keep the lock order: " << joined_violations();
}

/* A handle may be closed by another task than opened it (it was inherited,
 * or the opener renamed itself): each close undoes what an open counted, so
 * that the counts end at 0 and the device can be removed. */
TEST_F(CloneTest, closes_by_other_tasks_undo_what_the_opens_counted)
{
	// One open or close, done by the named process on the handle in the given slot.
	struct Step {
		const char *who; /* "tool", "agent", or "tool as cdp-x" (renamed first) */
		int handle;      /* index of the handle opened so far */
		bool open;
	};
	struct Case {
		const char *name;
		std::vector<Step> steps;
	} cases[] = {
		{"the tool's handle closed by an agent it started", {{"tool", 0, true}, {"agent", 0, false}}},
		{"an agent's handle closed by the tool", {{"agent", 0, true}, {"tool", 0, false}}},
		{"an opener that renamed itself as an agent closes",
		 {{"tool", 0, true}, {"tool as cdp-x", 0, false}}},
		{"crossed closes of two handles",
		 {{"tool", 0, true}, {"agent", 1, true}, {"tool", 1, false}, {"agent", 0, false}}},
	};
	for (const Case &c : cases) {
		// Each case ends by dropping its device, so each starts again with id 1.
		ASSERT_EQ(clone(), 1) << c.name;
		sim::Process *agent = sim::fork_process(sim::main_task(tool), "cdp-agent");
		// Two slots suffice, as no case uses an index above 1.
		std::vector<int> handles(2, -1);
		for (const Step &st : c.steps) {
			std::string who = st.who;
			// "tool as cdp-x" is still the tool's process; just its name differs for the step.
			sim::Process *p = who == "agent" ? agent : tool;
			if (who == "tool as cdp-x")
				sim::set_comm(sim::main_task(tool), "cdp-x");
			if (st.open)
				handles[st.handle] = open_as(p, 1);
			else
				close_as(p, handles[st.handle]);
			// Restored after each step, so that a rename lasts for one step and does not reach the
			// next case.
			sim::set_comm(sim::main_task(tool), "snvctl");
			// Checked after every step because crossed closes could cancel out by the end. If a
			// close went by the closer's name, an agent closing the tool's handle would leave
			// users at 1 and users_cdp at -1.
			EXPECT_GE(atomic_read(&replicas[1]->users), 0) << c.name << ": " << who;
			EXPECT_GE(atomic_read(&replicas[1]->users_cdp), 0) << c.name << ": " << who;
		}
		EXPECT_EQ(atomic_read(&replicas[1]->users), 0) << c.name;
		EXPECT_EQ(atomic_read(&replicas[1]->users_cdp), 0) << c.name;
		EXPECT_EQ(atomic_read(&device_users_count), 0) << c.name;
		EXPECT_EQ(device_users_head, nullptr) << c.name;
		EXPECT_EQ(shutdown(1), 0) << c.name << ": the device can be removed";
		EXPECT_EQ(unclone(1), 0);
	}
}

TEST_F(CloneTest, clone_open_blkdev_refuses_other_processes_with_a_line_per_attempt)
{
	ASSERT_EQ(clone(), 1);
	// Both processes are created on their own and not forked from the tool, so neither descends
	// from the owner. The agent's name must not be enough to get in.
	sim::Process *stranger = sim::create_process("stranger");
	sim::Process *agent = sim::create_process("cdp-agent");
	std::string stranger_line =
		"snv: INFO: denying open on pid: " + std::to_string(sim::pid(sim::main_task(stranger))) +
		", comm: stranger";

	for (int i = 0; i < 3; i++)
		EXPECT_EQ(open_as(stranger, 1), -13) << "an unrelated process is refused with -EACCES";
	EXPECT_EQ(sim::klog_count(stranger_line), 3u) << "every refusal is logged";
	EXPECT_EQ(open_as(agent, 1), -13) << "an agent not started by the owner is refused too";
	// The two counters are covered together, since the refused processes include an agent.
	EXPECT_EQ(atomic_read(&replicas[1]->users) + atomic_read(&replicas[1]->users_cdp), 0)
		<< "refusals count no handle";
	EXPECT_EQ(atomic_read(&device_users_count), 0) << "and register none";
}

TEST_F(CloneTest, clone_open_blkdev_logs_one_multipathd_refusal_in_51)
{
	ASSERT_EQ(clone(), 1);
	sim::Process *mp = sim::create_process("multipathd");
	std::string line = "snv: INFO: denying open on pid: " + std::to_string(sim::pid(sim::main_task(mp))) +
			   ", comm: multipathd";

	// 103 = 1 + 2 * 51, which reaches the third logged refusal. The checks at 51 and 52 pin the
	// exact attempt at which logging resumes.
	for (int attempt = 1; attempt <= 103; attempt++) {
		ASSERT_EQ(open_as(mp, 1), -13) << "attempt " << attempt << " is refused";
		if (attempt == 51)
			EXPECT_EQ(sim::klog_count(line), 1u) << "attempts 2 to 51 are not logged";
		if (attempt == 52)
			EXPECT_EQ(sim::klog_count(line), 2u) << "attempt 52 is";
	}
	EXPECT_EQ(sim::klog_count(line), 3u) << "103 refusals log attempts 1, 52 and 103";
}

TEST_F(CloneTest, blkdev_shutdown_with_agent_handles_alone_removes_the_disk)
{
	/* The agent closes while the record is still in the table, or only after it was dropped. */
	for (bool close_after_drop : {false, true}) {
		SCOPED_TRACE(close_after_drop ? "agent closes after the drop"
					      : "agent closes before the drop");
		int id = clone();
		ASSERT_EQ(id, 1);
		sim::Process *agent = sim::fork_process(sim::main_task(tool), "cdp-agent");
		// The sole handle on the device, so users is 0 and users_cdp is 1 when the removal is
		// asked for.
		int h = open_as(agent, id);
		ASSERT_GT(h, 0);

		EXPECT_EQ(shutdown(id), 0) << "handles of agents alone do not keep the device";
		EXPECT_EQ(sim::lookup_bdev(clone_dev(id)), nullptr) << "the disk is gone";
		EXPECT_EQ(replicas[id]->disk, nullptr) << "the record stays, without its disk, until dropped";
		// -ENXIO, although the tool is the owner and the record is still in the table: the open
		// fails for the missing disk and not for lack of permission.
		EXPECT_EQ(open_as(tool, id), -6) << "no open enters a removed disk";
		EXPECT_EQ(shutdown(id), 0) << "a second removal finds nothing to do";

		// In this order the close still finds the record; in the other one the record is gone, and
		// the register entry must be removed all the same.
		if (!close_after_drop)
			close_as(agent, h);
		EXPECT_EQ(unclone(id), 0);
		if (close_after_drop)
			close_as(agent, h);
		EXPECT_FALSE(clone_major_registered());
		EXPECT_EQ(device_users_head, nullptr) << "no register entry outlives the devices";
		// Only after its handle is closed; the next pass forks a new agent.
		sim::exit_process(agent);
	}
}

TEST_F(CloneTest, blkdev_shutdown_with_another_handle_is_refused_and_prints_the_register)
{
	ASSERT_EQ(clone(), 1);
	sim::Process *backup = sim::fork_process(sim::main_task(tool), "backup");
	sim::Process *agent = sim::fork_process(sim::main_task(tool), "cdp-agent");
	// Two opens by one process share a register entry with count 2, while users counts handles: 2
	// for the tool and 1 for the backup make the 3 in the line below.
	int h1 = open_as(tool, 1);
	int h2 = open_as(tool, 1);
	int h3 = open_as(backup, 1);
	int h4 = open_as(agent, 1);
	ASSERT_GT(h1, 0);
	ASSERT_GT(h2, 0);
	ASSERT_GT(h3, 0);
	ASSERT_GT(h4, 0);

	// The whole log is compared below, so lines from the setup must be gone first.
	sim::klog_clear();
	EXPECT_EQ(shutdown(1), -16) << "an open handle of a non-agent keeps the device";
	EXPECT_NE(sim::lookup_bdev(clone_dev(1)), nullptr) << "the device stays";
	std::vector<std::string> lines;
	for (const sim::LogLine &l : sim::klog())
		lines.push_back(l.text);
	// Builds the register line for device 1 from pid, name and handle count; for the tool it ends
	// in ",snvctl : 2".
	auto user = [](sim::Process *p, const char *comm, int count) {
		return "snv: INFO: DEVICE USER: 1," + std::to_string(sim::pid(sim::main_task(p))) + "," +
		       comm + " : " + std::to_string(count);
	};
	std::vector<std::string> want = {
		"snv: INFO: Shutdown request 1 on snv1 with 3 users and 1 cdp users.",
		user(tool, "snvctl", 2), /* oldest first */
		user(backup, "backup", 1),
		user(agent, "cdp-agent", 1),
	};
	EXPECT_EQ(lines, want) << "the refusal and then the register, oldest entry first";

	close_as(tool, h1);
	close_as(tool, h2);
	// Of 3 non-agent handles 2 are closed, so the backup's one remains and still blocks the
	// removal.
	EXPECT_EQ(shutdown(1), -16) << "the backup program still holds it";
	// The refused first request was counted as well, so this one carries number 2.
	EXPECT_EQ(sim::klog_count("snv: INFO: Shutdown request 2 on snv1 with 1 users and 1 cdp users."), 1u)
		<< "each request is numbered";
	close_as(backup, h3);
	EXPECT_EQ(shutdown(1), 0) << "with only the agent left the disk goes";
	// The disk is already gone, but the record stays until TearDown drops it.
	close_as(agent, h4);
}

/* A device dropped while open (as an unload drops it) and its id given to a
 * new device: the old handle's close must not count down the new one. */
TEST_F(CloneTest, clone_close_blkdev_void_of_a_handle_that_outlived_its_device_counts_nothing)
{
	sim::Process *backup = sim::fork_process(sim::main_task(tool), "backup");
	ASSERT_EQ(clone(), 1);
	int stale = open_as(backup, 1);
	ASSERT_GT(stale, 0);
	EXPECT_EQ(unclone(1), 0) << "dropping removes the disk whatever the open counts";

	// The new device takes the same id on purpose: a close that looked up its record by id alone
	// would find this one.
	ASSERT_EQ(clone(), 1) << "the id is free again";
	int h = open_as(tool, 1);
	ASSERT_GT(h, 0);
	sim::klog_clear();
	close_as(backup, stale);
	EXPECT_EQ(sim::klog_count("snv: ERROR: Close without clone!"), 1u)
		<< "the old handle has no device left";
	// Had the stale close been counted here, users would be 0 and the removal below would succeed
	// while the owner's handle is open.
	EXPECT_EQ(atomic_read(&replicas[1]->users), 1) << "the new device still counts the owner's handle";
	EXPECT_EQ(shutdown(1), -16) << "so it is not removed under the owner";
	close_as(tool, h);
	EXPECT_EQ(shutdown(1), 0);
}

TEST_F(CloneTest, clone_ioctl_answers_0_to_any_command)
{
	// Entries are compared as plain addresses, which shows that the table points to the very
	// functions the other tests exercise.
	sim::BdopsView ops = sim::bdops_view(&clone_bd_op);
	EXPECT_EQ(ops.ioctl, (unsigned long)&clone_ioctl)
		<< "snapshot devices answer ioctls with clone_ioctl";
	EXPECT_EQ(ops.submit_bio, (unsigned long)&virt_request);
	EXPECT_EQ(ops.open, (unsigned long)&clone_open_blkdev);
	EXPECT_EQ(ops.release, (unsigned long)&clone_close_blkdev_void);
	// The OR is 0 only if each of the four entries is empty.
	EXPECT_EQ(ops.compat_ioctl | ops.check_events | ops.unlock_native_capacity | ops.getgeo, 0ul)
		<< "no other entry";
	EXPECT_NE(ops.owner, 0ull) << "the table belongs to the module";

	ASSERT_EQ(clone(), 1);
	block_device *b = sim::lookup_bdev(clone_dev(1));
	// Called directly and not through an open handle, with two known block commands and both ends
	// of the 32-bit range.
	for (unsigned int cmd : {0u, 0x1261u /* BLKFLSBUF */, 0x80081272u /* BLKGETSIZE64 */, 0xffffffffu})
		EXPECT_EQ(clone_ioctl(b, 1, cmd, bad_user_addr), 0) << "command " << cmd;
}

TEST_F(CloneTest, clone_open_and_close_without_a_record_are_refused_and_logged)
{
	int r;
	// Called directly with the origin partition, as no snapshot device exists here that an
	// ordinary open could reach.
	sim::run_as(sim::main_task(tool), [&] { r = clone_open_blkdev(origin, 1); });
	EXPECT_EQ(r, -19) << "a device that is not a snapshot device has no record";
	EXPECT_EQ(sim::klog_count("snv: INFO: Open without clone!"), 1u);

	// The close entry returns nothing, so the log line is the only sign of what it found. A null
	// disk is reported apart from a disk without a record.
	clone_close_blkdev_void(nullptr, 1);
	EXPECT_EQ(sim::klog_count("snv: ERROR: close without disk!"), 1u);
	clone_close_blkdev_void(disk, 1);
	EXPECT_EQ(sim::klog_count("snv: ERROR: Close without clone!"), 1u) << "slot 0 never holds a record";
}

/* Opens and closes by the owner's child race removal and re-creation of
 * the device: nothing deadlocks, no open counts itself on a removed disk,
 * and the counts end at zero. */
TEST_F(CloneTest, blkdev_shutdown_and_unclone_race_opens_safely)
{
	sim::Process *backup = sim::fork_process(sim::main_task(tool), "backup");
	std::atomic<bool> stop{false};
	std::atomic<long> opened{0};
	// Runs as the backup's main task while this thread acts as the tool, so opens and removals
	// overlap.
	std::thread opener = sim::spawn(sim::main_task(backup), [&] {
		while (!stop.load()) {
			// Opens by number, so the same loop meets each round's new device, which is snv1 every
			// time.
			int h = sim::blk_open(clone_dev(1), 1);
			if (h > 0) {
				opened++;
				sim::blk_close(h);
			} else {
				// -ENXIO and -ENODEV both mean that the device is gone. Anything else, such as
				// -EACCES, would mean that the owner's child was turned away from a live device.
				EXPECT_TRUE(h == -6 || h == -19)
					<< "a refused open says the device is gone: " << h;
			}
		}
	});
	for (int round = 0; round < 200; round++) {
		ASSERT_EQ(clone(), 1);
		/* Give the opener a chance at every device. */
		for (long seen = opened.load(), spins = 0; opened.load() == seen && spins < 2000; spins++)
			std::this_thread::yield();
		int r;
		// -EBUSY means the opener holds a handle just then. It closes each one at once, so a
		// repeated request finds a gap.
		while ((r = shutdown(1)) == -16)
			;
		EXPECT_EQ(r, 0);
		EXPECT_EQ(unclone(1), 0);
	}
	// The opener has to be finished before the counts are read, or a handle still open would show
	// up in them.
	stop = true;
	opener.join();
	// Without a single successful open the race would not have taken place and the checks below
	// would prove nothing.
	EXPECT_GT(opened.load(), 0) << "the opener got in at times";
	EXPECT_EQ(atomic_read(&device_users_count), 0) << "every counted open was closed";
	EXPECT_EQ(device_users_head, nullptr);
	EXPECT_FALSE(clone_major_registered());
}

} // namespace
