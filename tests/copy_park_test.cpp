/* Copies in flight against their budgets, and requests parked while they wait for copies. */
#include "write_rig.h"
#include "chunk.h"
#include "copy_budget.h"
#include "session.h"

#include <algorithm>
#include <chrono>

using namespace snvtest;

namespace
{

constexpr unsigned long long BLK = 4096;
constexpr unsigned long long SDA1_START = 2048;
/* Request flags of the 5.15 and 6.1 kernels. */
constexpr unsigned int REQ_FUA = 1u << 17;
constexpr unsigned int REQ_PREFLUSH = 1u << 18;

class ParkRig : public WriteRig
{
      protected:
	static unsigned long long blk_sector(u64 blk) { return SDA1_START + blk * BLK / 512; }

	/* The disk's log entries at the sector, in order. */
	std::vector<sim::DiskIo> io_at(unsigned long long sector)
	{
		std::vector<sim::DiskIo> out;
		for (const sim::DiskIo &io : sim::disk_io_log(disk))
			if (io.sector == sector)
				out.push_back(io);
		return out;
	}
};

/*
 * One task submits four first writes at once: all four copy reads go out
 * together, as the task is not held on the first; each write reaches the
 * disk from the worker's process context once its copy is in.
 */
TEST_F(ParkRig, parked_writes_free_their_task_and_go_on_from_process_context)
{
	make_disk();
	std::vector<unsigned char> before = fill_pattern(part1, 0, 64 * BLK, 5);
	int id = start_session(part1);
	sim::clear_disk_io_log(disk);
	sim::hold_completions(disk);

	const u64 blocks[] = {10, 20, 30, 40};
	std::vector<std::vector<unsigned char>> data;
	std::vector<sim::BlockIo *> ios;
	sim::Task *task = sim::main_task(writer);
	for (u64 b : blocks)
		data.emplace_back(BLK, (unsigned char)b);
	sim::run_as(task, [&] {
		for (size_t i = 0; i < data.size(); i++)
			ios.push_back(sim::blk_start(part1, true, blocks[i] * BLK, data[i].data(), BLK));
	});
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 4; }))
		<< "the task submitted every write while the first one's copy was in flight";
	EXPECT_EQ(park_count(), 4);

	sim::hold_completions(disk, false);
	sim::run_as(task, [&] {
		for (sim::BlockIo *io : ios)
			EXPECT_EQ(sim::blk_wait(io), 0) << "origin integrity";
	});
	for (size_t i = 0; i < data.size(); i++) {
		std::vector<sim::DiskIo> at = io_at(blk_sector(blocks[i]));
		ASSERT_EQ(at.size(), 2u);
		EXPECT_EQ(at[0].op, REQ_OP_READ) << "the old contents are read first";
		EXPECT_EQ(at[0].pid, sim::pid(task));
		EXPECT_EQ(at[1].op, REQ_OP_WRITE);
		EXPECT_EQ(at[1].pid, sim::pid(sim::kworker_task()))
			<< "resubmitted by the work item, in process context, not by the completion";
		EXPECT_TRUE(origin_bytes(part1, blocks[i] * BLK, BLK) == data[i]);
		std::vector<unsigned char> snap(BLK);
		ASSERT_EQ(snap_read(id, blocks[i] * BLK, snap.data(), BLK), (long)BLK);
		EXPECT_TRUE(std::equal(snap.begin(), snap.end(), before.begin() + blocks[i] * BLK))
			<< "point in time";
	}
	EXPECT_EQ(sim::violations(), std::vector<std::string>{});
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(atomic_read(&copy_pages), 0) << "every copy page was given back to the budget";
}

/*
 * Each write is held by its own copy and goes on once that is in, and no
 * other: released one at a time, each copy lets its own write go on, and no
 * write is left behind. Without memory for the hold, the writes wait on the
 * park list instead, each copy read in waking them all, and those still
 * waiting for their own copy park again: the same order.
 */
