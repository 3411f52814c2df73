/*
 * The I/O thread's batch server: a batch of queued requests carried out in
 * order, adjacent pieces moved in one file operation, over the request
 * pages where the file takes them and through the staging buffer where it
 * does not. Requests are handed to io_batch_serve directly, as the thread
 * does with what it takes off its queue.
 */
#include "chunk.h"
#include "cow.h"
#include "cow_iobatch.h"
#include "kfc.h"
#include "session.h"
#include "snap_rig.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <tuple>

using namespace snvtest;

namespace
{

constexpr loff_t SLOT = 131072;
constexpr unsigned char GARBAGE = 0xEE;

struct Completion {
	int calls = 0;
	blk_status_t status = 0;
	std::function<void()> at_completion; /* looks at the world as it completes */
};

void note_completion(struct bio *b)
{
	auto *c = (Completion *)kapi_bio_private(b);
	c->calls++;
	c->status = kapi_bio_status(b);
	if (c->at_completion)
		c->at_completion();
}

std::vector<unsigned char> pattern(size_t len, unsigned seed)
{
	std::vector<unsigned char> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = (unsigned char)(seed * 41 + i / 512 * 7 + i % 253 + 1);
	return v;
}

/* One request of the batch: its pages, and what its completion said. */
struct Req {
	bool write;
	sector_t sector;
	std::vector<unsigned char> data; /* written, or read back */
	unsigned int page_offset = 0;
	struct page *pg = nullptr;
	unsigned int order = 0;
	struct bio *bio = nullptr;
	Completion done;
};

class IoBatchTest : public ModuleTest
{
      protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		ASSERT_EQ(load(), 0);
		tool = sim::create_process("snvctl");
	}

	void TearDown() override
	{
		for (auto &r : reqs)
			drop(*r);
		if (cs) {
			io_batch_free(&batch);
			as_tool([&] { kernel_close_file(file); });
			free_extent_map(em);
			kfree(cs->thread_info);
			kfree(cs->errorMsg);
			kfree(cs);
		}
		ModuleTest::TearDown();
	}

	/* A session as the I/O thread sees it, over a backing file whose first
	 * slots hold garbage, so that only zero-filling makes them zero. */
	void serve(sim::FileOps ops, sim::FileFaults faults = {}, unsigned int stage = 65536)
	{
		cs = alloc_cow_session();
		cs->blk_size = 4096;
		cs->chunk_len = (unsigned int)(SLOT / 4096);
		cs->errorMsg = (char *)kzalloc(256, GFP_KERNEL);
		cs->thread_info = (io_thread_info *)kzalloc(sizeof(io_thread_info), GFP_KERNEL);
		ASSERT_EQ(init_extent_map(&em), 1);
		unsigned long buffer = sim::map_user(tool, stage);
		fd = sim::install_file(tool, {}, ops, faults);
		ASSERT_GE(fd, 0);
		{
			std::ofstream out(path(), std::ios::binary);
			std::vector<char> junk(4 * SLOT, (char)GARBAGE);
			out.write(junk.data(), (std::streamsize)junk.size());
		}
		as_tool([&] { file = fget(fd); });
		ASSERT_NE(file, nullptr);
		ASSERT_EQ(io_batch_init(&batch, file, em, buffer, stage), 0);
		sim::clear_file_counts(host());
	}

	void as_tool(const std::function<void()> &fn) { sim::run_as(sim::main_task(tool), fn); }
	sim::HostFile *host() { return sim::host_file(tool, fd); }
	std::string path() { return sim::host_path(host()); }
	sim::FileCounts counts() { return sim::file_counts(host()); }
	std::string error_text() { return std::string(cs->errorMsg); }

	std::vector<unsigned char> file_bytes()
	{
		std::ifstream in(path(), std::ios::binary);
		return {std::istreambuf_iterator<char>(in), {}};
	}

