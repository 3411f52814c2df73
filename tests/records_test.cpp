/* Change records: what a write becomes, the drains and their waits, flushes and lost records. */
#include "snap_rig.h"
#include "cow.h"
#include "session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>

using namespace snvtest;

namespace
{

template <class Pred> bool eventually(Pred pred, int timeout_ms = 5000)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

/* One drain's answer: the result, the request as written back, and the whole array. */
template <class Req, class Usr> struct Drained {
	long ret = -100;
	Req crr{};
	std::vector<Usr> cru;
};

using V1 = Drained<change_recrod_request, change_record_usr>;
using V2 = Drained<change_recrod_request_v2, change_record_usr_v2>;

template <class D> constexpr unsigned int drain_cmd()
{
	return std::is_same_v<D, V1> ? IOCTL_GetChangedRecords : IOCTL_GetChangedRecordsV2;
}

/* A drain by the current task on fd: the array is mapped, filled with 0xff first. */
template <class D> D drain_on(int fd, int size)
{
	D d;
	using Usr = typename decltype(d.cru)::value_type;
	sim::Process *p = sim::process_of(sim::current());
	/* A size the drain refuses gets a token array. */
	size_t n = size > 0 ? std::min<size_t>((size_t)size, 4096) : 0;
	unsigned long cru = sim::map_user(p, std::max<size_t>(n * sizeof(Usr), 1));
	std::memset(sim::user_ptr(p, cru, std::max<size_t>(n * sizeof(Usr), 1)), 0xff, n * sizeof(Usr));
	d.crr.size = size;
	d.crr.cru = (Usr *)cru;
	unsigned long a = put_user_record(d.crr);
	d.ret = sim::sys_ioctl(fd, drain_cmd<D>(), a);
	d.crr = get_user_record<decltype(d.crr)>(a);
	auto *arr = (Usr *)sim::user_ptr(p, cru, std::max<size_t>(n * sizeof(Usr), 1));
	d.cru.assign(arr, arr + n);
	return d;
}

class RecordsTest : public ModuleTest
{
      protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		ASSERT_EQ(load(), 0);
		sim::DiskSpec disk_spec;
		disk_spec.sectors = 8192;
		disk = sim::create_disk(disk_spec);
		part = sim::add_partition(disk, 1, 2048, 4096);
		agent = sim::create_process("cdp-agent");
		tool = sim::create_process("snvctl");
		sim::run_as(sim::main_task(agent), [&] { agent_fd = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
		sim::run_as(sim::main_task(tool), [&] { tool_fd = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
		ASSERT_GE(agent_fd, 0);
		ASSERT_GE(tool_fd, 0);
	}

	void TearDown() override
	{
		for (auto &t : threads)
			if (t.joinable()) {
				unblock();
				t.join();
			}
		/* The last close throws the queue away while the sessions still exist. */
		close_all();
		down(&session_list_lock);
		for (auto &[cts, listed] : made)
			if (listed)
				list_del(&cts->list);
		up(&session_list_lock);
		for (auto &[cts, listed] : made)
			kfree(cts);
		ModuleTest::TearDown();
	}

	void close_all()
	{
		if (agent_fd >= 0)
			sim::run_as(sim::main_task(agent), [&] { sim::sys_close(agent_fd); });
		if (tool_fd >= 0)
			sim::run_as(sim::main_task(tool), [&] { sim::sys_close(tool_fd); });
		agent_fd = tool_fd = -1;
	}

	/* A change-tracking session of the device; a listed one counts as started. */
	ct_session *make_cts(block_device *bdev, bool listed = false)
	{
		ct_session *cts = alloc_cts_session();
		gendisk *d = kapi_bdev_disk(bdev);
		cts->dev = kapi_bdev_dev(bdev);
		cts->major = kapi_disk_major(d);
		cts->first_minor = kapi_disk_first_minor(d);
		cts->start_sect = kapi_bdev_start_sect(bdev);
		cts->nr_sects = (sector_t)(kapi_bdev_size(bdev) >> 9);
		if (listed) {
			atomic_set(&cts->started, 1);
			down(&session_list_lock);
			list_add_tail(&cts->list, &ct_list_head);
			up(&session_list_lock);
		}
		made.emplace_back(cts, listed);
		return cts;
	}

	/* A write as the submit path hands it over: only its device, sector and size matter. */
	static void seen(ct_session *cts, block_device *bdev, sector_t sector, unsigned int bytes,
			 int virt = 0)
	{
		struct bio *bio = kapi_bio_alloc_bioset(GFP_KERNEL, 1, kapi_fs_bio_set(), "test");
		kapi_bio_set_dev(bio, bdev);
		kapi_bio_iter(bio)->bi_sector = sector;
		kapi_bio_iter(bio)->bi_size = bytes;
		record_change(cts, bio, virt);
		bio_put(bio);
	}

	template <class D = V2> D drain(int size)
	{
		D d;
		sim::run_as(sim::main_task(agent), [&] { d = drain_on<D>(agent_fd, size); });
		return d;
	}

	/* A drain on a thread of its own; done says when it has returned. */
	template <class D = V2> void drain_async(int size, D *out, std::atomic<bool> *done)
	{
		threads.push_back(sim::spawn(sim::main_task(agent), [this, size, out, done] {
			*out = drain_on<D>(agent_fd, size);
			*done = true;
		}));
	}

	long unblock()
	{
		long r;
		sim::run_as(sim::main_task(tool),
			    [&] { r = sim::sys_ioctl(tool_fd, IOCTL_UnblockChangeRecords, 0); });
		return r;
	}

	static int queued() { return atomic_read(&record_list_lenght); }

	gendisk *disk = nullptr;
	block_device *part = nullptr;
	sim::Process *agent = nullptr, *tool = nullptr;
	int agent_fd = -1, tool_fd = -1;
	std::vector<std::pair<ct_session *, bool>> made;
	std::vector<std::thread> threads;
};

/* Origin writes are reported in the tracked device's own numbers and
 * sectors; a device that numbers its own sectors (a snapshot device) keeps
 * its request's sector. Sector counts round up. */
TEST_F(RecordsTest, record_change_reports_the_written_range_in_the_device_numbers)
{
	sim::DiskSpec disk_spec;
	disk_spec.name = "virt";
	disk_spec.major = 250;
	disk_spec.first_minor = 3;
	disk_spec.minors = 1;
	block_device *virt = kapi_disk_part0(sim::create_disk(disk_spec));
	ct_session *cts = make_cts(part);
	struct {
		block_device *bdev;
		int virt;
		sector_t sector;
		unsigned int bytes;
		change_record_usr_v2 expect;
	} cases[] = {
		{part, 0, 2056, 4096, {8, 1, 8, 8}}, /* partition-relative, the partition's own numbers */
		{part, 0, 2048, 1000, {8, 1, 0, 2}},
		{part, 0, 2100, 0, {8, 1, 52, 0}},
		{part, 0, 2048 + 4095, 512, {8, 1, 4095, 1}},
		{part, 0, 2049, 513, {8, 1, 1, 2}},
		{virt, 1, 0x123456789ULL, 4096, {250, 3, 0x123456789ULL, 8}},
	};
	for (auto &c : cases)
		seen(cts, c.bdev, c.sector, c.bytes, c.virt);

	V2 d = drain(ARRAY_SIZE(cases));
	ASSERT_EQ(d.ret, (long)ARRAY_SIZE(cases));
	EXPECT_EQ(d.crr.tracking, 1);
	EXPECT_EQ(d.crr.inqueue, 0);
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(d.cru[i].major, cases[i].expect.major);
		EXPECT_EQ(d.cru[i].minor, cases[i].expect.minor);
		EXPECT_EQ(d.cru[i].start_sector, cases[i].expect.start_sector);
		EXPECT_EQ(d.cru[i].num_sectors, cases[i].expect.num_sectors);
	}
}

/* The old drain has 16-bit device numbers; the new one reports them whole. */
TEST_F(RecordsTest, v1_cuts_device_numbers_to_16_bits_and_v2_reports_them_whole)
{
	ct_session *cts = make_cts(part);
	cts->dev = MKDEV(8, 0x12345);
	seen(cts, part, 2048 + 0x23456789ULL, 512);
	seen(cts, part, 2048 + 0x23456789ULL, 512);

	V1 d1 = drain<V1>(1);
	ASSERT_EQ(d1.ret, 1);
	EXPECT_EQ(d1.cru[0].major, 8);
	EXPECT_EQ(d1.cru[0].minor, 0x2345) << "minor cut to 16 bits";
	EXPECT_EQ(d1.cru[0].start_sector, 0x23456789ULL);
	EXPECT_EQ(d1.crr.inqueue, 1);

	V2 d2 = drain<V2>(1);
	ASSERT_EQ(d2.ret, 1);
	EXPECT_EQ(d2.cru[0].minor, 0x12345u) << "minor whole";
	EXPECT_EQ(d2.cru[0].start_sector, 0x23456789ULL);
}

/* A drain for more than is queued sleeps until its size is queued; the
 * records come oldest first. */
TEST_F(RecordsTest, drain_sleeps_until_its_size_is_queued)
{
	ct_session *cts = make_cts(part);
	for (int i = 0; i < 4; i++)
		seen(cts, part, 2048 + i, 512);
	V2 d;
	std::atomic<bool> done{false};
	drain_async(10, &d, &done);
	ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(agent)));
	for (int i = 4; i < 9; i++)
		seen(cts, part, 2048 + i, 512);
	ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(agent)));
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_FALSE(done) << "nine records are not enough";

	seen(cts, part, 2048 + 9, 512);
	threads.back().join();
	ASSERT_EQ(d.ret, 10);
	EXPECT_EQ(d.crr.inqueue, 0);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(d.cru[i].start_sector, (u64)i) << "oldest first";
}

