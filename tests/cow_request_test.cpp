/* The redirected entry of origin disks: block states, the order of copies and writes, failures. */
#include "write_rig.h"
#include "cow.h"
#include "chunk.h"
#include "sb.h"
#include "session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

using namespace snvtest;

namespace
{

constexpr unsigned long long BLK = 4096;
constexpr unsigned long long SDA1_START = 2048; /* whole-disk sector of sda1's first sector */

struct Bits {
	bool copying, cowed, reading;
	bool operator==(const Bits &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Bits &b)
{
	return os << "{copying " << b.copying << ", cowed " << b.cowed << ", reading " << b.reading << "}";
}
constexpr Bits UNTOUCHED{false, false, false};
constexpr Bits COPYING{true, false, false};
constexpr Bits BEING_READ{false, false, true};
constexpr Bits COPIED{false, true, false};

class CowRig : public WriteRig
{
      protected:
	static Bits bits(cow_session *cs, u64 blk)
	{
		return {spbm_check_bit(cs->copying, blk) == 1, spbm_check_bit(cs->cowed, blk) == 1,
			spbm_check_bit(cs->reading, blk) == 1};
	}

	std::vector<sim::DiskIo> io_log() { return sim::disk_io_log(disk); }

	/* As the agent: releases any wait, then drains up to 4096 records. */
	std::vector<change_record_usr_v2> drain_all(int *tracking = nullptr)
	{
		std::vector<change_record_usr_v2> out;
		if (!agent)
			agent = sim::create_process("cdp-agent");
		sim::run_as(sim::main_task(agent), [&] {
			int fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
			ASSERT_GE(fd, 0);
			ASSERT_EQ(sim::sys_ioctl(fd, IOCTL_UnblockChangeRecords, 0), 0);
			change_recrod_request_v2 crr{};
			crr.size = 4096;
			unsigned long cru = sim::map_user(agent, 4096 * sizeof(change_record_usr_v2));
			crr.cru = (change_record_usr_v2 *)cru;
			unsigned long a = put_user_record(crr);
			long n = sim::sys_ioctl(fd, IOCTL_GetChangedRecordsV2, a);
			crr = get_user_record<change_recrod_request_v2>(a);
			ASSERT_GE(n, 0);
			auto *recs = (change_record_usr_v2 *)sim::user_ptr(
				agent, cru, 4096 * sizeof(change_record_usr_v2));
			out.assign(recs, recs + n);
			if (tracking)
				*tracking = crr.tracking;
			sim::sys_close(fd);
		});
		return out;
	}

	/* The log's entries as (op, whole-disk sector, bytes). */
	static std::vector<std::tuple<unsigned, unsigned long long, unsigned>>
	ops(const std::vector<sim::DiskIo> &log)
	{
		std::vector<std::tuple<unsigned, unsigned long long, unsigned>> out;
		for (const sim::DiskIo &io : log)
			out.emplace_back(io.op, io.sector, io.bytes);
		return out;
	}

	static std::tuple<unsigned, unsigned long long, unsigned> rd(unsigned long long sector,
								     unsigned bytes)
	{
		return {REQ_OP_READ, sector, bytes};
	}
	static std::tuple<unsigned, unsigned long long, unsigned> wr(unsigned long long sector,
								     unsigned bytes)
	{
		return {REQ_OP_WRITE, sector, bytes};
	}
	/* Whole-disk sector of sda1's block. */
	static unsigned long long blk_sector(u64 blk) { return SDA1_START + blk * BLK / 512; }