	/* Queues a request of the batch; a read of len bytes, or a write of data,
	 * its pages starting page_offset into the first page. */
	Req &add(bool write, sector_t sector, std::vector<unsigned char> data, unsigned int page_offset = 0)
	{
		auto r = std::make_unique<Req>();
		r->write = write;
		r->sector = sector;
		r->data = std::move(data);
		r->page_offset = page_offset;
		unsigned int len = (unsigned int)r->data.size();
		unsigned int pages = (page_offset + len + 4095) / 4096;
		r->order = pages <= 1 ? 0 : pages <= 2 ? 1 : 2;
		r->pg = alloc_pages(GFP_KERNEL, r->order);
		auto *mem = (unsigned char *)page_address(r->pg) + page_offset;
		if (write)
			std::memcpy(mem, r->data.data(), len);
		else
			std::memset(mem, 0xAB, len);
		r->bio = kapi_bio_alloc_bioset(GFP_KERNEL, 1, kapi_fs_bio_set(), "test");
		EXPECT_EQ(bio_add_page(r->bio, r->pg, len, page_offset), (int)len);
		kapi_bio_set_opf(r->bio, write ? REQ_OP_WRITE : REQ_OP_READ);
		kapi_bio_iter(r->bio)->bi_sector = sector;
		kapi_bio_set_end_io(r->bio, note_completion);
		kapi_bio_set_private(r->bio, &r->done);
		reqs.push_back(std::move(r));
		return *reqs.back();
	}
	Req &write(sector_t sector, std::vector<unsigned char> data)
	{
		return add(true, sector, std::move(data));
	}
	Req &read(sector_t sector, unsigned int len, unsigned int page_offset = 0)
	{
		return add(false, sector, std::vector<unsigned char>(len), page_offset);
	}

	/* Serves every request added since the last batch, as one batch. */
	void run()
	{
		bio_list list;
		bio_list_init(&list);
		for (size_t i = served; i < reqs.size(); i++)
			bio_list_add(&list, reqs[i]->bio);
		as_tool([&] {
			io_batch_serve(cs, &batch, &pos, &list);
			io_batch_drain(&batch);
		});
		for (; served < reqs.size(); served++) {
			Req &r = *reqs[served];
			EXPECT_EQ(r.done.calls, 1) << "request " << served << " completes exactly once";
			if (!r.write)
				std::memcpy(r.data.data(),
					    (unsigned char *)page_address(r.pg) + r.page_offset,
					    r.data.size());
		}
	}

	void drop(Req &r)
	{
		bio_put(r.bio);
		__free_pages(r.pg, r.order);
	}

	sim::Process *tool = nullptr;
	cow_session *cs = nullptr;
	extent_map *em = nullptr;
	struct io_batch batch {
	};
	struct file *file = nullptr;
	int fd = -1;
	unsigned long long pos = 0;
	std::vector<std::unique_ptr<Req>> reqs;
	size_t served = 0;
};

/* ---- merging, order and layout --------------------------------------------- */

struct WayCase {
	const char *name;
	sim::FileOps ops;
	bool pages;      /* the runs move request pages, not user memory */
	int zero_writes; /* file writes that zero the two new slots */
};

void PrintTo(const WayCase &c, std::ostream *os)
{
	*os << c.name;
}

class BatchWayTest : public IoBatchTest, public ::testing::WithParamInterface<WayCase>
{
};

/*
 * One batch: copies of adjacent blocks, a copy elsewhere, snapshot reads
 * of what was just stored, a rewrite of a block and a read of it. Queue
 * order holds (each read sees the write before it), adjacent pieces of one
 * direction go to the file together, and the file is laid out as slots in
 * order of first write, zero-filled, each block at its place.
 */
