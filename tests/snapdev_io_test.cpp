/* Snapshot device I/O: reads in runs from the origin and the backing file, writes cut into block pieces,
 * writes. */
#include "snap_rig.h"
#include "session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>

using namespace snvtest;

namespace
{

constexpr unsigned long long BLK = 4096;
constexpr unsigned long long PART1_START = 2048; /* sda1's first whole-disk sector */
constexpr size_t AREA = 64 * BLK;                /* what each test fills before the snapshot */

/* Parameter: a blk-mq origin disk (true) or a bio-based one. */
class SnapDevIoTest : public SnapRig, public ::testing::WithParamInterface<bool>
{
      protected:
	/* A session on sda1 over a known pattern; the pattern is kept in `before`. */
	int start_over_pattern(unsigned long fs_block = 4096)
	{
		make_disk(GetParam(), fs_block);
		before = fill_pattern(part1, 0, AREA, 3);
		return start_session(part1);
	}

	static block_device *snap_bdev(int id)
	{
		return sim::lookup_bdev((SNV_CLONE_MAJOR << 20) | (unsigned)id);
	}

	/* Block I/O on the snapshot device as the tool, returning once submitted. */
	sim::BlockIo *snap_start(int id, bool write, unsigned long long offset, void *buf, size_t len)
	{
		sim::BlockIo *io;
		sim::run_as(sim::main_task(tool),
			    [&] { io = sim::blk_start(snap_bdev(id), write, offset, buf, len); });
		return io;
	}

	int wait_io(sim::BlockIo *io)
	{
		int r;
		sim::run_as(sim::main_task(tool), [&] { r = sim::blk_wait(io); });
		return r;
	}