	sim::Process *agent = nullptr;
};

class CowRequestTest : public CowRig, public ::testing::WithParamInterface<bool>
{
      protected:
	bool blk_mq() const { return GetParam(); }
};

/* Reads go to the disk unchanged even where a block is being copied or read
 * for the snapshot. */
TEST_P(CowRequestTest, reads_pass_straight_through)
{
	make_disk(blk_mq());
	int id = start_session(part1);
	cow_session *cs = session(id);
	down(&session_list_lock);
	ASSERT_EQ(spbm_set_bit(cs->copying, 5), 1);
	ASSERT_EQ(spbm_set_bit(cs->reading, 6), 1);
	up(&session_list_lock);
	sim::clear_disk_io_log(disk);

	std::vector<unsigned char> buf(2 * BLK);
	sim::run_as(sim::main_task(writer),
		    [&] { ASSERT_EQ(sim::blk_read(part1, 5 * BLK, buf.data(), buf.size()), 0); });
	EXPECT_EQ(ops(io_log()), (std::vector{rd(blk_sector(5), 2 * BLK)}))
		<< "the read reached the disk as it was";
	EXPECT_EQ(bits(cs, 5), COPYING) << "nobody touched the block's state";

	down(&session_list_lock);
	spbm_unset_bit(cs->copying, 5);
	spbm_unset_bit(cs->reading, 6);
	up(&session_list_lock);
	EXPECT_EQ(session_error(id), "");
}

/*
 * Sessions a and c on sda1, b on sda2. An I/O thread's write to its own
 * session's origin is not copied by that session (the thread writes its
 * backing file there), and every other write of it is copied like anyone
 * else's: by another session of the same device, or of another device. Every
 * write is recorded. Here the backing files are host files, so a thread of
 * the tool registers as RunIOThread registers its caller and writes itself.
 */
TEST_P(CowRequestTest, io_thread_writes_skip_only_their_own_sessions_copy_and_are_recorded)
{
	make_disk(blk_mq());
	sim::mount_fs(part2, BLK);
	std::vector<unsigned char> before1 = fill_pattern(part1, 0, 64 * BLK, 12);
	std::vector<unsigned char> before2 = fill_pattern(part2, 0, 64 * BLK, 13);
	int a = start_session(part1);
	int b = start_session(part2, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/b");
	int c = start_session(part1, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/c");
	drain_all();

	struct {
		const char *what;
		int serves;    /* the session the writing thread serves; 0: none, -1: not registered */
		bool on_part2; /* the device written */
		u64 blk;
		std::set<int> copied_by;
	} cases[] = {
		{"own origin, shared with c", a, false, 10, {c}},
		{"another session's origin", a, true, 11, {b}},
		{"own origin only", b, true, 12, {}},
		{"registered, serving no session yet", 0, false, 13, {a, c}},
		{"not an I/O thread", -1, false, 14, {a, c}},
	};
	for (auto &cs_case : cases) {
		SCOPED_TRACE(cs_case.what);
		block_device *dev = cs_case.on_part2 ? part2 : part1;
		std::vector<unsigned char> data(BLK, (unsigned char)(0x40 + cs_case.blk));
		cow_session *served = cs_case.serves > 0 ? session(cs_case.serves) : nullptr;
		sim::run_as(sim::create_thread(tool, "snvctl-io" + std::to_string(cs_case.blk)), [&] {
			if (cs_case.serves >= 0) {
				ASSERT_EQ(add_cow_thread(), 0);
				set_cow_thread_session(served);
			}
			EXPECT_EQ(sim::blk_write(dev, cs_case.blk * BLK, data.data(), data.size()), 0);
			if (cs_case.serves >= 0)
				remove_cow_thread();
		});

		const std::vector<unsigned char> &before = cs_case.on_part2 ? before2 : before1;
		for (int id : cs_case.on_part2 ? std::vector{b} : std::vector{a, c}) {
			bool copied = cs_case.copied_by.count(id);
			EXPECT_EQ(bits(session(id), cs_case.blk), copied ? COPIED : UNTOUCHED) << "snv" << id;
			std::vector<unsigned char> snap(BLK);
			ASSERT_EQ(snap_read(id, cs_case.blk * BLK, snap.data(), snap.size()), (long)BLK);
			if (copied)
				EXPECT_TRUE(std::equal(snap.begin(), snap.end(),
						       before.begin() + cs_case.blk * BLK))
					<< "point in time of snv" << id;
			else
				EXPECT_TRUE(snap == data) << "the uncopied write shows through snv" << id;
		}
		std::vector<change_record_usr_v2> recs = drain_all();
		ASSERT_EQ(recs.size(), 1u) << "complete change tracking: the write is recorded once";
		EXPECT_EQ(recs[0].minor, cs_case.on_part2 ? 2u : 1u);
		EXPECT_EQ(recs[0].start_sector, cs_case.blk * BLK / 512);
	}
	for (int id : {a, b, c})
		EXPECT_EQ(session_error(id), "");
	EXPECT_EQ(stop(c), 0);
	EXPECT_EQ(stop(b), 0);
	EXPECT_EQ(stop(a), 0);
	sim::umount_fs(part2);
}

/* An 8-sector write 4 sectors into block 10 claims blocks 10 and 11, reads
 * both, and reaches the disk only once both are copied. */
TEST_P(CowRequestTest, write_straddling_two_blocks_copies_both_in_one_read_before_it_goes_on)
{
	make_disk(blk_mq());
	std::vector<unsigned char> before = fill_pattern(part1, 0, 16 * BLK, 3);
	int id = start_session(part1);
	cow_session *cs = session(id);
	sim::clear_disk_io_log(disk);
	sim::hold_completions(disk);

	AsyncWrite *w = write_async(part1, 10 * BLK + 2048, BLK, 0xee);
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }))
		<< "the copy read was submitted";
	EXPECT_EQ(bits(cs, 10), COPYING);
	EXPECT_EQ(bits(cs, 11), COPYING);
	EXPECT_EQ(ops(io_log()), (std::vector{rd(blk_sector(10), 2 * BLK)}))
		<< "contiguous claimed blocks are copied by one read, the only I/O while it is in flight";
	EXPECT_FALSE(w->done);

	ASSERT_TRUE(sim::release_completion(disk));
	sim::hold_completions(disk, false);
	EXPECT_EQ(join(w), 0) << "origin integrity: the write succeeds";
	EXPECT_EQ(ops(io_log()), (std::vector{rd(blk_sector(10), 2 * BLK), wr(blk_sector(10) + 4, BLK)}));
	EXPECT_EQ(bits(cs, 10), COPIED);
	EXPECT_EQ(bits(cs, 11), COPIED);
	EXPECT_EQ(bits(cs, 12), UNTOUCHED);

	std::vector<unsigned char> snap(2 * BLK);
	ASSERT_EQ(snap_read(id, 10 * BLK, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(std::equal(snap.begin(), snap.end(), before.begin() + 10 * BLK)) << "point in time";
}

/* A second write to a block whose copy is in flight comes back until the
 * block is copied, then goes on without a copy of its own. */
TEST_P(CowRequestTest, write_to_copying_block_waits_and_is_not_copied_again)
{
	make_disk(blk_mq());
	std::vector<unsigned char> before = fill_pattern(part1, 0, 32 * BLK, 4);
	int id = start_session(part1);
	cow_session *cs = session(id);
	sim::clear_disk_io_log(disk);
	sim::hold_completions(disk);

	AsyncWrite *first = write_async(part1, 20 * BLK, 512, 0x11);
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }));
	ASSERT_EQ(bits(cs, 20), COPYING);
	AsyncWrite *second = write_async(part1, 20 * BLK + 1024, 1024, 0x22);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(ops(io_log()), (std::vector{rd(blk_sector(20), BLK)}))
		<< "neither write reached the disk, and the second started no copy";
	EXPECT_FALSE(first->done || second->done);