TEST_F(ParkRig, writes_waiting_for_other_copies_stay_parked_until_their_own_is_in)
{
	make_disk();
	fill_pattern(part1, 0, 64 * BLK, 7);
	int id = start_session(part1);
	const u64 blocks[] = {11, 21, 31, 41};
	sim::Task *task = sim::main_task(writer);
	auto writes_at = [&](u64 b) {
		std::vector<sim::DiskIo> at = io_at(blk_sector(b));
		return std::count_if(at.begin(), at.end(),
				     [](const sim::DiskIo &io) { return io.op == REQ_OP_WRITE; });
	};

	for (bool held : {true, false}) {
		SCOPED_TRACE(held ? "held by its copy" : "on the park list");
		sim::clear_disk_io_log(disk);
		sim::hold_completions(disk);
		if (!held)
			sim::fail_site("park_waiter_new", sim::Fault::Alloc);
		std::vector<std::vector<unsigned char>> data;
		std::vector<sim::BlockIo *> ios;
		for (u64 b : blocks)
			data.emplace_back(BLK, (unsigned char)(b + held));
		sim::run_as(task, [&] {
			for (size_t i = 0; i < data.size(); i++)
				ios.push_back(sim::blk_start(part1, true, (blocks[i] + held) * BLK,
							     data[i].data(), BLK));
		});
		ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 4; }));
		std::vector<std::string> failed = sim::sites_failed();
		sim::clear_faults();
		EXPECT_EQ(std::count(failed.begin(), failed.end(), "kmalloc@park_waiter_new"), held ? 0 : 4);

		for (size_t i = 0; i < 4; i++) {
			ASSERT_TRUE(sim::release_completion(disk)) << "copy read of block " << blocks[i];
			ASSERT_TRUE(eventually([&] { return writes_at(blocks[i] + held) == 1; }))
				<< "the write whose copy is in goes on";
			EXPECT_TRUE(eventually([&] { return park_count() == (int)(3 - i); }));
			for (size_t j = i + 1; j < 4; j++)
				EXPECT_EQ(writes_at(blocks[j] + held), 0)
					<< "a write still waiting for its copy stays back";
		}
		sim::hold_completions(disk, false);
		sim::run_as(task, [&] {
			for (sim::BlockIo *io : ios)
				EXPECT_EQ(sim::blk_wait(io), 0);
		});
		for (size_t i = 0; i < data.size(); i++)
			EXPECT_TRUE(origin_bytes(part1, (blocks[i] + held) * BLK, BLK) == data[i]);
	}
	EXPECT_EQ(session_error(id), "");
	EXPECT_EQ(sim::violations(), std::vector<std::string>{});
	EXPECT_EQ(stop(id), 0);
}

/* A snapshot read of a block being copied sleeps parked, instead of going
 * round the submission loop, and reads the old contents once copied. */
TEST_F(ParkRig, snapshot_read_meeting_a_copying_block_is_parked_not_looped)
{
	make_disk();
	std::vector<unsigned char> before = fill_pattern(part1, 0, 64 * BLK, 6);
	int id = start_session(part1);
	sim::hold_completions(disk);

	AsyncWrite *w = write_async(part1, 50 * BLK, BLK, 0x50);
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }));
	std::vector<unsigned char> snap(BLK);
	std::atomic<long> got{-100};
	std::thread reader([&] { got = snap_read(id, 50 * BLK, snap.data(), BLK); });
	EXPECT_TRUE(sim::wait_until_sleeping(sim::main_task(tool), 2000))
		<< "the reader sleeps rather than resubmitting its read in a loop";
	/* The read's back-off kicks the parked write through once more. */
	EXPECT_TRUE(eventually([&] { return park_count() == 2; })) << "the write and the read";
	EXPECT_EQ(got, -100);

	sim::hold_completions(disk, false);
	reader.join();
	EXPECT_EQ(got, (long)BLK);
	EXPECT_TRUE(std::equal(snap.begin(), snap.end(), before.begin() + 50 * BLK)) << "point in time";
	EXPECT_EQ(join(w), 0);
	EXPECT_EQ(stop(id), 0);
}