TEST_P(BatchWayTest, adjacent_requests_merge_in_queue_order_and_keep_the_slot_layout)
{
	const WayCase &c = GetParam();
	serve(c.ops);
	auto a = pattern(4096, 1), b = pattern(8192, 2), far = pattern(4096, 3), again = pattern(4096, 4);

	write(0 * 8, a);                 /* chunk 0 -> slot 0, block 0 */
	write(1 * 8, b);                 /* blocks 1-2: joins the run */
	write(1000 * 8, far);            /* chunk 31 -> slot 1: not adjacent */
	write(1000 * 8 + 8, again);      /* block 1001: joins that run */
	Req &r1 = read(1 * 8, 4096);     /* reads of the copies just queued */
	Req &r2 = read(2 * 8, 4096);     /* adjacent read: same run */
	write(2 * 8, again);             /* the block rewritten ... */
	Req &r3 = read(2 * 8 + 2, 1024); /* ... and read again after it */
	run();

	for (auto &r : reqs)
		EXPECT_EQ(r->done.status, BLK_STS_OK);
	EXPECT_EQ(r1.data, std::vector<unsigned char>(b.begin(), b.begin() + 4096));
	EXPECT_EQ(r2.data, std::vector<unsigned char>(b.begin() + 4096, b.end()))
		<< "a read queued after a copy's write reads the copy";
	EXPECT_EQ(r3.data, std::vector<unsigned char>(again.begin() + 1024, again.begin() + 2048))
		<< "a read queued after a rewrite sees the rewrite";
	EXPECT_EQ(pos, 2u);

	sim::FileCounts n = counts();
	/* Runs: [blocks 0-2] [1000-1001] | reads [1-2] | [2] | read [2] */
	long writes = c.pages ? n.write_pages.calls : n.write.calls;
	long reads = c.pages ? n.read_pages.calls : n.read.calls;
	EXPECT_EQ(writes - c.zero_writes, 3) << "one file write per run of adjacent stores";
	EXPECT_EQ(reads, 2) << "one file read per run of adjacent reads";
	if (c.pages) {
		EXPECT_EQ(n.write.calls + n.read.calls, 0) << "nothing went through user memory";
		EXPECT_EQ(n.write_iter.calls, n.write_pages.calls);
	} else {
		EXPECT_EQ(n.write_pages.calls + n.read_pages.calls, 0);
	}

	std::vector<unsigned char> want(2 * SLOT, 0);
	std::copy(a.begin(), a.end(), want.begin());
	std::copy(b.begin(), b.end(), want.begin() + 4096);
	std::copy(again.begin(), again.end(), want.begin() + 2 * 4096);
	std::copy(far.begin(), far.end(), want.begin() + SLOT + (1000 % 32) * 4096);
	std::copy(again.begin(), again.end(), want.begin() + SLOT + (1001 % 32) * 4096);
	std::vector<unsigned char> f = file_bytes();
	ASSERT_GE(f.size(), (size_t)(2 * SLOT));
	for (loff_t off = 0; off < 2 * SLOT; off += 512)
		ASSERT_TRUE(std::equal(want.begin() + off, want.begin() + off + 512, f.begin() + off))
			<< "file sector at " << off << " holds its block's data or the slot's zeros";
	EXPECT_EQ(sim::klog_count("snv: ERROR: zeroBlock: fallocate failed: -5"),
		  c.ops.fallocate == sim::Fallocate::Fails ? 2u : 0u)
		<< "a failing fallocate is logged before zeros are written; an unsupported one is not";
	EXPECT_EQ(error_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
	Ways, BatchWayTest,
	::testing::Values(WayCase{"request_pages", sim::ITER_OPS, true, 0},
			  WayCase{"staging_buffer", sim::RW_OPS, false, 0},
			  /* Zeros go out 32 KiB at a time. */
			  WayCase{"request_pages_zeroing_without_fallocate",
				  sim::FileOps{false, false, true, true, sim::Fallocate::NotSupported}, true,
				  8},
			  WayCase{"staging_buffer_zeroing_without_fallocate",
				  sim::FileOps{true, true, false, false, sim::Fallocate::None}, false, 8},
			  WayCase{"staging_buffer_zeroing_after_a_failing_fallocate",
				  sim::FileOps{true, true, false, false, sim::Fallocate::Fails}, false, 8}),
	[](const auto &info) { return std::string(info.param.name); });

class WayTest : public IoBatchTest, public ::testing::WithParamInterface<bool>
{
};

/* A run never exceeds the staging buffer: sixteen adjacent blocks through a
 * buffer of four go out in four writes of four blocks, either way. */
TEST_P(WayTest, runs_are_cut_at_the_staging_size)
{
	bool pages = GetParam();
	serve(pages ? sim::ITER_OPS : sim::RW_OPS, {}, 4 * 4096);
	auto data = pattern(16 * 4096, 7);
	for (int i = 0; i < 16; i++)
		write(i * 8,
		      std::vector<unsigned char>(data.begin() + i * 4096, data.begin() + (i + 1) * 4096));
	run();
	sim::FileCounts n = counts();
	sim::OpCount w = pages ? n.write_pages : n.write;
	EXPECT_EQ(w.calls, 4);
	EXPECT_EQ(w.bytes, 16 * 4096);
	std::vector<unsigned char> f = file_bytes();
	EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin()));
}

