/* Building a session and giving it back, and the start and stop of a built session. */
#include "snap_rig.h"
#include "cow.h"
#include "chunk.h"
#include "sb.h"
#include "session.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>

using namespace snvtest;

namespace
{

snap_shot_request request_for(block_device *bdev, int mode, const char *backing = "/backup/img")
{
	// Zeroing the whole request leaves each string terminated and each unset field at zero; tests
	// then spoil just the field they are about.
	snap_shot_request req{};
	unsigned int dev = dev_of(bdev);
	// A device number holds the minor in its low 20 bits: (8 << 20) | 1 splits into 8 and 1, and
	// the names become sda1.
	req.major = (int)(dev >> 20);
	req.minor = (int)(dev & 0xfffff);
	req.mode = mode;
	req.bfree = 12345;
	std::snprintf(req.device_name, sizeof(req.device_name), "sda%u", dev & 0xfffff);
	std::snprintf(req.device_path, sizeof(req.device_path), "/dev/sda%u", dev & 0xfffff);
	std::snprintf(req.backing_file, sizeof(req.backing_file), "%s", backing);
	std::snprintf(req.backing_dev, sizeof(req.backing_dev), "/dev/sdb1");
	return req;
}

class SessionBuildTest : public SnapRig
{
      protected:
	void SetUp() override
	{
		SnapRig::SetUp();
		make_disk();
		// Read before any session starts, so a later pointer comparison tells whether the disk has
		// its own table back.
		orig_fops = kapi_disk_fops(disk);
	}

	/* As the start command does it: under workLock, as the tool. */
	cow_session *build(snap_shot_request req)
	{
		// Filled in by the lambda and returned after the lock is released; it stays null when the
		// build is refused.
		cow_session *cs = nullptr;
		sim::run_as(sim::main_task(tool), [&] {
			down(&workLock);
			cs = new_cow_session(&req);
			up(&workLock);
		});
		return cs;
	}
	// Gives back a session that was built but not started, under the same lock and task as the
	// build. A started session must be stopped and unlinked first, as stopping_twice_undoes_once
	// does.
	void discard(cow_session *cs)
	{
		sim::run_as(sim::main_task(tool), [&] {
			down(&workLock);
			put_cow_session(cs);
			up(&workLock);
		});
	}
	template <class F> auto as_tool_locked(F fn)
	{
		// The result is value-initialised before the call, so fn must return something other than
		// void. Callers with nothing to report return 0.
		decltype(fn()) r{};
		sim::run_as(sim::main_task(tool), [&] {
			down(&workLock);
			r = fn();
			up(&workLock);
		});
		return r;
	}

	const kapi_bdops *orig_fops = nullptr;
};

/* ---- construction ------------------------------------------------------ */

struct Geometry {
	const char *name;
	unsigned long fs_block;
	unsigned long long sectors;
	unsigned int physical;
	// Counted in file system blocks: 131072 / 4096 = 32, and 131072 / 1024 = 128.
	unsigned int chunk_len;
	// Whole blocks plus one: 12288 sectors of 512 bytes are 1536 blocks of 4096, so 1537 bits. A
	// 12289th sector does not fill another block and leaves the count at 1537.
	unsigned long long bits;
};

class BuildGeometryTest : public SessionBuildTest, public ::testing::WithParamInterface<Geometry>
{
};

/* The file system's block is the unit of every bitmap: one bit per whole
 * block of the device and one more; a chunk is 128 KiB of blocks. */
TEST_P(BuildGeometryTest, build_takes_its_geometry_from_the_file_system_and_disk)
{
	const Geometry &g = GetParam();
	sim::DiskSpec disk_spec;
	disk_spec.name = "sdb";
	// Minor 16 keeps this disk clear of the numbers used by the fixture's disk, which starts at
	// 8:0.
	disk_spec.first_minor = 16;
	disk_spec.sectors = g.sectors;
	disk_spec.physical_block_size = g.physical;
	// The process id in the name keeps test processes running side by side from sharing one image.
	std::filesystem::path img = std::filesystem::temp_directory_path() /
				    ("snv-geometry-" + std::to_string(getpid()) + ".img");
	// The limit is 65536 sectors, or 32 MiB; of the rows below, one_gib alone exceeds it.
	if (g.sectors > 1u << 16)
		disk_spec.backing_file = img.string(); /* sparse, not a gigabyte of memory */
	gendisk *d = sim::create_disk(disk_spec);
	block_device *whole = sim::lookup_bdev((8u << 20) | 16);
	ASSERT_NE(whole, nullptr);
	// The build reads its block size from the mounted file system, so the mount has to come first.
	sim::mount_fs(whole, g.fs_block);

	cow_session *cs = build(request_for(whole, USER_SPACE_FILE));
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->blk_size, g.fs_block);
	EXPECT_EQ(cs->chunk_len, g.chunk_len);
	EXPECT_EQ(cs->copying->bits, g.bits);
	EXPECT_EQ(cs->cowed->bits, g.bits);
	EXPECT_EQ(cs->reading->bits, g.bits);
	EXPECT_EQ(cs->hw_sector_size, g.physical);
	EXPECT_EQ(cs->dev, (8u << 20) | 16);
	EXPECT_EQ(cs->major, 8);
	EXPECT_EQ(cs->first_minor, 16);
	// The session holds the device open, so it goes before the file system and the disk beneath
	// it.
	discard(cs);