	/* Waits (host time) until the origin disk holds n completions. */
	bool wait_held(size_t n)
	{
		for (int i = 0; i < 5000 && sim::held_completions(disk) < n; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return sim::held_completions(disk) == n;
	}

	/* (sector within sda1, bytes) of what reached the origin disk as reads or writes. */
	std::vector<std::pair<unsigned long long, unsigned int>> origin_io(unsigned int op)
	{
		std::vector<std::pair<unsigned long long, unsigned int>> out;
		for (const sim::DiskIo &io : sim::disk_io_log(disk))
			if (io.op == op)
				out.push_back({io.sector - PART1_START, io.bytes});
		return out;
	}

	std::vector<unsigned char> snap_bytes(int id, unsigned long long offset, size_t len)
	{
		std::vector<unsigned char> buf(len);
		EXPECT_EQ(snap_read(id, offset, buf.data(), len), (long)len) << "the snapshot read succeeds";
		return buf;
	}

	std::vector<unsigned char> slice(const std::vector<unsigned char> &v, size_t at, size_t len)
	{
		return std::vector<unsigned char>(v.begin() + (long)at, v.begin() + (long)(at + len));
	}

	/* A fresh kernel and module for the next case of a table. */
	void restart()
	{
		TearDown();
		threads.clear();
		disk = nullptr;
		part1 = part2 = nullptr;
		SetUp();
	}

	std::vector<unsigned char> before;
};

std::vector<unsigned char> bytes_of(unsigned char seed, size_t len)
{
	std::vector<unsigned char> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = (unsigned char)(seed + i * 13);
	return v;
}

/* A read goes in runs of blocks in one state: each run of untouched blocks
 * to the origin as one request (at most 1 MiB), each run of copied ones
 * to the I/O thread, and the request completes only after the last run. */
TEST_P(SnapDevIoTest, snapshot_reads_go_in_runs_of_one_state_completing_after_the_last)
{
	struct Case {
		const char *what;
		unsigned long fs_block;
		unsigned long long sector;
		unsigned int bytes;
		std::vector<unsigned long long> copied; /* blocks written on the origin first */
		std::set<std::pair<unsigned long long, unsigned int>> origin_reads;
	};
	const Case cases[] = {
		{"16384 untouched bytes at sector 0", 4096, 0, 16384, {}, {{0, 16384}}},
		{"4096 bytes across two blocks", 4096, 4, 4096, {}, {{4, 4096}}},
		{"512 bytes inside a block", 4096, 9, 512, {}, {{9, 512}}},
		{"4096 bytes in 1024-byte blocks", 1024, 2, 4096, {}, {{2, 4096}}},
		{"a copied block between untouched ones", 4096, 0, 16384, {1}, {{0, 4096}, {16, 8192}}},
		{"unaligned around a copied block", 4096, 6, 8192, {1}, {{6, 1024}, {16, 3072}}},
		{"copied blocks only", 4096, 8, 8192, {1, 2}, {}},
		{"a run is at most 1 MiB", 1024, 1, 1024 * 1024, {}, {{1, 1024 * 1024 - 512}, {2048, 512}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (&c != cases)
			restart();
		make_disk(GetParam(), c.fs_block);
		before = fill_pattern(part1, 0, 260 * BLK, 3);
		int id = start_session(part1);
		ASSERT_GT(id, 0);
		for (unsigned long long b : c.copied) {
			std::vector<unsigned char> data = bytes_of((unsigned char)b, c.fs_block);
			ASSERT_EQ(origin_write(part1, b * c.fs_block, data.data(), data.size()), 0);
		}
		sim::clear_disk_io_log(disk);
		bool hold = !c.origin_reads.empty();
		sim::hold_completions(disk, hold);

		std::vector<unsigned char> buf(c.bytes, 0xee);
		sim::BlockIo *io = snap_start(id, false, c.sector * 512, buf.data(), c.bytes);
		if (hold) {
			ASSERT_TRUE(wait_held(c.origin_reads.size()))
				<< "every run is read from the origin at once";
			for (size_t i = 1; i < c.origin_reads.size(); i++) {
				ASSERT_TRUE(sim::release_completion(disk));
				EXPECT_FALSE(sim::blk_done(io))
					<< "the request is not complete while a run is out";
			}
			ASSERT_TRUE(sim::release_completion(disk));
			sim::hold_completions(disk, false);
		}
		EXPECT_EQ(wait_io(io), 0) << "the request completes after its last run";
		auto reads = origin_io(KAPI_REQ_OP_READ);
		EXPECT_EQ(std::set(reads.begin(), reads.end()), c.origin_reads)
			<< "one origin read per untouched run, copied blocks from the backing file";
		EXPECT_EQ(reads.size(), c.origin_reads.size());
		EXPECT_TRUE(buf == slice(before, c.sector * 512, c.bytes)) << "the runs land in their places";

		EXPECT_EQ(stop(id), 0);
	}
}

/* An untouched block read from the origin is claimed meanwhile: an origin
 * write to it is held back until the read has completed, so the read sees
 * the old contents. */
TEST_P(SnapDevIoTest, snapshot_read_of_untouched_block_holds_origin_write_until_it_completes)
{
	int id = start_over_pattern();
	ASSERT_GT(id, 0);
	const unsigned long long at = 3 * BLK + 512;
	sim::clear_disk_io_log(disk);
	sim::hold_completions(disk);
	std::vector<unsigned char> got(512, 0xee);
	sim::BlockIo *rd = snap_start(id, false, at, got.data(), got.size());
	ASSERT_TRUE(wait_held(1)) << "the read went to the origin";

	std::vector<unsigned char> data = bytes_of(9, BLK);
	std::atomic<int> write_result{-100};
	std::thread w = sim::spawn(sim::main_task(writer),
				   [&] { write_result = sim::blk_write(part1, 3 * BLK, data.data(), BLK); });
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_TRUE(origin_io(KAPI_REQ_OP_WRITE).empty())
		<< "the origin write waits while the block is being read";
	EXPECT_EQ(sim::held_completions(disk), 1u) << "not even its copy has started";

	ASSERT_TRUE(sim::release_completion(disk));
	EXPECT_EQ(wait_io(rd), 0);
	EXPECT_TRUE(got == slice(before, at, 512)) << "point in time: the read returns the old contents";
	sim::hold_completions(disk, false);
	w.join();
	EXPECT_EQ(write_result.load(), 0) << "origin integrity: the write goes through once the read is done";
	EXPECT_TRUE(origin_bytes(part1, 3 * BLK, BLK) == data);
	EXPECT_TRUE(snap_bytes(id, 3 * BLK, BLK) == slice(before, 3 * BLK, BLK))
		<< "the block was copied first";
	EXPECT_EQ(session_error(id), "");
}

/* A copied block is read from the backing file, not from the origin. */
TEST_P(SnapDevIoTest, snapshot_read_of_copied_block_returns_the_snapshot_contents)
{
	int id = start_over_pattern();
	ASSERT_GT(id, 0);
	std::vector<unsigned char> data = bytes_of(1, 2 * BLK);
	ASSERT_EQ(origin_write(part1, 5 * BLK, data.data(), data.size()), 0);
	sim::clear_disk_io_log(disk);

	EXPECT_TRUE(snap_bytes(id, 5 * BLK, 2 * BLK) == slice(before, 5 * BLK, 2 * BLK))
		<< "point in time: copied blocks read as they were at the snapshot";
	EXPECT_TRUE(snap_bytes(id, 6 * BLK + 1024, 512) == slice(before, 6 * BLK + 1024, 512))
		<< "also in part";
	EXPECT_TRUE(origin_io(KAPI_REQ_OP_READ).empty()) << "copied blocks are served by the I/O thread";
	EXPECT_TRUE(origin_bytes(part1, 5 * BLK, 2 * BLK) == data) << "the origin keeps its new contents";
}

/* Snapshot reads take no global lock: with session_list_lock held by
 * another task, untouched blocks are still read from the origin and copied
 * ones from the backing file. */
TEST_P(SnapDevIoTest, snapshot_reads_do_not_wait_for_the_session_list_lock)
{
	int id = start_over_pattern();
	ASSERT_GT(id, 0);
	std::vector<unsigned char> data = bytes_of(4, BLK);
	ASSERT_EQ(origin_write(part1, 6 * BLK, data.data(), data.size()), 0);
	sim::Task *holder = sim::create_thread(writer, "holder");
	sim::run_as(holder, [] { down(&session_list_lock); });

	const struct {
		const char *what;
		unsigned long long at;
		size_t len;
	} cases[] = {
		{"an untouched block", 2 * BLK, BLK},
		{"part of an untouched block", 3 * BLK + 1024, 512},
		{"a copied block", 6 * BLK, BLK},
		{"untouched and copied blocks in one request", 5 * BLK, 3 * BLK},
	};
	sim::Task *reader = sim::create_thread(tool, "reader");
	bool held = true;
	for (const auto &c : cases) {
		std::vector<unsigned char> got(c.len, 0xee);
		std::atomic<int> result{-100};
		std::thread r = sim::spawn(
			reader, [&] { result = sim::blk_read(snap_bdev(id), c.at, got.data(), c.len); });
		for (int i = 0; i < 5000 && result.load() == -100; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_NE(result.load(), -100) << c.what << " is read while the semaphore is held";
		if (result.load() == -100 && held) {
			sim::run_as(holder, [] { up(&session_list_lock); });
			held = false;
		}
		r.join();
		EXPECT_EQ(result.load(), 0) << c.what;
		EXPECT_TRUE(got == slice(before, c.at, c.len)) << "point in time: " << c.what;
	}
	if (held)
		sim::run_as(holder, [] { up(&session_list_lock); });
}

/* A snapshot read and the first write of its block set off together, block
 * after block, the read behind by a lead that grows from block to block so
 * that the races sweep over the two claims, whose steps are held apart by
 * simulated interrupts. The origin's completions are held: whichever side
 * claimed the block has its read (the snapshot's, or the write's copy)
 * waiting at the disk, and the other side must not have read the block
 * too. Released, the snapshot read returns the block as it was at the
 * snapshot, and the write lands. */
TEST_P(SnapDevIoTest, snapshot_read_racing_a_first_write_of_its_block_never_sees_the_write)
{
	int id = start_over_pattern();
	ASSERT_GT(id, 0);
	sim::Task *reader = sim::create_thread(tool, "reader");
	block_device *snap = snap_bdev(id);
	std::vector<unsigned char> got(BLK);
	sim::set_irq_window(200000);

	for (unsigned long long b = 0; b < AREA / BLK; b++) {
		SCOPED_TRACE("block " + std::to_string(b));
		std::vector<unsigned char> data = bytes_of((unsigned char)(b + 1), BLK);
		std::atomic<int> ready{0}, read_result{-100}, write_result{-100};
		/* Both meet, then one waits out its lead: the read 0 to 200 us. */
		auto set_off = [&](std::chrono::nanoseconds lead) {
			ready++;
			while (ready.load() < 2)
				;
			for (auto until = std::chrono::steady_clock::now() + lead;
			     std::chrono::steady_clock::now() < until;)
				;
		};
		sim::clear_disk_io_log(disk);
		sim::hold_completions(disk);
		std::thread r = sim::spawn(reader, [&] {
			set_off(std::chrono::nanoseconds(b * 3125));
			read_result = sim::blk_read(snap, b * BLK, got.data(), BLK);
		});
		std::thread w = sim::spawn(sim::main_task(writer), [&] {
			set_off(std::chrono::nanoseconds(0));
			write_result = sim::blk_write(part1, b * BLK, data.data(), BLK);
		});
		ASSERT_TRUE(wait_held(1)) << "one side claimed the block";
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		EXPECT_EQ(origin_io(KAPI_REQ_OP_READ).size(), 1u)
			<< "the other side waits: a snapshot read and a copy never both go ahead";
		sim::hold_completions(disk, false);
		r.join();
		w.join();
		EXPECT_EQ(read_result.load(), 0);
		EXPECT_TRUE(got == slice(before, b * BLK, BLK))
			<< "point in time: the read never sees the write";
		EXPECT_EQ(write_result.load(), 0);
		EXPECT_TRUE(origin_bytes(part1, b * BLK, BLK) == data) << "origin integrity";
	}
	sim::set_irq_window(0);
	EXPECT_EQ(session_error(id), "");
}

/* Writes to the snapshot device go to the backing file; a block written in
 * part is copied from the origin first, a whole one is not. */
TEST_P(SnapDevIoTest, snapshot_writes_land_in_the_snapshot_copying_partly_written_blocks_first)
{
	struct Case {
		const char *what;
		unsigned long long offset;
		size_t len;
		std::vector<unsigned long long> copied; /* blocks read from the origin */
	};
	const Case cases[] = {
		{"one whole block", 7 * BLK, BLK, {}},
		{"two whole blocks", 8 * BLK, 2 * BLK, {}},
		{"512 bytes inside a block", 12 * BLK + 1536, 512, {12}},
		{"a block's worth across two", 14 * BLK + 2048, BLK, {14, 15}},
	};
	int id = start_over_pattern();
	ASSERT_GT(id, 0);
	std::vector<unsigned char> snapshot = before;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sim::clear_disk_io_log(disk);
		std::vector<unsigned char> data = bytes_of((unsigned char)c.offset, c.len);
		ASSERT_EQ(snap_write(id, c.offset, data.data(), c.len), (long)c.len)
			<< "the snapshot write succeeds";
		std::memcpy(&snapshot[c.offset], data.data(), c.len);

		std::vector<std::pair<unsigned long long, unsigned int>> want;
		for (unsigned long long b : c.copied)
			want.push_back({b * BLK / 512, (unsigned int)BLK});
		auto reads = origin_io(KAPI_REQ_OP_READ);
		std::sort(reads.begin(), reads.end());
		EXPECT_EQ(reads, want) << "only partly written blocks are copied, each once";
		EXPECT_TRUE(origin_io(KAPI_REQ_OP_WRITE).empty()) << "nothing is written to the origin";
	}
	EXPECT_TRUE(snap_bytes(id, 0, AREA) == snapshot)
		<< "the snapshot reads its own writes over its old contents";
	EXPECT_TRUE(origin_bytes(part1, 0, AREA) == before) << "the origin is untouched";

	/* The written blocks are copied: later origin writes leave them alone. */
	std::vector<unsigned char> over = bytes_of(77, 10 * BLK);
	ASSERT_EQ(origin_write(part1, 7 * BLK, over.data(), over.size()), 0);
	EXPECT_TRUE(snap_bytes(id, 0, AREA) == snapshot)
		<< "origin writes do not reach the snapshot's writes";
	EXPECT_EQ(session_error(id), "");
}

/* A tracked session reports writes to its snapshot device with the
 * snapshot device's own numbers. */
TEST_P(SnapDevIoTest, snapshot_write_of_tracked_session_records_major_121_and_its_minor)
{
	make_disk(GetParam());
	sim::mount_fs(part2, 4096);
	int first = start_session(part1);
	int id = start_session(part2);
	ASSERT_EQ(id, 2) << "the second device, so that its minor differs from sda1's";

	auto drain = [&] {
		std::vector<change_record_usr_v2> out(64);
		long n = -1;
		sim::run_as(sim::main_task(tool), [&] {
			EXPECT_EQ(sim::sys_ioctl(ctl, IOCTL_UnblockChangeRecords, 0), 0);
			unsigned long recs =
				sim::map_user(sim::process_of(sim::current()), out.size() * sizeof(out[0]));
			change_recrod_request_v2 crr{};
			crr.size = (int)out.size();
			crr.cru = (change_record_usr_v2 *)recs;
			unsigned long a = put_user_record(crr);
			n = sim::sys_ioctl(ctl, IOCTL_GetChangedRecordsV2, a);
			if (n > 0)
				std::memcpy(out.data(), sim::user_ptr(sim::process_of(sim::current()), recs),
					    n * sizeof(out[0]));
		});
		out.resize(n > 0 ? (size_t)n : 0);
		return out;
	};
	drain();

	std::vector<unsigned char> data = bytes_of(5, BLK);
	ASSERT_EQ(snap_write(id, 2 * BLK, data.data(), BLK), (long)BLK);
	std::vector<change_record_usr_v2> recs = drain();
	ASSERT_EQ(recs.size(), 1u) << "one record for one whole-block write";
	EXPECT_EQ(recs[0].major, 121u) << "the snapshot device's major";
	EXPECT_EQ(recs[0].minor, 2u) << "the snapshot device's minor, not the origin's";
	EXPECT_EQ(recs[0].start_sector, 16u) << "the snapshot device's sector";
	EXPECT_EQ(recs[0].num_sectors, 8u);

	ASSERT_EQ(snap_write(id, 5 * BLK + 512, data.data(), 512), 512);
	recs = drain();
	ASSERT_GE(recs.size(), 1u) << "a partial write is recorded on each of its passes";
	for (const change_record_usr_v2 &r : recs)
		EXPECT_TRUE(r.major == 121 && r.minor == 2 && r.start_sector == 41 && r.num_sectors == 1)
			<< "every pass records the same range";
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(stop(first), 0);
	sim::umount_fs(part2);
}

/* Requests that could not be served complete with an I/O error and move
 * no data; where the failure breaks the snapshot, the session says why. */
TEST_P(SnapDevIoTest, unserved_snapshot_requests_fail_with_an_io_error)
{
	struct Case {
		const char *what;
		sim::Fault kind;
		const char *site;
		bool write;
		unsigned long long offset;
		size_t len;
		const char *line;          /* logged, or nullptr */
		const char *session_error; /* "" when the session stays valid */
		unsigned long fs_block = 4096;
	};
	const Case cases[] = {
		{"no memory to forward a read", sim::Fault::Alloc, "forward_run", false, 2 * BLK, BLK,
		 "snv: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.", ""},
		{"a read's run cannot be cut off", sim::Fault::BioSplit, "read_run", false, 512, 256 * BLK,
		 nullptr, "VIRT FILE SPLIT", 1024},
		{"a write cannot be cut into blocks", sim::Fault::BioSplit, "split_off", true, 0, 2 * BLK,
		 nullptr, "VIRT FILE SPLIT"},
		{"the copy for a partial write cannot start", sim::Fault::Alloc, "cow_run", true,
		 2 * BLK + 512, 512, "snv: ERROR: Write failed to copy block 2", "VIRT WRITE COW"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (&c != cases)
			restart();
		int id = start_over_pattern(c.fs_block);
		ASSERT_GT(id, 0);
		sim::klog_clear();
		std::vector<unsigned char> buf(c.len, 0xee);
		sim::fail_nth(c.kind, 1, false, c.site);
		long r = c.write ? snap_write(id, c.offset, buf.data(), c.len)
				 : snap_read(id, c.offset, buf.data(), c.len);
		sim::clear_faults();
		EXPECT_EQ(r, -5) << "honest failure: the request reports an I/O error";
		EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char b) { return b == 0xee; }))
			<< "and its buffer is untouched";
		if (c.line)
			EXPECT_EQ(sim::klog_count(c.line), 1u);
		EXPECT_EQ(session_error(id), c.session_error);
		if (!*c.session_error) {
			EXPECT_TRUE(snap_bytes(id, c.offset, c.len) == slice(before, c.offset, c.len))
				<< "the block is free again: a retry succeeds";
			std::vector<unsigned char> data = bytes_of(2, BLK);
			EXPECT_EQ(origin_write(part1, c.offset, data.data(), BLK), 0)
				<< "and origin writes are not held back";
		}
		EXPECT_EQ(stop(id), 0);
	}
}

/* Once the session failed, its snapshot device serves nothing, and says so. */
TEST_P(SnapDevIoTest, snapshot_requests_of_a_failed_session_fail_with_an_io_error)
{
	int id = start_over_pattern();
	ASSERT_GT(id, 0);
	/* The copy of block 0's old contents cannot be read: the snapshot is given up. */
	sim::fail_disk_io(disk, PART1_START, BLK / 512, true, false);
	std::vector<unsigned char> data = bytes_of(4, BLK);
	EXPECT_EQ(origin_write(part1, 0, data.data(), BLK), 0)
		<< "origin integrity: the write succeeds regardless";
	sim::clear_disk_io_faults(disk);
	ASSERT_EQ(session_error(id), "COPY BLOCK READ ERROR") << "the failed copy invalidated the session";

	for (unsigned long long at :
	     {0ull, 9 * BLK}) { /* a block that was being copied and an untouched one */
		std::vector<unsigned char> buf(BLK, 0xee);
		EXPECT_EQ(snap_read(id, at, buf.data(), BLK), -5)
			<< "honest failure: no stale or partial data as good";
		EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char b) { return b == 0xee; }))
			<< "the buffer is untouched";
		EXPECT_EQ(snap_write(id, at, data.data(), BLK), -5) << "writes fail alike";
	}
	EXPECT_TRUE(origin_bytes(part1, 0, BLK) == data);
	EXPECT_EQ(stop(id), 0);
}