/*
 * A write of part of a block to the snapshot device waits parked while the
 * block is being copied, whether an origin write or the snapshot write
 * itself started the copy, and lands on the old contents once they are in.
 */
TEST_F(ParkRig, snapshot_write_meeting_a_copying_block_is_parked_not_looped)
{
	make_disk();
	std::vector<unsigned char> before = fill_pattern(part1, 0, 64 * BLK, 3);
	int id = start_session(part1);
	std::vector<unsigned char> piece(512, 0xa5);
	struct {
		const char *copy_by;
		u64 blk;
		bool origin_write;
	} cases[] = {{"an origin write", 50, true}, {"the snapshot write", 51, false}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.copy_by);
		sim::hold_completions(disk);
		AsyncWrite *w = c.origin_write ? write_async(part1, c.blk * BLK, BLK, 0x50) : nullptr;
		if (w)
			ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }));
		std::atomic<long> wrote{-100};
		std::thread writer_thread(
			[&] { wrote = snap_write(id, c.blk * BLK + 512, piece.data(), 512); });
		EXPECT_TRUE(sim::wait_until_sleeping(sim::main_task(tool), 2000))
			<< "the writer sleeps rather than resubmitting its write in a loop";
		EXPECT_TRUE(eventually([&] { return park_count() == (w ? 2 : 1); }));
		EXPECT_EQ(wrote, -100);

		sim::hold_completions(disk, false);
		writer_thread.join();
		EXPECT_EQ(wrote, 512L);
		if (w)
			EXPECT_EQ(join(w), 0);
		std::vector<unsigned char> want(before.begin() + c.blk * BLK,
						before.begin() + (c.blk + 1) * BLK);
		std::copy(piece.begin(), piece.end(), want.begin() + 512);
		std::vector<unsigned char> snap(BLK);
		ASSERT_EQ(snap_read(id, c.blk * BLK, snap.data(), BLK), (long)BLK);
		EXPECT_TRUE(snap == want) << "the write lands on the block's old contents";
	}
	EXPECT_EQ(stop(id), 0);
}

/*
 * A whole-block write to the snapshot device needs no copy: it marks its
 * block being copied only until its data is queued. A snapshot read that
 * meets the mark parks, and is woken when the mark goes, with nothing else
 * happening on the disk. The write is held in that window by holding the
 * I/O thread's queue lock.
 */
TEST_F(ParkRig, snapshot_read_parked_on_a_whole_block_snapshot_write_is_woken_by_it)
{
	make_disk();
	fill_pattern(part1, 0, 64 * BLK, 4);
	int id = start_session(part1);
	io_thread_info *ti = session(id)->thread_info;
	std::atomic<bool> locked{false}, release{false};
	std::thread holder = sim::spawn(sim::create_thread(writer, "holder"), [&] {
		unsigned long flags;
		spin_lock_irqsave(&ti->io_threads_lock, flags);
		locked = true;
		while (!release)
			std::this_thread::yield();
		spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	});
	ASSERT_TRUE(eventually([&] { return locked.load(); }));

	std::vector<unsigned char> data(BLK, 0x5a);
	std::atomic<long> wrote{-100}, got{-100};
	std::thread w([&] { wrote = snap_write(id, 30 * BLK, data.data(), BLK); });
	ASSERT_TRUE(eventually([&] { return spbm_check_bit(session(id)->copying, 30) == 1; }));
	std::vector<unsigned char> snap(BLK);
	sim::Process *reader = sim::fork_process(sim::main_task(tool), "reader");
	std::thread r([&] {
		sim::run_as(sim::main_task(reader), [&] {
			int h = sim::blk_open((SNV_CLONE_MAJOR << 20) | (unsigned)id, 1);
			got = h < 0 ? h : sim::blk_pread(h, 30 * BLK, snap.data(), BLK);
			if (h >= 0)
				sim::blk_close(h);
		});
	});
	ASSERT_TRUE(eventually([&] { return park_count() == 1; })) << "the read waits parked";
	release = true;
	holder.join();
	w.join();
	EXPECT_EQ(wrote, (long)BLK);
	if (!eventually([&] { return got.load() != -100; }, 3000)) {
		ADD_FAILURE() << "the write's end woke the parked read";
		park_flush();
	}
	r.join();
	EXPECT_EQ(got, (long)BLK);
	EXPECT_TRUE(snap == data) << "the read sees the snapshot's own write";
	sim::exit_process(reader);
	EXPECT_EQ(stop(id), 0);
}