	sim::hold_completions(disk, false);
	EXPECT_EQ(join(first), 0);
	EXPECT_EQ(join(second), 0);
	std::vector<sim::DiskIo> log = io_log();
	ASSERT_EQ(log.size(), 3u) << "one copy read and the two writes";
	EXPECT_EQ(ops(log)[0], rd(blk_sector(20), BLK)) << "the copy read comes first";
	EXPECT_EQ(std::set({ops(log)[1], ops(log)[2]}),
		  std::set({wr(blk_sector(20), 512), wr(blk_sector(20) + 2, 1024)}));
	EXPECT_EQ(bits(cs, 20), COPIED);

	std::vector<unsigned char> snap(BLK);
	ASSERT_EQ(snap_read(id, 20 * BLK, snap.data(), snap.size()), (long)BLK);
	EXPECT_TRUE(std::equal(snap.begin(), snap.end(), before.begin() + 20 * BLK)) << "point in time";
}

/* A write to a block being read for the snapshot waits for that read, then
 * claims and copies the block itself. */
TEST_P(CowRequestTest, write_to_block_being_read_waits_then_copies_it)
{
	make_disk(blk_mq());
	std::vector<unsigned char> before = fill_pattern(part1, 0, 32 * BLK, 5);
	int id = start_session(part1);
	cow_session *cs = session(id);
	sim::clear_disk_io_log(disk);
	sim::hold_completions(disk);

	std::vector<unsigned char> snap(BLK);
	std::atomic<long> snap_result{-100};
	std::thread reader([&] { snap_result = snap_read(id, 30 * BLK, snap.data(), snap.size()); });
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }))
		<< "the snapshot read went to the origin";
	ASSERT_EQ(bits(cs, 30), BEING_READ);

	AsyncWrite *w = write_async(part1, 30 * BLK, BLK, 0x33);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(ops(io_log()), (std::vector{rd(blk_sector(30), BLK)}))
		<< "the write neither copied nor went on";
	/* Each pass of the write sets copying for a moment before it finds reading. */
	EXPECT_TRUE(eventually([&] { return bits(cs, 30) == BEING_READ; })) << bits(cs, 30);

	ASSERT_TRUE(sim::release_completion(disk));
	reader.join();
	EXPECT_EQ(snap_result, (long)BLK);
	EXPECT_TRUE(snap == std::vector<unsigned char>(before.begin() + 30 * BLK, before.begin() + 31 * BLK))
		<< "point in time: the forwarded read saw the old block";
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }))
		<< "the write's own copy read";
	EXPECT_EQ(bits(cs, 30), COPYING) << "the write claimed the block once the read was done";

	sim::hold_completions(disk, false);
	EXPECT_EQ(join(w), 0);
	EXPECT_EQ(ops(io_log()),
		  (std::vector{rd(blk_sector(30), BLK), rd(blk_sector(30), BLK), wr(blk_sector(30), BLK)}));
	EXPECT_EQ(bits(cs, 30), COPIED);
	ASSERT_EQ(snap_read(id, 30 * BLK, snap.data(), snap.size()), (long)BLK);
	EXPECT_TRUE(snap == std::vector<unsigned char>(before.begin() + 30 * BLK, before.begin() + 31 * BLK))
		<< "point in time: the copy holds the old block";
}

/* With two sessions on the device, a write waits until its block is copied in both. */
TEST_P(CowRequestTest, two_sessions_write_waits_until_copied_in_both)
{
	make_disk(blk_mq());
	std::vector<unsigned char> before = fill_pattern(part1, 0, 64 * BLK, 6);
	int a = start_session(part1, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/a");
	int b = start_session(part1, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/b");
	ASSERT_NE(a, b);
	cow_session *csa = session(a), *csb = session(b);
	sim::clear_disk_io_log(disk);
	sim::hold_completions(disk);

	AsyncWrite *w = write_async(part1, 40 * BLK, BLK, 0x44);
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 2; }))
		<< "one copy read per session";
	EXPECT_EQ(bits(csa, 40), COPYING);
	EXPECT_EQ(bits(csb, 40), COPYING);
	ASSERT_TRUE(sim::release_completion(disk));
	ASSERT_TRUE(eventually([&] { return bits(csa, 40) == COPIED || bits(csb, 40) == COPIED; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(io_log().size(), 2u) << "the write waits for the other session's copy";
	EXPECT_FALSE(w->done);

	sim::hold_completions(disk, false);
	EXPECT_EQ(join(w), 0);
	EXPECT_EQ(ops(io_log()),
		  (std::vector{rd(blk_sector(40), BLK), rd(blk_sector(40), BLK), wr(blk_sector(40), BLK)}));
	for (int id : {a, b}) {
		std::vector<unsigned char> snap(BLK);
		ASSERT_EQ(snap_read(id, 40 * BLK, snap.data(), snap.size()), (long)BLK);
		EXPECT_TRUE(std::equal(snap.begin(), snap.end(), before.begin() + 40 * BLK))
			<< "point in time in snv" << id;
	}
	EXPECT_EQ(stop(b), 0);
	EXPECT_EQ(stop(a), 0);
}

/* Once a session is invalidated, no write waits for it, not even for a
 * block whose copy it has in flight. */
TEST_P(CowRequestTest, invalidated_session_holds_no_write_back)
{
	make_disk(blk_mq());
	int id = start_session(part1);
	cow_session *cs = session(id);
	sim::clear_disk_io_log(disk);
	sim::hold_completions(disk);

	AsyncWrite *first = write_async(part1, 50 * BLK, BLK, 0x55);
	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 1; }));
	ASSERT_EQ(bits(cs, 50), COPYING);
	invalidate_session(cs, "TEST GAVE UP");
	AsyncWrite *second = write_async(part1, 50 * BLK + 512, 512, 0x66);

	ASSERT_TRUE(eventually([&] { return sim::held_completions(disk) == 3; }))
		<< "both writes reached the disk while the copy read is still in flight";
	std::vector<sim::DiskIo> log = io_log();
	EXPECT_EQ(ops(log)[0], rd(blk_sector(50), BLK));
	EXPECT_EQ(std::set({ops(log)[1], ops(log)[2]}),
		  std::set({wr(blk_sector(50), BLK), wr(blk_sector(50) + 1, 512)}));

	sim::hold_completions(disk, false);
	EXPECT_EQ(join(first), 0);
	EXPECT_EQ(join(second), 0);
	EXPECT_EQ(session_error(id), "TEST GAVE UP");
	std::vector<unsigned char> snap(BLK);
	EXPECT_LT(snap_read(id, 0, snap.data(), snap.size()), 0)
		<< "honest failure: the snapshot serves nothing";
}