/* UnblockChangeRecords returns a sleeping drain with what is queued; with
 * nobody sleeping, it lets the next drain return at once, even empty, and
 * only that one. */
TEST_F(RecordsTest, unblock_releases_a_drain_sleeping_now_or_the_next_one)
{
	ct_session *cts = make_cts(part);
	for (int i = 0; i < 4; i++)
		seen(cts, part, 2048 + i, 512);
	V2 d;
	std::atomic<bool> done{false};
	drain_async(10, &d, &done);
	ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(agent)));
	EXPECT_EQ(unblock(), 0);
	threads.back().join();
	EXPECT_EQ(d.ret, 4);
	EXPECT_EQ(d.crr.inqueue, 0);

	EXPECT_EQ(unblock(), 0);
	done = false;
	drain_async(10, &d, &done);
	EXPECT_TRUE(eventually([&] { return done.load(); })) << "a release asked for earlier is not lost";
	threads.back().join();
	EXPECT_EQ(d.ret, 0);

	done = false;
	drain_async(10, &d, &done);
	ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(agent))) << "the release was used up";
	EXPECT_FALSE(done);
	EXPECT_EQ(unblock(), 0);
	threads.back().join();
}

/* Sizes that move nothing: 0 answers at once; negative or too large ones fail to allocate. */
TEST_F(RecordsTest, drain_size_zero_moves_nothing_and_bad_sizes_fail)
{
	ct_session *cts = make_cts(part);
	for (int i = 0; i < 3; i++)
		seen(cts, part, 2048 + i, 512);
	struct {
		int size;
		long ret;
	} cases[] = {{0, 0}, {-1, -1}, {INT_MIN, -1}, {INT_MAX, -1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		sim::klog_clear();
		V1 d = drain<V1>(c.size);
		EXPECT_EQ(d.ret, c.ret);
		EXPECT_EQ(queued(), 3) << "the queue is untouched";
		EXPECT_EQ(log_with("Could not allocate cru.").size(), c.ret < 0 ? 1u : 0u);
		if (c.ret == 0)
			EXPECT_EQ(d.crr.inqueue, 3);
	}
}

/* tracking is 0 when a moved record's session has missed a write, or when
 * any started session has; 1 otherwise. */
TEST_F(RecordsTest, drain_reports_tracking_lost_for_missed_writes)
{
	ct_session *a = make_cts(part), *b = make_cts(part);
	seen(a, part, 2048, 512);
	seen(b, part, 2049, 512);
	atomic_set(&a->missed_write, 1);
	V2 d = drain(2);
	EXPECT_EQ(d.ret, 2);
	EXPECT_EQ(d.crr.tracking, 0) << "complete change tracking: one of the moved records lost company";

	seen(b, part, 2050, 512);
	d = drain(1);
	EXPECT_EQ(d.crr.tracking, 1) << "records of a good session only";

	ct_session *listed = make_cts(part, true);
	atomic_set(&listed->missed_write, 1);
	d = drain(0);
	EXPECT_EQ(d.crr.tracking, 0) << "a started session has missed a write";
}

/* The array written back always has size elements: those past the count are zero. */
TEST_F(RecordsTest, drain_writes_back_size_elements_zero_past_the_count)
{
	ct_session *cts = make_cts(part);
	for (int i = 0; i < 4; i++)
		seen(cts, part, 2048 + i, 512);
	EXPECT_EQ(unblock(), 0);
	V1 d1 = drain<V1>(5);
	EXPECT_EQ(unblock(), 0);
	V2 d2 = drain<V2>(5);
	ASSERT_EQ(d1.ret, 4);
	ASSERT_EQ(d2.ret, 0);
	EXPECT_EQ(d1.cru[3].start_sector, 3u);
	const change_record_usr zero1{};
	EXPECT_EQ(std::memcmp(&d1.cru[4], &zero1, sizeof(zero1)), 0) << "element 4 of V1 is zero";
	for (const change_record_usr_v2 &e : d2.cru)
		EXPECT_TRUE(e.major == 0 && e.minor == 0 && e.start_sector == 0 && e.num_sectors == 0)
			<< "every element of an empty V2 drain is zero";
}

/* A request that cannot be read leaves the queue alone; records drained but
 * not delivered are lost, and their sessions marked as having missed writes. */
TEST_F(RecordsTest, drain_write_back_failure_loses_records_and_marks_their_sessions)
{
	ct_session *cts = make_cts(part), *other = make_cts(part);
	seen(cts, part, 2048, 512);
	sim::run_as(sim::main_task(agent), [&] {
		EXPECT_EQ(sim::sys_ioctl(agent_fd, IOCTL_GetChangedRecordsV2, bad_user_addr), -1);
	});
	EXPECT_EQ(log_with("Could not copy request from user space.").size(), 1u);
	EXPECT_EQ(queued(), 1) << "the queue is untouched";

	struct {
		bool request_read_only;
		const char *message;
	} cases[] = {
		{true, "Failed to copy crr to user space, change tracking is now being disabled."},
		{false, "failed to copy cru to user space, change tracking is now being disabled."},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.message);
		atomic_set(&cts->missed_write, 0);
		if (!queued())
			seen(cts, part, 2048, 512);
		sim::klog_clear();
		long r = -100;
		sim::run_as(sim::main_task(agent), [&] {
			change_recrod_request_v2 crr{};
			crr.size = 1;
			crr.cru = c.request_read_only ? (change_record_usr_v2 *)sim::map_user(
								agent, sizeof(change_record_usr_v2))
						      : (change_record_usr_v2 *)bad_user_addr;
			unsigned long a = sim::map_user(agent, sizeof(crr), !c.request_read_only);
			std::memcpy(sim::user_ptr(agent, a, sizeof(crr)), &crr, sizeof(crr));
			r = sim::sys_ioctl(agent_fd, IOCTL_GetChangedRecordsV2, a);
		});
		EXPECT_EQ(r, -1);
		EXPECT_EQ(log_with(c.message).size(), 1u);
		EXPECT_EQ(queued(), 0) << "the records were drained";
		EXPECT_EQ(atomic_read(&cts->missed_write), 1)
			<< "complete change tracking: the loss is known";
		EXPECT_EQ(log_with("CTS has been disabled").size(), 1u);
	}
	EXPECT_EQ(atomic_read(&other->missed_write), 0) << "a session that lost nothing is left alone";
}