/*
 * A run whose write fails fails every request in it, and the session;
 * the run before it is stored and reported stored, and what comes after it
 * in the batch is refused untouched.
 */
TEST_P(WayTest, a_failed_merged_write_fails_each_request_in_it)
{
	sim::FileFaults faults;
	faults.eio_writes = true;
	faults.eio_from = SLOT; /* slot 1 */
	serve(GetParam() ? sim::ITER_OPS : sim::RW_OPS, faults);
	Req &before = write(0, pattern(4096, 1));    /* slot 0 */
	Req &m1 = write(1000 * 8, pattern(4096, 2)); /* slot 1: fails ... */
	Req &m2 = write(1001 * 8, pattern(8192, 3)); /* ... merged with it */
	Req &m3 = write(1003 * 8, pattern(3584, 4)); /* sectors, same run */
	Req &after = read(0, 4096);
	run();

	EXPECT_EQ(before.done.status, BLK_STS_OK);
	for (Req *r : {&m1, &m2, &m3})
		EXPECT_EQ(r->done.status, BLK_STS_IOERR) << "each request of the failed run fails";
	EXPECT_EQ(after.done.status, BLK_STS_IOERR) << "a failed session serves nothing more";
	EXPECT_EQ(error_text(), "FILE IO ERROR");
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Failed to do file io!"));
	sim::FileCounts n = counts();
	EXPECT_EQ((GetParam() ? n.write_pages : n.write).calls, 2)
		<< "the three went out as one write, and nothing after them";
	std::vector<unsigned char> f = file_bytes();
	auto first = pattern(4096, 1);
	EXPECT_TRUE(std::equal(first.begin(), first.end(), f.begin())) << "the run before is stored";
}

INSTANTIATE_TEST_SUITE_P(Ways, WayTest, ::testing::Values(true, false), [](const auto &info) {
	return std::string(info.param ? "request_pages" : "staging_buffer");
});

/* ---- pieces ------------------------------------------------------------------ */

struct PieceCase {
	const char *name;
	sector_t sector;
	unsigned int len;
	unsigned int page_offset;
};

void PrintTo(const PieceCase &c, std::ostream *os)
{
	*os << c.name;
}

class PieceTest : public IoBatchTest, public ::testing::WithParamInterface<std::tuple<PieceCase, bool>>
{
};

/* Chunk 0 lives in slot 0, so a request's bytes sit in the file at their own
 * origin offset, however the request's pages are cut. */
TEST_P(PieceTest, request_lands_at_its_sectors_place_and_reads_back)
{
	const PieceCase &c = std::get<0>(GetParam());
	serve(std::get<1>(GetParam()) ? sim::ITER_OPS : sim::RW_OPS);
	auto data = pattern(c.len, 9);
	Req &w = add(true, c.sector, data, c.page_offset);
	run();
	ASSERT_EQ(w.done.status, BLK_STS_OK);

	std::vector<unsigned char> f = file_bytes();
	ASSERT_GE(f.size(), (size_t)SLOT);
	loff_t at = (loff_t)c.sector * 512;
	EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + at))
		<< "the data sits at its sectors' place";
	EXPECT_TRUE(
		std::all_of(f.begin(), f.begin() + at, [](unsigned char x) { return x == 0; }) &&
		std::all_of(f.begin() + at + c.len, f.begin() + SLOT, [](unsigned char x) { return x == 0; }))
		<< "the rest of the slot is zero";

	Req &r = read(c.sector, c.len, (c.page_offset + 512) % 4096);
	run();
	EXPECT_EQ(r.done.status, BLK_STS_OK);
	EXPECT_EQ(r.data, data) << "it reads back, also into pages cut differently";
}