/* A write of no bytes (a flush) touches no block: it goes on at once, and
 * is recorded with no sectors. */
TEST_P(CowRequestTest, zero_byte_write_passes_at_once)
{
	make_disk(blk_mq());
	int id = start_session(part1);
	cow_session *cs = session(id);
	down(&session_list_lock);
	ASSERT_EQ(spbm_set_bit(cs->copying, 10), 1) << "a block the write would have to wait for";
	up(&session_list_lock);
	drain_all();
	sim::clear_disk_io_log(disk);

	static std::atomic<int> ended;
	ended = 0;
	struct bio *bio = kapi_bio_alloc_bioset(GFP_KERNEL, 1, kapi_fs_bio_set(), "test");
	/* Through the whole disk: the block layer does not move an empty request onto its partition. */
	kapi_bio_set_dev(bio, kapi_disk_part0(disk));
	kapi_bio_iter(bio)->bi_sector = blk_sector(10);
	kapi_bio_set_opf(bio, REQ_OP_WRITE);
	kapi_bio_set_end_io(bio, [](struct bio *) { ended++; });
	sim::run_as(sim::main_task(writer), [&] { kapi_submit_bio_noacct(bio); });
	ASSERT_TRUE(eventually([&] { return ended == 1; })) << "the write completed";
	EXPECT_EQ(kapi_bio_status(bio), BLK_STS_OK);
	bio_put(bio);
	EXPECT_EQ(ops(io_log()), (std::vector{wr(blk_sector(10), 0)})) << "no copy read, the write went on";

	int tracking = -1;
	std::vector<change_record_usr_v2> recs = drain_all(&tracking);
	ASSERT_EQ(recs.size(), 1u) << "complete change tracking: the write is recorded";
	EXPECT_EQ(recs[0].major, ORIGIN_MAJOR);
	EXPECT_EQ(recs[0].minor, 1u);
	EXPECT_EQ(recs[0].start_sector, 10 * BLK / 512);
	EXPECT_EQ(recs[0].num_sectors, 0u);
	EXPECT_EQ(tracking, 1);
	down(&session_list_lock);
	spbm_unset_bit(cs->copying, 10);
	up(&session_list_lock);
}

/* A copy read that fails gives up the snapshot, never the origin write. */
TEST_P(CowRequestTest, failed_copy_read_invalidates_session_and_write_goes_on)
{
	make_disk(blk_mq());
	fill_pattern(part1, 0, 16 * BLK, 7);
	int id = start_session(part1);
	sim::fail_disk_io(disk, blk_sector(7), BLK / 512, true, false);

	std::vector<unsigned char> data(BLK, 0x77);
	EXPECT_EQ(origin_write(part1, 7 * BLK, data.data(), data.size()), 0)
		<< "origin integrity: the write succeeds";
	EXPECT_TRUE(origin_bytes(part1, 7 * BLK, BLK) == data)
		<< "origin integrity: the write reached the disk";
	EXPECT_EQ(session_error(id), "COPY BLOCK READ ERROR");
	EXPECT_EQ(log_with("COPY_BIO: Failed to read block 7").size(), 1u);

	sim::clear_disk_io_faults(disk);
	std::vector<unsigned char> snap(BLK);
	EXPECT_LT(snap_read(id, 7 * BLK, snap.data(), snap.size()), 0)
		<< "honest failure: snapshot reads fail";
	EXPECT_LT(snap_read(id, 0, snap.data(), snap.size()), 0);
}

using CowRequestMqTest = CowRig;

/* A claim or a copy that cannot be started gives up the snapshot with its
 * own text; the origin write goes on. */