	sim::umount_fs(whole);
	sim::remove_disk(d);
	// For the disks kept in memory there is no such file, and remove then just returns false.
	std::filesystem::remove(img);
}

INSTANTIATE_TEST_SUITE_P(Disks, BuildGeometryTest,
			 ::testing::Values(Geometry{"blocks_4096", 4096, 12288, 512, 32, 1537},
					   Geometry{"blocks_1024", 1024, 12288, 4096, 128, 6145},
					   Geometry{"partial_last_block", 4096, 12289, 512, 32, 1537},
					   Geometry{"one_gib", 4096, 2097152, 4096, 32, (1ull << 18) + 1}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionBuildTest, build_of_a_partition_keeps_the_request_and_the_whole_disk_numbers)
{
	/* Sessions 1, 2 and 4 run: the lowest free replica is 3. */
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(start(part1, USER_SPACE_FILE), 0);
	// Frees the third of four replica numbers, so a build that took the next number after the
	// highest would be caught.
	ASSERT_EQ(stop(3), 0);
	// Sampled after the stop, so the sessions still running are part of the baseline and the build
	// accounts for exactly one more open.
	int opens = sim::bdev_open_count(part1);

	cow_session *cs = build(request_for(part1, USER_SPACE_FILE));
	ASSERT_NE(cs, nullptr);
	EXPECT_STREQ(cs->other_info->backing_file, "/backup/img.cow_snv3")
		<< "named after the lowest free replica";
	EXPECT_STREQ(cs->other_info->device_name, "sda1");
	EXPECT_STREQ(cs->other_info->device_path, "/dev/sda1");
	EXPECT_STREQ(cs->other_info->backing_device, "/dev/sdb1");
	EXPECT_EQ(cs->dev, (8u << 20) | 1) << "dev is the request's";
	EXPECT_EQ(cs->first_minor, 0) << "first_minor is the whole disk's";
	EXPECT_EQ(cs->bfree, 12345u);
	EXPECT_EQ(cs->mode, USER_SPACE_FILE);
	EXPECT_EQ(cs->cts, nullptr) << "no tracking asked, none looked up or made";
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(cs->clone_id, 0);
	EXPECT_EQ(cs->set_sb, 0);
	EXPECT_EQ(get_users(cs), 0u);
	EXPECT_EQ(atomic_read(&cs->sd) + atomic_read(&cs->error) + atomic_read(&cs->close_files), 0);
	// The explicit length compares all 256 bytes; a plain C string comparison would stop at the
	// first zero.
	EXPECT_EQ(std::string(cs->errorMsg, 256), std::string(256, '\0')) << "no error text";
	ASSERT_NE(cs->thread_info->io_threads[0], nullptr) << "one slot";
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
	EXPECT_EQ(sim::bdev_open_count(part1), opens + 1) << "the build holds the device open";
	EXPECT_EQ(session_count_now(), 3) << "a built session is not listed";

	discard(cs);
	EXPECT_EQ(sim::bdev_open_count(part1), opens) << "the free releases the device";
}

struct BadStrings {
	const char *name;
	// A plain function pointer, so the lambdas in the table below cannot capture anything.
	void (*spoil)(snap_shot_request &);
	const char *message; /* nullptr: the request is accepted */
};

class BuildStringsTest : public SessionBuildTest, public ::testing::WithParamInterface<BadStrings>
{
};

/* A string without its terminator, or a backing path that would not fit
 * with its suffix, refuses the build before the device is opened. */
TEST_P(BuildStringsTest, build_refuses_strings_that_do_not_fit)
{
	const BadStrings &c = GetParam();
	snap_shot_request req = request_for(part1, USER_SPACE_FILE);
	c.spoil(req);
	int opens = sim::bdev_open_count(part1);
	sim::klog_clear();
	cow_session *cs = build(req);
	// The accepted row ends here; the refusal checks further down apply to the other rows.
	if (!c.message) {
		ASSERT_NE(cs, nullptr);
		// 4086 characters and the 9 of .cow_snv1 make 4095, which leaves the last of the 4096
		// bytes for the terminator.
		EXPECT_EQ(std::strlen(cs->other_info->backing_file), 4095u)
			<< "the longest path that fits is kept whole";
		discard(cs);
		return;
	}
	EXPECT_EQ(cs, nullptr);
	// Exactly one line: the refusal is reported once, and no later step of the build has logged
	// anything.
	ASSERT_EQ(sim::klog().size(), 1u);
	EXPECT_EQ(sim::klog()[0].text, c.message);
	EXPECT_EQ(sim::bdev_open_count(part1), opens);
}

INSTANTIATE_TEST_SUITE_P(
	Requests, BuildStringsTest,
	::testing::Values(
		BadStrings{"device_name", [](snap_shot_request &r) { std::memset(r.device_name, 'n', 256); },
			   "snv: ERROR: start request field device_name has no terminator within its 256 "
			   "bytes."},
		BadStrings{"device_path", [](snap_shot_request &r) { std::memset(r.device_path, 'p', 4096); },
			   "snv: ERROR: start request field device_path has no terminator within its 4096 "
			   "bytes."},
		BadStrings{"backing_dev", [](snap_shot_request &r) { std::memset(r.backing_dev, 'd', 4096); },
			   "snv: ERROR: start request field backing_dev has no terminator within its 4096 "
			   "bytes."},
		BadStrings{"backing_file",
			   [](snap_shot_request &r) { std::memset(r.backing_file, 'b', 4096); },
			   "snv: ERROR: start request field backing_file has no terminator within its 4096 "
			   "bytes."},
		BadStrings{
			"backing_file_one_too_long",
			[](snap_shot_request &r) {
				// One character more than fits: 4087 + 9 = 4096 leaves no byte for the terminator,
				// although the path itself is properly terminated.
				std::memset(r.backing_file, 'b', 4087);
				r.backing_file[4087] = 0;
			},
			"snv: ERROR: backing file path with its suffix .cow_snv1 does not fit 4096 bytes."},
		BadStrings{"backing_file_just_fits",
			   [](snap_shot_request &r) {
				   std::memset(r.backing_file, 'b', 4086);
				   r.backing_file[4086] = 0;
			   },
			   nullptr}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionBuildTest, build_with_tracking_makes_an_unlisted_tracking_session_and_gives_it_back)
{
	// Compared again at the end, so anything the build or the discard leaves behind shows up as a
	// difference.
	long live_before = sim::live().total();
	cow_session *cs = build(request_for(part1, USER_SPACE_FILE | CHANGE_TRACKING));
	ASSERT_NE(cs, nullptr);
	ct_session *cts = cs->cts;
	ASSERT_NE(cts, nullptr);
	EXPECT_TRUE(list_empty(&ct_list_head)) << "the start lists it, not the build";
	EXPECT_EQ(cts->dev, cs->dev);
	EXPECT_EQ(cts->major, 8);
	EXPECT_EQ(cts->first_minor, 0);
	EXPECT_EQ(cts->start_sect, 2048u);
	EXPECT_EQ(cts->nr_sects, 12288u);
	EXPECT_EQ(cts->ssb, cs->ssb) << "on the disk's record";
	// The session and its tracking session each hold the disk's record, so freeing one of them
	// cannot take it from the other.
	EXPECT_EQ(atomic_read(&cts->ssb->count), 2) << "one reference each";
	EXPECT_EQ(atomic_read(&cts->mapped) + atomic_read(&cts->started) + atomic_read(&cts->missed_write),
		  0);
	discard(cs);
	EXPECT_EQ(sim::live().total(), live_before) << "an unlisted tracking session goes with its session";
}

TEST_F(SessionBuildTest, build_reuses_a_running_tracking_session_unchanged)
{
	ASSERT_EQ(start(part1, USER_SPACE_FILE | CHANGE_TRACKING), 0);
	// Stopping the snapshot leaves its tracking session listed and mapped, which is the state the
	// next build has to find.
	ASSERT_EQ(stop(last_req.id), 0);
	ASSERT_FALSE(list_empty(&ct_list_head));
	ct_session *running = list_first_entry(&ct_list_head, ct_session, list);
	saved_sb *ssb = running->ssb;
	sim::klog_clear();

	cow_session *cs = build(request_for(part1, USER_SPACE_FILE | CHANGE_TRACKING));
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, running);
	EXPECT_EQ(running->ssb, ssb);
	// Still one: reusing the tracking session must not map it a second time, or a single unset
	// would no longer free the disk.
	EXPECT_EQ(atomic_read(&running->mapped), 1);
	EXPECT_EQ(atomic_read(&running->missed_write), 0);
	EXPECT_TRUE(sim::klog().empty()) << "reuse says nothing";
	discard(cs);
	EXPECT_FALSE(list_empty(&ct_list_head)) << "a listed tracking session outlives the session";
	EXPECT_EQ(running->ssb, ssb);
}

/* The tracking session's record is no longer the disk's in the table: the
 * build gives it up, disables the tracking and moves it to the new record,
 * on which the next start maps it again. */
TEST_F(SessionBuildTest, build_moves_a_tracking_session_off_a_stale_record)
{
	ASSERT_EQ(start(part1, USER_SPACE_FILE | CHANGE_TRACKING), 0);
	ASSERT_EQ(stop(last_req.id), 0);
	ct_session *cts = list_first_entry(&ct_list_head, ct_session, list);
	saved_sb *stale = cts->ssb;
	ASSERT_EQ(atomic_read(&stale->mapped), 1);
	// The table of records is shared, so even this deliberate removal takes its lock.
	// list_del_init leaves the entry pointing at itself, so a later unlink of the same record
	// works on a valid list.
	spin_lock(&sb_mapping_lock);
	list_del_init(&stale->list); /* the table forgets it; the disk still uses its copy */
	spin_unlock(&sb_mapping_lock);
	sim::klog_clear();

	cow_session *cs = build(request_for(part1, USER_SPACE_FILE | CHANGE_TRACKING));
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, cts) << "the same tracking session";
	EXPECT_NE(cs->ssb, stale) << "the disk got a new record";
	EXPECT_EQ(cts->ssb, cs->ssb) << "the tracking moved to it";
	// The new record is held by the session and by the tracking session that moved to it.
	EXPECT_EQ(atomic_read(&cs->ssb->count), 2);
	EXPECT_EQ(atomic_read(&cts->mapped), 0) << "the start maps it anew";
	EXPECT_EQ(atomic_read(&cts->missed_write), 1) << "disabled";
	// The tracking session held the last mapping on the old record, so giving that up put the
	// disk's own table back.
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops) << "the stale mapping was given up";
	std::vector<std::string> lines;
	// Other messages of the build are filtered out; the lines that remain must match in both
	// number and order.
	for (const sim::LogLine &l : sim::klog())
		if (l.text.find("stale") != std::string::npos || l.text.find("CTS") != std::string::npos)
			lines.push_back(l.text);
	EXPECT_EQ(lines, (std::vector<std::string>{"snv: INFO: Found old chage tracking with stale ssb!",
						   "snv: INFO: Attempting to unmapp stale ssb!",
						   "snv: INFO: CTS has been disabled 8.0[2048+12288]"}));

	discard(cs);
	// The discarded session took only its own reference with it, so the tracking session still has
	// the new record to map.
	ASSERT_EQ(start(part1, USER_SPACE_FILE | CHANGE_TRACKING), 0)
		<< "the swap stays after the build is gone";
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0) << "the new snapshot enables it again";
	EXPECT_NE(kapi_disk_fops(disk), orig_fops);
}