INSTANTIATE_TEST_SUITE_P(
	Pieces, PieceTest,
	::testing::Combine(::testing::Values(PieceCase{"sector_in_mid_block", 3 * 8 + 5, 512, 0},
					     PieceCase{"block_across_two_pages", 2 * 8, 4096, 512},
					     PieceCase{"two_blocks_in_one_request", 4 * 8, 8192, 0},
					     PieceCase{"sectors_across_a_block_boundary", 6 * 8 + 6, 1536,
						       3584}),
			   ::testing::Bool()),
	[](const auto &info) {
		return std::string(std::get<0>(info.param).name) +
		       (std::get<1>(info.param) ? "_request_pages" : "_staging_buffer");
	});

/* Random batches of whole-block and sector requests over two chunks, against
 * a model of the image: whatever runs they merge into, every read sees the
 * last write queued before it. */
TEST_F(IoBatchTest, random_batches_always_read_the_latest_bytes)
{
	for (const auto &[way, ops, seed] :
	     {std::tuple{"request pages", sim::ITER_OPS, 7u}, std::tuple{"staging buffer", sim::RW_OPS, 11u},
	      std::tuple{"direct transfers", sim::DIRECT_OPS, 13u}}) {
		SCOPED_TRACE(way);
		serve(ops, {}, 4 * 4096);
		std::mt19937 rng(seed);
		std::map<loff_t, unsigned char> image;
		std::set<u64> chunks_with_slot;
		for (int batch_no = 0; batch_no < 60; batch_no++) {
			std::vector<std::pair<Req *, std::vector<unsigned char>>> reads;
			for (int n = 1 + (int)(rng() % 6); n > 0; n--) {
				/* blocks 0..5 of chunk 0 and of chunk 3 */
				u64 block = (rng() % 6) + (rng() % 2 ? 3ull * cs->chunk_len : 0);
				bool whole = rng() % 2;
				unsigned int first = whole ? 0 : rng() % 8;
				unsigned int count = whole ? 8 : 1 + rng() % (8 - first);
				sector_t sector = block * 8 + first;
				loff_t at = (loff_t)sector * 512;
				if (rng() % 2 || !chunks_with_slot.count(block / cs->chunk_len)) {
					auto data = pattern(count * 512, (unsigned)rng());
					write(sector, data);
					for (size_t i = 0; i < data.size(); i++)
						image[at + (loff_t)i] = data[i];
					chunks_with_slot.insert(block / cs->chunk_len);
				} else {
					std::vector<unsigned char> want(count * 512, 0);
					for (size_t i = 0; i < want.size(); i++)
						if (image.count(at + (loff_t)i))
							want[i] = image[at + (loff_t)i];
					reads.emplace_back(&read(sector, count * 512), want);
				}
			}
			run();
			for (auto &[r, want] : reads)
				ASSERT_EQ(r->data, want)
					<< "batch " << batch_no << ": a read of " << r->data.size() / 512
					<< " sectors at sector " << r->sector << " sees the last write";
		}
		ASSERT_EQ(error_text(), "");
		for (auto &r : reqs)
			drop(*r);
		reqs.clear();
		served = 0;
		io_batch_free(&batch);
		as_tool([&] { kernel_close_file(file); });
		free_extent_map(em);
		kfree(cs->thread_info);
		kfree(cs->errorMsg);
		kfree(cs);
		cs = nullptr;
		pos = 0;
	}
}

/* ---- direct transfers in flight ---------------------------------------------- */

/*
 * Stores of sixteen scattered chunks, a write across a chunk boundary into
 * two slots far apart, reads of half of the stores, rewrites of some and
 * reads after those, in one batch over a file that takes direct transfers
 * (finishing in an order of their own): every read sees the write queued
 * before it, a request completes only once every piece of it is in the
 * file, and the new slots are zeroed with one call. A sector read, not
 * aligned to the file's blocks, goes the synchronous way among them.
 */