/* The last close of the control device throws the queue away and marks the
 * sessions that lost records; the next drain knows. */
TEST_F(RecordsTest, last_close_empties_the_queue_and_marks_sessions_that_lost_records)
{
	ct_session *lost = make_cts(part, true), *kept = make_cts(part, true);
	seen(lost, part, 2048, 512);
	sim::run_as(sim::main_task(tool), [&] { sim::sys_close(tool_fd); });
	tool_fd = -1;
	EXPECT_EQ(queued(), 1) << "another handle is still open";

	seen(lost, part, 2050, 512);
	close_all();
	EXPECT_EQ(queued(), 0) << "the queue is empty";
	EXPECT_EQ(atomic_read(&lost->missed_write), 1);
	EXPECT_EQ(atomic_read(&kept->missed_write), 0);

	sim::run_as(sim::main_task(agent), [&] { agent_fd = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
	V2 d = drain(0);
	EXPECT_EQ(d.ret, 0);
	EXPECT_EQ(d.crr.tracking, 0) << "complete change tracking: the agent learns of the loss";
}

/* With no memory for a record, tracking on the session stops and says so;
 * later writes are not recorded. */
TEST_F(RecordsTest, record_allocation_failure_disables_the_session)
{
	ct_session *cts = make_cts(part);
	sim::fail_site("alloc_change_record");
	seen(cts, part, 2048, 512);
	sim::clear_faults();
	EXPECT_EQ(log_with("record_change Error!").size(), 1u);
	EXPECT_EQ(log_with("CTS has been disabled 8.0[2048+4096]").size(), 1u);
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);

	seen(cts, part, 2049, 512);
	EXPECT_EQ(log_with("record_change Error!").size(), 2u) << "logged again, within the rate limit";
	EXPECT_EQ(queued(), 0) << "nothing recorded";
}

/* The queue is bounded, and nobody drains it while no handle of the control
 * device is open: a write that would pass the cap, or come while nobody
 * holds the device, is not queued, and its session has missed a write,
 * which the next drain reports. */
TEST_F(RecordsTest, write_past_the_cap_or_with_no_holder_is_dropped_and_marked_missed)
{
	struct {
		const char *why;
		std::function<void()> arrange;
	} cases[] = {
		{"the queue holds its most",
		 [&] {
			 record_list_max = queued() + 2;
			 seen(make_cts(part), part, 2048, 512);
			 seen(make_cts(part), part, 2049, 512);
		 }},
		{"nobody holds the control device", [&] { close_all(); }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		ct_session *cts = make_cts(part, true);
		c.arrange();
		int before = queued();
		sim::klog_clear();
		seen(cts, part, 2050, 512);
		EXPECT_EQ(queued(), before) << "nothing queued";
		EXPECT_EQ(atomic_read(&cts->missed_write), 1)
			<< "complete change tracking: the loss is known";
		EXPECT_EQ(log_with("CTS has been disabled 8.0[2048+4096]").size(), 1u);

		if (agent_fd < 0)
			sim::run_as(sim::main_task(agent),
				    [&] { agent_fd = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
		if (tool_fd < 0)
			sim::run_as(sim::main_task(tool),
				    [&] { tool_fd = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
		EXPECT_EQ(unblock(), 0);
		EXPECT_EQ(drain(4096).crr.tracking, 0) << "the next drain reports the miss";
		record_list_max = RECORD_LIST_MAX_DEFAULT;
		atomic_set(&cts->missed_write, 0);
	}
}

/* Writers on many threads and several drains at once: every record is
 * delivered exactly once. */
TEST_F(RecordsTest, concurrent_writers_and_drains_deliver_every_record_once)
{
	constexpr int WRITERS = 6, EACH = 300, DRAINS = 3;
	ct_session *cts = make_cts(part);
	std::atomic<int> total{0}, finished{0};
	std::vector<std::vector<u64>> got(DRAINS);
	std::vector<std::thread> writers, drains;

	for (int i = 0; i < DRAINS; i++)
		drains.push_back(sim::spawn(sim::create_thread(agent, "cdp-agent"), [&, i] {
			while (total < WRITERS * EACH) {
				V2 d = drain_on<V2>(agent_fd, 17);
				ASSERT_GE(d.ret, 0);
				for (long k = 0; k < d.ret; k++)
					got[i].push_back(d.cru[k].start_sector);
				total += (int)d.ret;
			}
			finished++;
		}));
	for (int w = 0; w < WRITERS; w++)
		writers.push_back(
			sim::spawn(sim::create_thread(sim::create_process("writer"), "writer"), [&, w] {
				for (int i = 0; i < EACH; i++)
					seen(cts, part, 2048 + (sector_t)(w * EACH + i), 512);
			}));
	for (auto &t : writers)
		t.join();
	/* Drains that sleep for a full array are let go until each has seen the total. */
	EXPECT_TRUE(eventually([&] {
		unblock();
		return finished == DRAINS;
	})) << "every record was drained";
	for (auto &t : drains)
		t.join();

	std::vector<u64> all;
	for (auto &g : got)
		all.insert(all.end(), g.begin(), g.end());
	std::sort(all.begin(), all.end());
	std::vector<u64> expect(WRITERS * EACH);
	for (size_t i = 0; i < expect.size(); i++)
		expect[i] = i;
	EXPECT_EQ(all, expect) << "every record exactly once";
}

/* The snapshot device's writes are tracked in its own numbers, and a drain
 * sleeping on another handle while Unload runs returns without meeting a
 * freed session. */
class RecordsRigTest : public SnapRig
{
      protected:
	sim::Process *agent = nullptr;
	int agent_fd = -1;

	void open_agent()
	{
		agent = sim::create_process("cdp-agent");
		sim::run_as(sim::main_task(agent), [&] { agent_fd = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
		ASSERT_GE(agent_fd, 0);
	}
	void TearDown() override
	{
		if (agent_fd >= 0)
			sim::run_as(sim::main_task(agent), [&] { sim::sys_close(agent_fd); });
		SnapRig::TearDown();
	}
	V2 drain_now(int size)
	{
		V2 d;
		sim::run_as(sim::main_task(agent), [&] {
			EXPECT_EQ(sim::sys_ioctl(agent_fd, IOCTL_UnblockChangeRecords, 0), 0);
			d = drain_on<V2>(agent_fd, size);
		});
		return d;
	}
};

TEST_F(RecordsRigTest, snapshot_device_write_is_recorded_with_its_own_numbers)
{
	make_disk();
	open_agent();
	int id = start_session(part1);
	drain_now(4096);
	std::vector<unsigned char> data(4096, 0xab);
	ASSERT_EQ(snap_write(id, 3 * 4096, data.data(), data.size()), (long)data.size());
	V2 d = drain_now(16);
	ASSERT_EQ(d.ret, 1);
	EXPECT_EQ(d.cru[0].major, (u64)SNV_CLONE_MAJOR);
	EXPECT_EQ(d.cru[0].minor, (u64)id);
	EXPECT_EQ(d.cru[0].start_sector, 24u) << "the snapshot device's own sector";
	EXPECT_EQ(d.cru[0].num_sectors, 8u);
}

/* On adjacent partitions, a write at the first sector of the second also
 * lies at the inclusive end of the first: it is recorded for the partition
 * it was written to. */
TEST_F(RecordsRigTest, write_at_the_start_of_an_adjacent_partition_is_recorded_for_it)
{
	sim::DiskSpec disk_spec;
	disk_spec.sectors = 32768;
	disk = sim::create_disk(disk_spec);
	part1 = sim::add_partition(disk, 1, 2048, 8192);
	part2 = sim::add_partition(disk, 2, 2048 + 8192, 8192);
	sim::mount_fs(part1, 4096);
	sim::mount_fs(part2, 4096);
	open_agent();
	int a = start_session(part1);
	int b = start_session(part2, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/b");
	drain_now(4096);

	std::vector<unsigned char> data(4096, 0x5e);
	ASSERT_EQ(origin_write(part2, 0, data.data(), data.size()), 0);
	V2 d = drain_now(16);
	ASSERT_EQ(d.ret, 1);
	EXPECT_EQ(d.cru[0].minor, 2u) << "complete change tracking: recorded for sda2";
	EXPECT_EQ(d.cru[0].start_sector, 0u);
	EXPECT_EQ(stop(b), 0);
	EXPECT_EQ(stop(a), 0);
	sim::umount_fs(part2);
}

/*
 * A tracking miss stays latched until a drain has handed tracking 0 to the
 * agent: a start that fails after it does not clear it, nor does the next
 * good start, whose later writes are recorded all the same. Once reported,
 * the drains after that good start are trusted again.
 */
TEST_F(RecordsRigTest, miss_stays_latched_until_a_drain_reports_it)
{
	make_disk();
	open_agent();
	ASSERT_EQ(stop(start_session(part1)), 0) << "the disk stays tracked between snapshots";
	drain_now(4096);
	std::vector<unsigned char> data(4096, 0x3c);
	struct {
		const char *failing_start;
		std::function<void()> arm;
	} cases[] = {
		{"request without USER_SPACE_FILE", nullptr},
		{"thaw fails", [&] { sim::fail_thaw(part1, -EIO); }},
		{"snapshot device cannot be made", [&] { sim::fail_nth(sim::Fault::DiskAlloc, 1); }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.failing_start);
		sim::fail_site("alloc_change_record");
		ASSERT_EQ(origin_write(part1, 0, data.data(), data.size()), 0);
		sim::clear_faults();
		if (c.arm)
			c.arm();
		EXPECT_EQ(start(part1, c.arm ? USER_SPACE_FILE | CHANGE_TRACKING : CHANGE_TRACKING), -1);
		sim::clear_faults();
		if (sim::fs_frozen(part1))
			sim::run_as(sim::main_task(tool), [&] { EXPECT_EQ(kapi_thaw_bdev(part1), 0); });

		int id = start_session(part1);
		ASSERT_EQ(origin_write(part1, 8192, data.data(), data.size()), 0);
		V2 d = drain_now(4096);
		EXPECT_EQ(d.crr.tracking, 0)
			<< "complete change tracking: the miss before the start is reported";
		ASSERT_GE(d.ret, 1);
		EXPECT_EQ(d.cru[d.ret - 1].start_sector, 16u)
			<< "the write after the good start was recorded";
		d = drain_now(4096);
		EXPECT_EQ(d.crr.tracking, 1) << "reported once, the new base is trusted";
		ASSERT_EQ(stop(id), 0);
	}

	/* Reported before the start: the start alone makes a new base. */
	sim::fail_site("alloc_change_record");
	ASSERT_EQ(origin_write(part1, 0, data.data(), data.size()), 0);
	sim::clear_faults();
	EXPECT_EQ(drain_now(4096).crr.tracking, 0);
	EXPECT_EQ(drain_now(4096).crr.tracking, 0) << "no new base yet: still missed";
	int id = start_session(part1);
	EXPECT_EQ(drain_now(4096).crr.tracking, 1);
	ASSERT_EQ(stop(id), 0);
}

/* A write waiting for its block's copy comes back to the entry until the
 * copy is done; it is recorded once all the same, on the origin and on the
 * snapshot device. */
TEST_F(RecordsRigTest, write_held_for_a_copy_is_recorded_once)
{
	make_disk();
	open_agent();
	int id = start_session(part1);
	block_device *snap = sim::lookup_bdev((SNV_CLONE_MAJOR << 20) | (unsigned)id);
	struct {
		const char *device;
		block_device *bdev;
		sim::Process *writer;
		unsigned long long offset;
	} cases[] = {
		{"origin", part1, writer, 5 * 4096 + 512},
		{"snapshot device", snap, tool, 9 * 4096 + 512},
	};
	std::vector<unsigned char> data(512, 0x77);
	for (auto &c : cases) {
		SCOPED_TRACE(c.device);
		drain_now(4096);
		sim::hold_completions(disk);
		std::atomic<int> r{-100};
		std::thread w = sim::spawn(sim::main_task(c.writer), [&] {
			r = sim::blk_write(c.bdev, c.offset, data.data(), data.size());
		});
		EXPECT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }))
			<< "the copy read waits";
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_EQ(r, -100) << "the write is held";
		sim::hold_completions(disk, false);
		sim::release_completions(disk);
		w.join();
		EXPECT_EQ(r, 0);
		V2 d = drain_now(4096);
		ASSERT_EQ(d.ret, 1) << "one write, one record";
		EXPECT_EQ(d.cru[0].start_sector, c.offset / 512);
		EXPECT_EQ(d.crr.tracking, 1);
	}
	EXPECT_EQ(stop(id), 0);
}

/* Writes to a snapshotted device whose tracking is disabled log their error line at the
 * kernel's rate for such lines (10 in 5 s), not once each; once the
 * interval has passed, the count held back is logged and the line again. */
TEST_F(RecordsRigTest, error_line_of_every_write_on_lost_tracking_is_rate_limited)
{
	make_disk();
	open_agent();
	int id = start_session(part1);
	sim::set_time_scale(1); /* the 5 s interval outlasts the writes */
	std::vector<unsigned char> data(4096, 0x42);
	sim::klog_clear();
	sim::fail_site("alloc_change_record");
	ASSERT_EQ(origin_write(part1, 0, data.data(), data.size()), 0);
	sim::clear_faults();
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(origin_write(part1, (unsigned long long)(i % 64) * 4096, data.data(), data.size()),
			  0);
	EXPECT_EQ(log_with("record_change Error!").size(), 11u)
		<< "the lost record's line, then 10 of the 200 writes'";

	sim::advance_clock_ms(5001);
	ASSERT_EQ(origin_write(part1, 0, data.data(), data.size()), 0);
	EXPECT_EQ(log_with("record_change: 190 callbacks suppressed").size(), 1u);
	EXPECT_EQ(log_with("record_change Error!").size(), 12u);
	EXPECT_EQ(stop(id), 0);
}

TEST_F(RecordsRigTest, drain_sleeping_during_unload_returns_and_meets_no_freed_session)
{
	make_disk();
	open_agent();
	int id = start_session(part1);
	std::vector<unsigned char> data(8192, 0xcd);
	ASSERT_EQ(origin_write(part1, 0, data.data(), data.size()), 0);
	ASSERT_EQ(stop(id), 0) << "the change-tracking session stays, the disk tracked";
	ASSERT_EQ(origin_write(part1, 8192, data.data(), data.size()), 0);
	ASSERT_GT(atomic_read(&record_list_lenght), 0);

	V2 d;
	std::thread drainer = sim::spawn(sim::main_task(agent), [&] { d = drain_on<V2>(agent_fd, 1000); });
	ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(agent)));
	EXPECT_EQ(tool_ioctl(IOCTL_Unload, 0), 0);
	drainer.join();
	EXPECT_EQ(d.ret, 0) << "the drain returns normally, the queue thrown away";
	EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "the unload emptied the queue";
	down(&session_list_lock);
	EXPECT_TRUE(list_empty(&ct_list_head)) << "the change-tracking sessions are gone";
	up(&session_list_lock);

	d = drain_now(10);
	EXPECT_EQ(d.ret, 0) << "a drain after the unload finds nothing";
	ASSERT_EQ(origin_write(part1, 0, data.data(), data.size()), 0) << "origin integrity after the unload";
	EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "the disk is no longer tracked";
}

} // namespace