/*
 * Four writers rewrite two snapshotted partitions, 2 MiB of first writes
 * against a budget of 24 pages (16 a session): every write succeeds, the
 * budgets are never exceeded, both snapshots keep their point in time.
 */
TEST_F(ParkRig, burst_far_over_budget_completes_within_it)
{
	make_disk();
	sim::mount_fs(part2, BLK);
	std::vector<unsigned char> before1 = fill_pattern(part1, 0, 256 * BLK, 7);
	std::vector<unsigned char> before2 = fill_pattern(part2, 0, 256 * BLK, 8);
	int a = start_session(part1);
	int b = start_session(part2, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/b");
	/* Real time: on the fixture's fast clock a busy host would look like
	 * stalled stores, which let copies exceed the budget on purpose. */
	sim::set_time_scale(1.0);
	copy_budget_max = 24;
	copy_budget_session_max = 16;
	atomic_set(&copy_pages_peak, 0);

	std::vector<AsyncWrite *> burst;
	for (int i = 0; i < 4; i++) {
		burst.push_back(write_async(part1, i * 64 * BLK, 64 * BLK, (unsigned char)(0xa0 + i)));
		burst.push_back(write_async(part2, i * 64 * BLK, 64 * BLK, (unsigned char)(0xb0 + i)));
	}
	for (AsyncWrite *w : burst)
		EXPECT_EQ(join(w), 0) << "origin integrity: no write fails for want of budget";

	EXPECT_LE(atomic_read(&copy_pages_peak), 24) << "the module's budget held";
	EXPECT_GT(atomic_read(&copy_pages_peak), 0);
	for (int id : {a, b}) {
		EXPECT_LE(atomic_read(&session(id)->copy_pages_peak), 16)
			<< "the budget of snv" << id << " held";
		EXPECT_EQ(session_error(id), "") << "waiting for budget never gives up a session";
	}
	for (int i = 0; i < 4; i++) {
		EXPECT_TRUE(origin_bytes(part1, i * 64 * BLK, 64 * BLK) == burst[2 * i]->data);
		EXPECT_TRUE(origin_bytes(part2, i * 64 * BLK, 64 * BLK) == burst[2 * i + 1]->data);
	}
	std::vector<unsigned char> snap(256 * BLK);
	ASSERT_EQ(snap_read(a, 0, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(snap == before1) << "point in time of snv" << a;
	ASSERT_EQ(snap_read(b, 0, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(snap == before2) << "point in time of snv" << b;
	EXPECT_EQ(stop(b), 0);
	EXPECT_EQ(stop(a), 0);
	EXPECT_EQ(atomic_read(&copy_pages), 0);
	sim::umount_fs(part2);
}

/*
 * With no store for five seconds while the budget is full (here no I/O
 * thread came; in a kernel it may wait on the very writes parked), copies
 * go on over budget rather than hold writes for ever.
 */
TEST_F(ParkRig, stalled_stores_let_copies_exceed_the_budget_rather_than_wait_for_ever)
{
	make_disk();
	ASSERT_EQ(start(part1), 0);
	int id = last_req.id;
	copy_budget_session_max = 1;
	std::vector<unsigned char> data(BLK, 0x90);
	ASSERT_EQ(origin_write(part1, 1 * BLK, data.data(), BLK), 0);
	AsyncWrite *parked = write_async(part1, 2 * BLK, BLK, 0x91);
	ASSERT_TRUE(eventually([&] { return park_count() == 1; })) << "no budget left, no store frees it";
	sim::klog_clear();
	sim::advance_clock_ms(6000);
	EXPECT_EQ(origin_write(part1, 3 * BLK, data.data(), BLK), 0);
	EXPECT_EQ(join(parked), 0) << "the parked write went on once stores had stalled";
	EXPECT_GE(sim::klog_count("copies in flight stalled for 5 s, copying over budget"), 1u);
	EXPECT_EQ(atomic_read(&session(id)->copy_pages), 3);
	EXPECT_EQ(session_error(id), "");
	snap_shot_request req{};
	req.id = id;
	tool_ioctl_record(IOCTL_NoThreadShutdown, req);
	EXPECT_EQ(atomic_read(&copy_pages), 0) << "the unstored copies were given back";
}

/*
 * A flush passes a parked write (the block layer orders nothing against a
 * write that has not completed); a FUA write to the parked write's block
 * waits for the same copy and reaches the disk with its flags.
 */
TEST_F(ParkRig, flush_and_fua_writes_around_a_parked_write)
{
	make_disk();
	std::vector<unsigned char> before = fill_pattern(part1, 0, 64 * BLK, 9);
	int id = start_session(part1);
	sim::clear_disk_io_log(disk);
	sim::hold_completions(disk);
	AsyncWrite *w = write_async(part1, 60 * BLK, 512, 0x60);
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }));

	static std::atomic<int> ended;
	static std::atomic<unsigned int> fua_opf;
	ended = 0;
	fua_opf = 0;
	struct bio *flush = kapi_bio_alloc_bioset(GFP_KERNEL, 0, kapi_fs_bio_set(), "test");
	kapi_bio_set_dev(flush, kapi_disk_part0(disk));
	kapi_bio_set_opf(flush, REQ_OP_WRITE | REQ_PREFLUSH);
	kapi_bio_set_end_io(flush, [](struct bio *) { ended++; });
	std::vector<unsigned char> page(BLK, 0x61);
	struct page *pg = kapi_alloc_pages(GFP_KERNEL, 0, "test");
	memcpy(kapi_page_address(pg), page.data(), BLK);
	struct bio *fua = kapi_bio_alloc_bioset(GFP_KERNEL, 1, kapi_fs_bio_set(), "test");
	kapi_bio_set_dev(fua, part1);
	kapi_bio_iter(fua)->bi_sector = 60 * BLK / 512;
	kapi_bio_add_page(fua, pg, BLK, 0);
	kapi_bio_set_opf(fua, REQ_OP_WRITE | REQ_FUA | REQ_PREFLUSH);
	kapi_bio_set_end_io(fua, [](struct bio *b) {
		fua_opf = kapi_bio_opf(b);
		ended += 10;
	});
	sim::run_as(sim::main_task(writer), [&] {
		kapi_submit_bio_noacct(flush);
		kapi_submit_bio_noacct(fua);
	});
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 2; }))
		<< "the flush reached the disk while the write is parked";
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(sim::held_completions(disk), 2u) << "the FUA write waits for the block's copy";
	EXPECT_EQ(park_count(), 2);

	sim::hold_completions(disk, false);
	ASSERT_TRUE(eventually([&] { return ended == 11; }));
	EXPECT_EQ(join(w), 0);
	EXPECT_EQ(fua_opf, REQ_OP_WRITE | REQ_FUA | REQ_PREFLUSH) << "the parked write kept its flags";
	EXPECT_EQ(kapi_bio_status(fua), BLK_STS_OK);
	std::vector<sim::DiskIo> at = io_at(blk_sector(60));
	ASSERT_EQ(at.size(), 3u);
	EXPECT_EQ(at[0].op, REQ_OP_READ) << "neither write reached the block before its copy";
	bio_put(flush);
	bio_put(fua);
	kapi_free_pages(pg, 0);
	std::vector<unsigned char> snap(BLK);
	ASSERT_EQ(snap_read(id, 60 * BLK, snap.data(), BLK), (long)BLK);
	EXPECT_TRUE(std::equal(snap.begin(), snap.end(), before.begin() + 60 * BLK)) << "point in time";
	EXPECT_EQ(stop(id), 0);
}