TEST_F(IoBatchTest, direct_transfers_fly_together_and_requests_complete_once_all_their_pieces_are_done)
{
	serve(sim::DIRECT_OPS);
	std::vector<std::pair<Req *, std::vector<unsigned char>>> reads;
	for (unsigned i = 0; i < 16; i++)
		write(i * 100 * 8, pattern(8192, i)); /* chunk 3i: slot i */
	auto across = pattern(8192, 99);
	Req &split = write(31 * 8, across); /* block 31 in slot 0, block 32 in new slot 16 */
	bool whole_at_completion = false;
	split.done.at_completion = [&] {
		std::vector<unsigned char> f = file_bytes();
		whole_at_completion =
			f.size() >= 17 * SLOT &&
			std::equal(across.begin(), across.begin() + 4096, f.begin() + 31 * 4096) &&
			std::equal(across.begin() + 4096, across.end(), f.begin() + 16 * SLOT);
	};
	for (unsigned i = 0; i < 16; i += 2)
		reads.emplace_back(&read(i * 100 * 8, 8192), pattern(8192, i));
	for (unsigned i = 1; i < 16; i += 4) {
		write(i * 100 * 8 + 8, pattern(4096, 50 + i));
		auto again = pattern(8192, i);
		auto now = pattern(4096, 50 + i);
		std::copy(now.begin(), now.end(), again.begin() + 4096);
		reads.emplace_back(&read(i * 100 * 8, 8192), again);
	}
	auto sector = pattern(8192, 3);
	reads.emplace_back(&read(3 * 100 * 8 + 3, 512),
			   std::vector<unsigned char>(sector.begin() + 1536, sector.begin() + 2048));
	run();

	for (auto &[r, want] : reads)
		EXPECT_EQ(r->data, want) << "the read at sector " << r->sector << " sees the write before it";
	for (auto &r : reqs)
		EXPECT_EQ(r->done.status, BLK_STS_OK);
	EXPECT_TRUE(whole_at_completion) << "the split write completed with both its pieces in the file";
	sim::FileCounts n = counts();
	EXPECT_EQ(n.write_direct.calls, 16 + 2 + 4);
	EXPECT_EQ(n.read_direct.calls, 8 + 4);
	EXPECT_EQ(n.read_pages.calls, 1) << "the sector read";
	EXPECT_EQ(n.write.calls + n.read.calls + n.write_pages.calls, 0);
	EXPECT_EQ(n.fallocate.calls, 1) << "the seventeen new slots are zeroed in one go";
	EXPECT_EQ(error_text(), "");
}

/* More stores into new slots than runs fly at once: zeroing waits for the
 * transfers in flight, so the batch's new slots are all zeroed before its
 * first run starts, not as each run's turn comes. */
TEST_F(IoBatchTest, a_batch_of_more_new_slots_than_runs_in_flight_is_zeroed_with_one_call)
{
	serve(sim::DIRECT_OPS);
	const unsigned stores = 3 * SNV_RUNS_IN_FLIGHT;
	for (unsigned i = 0; i < stores; i++)
		write(i * 3 * SLOT / 512, pattern(4096, i)); /* chunk 3i's first block: slot i */
	run();

	for (auto &r : reqs)
		EXPECT_EQ(r->done.status, BLK_STS_OK);
	std::vector<unsigned char> f = file_bytes();
	ASSERT_EQ(f.size(), stores * SLOT) << "one slot for each chunk written";
	for (unsigned i = 0; i < stores; i++) {
		auto want = pattern(4096, i);
		EXPECT_TRUE(std::equal(want.begin(), want.end(), f.begin() + i * SLOT)) << "slot " << i;
	}
	EXPECT_EQ(counts().write_direct.calls, (int)stores);
	EXPECT_EQ(counts().fallocate.calls, 1);
}

/*
 * A transfer that fails fails every request with a piece in it, also one
 * whose other piece was stored well, and the session: runs not started by
 * then fail without reaching the file; the run before it is stored.
 */