/* Every fault a build can meet fails it with exactly that step's message
 * and gives back all it had obtained. */
TEST_F(SessionBuildTest, build_fails_at_every_step_with_its_message_and_leaves_nothing)
{
	const std::vector<std::string> step_messages = {
		"snv: ERROR: could not allocate new cow session for (8,1).",
		"snv: ERROR: could not allocate error message storage!",
		"snv: ERROR: cound not allocate thread info storage for (8,1).",
		"snv: ERROR: could not allocate snap info storage for (8,1).",
		"snv: ERROR: could not allocate other info storage for (8,1).",
		"snv: ERROR: could not get saved submit_bio container for device!",
		"snv: ERROR: could not allocate the bio set pool!",
		"snv: ERROR: could not create em for (8,1).",
		"snv: ERROR: could not create copying spbm for (8,1).",
		"snv: ERROR: could not create cowed spbm for (8,1).",
		"snv: ERROR: could not create reading spbm for (8,1).",
		"snv: ERROR: could not allocate io thread info for (8,1).",
		"snv: ERROR: could not create new change tracking session for device:(8,1).",
	};
	long live_before = sim::live().total();
	int opens = sim::bdev_open_count(part1);
	std::set<std::string> seen;
	// Each round lets the build get one operation further before it fails. The loop ends with the
	// first n beyond the last operation that can fail, where no fault fires and the build
	// succeeds.
	for (long n = 1;; n++) {
		sim::clear_faults();
		sim::klog_clear();
		sim::fail_nth(sim::Fault::Any, n);
		cow_session *cs = build(request_for(part1, USER_SPACE_FILE | CHANGE_TRACKING));
		// Read before the faults are cleared, because it decides whether this round tests a
		// failure or ends the loop.
		bool fired = sim::faults_fired() > 0;
		// Disarmed at once, so a fault that has not fired cannot hit the discard or the checks
		// below.
		sim::clear_faults();
		if (!fired) {
			ASSERT_NE(cs, nullptr) << "with no fault the build succeeds";
			discard(cs);
			break;
		}
		ASSERT_EQ(cs, nullptr) << "fault " << n << " at " << sim::sites_failed()[0];
		int steps = 0;
		for (const std::string &m : step_messages)
			if (size_t k = log_with(m).size()) {
				// Adds the number of matching lines, so a message logged twice fails the check
				// just as two different messages would.
				steps += (int)k;
				seen.insert(m);
			}
		EXPECT_EQ(steps, 1) << "exactly one step's message for fault " << n;
		EXPECT_EQ(sim::live().total(), live_before) << "nothing left after fault " << n;
		EXPECT_EQ(sim::bdev_open_count(part1), opens) << "the device is released after fault " << n;
		// Stops a build that keeps failing from looping forever.
		ASSERT_LT(n, 100) << "the loop ends";
	}
	// Several faults may end in the same message, so the messages are collected as a set. One
	// missing from it would mean that no fault reached that step.
	EXPECT_EQ(seen, std::set<std::string>(step_messages.begin(), step_messages.end()))
		<< "every step's failure was reached";
	EXPECT_TRUE(list_empty(&ct_list_head));
}