TEST_F(CowRequestMqTest, failed_claim_or_copy_start_invalidates_session_and_write_goes_on)
{
	/* tries: the bio comes from the pool after the allocator; pages one by
	 * one after the bulk call; neither from the atomic reserves. */
	struct {
		const char *site;
		sim::Fault kind;
		const char *message;
		const char *error;
		long tries;
	} cases[] = {
		{"spbm_alloc_spare", sim::Fault::Page, "Failed to set cow bit!", "COW_REQ COPYING SET BIT",
		 1},
		{"alloc_bio", sim::Fault::BioAlloc, "COPY_BIO: Failed to allocate bio",
		 "COW_REQ COWED SET BIT", 2},
		{"cow_run", sim::Fault::Alloc, "COPY_BIO: Failed to allocate cbi.", "COW_REQ COWED SET BIT",
		 1},
		{"copy_pages_get", sim::Fault::Page, "COPY_BIO: Failed to allocate page!",
		 "COW_REQ COWED SET BIT", 2},
	};
	make_disk();
	for (auto &c : cases) {
		SCOPED_TRACE(c.site);
		int id = start_session(part1);
		sim::klog_clear();
		sim::fail_site(c.site, c.kind);
		std::vector<unsigned char> data(BLK, 0xf0);
		EXPECT_EQ(origin_write(part1, 3 * BLK, data.data(), data.size()), 0) << "origin integrity";
		std::vector<std::string> failed = sim::sites_failed();
		sim::clear_faults();
		EXPECT_TRUE(origin_bytes(part1, 3 * BLK, BLK) == data)
			<< "origin integrity: the write reached the disk";
		EXPECT_EQ(log_with(c.message).size(), 1u);
		EXPECT_EQ(std::count(failed.begin(), failed.end(),
				     std::string(sim::fault_name(c.kind)) + "@" + c.site),
			  c.tries)
			<< "nothing is tried again from the atomic reserves";
		EXPECT_EQ(session_error(id), c.error);
		std::vector<unsigned char> snap(BLK);
		EXPECT_LT(snap_read(id, 3 * BLK, snap.data(), snap.size()), 0) << "honest failure";
		EXPECT_EQ(stop(id), 0);
	}
}

/*
 * A write through the whole disk may start right after a partition or run
 * past its end; only the session's own blocks are copied, and the session
 * stays good. A partition whose size is not a whole number of blocks has
 * its last block copied as far as the device reaches.
 */