TEST_F(IoBatchTest, a_failed_direct_transfer_fails_each_request_with_a_piece_in_it)
{
	sim::FileFaults faults;
	faults.eio_writes = true;
	faults.eio_from = SLOT; /* slot 1 */
	faults.eio_to = 2 * SLOT;
	serve(sim::DIRECT_OPS, faults);
	Req &first = write(32 * 8, pattern(4096, 1));  /* chunk 1: slot 0 */
	Req &split = write(31 * 8, pattern(8192, 2));  /* block 31 in slot 1, fails; block 32 in slot 0 */
	Req &after = write(100 * 8, pattern(4096, 3)); /* chunk 3: slot 2, after the failure */
	run();
	EXPECT_EQ(first.done.status, BLK_STS_OK);
	EXPECT_EQ(split.done.status, BLK_STS_IOERR);
	EXPECT_EQ(after.done.status, BLK_STS_IOERR);
	EXPECT_EQ(error_text(), "FILE IO ERROR");
	EXPECT_EQ(sim::klog_count("snv: ERROR: Failed to do file io!"), 1u);
	EXPECT_EQ(counts().write_direct.calls, 2) << "the first write and the failed piece";
}

/* ---- failures ----------------------------------------------------------------- */

struct RequestFailCase {
	const char *name;
	bool write;
	sector_t sector;
	unsigned int len;
	std::function<void()> inject;
	const char *line;
	unsigned long long pos_after;
	sim::FileOps ops = sim::ITER_OPS;
	sim::FileFaults faults = {};
};

void PrintTo(const RequestFailCase &c, std::ostream *os)
{
	*os << c.name;
}

class RequestFailTest : public IoBatchTest, public ::testing::WithParamInterface<RequestFailCase>
{
};

/* A request that cannot be placed fails, with the session; the store queued
 * before it in the same run is written and completes well. */
TEST_P(RequestFailTest, request_that_cannot_be_placed_fails_after_the_run_before_it)
{
	const RequestFailCase &c = GetParam();
	serve(c.ops, c.faults);
	auto first = pattern(4096, 1);
	Req &before = write(31 * 8, first); /* last block of chunk 0: slot 0 */
	if (c.inject) {
		run(); /* the fault is for the second request */
		c.inject();
	}
	Req &bad = add(c.write, c.sector, pattern(c.len, 2));
	run();
	sim::clear_faults();

	EXPECT_EQ(before.done.status, BLK_STS_OK);
	EXPECT_EQ(bad.done.status, BLK_STS_IOERR);
	EXPECT_TRUE(sim::klog_contains(c.line)) << c.line;
	EXPECT_EQ(error_text(), "FILE IO ERROR");
	EXPECT_EQ(pos, c.pos_after);
	std::vector<unsigned char> f = file_bytes();
	EXPECT_TRUE(std::equal(first.begin(), first.end(), f.begin() + 31 * 4096));
}

INSTANTIATE_TEST_SUITE_P(
	Failures, RequestFailTest,
	::testing::Values(
		RequestFailCase{
			"read_before_write", false, 40 * 8, 4096, {}, "READ BEFORE WRITE: chunk: 1", 1},
		RequestFailCase{"map_addition", true, 40 * 8, 4096,
				[] { sim::fail_site("_extent_add", sim::Fault::Slab); },
				"snv: ERROR: Failed to add extent 1 -> 1", 1},
		/* The whole block is placed; the 256 bytes after it are no sector. */
		RequestFailCase{"partial_sector",
				true,
				32 * 8,
				4096 + 256,
				{},
				"snv: ERROR: Failed to do IO on sector, segment of 256 bytes",
				2},
		/* The new slot's zeros cannot be written. */
		RequestFailCase{"zero_fill",
				true,
				40 * 8,
				4096,
				{},
				"snv: ERROR: Failed to zero out extent 1 -> 1",
				2,
				sim::FileOps{false, false, true, true, sim::Fallocate::None},
				sim::FileFaults{.eio_writes = true, .eio_from = SLOT}}),
	[](const auto &info) { return std::string(info.param.name); });

/* A request that is the parent of chained pieces may carry a piece's
 * failure when its own run is served: it still fails. */
TEST_F(IoBatchTest, a_served_request_keeps_the_failure_a_chained_piece_left)
{
	serve(sim::ITER_OPS);
	write(0, pattern(4096, 1));
	Req &r = read(0, 4096);
	kapi_bio_set_status(r.bio, BLK_STS_IOERR);
	run();
	EXPECT_EQ(r.done.status, BLK_STS_IOERR);
	EXPECT_EQ(error_text(), "");
}