/* Snapshot readers and origin writers on the same blocks at once: every
 * snapshot read returns the snapshot's bytes, every origin write lands.
 * Each round is a new snapshot, so that the blocks are untouched again and
 * reads from the origin meet first writes. */
TEST_P(SnapDevIoTest, concurrent_snapshot_reads_and_origin_writes_keep_the_point_in_time)
{
	make_disk(GetParam());
	constexpr int WRITERS = 3, READERS = 3, ROUNDS = 8;
	constexpr size_t HOT = 16 * BLK; /* the blocks everyone works on */
	constexpr size_t STRIPE = HOT / WRITERS / 512 * 512;
	fill_pattern(part1, 0, HOT, 5);
	std::vector<sim::Process *> writers;
	for (int w = 0; w < WRITERS; w++)
		writers.push_back(sim::create_process("writer" + std::to_string(w)));

	for (int round = 0; round < ROUNDS; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<unsigned char> snapshot = origin_bytes(part1, 0, HOT);
		int id = start_session(part1);
		ASSERT_GT(id, 0);
		std::vector<std::vector<unsigned char>> final_bytes(WRITERS);
		std::atomic<int> writers_left{WRITERS}, readers_ready{0};
		std::atomic<long> bad_reads{0}, reads{0}, failed{0};
		std::vector<std::thread> threads;

		for (int r = 0; r < READERS; r++) {
			sim::Task *t = sim::create_thread(tool, "reader" + std::to_string(r));
			threads.push_back(sim::spawn(t, [&, r] {
				std::mt19937 rng(200 + r + 10 * round);
				block_device *snap = snap_bdev(id);
				readers_ready++;
				while (writers_left.load() > 0 || reads.load() < 50) {
					size_t len = (1 + rng() % 16) * 512;
					size_t at = rng() % ((HOT - len) / 512 + 1) * 512;
					std::vector<unsigned char> buf(len);
					if (sim::blk_read(snap, at, buf.data(), len) != 0 ||
					    std::memcmp(buf.data(), &snapshot[at], len) != 0)
						bad_reads++;
					reads++;
				}
			}));
		}
		while (readers_ready.load() < READERS)
			std::this_thread::yield();
		for (int w = 0; w < WRITERS; w++) {
			threads.push_back(sim::spawn(sim::main_task(writers[w]), [&, w] {
				std::mt19937 rng(100 + w + 10 * round);
				std::vector<unsigned char> mine = slice(snapshot, w * STRIPE, STRIPE);
				for (int i = 0; i < 12; i++) {
					size_t len = (1 + rng() % 8) * 512;
					size_t at = rng() % ((STRIPE - len) / 512 + 1) * 512;
					std::vector<unsigned char> data(len);
					for (auto &b : data)
						b = (unsigned char)rng();
					if (sim::blk_write(part1, w * STRIPE + at, data.data(), len) != 0)
						failed++;
					std::memcpy(&mine[at], data.data(), len);
				}
				final_bytes[w] = mine;
				writers_left--;
			}));
		}
		for (auto &t : threads)
			t.join();

		EXPECT_EQ(bad_reads.load(), 0)
			<< "point in time: every snapshot read returned the snapshot's bytes";
		EXPECT_EQ(failed.load(), 0) << "origin integrity: no origin write failed";
		EXPECT_TRUE(snap_bytes(id, 0, HOT) == snapshot) << "point in time, read whole at the end";
		for (int w = 0; w < WRITERS; w++)
			EXPECT_TRUE(origin_bytes(part1, w * STRIPE, STRIPE) == final_bytes[w])
				<< "origin integrity: stripe " << w << " holds exactly what was written";
		EXPECT_EQ(session_error(id), "");
		ASSERT_EQ(stop(id), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Disks, SnapDevIoTest, ::testing::Values(false, true), [](const auto &info) {
	return info.param ? std::string("blk_mq") : std::string("bio_based");
});

} // namespace