/* ---- start and stop ----------------------------------------------------- */

TEST_F(SessionBuildTest, start_without_device_or_record_is_refused_untouched)
{
	// Zeroed, so both the device and the record are null; the test fills in the device after the
	// first refusal to reach the second check.
	cow_session cs{};
	cs.dev = (8u << 20) | 1;
	sim::klog_clear();
	EXPECT_EQ(as_tool_locked([&] { return start_cow_session(&cs); }), 1);
	cs.bdev = part1;
	EXPECT_EQ(as_tool_locked([&] { return start_cow_session(&cs); }), 1);
	std::vector<std::string> lines;
	for (const sim::LogLine &l : sim::klog())
		lines.push_back(l.text);
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "snv: ERROR: could not get block device for device (8,1).",
				 "snv: ERROR: could not get saved submit_bio container for device (8,1).",
			 }));
	// Both refusals must come before the start touches the file system, since a flush or freeze at
	// that point would have no session to serve.
	EXPECT_EQ(sim::fsync_calls(part1), 0) << "nothing was flushed";
	EXPECT_EQ(sim::freeze_count(part1), 0);
}

/* A second stop of the same session finds no snapshot device and undoes
 * neither the redirection nor the count again: the other session on the
 * disk keeps its redirection. */
TEST_F(SessionBuildTest, stopping_twice_undoes_once)
{
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0);
	// Built and started by hand so that the test keeps the pointer and can stop the same session
	// twice.
	cow_session *cs = build(request_for(part1, USER_SPACE_FILE));
	ASSERT_NE(cs, nullptr);
	ASSERT_EQ(as_tool_locked([&] { return start_cow_session(cs); }), 0);
	EXPECT_EQ(cs->clone_id, 2);
	EXPECT_EQ(session_count, 2);
	// One mapping for each session on the disk; each stop may take away only its own.
	EXPECT_EQ(atomic_read(&cs->ssb->mapped), 2);

	EXPECT_EQ(as_tool_locked([&] { return stop_cow_session(cs); }), 0);
	EXPECT_EQ(session_count, 1);
	EXPECT_EQ(atomic_read(&cs->ssb->mapped), 1);
	sim::klog_clear();
	EXPECT_EQ(as_tool_locked([&] { return stop_cow_session(cs); }), 0);
	EXPECT_EQ(log_with("snv: ERROR: [2] not found in replicas").size(), 1u);
	EXPECT_EQ(session_count, 1) << "counted down once";
	// A second decrement would bring this to zero and give the disk its own table back while
	// session 1 still needs the redirection.
	EXPECT_EQ(atomic_read(&cs->ssb->mapped), 1) << "the redirection was given up once";
	EXPECT_NE(kapi_disk_fops(disk), orig_fops) << "the first session keeps the disk";

	as_tool_locked([&] {
		// Stopping does not unlink the session, so it is taken off the list under the list's lock
		// before it is freed; otherwise the list would point at freed memory.
		down(&session_list_lock);
		list_del_init(&cs->list);
		up(&session_list_lock);
		put_cow_session(cs);
		return 0;
	});
	// Session 1 holds the last mapping, so this stop is the one that restores the disk's own
	// table.
	EXPECT_EQ(stop(1), 0);
	EXPECT_EQ(kapi_disk_fops(disk), orig_fops);
}