/* A store reuses the copy read's request, which may have completed as the
 * parent of a split: it is served once, and completes once, after its run. */
TEST_F(IoBatchTest, a_request_that_completed_as_a_chained_parent_completes_once_more_after_its_run)
{
	serve(sim::DIRECT_OPS);
	auto data = pattern(8192, 5);
	Req &w = write(0, data);
	struct bio *piece = kapi_bio_alloc_bioset(GFP_KERNEL, 0, kapi_fs_bio_set(), "test");
	bio_chain(piece, w.bio);
	bio_endio(piece);
	bio_endio(w.bio); /* the read's completion: the count is spent */
	ASSERT_EQ(w.done.calls, 1);
	w.done.calls = 0;
	bool stored_at_completion = false;
	w.done.at_completion = [&] {
		std::vector<unsigned char> f = file_bytes();
		stored_at_completion =
			f.size() >= data.size() && std::equal(data.begin(), data.end(), f.begin());
	};
	run();
	EXPECT_EQ(w.done.status, BLK_STS_OK);
	EXPECT_TRUE(stored_at_completion);
}

/* A stop drops the rest of the batch with I/O errors, after the run gathered
 * before it has gone out. */
TEST_F(IoBatchTest, stop_refuses_the_rest_of_the_batch_untouched)
{
	serve(sim::ITER_OPS);
	Req &w = write(0, pattern(4096, 1));
	run();
	atomic_set(&cs->thread_info->io_threads_stop, 1);
	sim::clear_file_counts(host());
	Req &later = write(8, pattern(4096, 2));
	run();
	EXPECT_EQ(w.done.status, BLK_STS_OK);
	EXPECT_EQ(later.done.status, BLK_STS_IOERR);
	EXPECT_EQ(counts().calls(), 0) << "the file is not touched";
}

/* ---- end to end ----------------------------------------------------------------- */

class StoreLayoutTest : public SnapRig
{
};

/* Copy-on-write stores number blocks from the partition's start, and their
 * chunks take slots in order of first store, wherever they lie. */
TEST_F(StoreLayoutTest, origin_writes_store_old_blocks_at_their_slot_places)
{
	make_disk();
	std::vector<unsigned char> before = fill_pattern(part1, 0, 1 << 20, 8);
	ASSERT_EQ(start(part1), 0);
	int id = last_req.id;
	IoThread *t = run_io_thread(id, sim::RW_OPS, {}, 2 * 4096); /* every store reaches the file at once */
	ASSERT_EQ(thread_wait(id), 0);

	std::vector<unsigned char> now(4096, 0x99);
	for (unsigned long long blk : {100ull, 5ull, 101ull})
		ASSERT_EQ(origin_write(part1, blk * 4096, now.data(), now.size()), 0);
	/* Stores are queued; a snapshot read queued behind them returns once they are done. */
	std::vector<unsigned char> snap(4096);
	ASSERT_EQ(snap_read(id, 101 * 4096, snap.data(), snap.size()), 4096);
	auto old_block = [&](unsigned long long blk) {
		return std::vector<unsigned char>(before.begin() + (long)(blk * 4096),
						  before.begin() + (long)(blk * 4096 + 4096));
	};
	EXPECT_EQ(snap, old_block(101));

	std::ifstream in(sim::host_path(sim::host_file(tool, t->backing_fd)), std::ios::binary);
	std::vector<unsigned char> f{std::istreambuf_iterator<char>(in), {}};
	ASSERT_GE(f.size(), (size_t)(2 * SLOT));
	auto file_block = [&](loff_t off) {
		return std::vector<unsigned char>(f.begin() + off, f.begin() + off + 4096);
	};
	EXPECT_EQ(file_block(4 * 4096), old_block(100)) << "chunk 3, stored first, has slot 0";
	EXPECT_EQ(file_block(5 * 4096), old_block(101)) << "and keeps its blocks' order";
	EXPECT_EQ(file_block(SLOT + 5 * 4096), old_block(5)) << "chunk 0 has slot 1";
	EXPECT_EQ(file_block(SLOT), std::vector<unsigned char>(4096, 0)) << "the rest is zeroed";
	EXPECT_EQ(stop(id), 0);
}

} // namespace