/*
 * Stop and unload while writes are parked, on a copy in flight or for want
 * of budget: both wait for the copy, and every parked write has gone on,
 * with its data, before they return.
 */
TEST_F(ParkRig, stop_and_unload_wait_for_parked_writes)
{
	struct {
		const char *what;
		bool unload;
		u64 second_blk; /* the copying block again, or the next one (no budget left) */
	} cases[] = {
		{"stop, same block", false, 70},
		{"stop, over budget", false, 71},
		{"unload, same block", true, 70},
		{"unload, over budget", true, 71},
	};
	make_disk();
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		int id = start_session(part1);
		copy_budget_session_max = 1;
		sim::clear_disk_io_log(disk);
		sim::hold_completions(disk);
		AsyncWrite *first = write_async(part1, 70 * BLK, 512, 0x70);
		ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }));
		AsyncWrite *second = write_async(part1, c.second_blk * BLK + 1024, 512, 0x71);
		ASSERT_TRUE(eventually([&] { return park_count() == 2; }));

		std::atomic<long> stopped{-100};
		std::thread stopper([&] { stopped = c.unload ? tool_ioctl(IOCTL_Unload, 0) : stop(id); });
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_EQ(stopped, -100) << "it waits for the copy in flight";
		sim::hold_completions(disk, false);
		stopper.join();
		EXPECT_EQ(stopped, 0);
		EXPECT_EQ(park_count(), 0) << "no write is left parked";
		EXPECT_EQ(io_at(blk_sector(70)).size() + io_at(blk_sector(c.second_blk) + 2).size(), 3u)
			<< "the copy read and both writes reached the disk before it returned";
		EXPECT_EQ(join(first), 0);
		EXPECT_EQ(join(second), 0);
		EXPECT_TRUE(origin_bytes(part1, 70 * BLK, 512) == first->data);
		EXPECT_TRUE(origin_bytes(part1, c.second_blk * BLK + 1024, 512) == second->data);
		if (c.unload) {
			for (auto &t : threads)
				if (t->thread.joinable())
					t->thread.join();
			threads.clear();
			sim::run_as(sim::main_task(tool), [&] { sim::sys_close(ctl); });
			ASSERT_EQ(sim::rmmod(), 0);
			ASSERT_EQ(load(), 0);
			sim::run_as(sim::main_task(tool), [&] { ctl = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
		}
	}
}