TEST_P(CowRequestTest, writes_past_the_partition_copy_only_its_own_blocks)
{
	sim::DiskSpec disk_spec;
	disk_spec.sectors = 32768;
	disk_spec.blk_mq = blk_mq();
	disk = sim::create_disk(disk_spec);
	part1 = sim::add_partition(disk, 1, SDA1_START, 12288 + 4); /* 1536 blocks and 4 sectors */
	sim::mount_fs(part1, BLK);
	if (blk_mq()) {
		unsigned long addr = sim::blk_mq_submit_bio_addr();
		ASSERT_EQ(tool_ioctl_record(IOCTL_SetDefaultRequestFnAbs, addr), 0);
	}
	block_device *whole = kapi_disk_part0(disk);
	std::vector<unsigned char> before = fill_pattern(part1, 1535 * BLK, BLK + 2048, 8);
	int id = start_session(part1);
	cow_session *cs = session(id);
	sim::clear_disk_io_log(disk);

	const unsigned long long end = SDA1_START + 12288 + 4; /* first sector after sda1 */
	std::vector<unsigned char> data(8192, 0x88);
	sim::run_as(sim::main_task(writer), [&] {
		EXPECT_EQ(sim::blk_write(whole, end * 512, data.data(), 4096), 0)
			<< "right after the partition";
		EXPECT_EQ(sim::blk_write(whole, (end - 12) * 512, data.data(), 8192), 0) << "over its tail";
	});
	EXPECT_EQ(ops(io_log()), (std::vector{wr(end, 4096), rd(end - 12, 4096 + 2048), wr(end - 12, 8192)}))
		<< "one copy read of the last two blocks, the tail cut short to the partition's sectors";
	EXPECT_EQ(bits(cs, 1535), COPIED);
	EXPECT_EQ(bits(cs, 1536), COPIED);
	EXPECT_EQ(session_error(id), "") << "the session stays good";

	std::vector<unsigned char> snap(BLK + 2048);
	ASSERT_EQ(snap_read(id, 1535 * BLK, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(std::equal(snap.begin(), snap.end(), before.begin())) << "point in time of the tail";
}

/*
 * Adjacent snapshotted and tracked partitions, sda1 [2048, 10240) and sda2
 * [10240, 18432), written through the whole disk: every session the write
 * overlaps copies the blocks of its own device first, and every tracked
 * device records the part that lies on it, whatever the first sector.
 */
TEST_P(CowRequestTest, whole_disk_writes_are_copied_and_recorded_for_every_device_they_overlap)
{
	constexpr sector_t P1 = 2048, P2 = 10240, LEN = 8192;
	sim::DiskSpec disk_spec;
	disk_spec.sectors = 32768;
	disk_spec.blk_mq = blk_mq();
	disk = sim::create_disk(disk_spec);
	part1 = sim::add_partition(disk, 1, P1, LEN);
	part2 = sim::add_partition(disk, 2, P2, LEN);
	sim::mount_fs(part1, BLK);
	sim::mount_fs(part2, BLK);
	if (blk_mq()) {
		unsigned long addr = sim::blk_mq_submit_bio_addr();
		ASSERT_EQ(tool_ioctl_record(IOCTL_SetDefaultRequestFnAbs, addr), 0);
	}
	block_device *whole = kapi_disk_part0(disk);
	std::vector<unsigned char> frozen(32768 * 512);
	for (size_t i = 0; i < frozen.size(); i++)
		frozen[i] = (unsigned char)(i / 512 * 7 + i % 512);
	sim::disk_store_write(disk, 0, frozen.data(), frozen.size());
	int a = start_session(part1);
	int b = start_session(part2, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/b");
	drain_all();

	using Rec = std::tuple<unsigned, unsigned long long, unsigned long long>; /* minor, start, sectors */
	struct {
		const char *what;
		unsigned int op;
		sector_t sector, sectors;
		std::set<Rec> recs;
	} cases[] = {
		{"write from before sda1 into it", REQ_OP_WRITE, P1 - 8, 16, {{1, 0, 8}}},
		{"discard of the disk's start into sda1", KAPI_REQ_OP_DISCARD, 0, P1 + 24, {{1, 0, 24}}},
		{"write from sda1 into sda2", REQ_OP_WRITE, P2 - 4, 12, {{1, LEN - 4, 4}, {2, 0, 8}}},
		{"discard of all sda1 into sda2",
		 KAPI_REQ_OP_DISCARD,
		 P1 - 8,
		 LEN + 40,
		 {{1, 0, LEN}, {2, 0, 32}}},
		{"write inside sda2", REQ_OP_WRITE, P2 + 100, 8, {{2, 100, 8}}},
		{"write ending where sda1 starts", REQ_OP_WRITE, P1 - 16, 16, {}},
		{"write after sda2's end", REQ_OP_WRITE, P2 + LEN, 8, {}},
	};
	std::set<unsigned long long> read; /* sectors copied so far */
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::clear_disk_io_log(disk);
		if (c.op == REQ_OP_WRITE) {
			std::vector<unsigned char> data(c.sectors * 512, 0xc3);
			sim::run_as(sim::main_task(writer), [&] {
				EXPECT_EQ(sim::blk_write(whole, c.sector * 512, data.data(), data.size()), 0);
			});
		} else {
			static std::atomic<int> ended;
			ended = 0;
			struct bio *bio = kapi_bio_alloc_bioset(GFP_KERNEL, 0, kapi_fs_bio_set(), "test");
			kapi_bio_set_dev(bio, whole);
			kapi_bio_iter(bio)->bi_sector = c.sector;
			kapi_bio_iter(bio)->bi_size = (unsigned int)(c.sectors * 512);
			kapi_bio_set_opf(bio, KAPI_REQ_OP_DISCARD);
			kapi_bio_set_end_io(bio, [](struct bio *) { ended++; });
			sim::run_as(sim::main_task(writer), [&] { kapi_submit_bio_noacct(bio); });
			ASSERT_TRUE(eventually([&] { return ended == 1; }));
			EXPECT_EQ(kapi_bio_status(bio), BLK_STS_OK);
			bio_put(bio);
		}

		/* A partition sector is read, as part of its block, before it is first overwritten. */
		for (const sim::DiskIo &io : io_log()) {
			for (unsigned long long s = io.sector; s < io.sector + io.bytes / 512; s++)
				if (io.op == REQ_OP_READ)
					read.insert(s);
				else if (s >= P1 && s < P2 + LEN)
					EXPECT_TRUE(read.count(s))
						<< "sector " << s << " copied before it was overwritten";
		}
		std::vector<change_record_usr_v2> got = drain_all();
		std::set<Rec> recs;
		for (auto &r : got) {
			EXPECT_EQ(r.major, ORIGIN_MAJOR);
			recs.insert({(unsigned)r.minor, r.start_sector, r.num_sectors});
		}
		EXPECT_EQ(recs, c.recs) << "complete change tracking, each device in its own numbers";
		EXPECT_EQ(got.size(), c.recs.size()) << "one record per device";
	}

	for (auto [id, start] : {std::pair{a, P1}, std::pair{b, P2}}) {
		std::vector<unsigned char> snap(LEN * 512);
		ASSERT_EQ(snap_read(id, 0, snap.data(), snap.size()), (long)snap.size());
		EXPECT_TRUE(std::equal(snap.begin(), snap.end(), frozen.begin() + start * 512))
			<< "point in time of snv" << id;
		EXPECT_EQ(session_error(id), "");
	}
	EXPECT_EQ(stop(b), 0);
	EXPECT_EQ(stop(a), 0);
	sim::umount_fs(part2);
}

/*
 * A discard of all of sda1 (1536 blocks) is copied a bounded piece at a
 * time: a pass allocates pages and bios for at most 256 blocks in 32 reads,
 * and the next pass claims more only once those reads are in. Every block
 * is still read before the discard reaches it.
 */
TEST_P(CowRequestTest, large_discard_is_copied_in_bounded_pieces_before_it_goes_on)
{
	make_disk(blk_mq());
	std::vector<unsigned char> before = fill_pattern(part1, 0, 12288 * 512, 14);
	int id = start_session(part1);
	cow_session *cs = session(id);
	drain_all();
	sim::clear_disk_io_log(disk);
	sim::irq_sync();
	const long pages_before = sim::live().pages, bios_before = sim::live().bios;

	static std::atomic<int> ended;
	ended = 0;
	struct bio *bio = kapi_bio_alloc_bioset(GFP_KERNEL, 0, kapi_fs_bio_set(), "test");
	kapi_bio_set_dev(bio, part1);
	kapi_bio_iter(bio)->bi_sector = 0;
	kapi_bio_iter(bio)->bi_size = 12288 * 512;
	kapi_bio_set_opf(bio, KAPI_REQ_OP_DISCARD);
	kapi_bio_set_end_io(bio, [](struct bio *) { ended++; });
	sim::hold_completions(disk);
	sim::Task *t = sim::create_thread(writer, "fstrim");
	std::thread trim = sim::spawn(t, [bio] { kapi_submit_bio_noacct(bio); });

	size_t seen = 0;
	int passes = 0;
	while (ended == 0) {
		/* The pass's reads are all held once their count stops changing. */
		size_t held = 0;
		for (;;) {
			held = sim::held_completions(disk);
			std::this_thread::sleep_for(std::chrono::milliseconds(30));
			if (held && held == sim::held_completions(disk))
				break;
			if (ended)
				break;
		}
		if (ended)
			break;
		std::vector<sim::DiskIo> log = io_log();
		unsigned long long blocks = 0;
		for (size_t i = seen; i < log.size(); i++)
			if (log[i].op == REQ_OP_READ)
				blocks += log[i].bytes / BLK;
			else
				EXPECT_EQ(i, log.size() - 1)
					<< "the discard goes on after the last piece's reads";
		EXPECT_LE(blocks, (unsigned long long)COPY_BLOCKS_PER_PASS);
		EXPECT_LE(log.size() - seen, (size_t)COPY_BIOS_PER_PASS);
		if (passes++ == 0) {
			EXPECT_LE(sim::live().pages - pages_before, COPY_BLOCKS_PER_PASS + 2)
				<< "one piece of pages (and the bitmaps' own) at a time";
			EXPECT_LE(sim::live().bios - bios_before, COPY_BIOS_PER_PASS + 1);
		}
		seen = log.size();
		for (; held; held--) /* only this pass's: the next pass's reads must wait to be counted */
			ASSERT_TRUE(sim::release_completion(disk));
	}
	sim::hold_completions(disk, false);
	trim.join();
	ASSERT_TRUE(eventually([&] { return ended == 1; }));
	EXPECT_EQ(kapi_bio_status(bio), BLK_STS_OK);
	bio_put(bio);
	EXPECT_GE(passes, 6) << "1536 blocks in pieces of at most 256";

	std::set<unsigned long long> read;
	for (const sim::DiskIo &io : io_log())
		for (unsigned long long s = io.sector; s < io.sector + io.bytes / 512; s++)
			if (io.op == REQ_OP_READ)
				read.insert(s);
			else
				ASSERT_TRUE(read.count(s))
					<< "sector " << s << " was copied before it was discarded";
	for (u64 b = 0; b < 1536; b++)
		ASSERT_EQ(bits(cs, b), COPIED) << "block " << b;
	std::vector<unsigned char> snap(before.size());
	ASSERT_EQ(snap_read(id, 0, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(snap == before) << "point in time";
	EXPECT_EQ(session_error(id), "");
}

/* Large writes touch more blocks than one request keeps claims for on its
 * stack: every block is still copied before it is overwritten. */
struct LargeWrite {
	unsigned long fs_block;
	unsigned long long offset;
	size_t len;
};

class LargeWriteTest : public CowRequestTest
{
};

TEST_P(LargeWriteTest, large_writes_keep_the_point_in_time)
{
	const LargeWrite cases[] = {
		{4096, 256 * 1024, 1 << 20},        /* 256 blocks */
		{4096, 3 * 4096 + 1024, 40 * 4096}, /* 41 blocks, unaligned */
		{512, 64 * 1024 + 512, 96 * 1024},  /* 192 blocks of 512 bytes */
	};
	for (const LargeWrite &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << "fs block " << c.fs_block << ", " << c.len << " bytes at " << c.offset);
		make_disk(blk_mq(), c.fs_block);
		std::vector<unsigned char> before = fill_pattern(part1, 0, 2 << 20, 9);
		int id = start_session(part1);
		sim::clear_disk_io_log(disk);

		std::vector<unsigned char> data(c.len);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = (unsigned char)(i * 13 + 1);
		ASSERT_EQ(origin_write(part1, c.offset, data.data(), data.size()), 0);

		/* Every sector written was read, as part of its block, before the write reached the disk. */
		std::set<unsigned long long> read;
		for (const sim::DiskIo &io : io_log()) {
			for (unsigned long long s = io.sector; s < io.sector + io.bytes / 512; s++)
				if (io.op == REQ_OP_READ)
					read.insert(s);
				else
					ASSERT_TRUE(read.count(s))
						<< "sector " << s << " was copied before it was overwritten";
		}

		std::vector<unsigned char> snap(2 << 20);
		ASSERT_EQ(snap_read(id, 0, snap.data(), snap.size()), (long)snap.size());
		EXPECT_TRUE(snap == before) << "point in time";
		EXPECT_TRUE(origin_bytes(part1, c.offset, c.len) == data) << "origin integrity";
		EXPECT_EQ(session_error(id), "");
		ASSERT_EQ(stop(id), 0);

		/* The next case gets a disk of its own. */
		sim::umount_fs(part1);
		sim::remove_disk(disk);
		part1 = part2 = nullptr;
		disk = nullptr;
	}
}

/*
 * Block by block, the backing file holds the old contents of exactly the
 * blocks written after the snapshot: each chunk touched has a slot of its
 * own, in which the blocks first written hold their contents at the freeze
 * (not those of a later write) and the others are zero.
 */
TEST_P(CowRequestTest, backing_file_holds_old_contents_of_exactly_the_written_blocks)
{
	make_disk(blk_mq());
	const size_t span = 4 << 20;
	std::vector<unsigned char> before = fill_pattern(part1, 0, span, 10);
	int id = start_session(part1);
	IoThread *io = threads.back().get();
	cow_session *cs = session(id);

	struct Write {
		unsigned long long offset;
		size_t len;
	} origin_writes[] = {
		{0, 4096},
		{5 * 4096 + 512, 512},
		{31 * 4096, 8192}, /* blocks 31 and 32: two chunks */
		{100 * 4096 + 1024, 3 * 4096},
		{5 * 4096, 4096}, /* block 5 again */
		{(1 << 20) - 4096, 4096},
		{3 << 20, 64 * 1024},
	};
	std::set<u64> written;
	for (const Write &w : origin_writes) {
		std::vector<unsigned char> data(w.len, 0xd0);
		ASSERT_EQ(origin_write(part1, w.offset, data.data(), data.size()), 0);
		for (u64 b = w.offset / BLK; b <= (w.offset + w.len - 1) / BLK; b++)
			written.insert(b);
	}
	std::set<u64> cowed, chunks;
	for (u64 b = 0; b < span / BLK; b++)
		if (bits(cs, b) == COPIED)
			cowed.insert(b);
		else
			ASSERT_EQ(bits(cs, b), UNTOUCHED) << "block " << b;
	EXPECT_EQ(cowed, written) << "exactly the written blocks are copied";
	for (u64 b : written)
		chunks.insert(b / 32);

	/* The I/O thread stages file writes in the lent buffer: a last chunk
	 * written whole pushes the others out, and a snapshot read of it,
	 * served after every copy queued before, says when they are done. */
	const u64 filler = 40 * 32; /* chunk 40, at 5 MiB */
	std::vector<unsigned char> data(32 * BLK, 0xd1);
	ASSERT_EQ(origin_write(part1, filler * BLK, data.data(), data.size()), 0);
	std::vector<unsigned char> snap(BLK);
	ASSERT_EQ(snap_read(id, filler * BLK, snap.data(), snap.size()), (long)BLK);

	std::string path = sim::host_path(sim::host_file(tool, io->backing_fd));
	std::ifstream in(path, std::ios::binary);
	std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
					std::istreambuf_iterator<char>());
	const size_t slot = 32 * BLK;
	ASSERT_EQ(file.size(), (chunks.size() + 1) * slot) << "one slot per chunk touched, the filler's last";
	std::set<size_t> slots_used;
	for (u64 chunk : chunks) {
		std::vector<unsigned char> expect(slot, 0);
		for (u64 b = chunk * 32; b < chunk * 32 + 32; b++)
			if (written.count(b))
				std::memcpy(&expect[(b % 32) * BLK], &before[b * BLK], BLK);
		bool found = false;
		for (size_t s = 0; s < chunks.size() && !found; s++)
			if (!slots_used.count(s) &&
			    std::equal(expect.begin(), expect.end(), file.begin() + s * slot)) {
				slots_used.insert(s);
				found = true;
			}
		EXPECT_TRUE(found) << "chunk " << chunk
				   << " has a slot with the old contents of its written blocks";
	}
	EXPECT_EQ(session_error(id), "");
}

/* A blk-mq disk: until user space names the kernel's blk-mq entry, the
 * first request that needs it gives up the disk's sessions and tracking
 * and every later one bypasses the module; once it is known, a new
 * snapshot of the same disk copies again. */
TEST_F(CowRequestMqTest, blk_mq_disk_before_and_after_default_request_fn_is_known)
{
	/* A real load starts with the module's data zeroed; here its globals
	 * outlive the previous test's simulated unload. */
	default_request_fn = nullptr;
	sim::DiskSpec disk_spec;
	disk_spec.sectors = 32768;
	disk_spec.blk_mq = true;
	disk = sim::create_disk(disk_spec);
	part1 = sim::add_partition(disk, 1, SDA1_START, 12288);
	sim::mount_fs(part1, BLK);
	std::vector<unsigned char> before = fill_pattern(part1, 0, 64 * BLK, 11);
	int id = start_session(part1);
	ASSERT_GT(id, 0);

	std::vector<unsigned char> data(BLK, 0x99);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(origin_write(part1, (u64)i * BLK, data.data(), data.size()), 0)
			<< "origin integrity";
	EXPECT_TRUE(origin_bytes(part1, 0, BLK) == data);
	EXPECT_EQ(sim::klog_count("failed to get default request fn for device, incrementals would fail"), 1u)
		<< "logged once; later requests bypass the module";
	EXPECT_EQ(sim::bdops_view(kapi_disk_fops(disk)).submit_bio, 0u) << "the redirection is switched off";
	EXPECT_EQ(session_error(id), "NO REQUEST FUNCTION") << "the snapshot is given up, not served wrong";
	EXPECT_TRUE(sim::klog_contains("CTS has been disabled"));
	int tracking = -1;
	drain_all(&tracking);
	EXPECT_EQ(tracking, 0) << "complete change tracking: the agent learns that writes were missed";
	EXPECT_EQ(stop(id), 0);

	unsigned long addr = sim::blk_mq_submit_bio_addr();
	ASSERT_EQ(tool_ioctl_record(IOCTL_SetDefaultRequestFnAbs, addr), 0);
	std::vector<unsigned char> now = origin_bytes(part1, 0, 64 * BLK);
	id = start_session(part1);
	ASSERT_GT(id, 0);
	EXPECT_EQ(origin_write(part1, 10 * BLK, data.data(), data.size()), 0);
	std::vector<unsigned char> snap(64 * BLK);
	ASSERT_EQ(snap_read(id, 0, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(snap == now) << "point in time, once the entry is known";
	EXPECT_EQ(session_error(id), "");
	EXPECT_EQ(sim::klog_count("failed to get default request fn for device, incrementals would fail"),
		  1u);
}

auto disk_name = [](const auto &info) {
	return info.param ? std::string("blk_mq") : std::string("bio_based");
};
INSTANTIATE_TEST_SUITE_P(Disks, CowRequestTest, ::testing::Values(false, true), disk_name);
INSTANTIATE_TEST_SUITE_P(Disks, LargeWriteTest, ::testing::Values(false, true), disk_name);

} // namespace