/* The snapshot device cannot be made: the session is taken off the list,
 * stays redirected until the stop that follows, and its tracking session
 * stays listed and mapped. */
TEST_F(SessionBuildTest, start_failing_at_the_snapshot_device_is_undone_by_the_stop)
{
	// Fails the first disk allocation after this point, which is the one for the snapshot device;
	// the fixture's disk exists already.
	sim::fail_nth(sim::Fault::DiskAlloc, 1);
	snap_shot_request req = request_for(part1, USER_SPACE_FILE | CHANGE_TRACKING);
	EXPECT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	EXPECT_EQ(log_with("snv: ERROR: could not set up clone device for device (8,1)").size(), 1u);
	EXPECT_TRUE(list_empty(&session_list_head));
	EXPECT_EQ(session_count, 0);
	ASSERT_FALSE(list_empty(&ct_list_head));
	ct_session *cts = list_first_entry(&ct_list_head, ct_session, list);
	// Two mappings were made on the record, one for the session and one for the tracking. After
	// the failed start the session's is gone, so the record also counts one.
	EXPECT_EQ(atomic_read(&cts->mapped), 1) << "the tracking holds the disk alone now";
	EXPECT_EQ(atomic_read(&cts->ssb->mapped), 1);
	// The failed start must not leave the file system frozen, or writers to the partition would
	// stay blocked.
	EXPECT_FALSE(sim::fs_frozen(part1));
}

TEST_F(SessionBuildTest, start_failing_before_listing_gives_its_new_tracking_session_back)
{
	long live_before = sim::live().total();
	// A refused freeze ends the start before the session or its tracking session is listed, so
	// nothing else can be relying on them yet.
	sim::fail_freeze(part1, -EBUSY);
	snap_shot_request req = request_for(part1, USER_SPACE_FILE | CHANGE_TRACKING);
	EXPECT_EQ(tool_ioctl_record(IOCTL_StartSN2, req), -1);
	EXPECT_TRUE(list_empty(&ct_list_head));
	// Unlike the failure at the snapshot device, this one keeps no tracking session, so the total
	// has to return to exactly where it began.
	EXPECT_EQ(sim::live().total(), live_before)
		<< "the tracking session and its record reference are back";
}

} // namespace