/*
 * A copy read that fails while writes wait parked for it and for budget:
 * the session is given up, and every write still completes with its data.
 */
TEST_F(ParkRig, copy_read_failure_with_parked_writes_gives_up_only_the_session)
{
	make_disk();
	int id = start_session(part1);
	copy_budget_session_max = 1;
	sim::fail_disk_io(disk, blk_sector(80), BLK / 512, true, false);
	sim::hold_completions(disk);
	AsyncWrite *first = write_async(part1, 80 * BLK, BLK, 0x80);
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }));
	AsyncWrite *same = write_async(part1, 80 * BLK + 512, 512, 0x81);
	AsyncWrite *over = write_async(part1, 81 * BLK, BLK, 0x82);
	ASSERT_TRUE(eventually([&] { return park_count() == 3; }));

	sim::hold_completions(disk, false);
	for (AsyncWrite *w : {first, same, over})
		EXPECT_EQ(join(w), 0) << "origin integrity";
	std::vector<unsigned char> expect = first->data;
	std::fill(expect.begin() + 512, expect.begin() + 1024, 0x81);
	bool either = origin_bytes(part1, 80 * BLK, BLK) == expect ||
		      origin_bytes(part1, 80 * BLK, BLK) == first->data;
	EXPECT_TRUE(either) << "both writes to the block reached it";
	EXPECT_TRUE(origin_bytes(part1, 81 * BLK, BLK) == over->data);
	EXPECT_EQ(session_error(id), "COPY BLOCK READ ERROR");
	sim::clear_disk_io_faults(disk);
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(atomic_read(&copy_pages), 0);
}

} // namespace
