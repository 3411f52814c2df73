/*
 * Queued block requests carried out against the backing file: where each
 * chunk lands, how new slots are zero-filled, how failures end a request,
 * and that a read always sees the latest bytes whichever buffer holds them.
 * Requests are handed to processBIO directly, as the I/O thread does.
 */
#include "chunk.h"
#include "cow.h"
#include "kfc.h"
#include "session.h"
#include "snap_rig.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

using namespace snvtest;

namespace
{

constexpr loff_t SLOT = 131072;
constexpr unsigned char GARBAGE = 0xEE;

struct Completion {
	int calls = 0;
	blk_status_t status = 0;
};

void note_completion(struct bio *b)
{
	auto *c = (Completion *)kapi_bio_private(b);
	c->calls++;
	c->status = kapi_bio_status(b);
}

/* Equal bytes, or where they first differ. */
::testing::AssertionResult same_bytes(const std::vector<unsigned char> &got,
				      const std::vector<unsigned char> &want)
{
	if (got.size() != want.size())
		return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size();
	auto m = std::mismatch(got.begin(), got.end(), want.begin());
	if (m.first == got.end())
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "byte " << (m.first - got.begin()) << " is " << (int)*m.first
					     << " instead of " << (int)*m.second;
}

std::vector<unsigned char> pattern(size_t len, unsigned seed)
{
	std::vector<unsigned char> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = (unsigned char)(seed * 37 + i / 512 * 11 + i % 251 + 1);
	return v;
}

struct Serving {
	unsigned int blk_size = 4096;
	int buffer_size = 65536;
	sim::FileOps ops = sim::RW_OPS;
	sim::FileFaults faults{};
};

class BioServiceTest : public ModuleTest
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
		if (cs) {
			as_tool([&] { kernel_close_file(file); });
			free_extent_map(em);
			kfree(cs->errorMsg);
			kfree(cs);
		}
		ModuleTest::TearDown();
	}

	/* A session as the I/O thread sees it, over a backing file whose first
	 * slots hold garbage, so that only zero-filling makes them zero. */
	void serve(const Serving &s = {})
	{
		cs = alloc_cow_session();
		cs->blk_size = s.blk_size;
		cs->chunk_len = (unsigned int)(SLOT / s.blk_size);
		cs->errorMsg = (char *)kzalloc(256, GFP_KERNEL);
		ASSERT_EQ(init_extent_map(&em), 1);
		buffer = sim::map_user(tool, (size_t)s.buffer_size);
		ubread = user_buffer{buffer, (int)s.blk_size, 0, 0, 0, 0};
		ubwrite = user_buffer{buffer + s.blk_size, s.buffer_size - (int)s.blk_size, 0, 0, 0, 0};
		fd = sim::install_file(tool, {}, s.ops, s.faults);
		ASSERT_GE(fd, 0);
		{
			std::ofstream out(path(), std::ios::binary);
			std::vector<char> junk(4 * SLOT, (char)GARBAGE);
			out.write(junk.data(), (std::streamsize)junk.size());
		}
		as_tool([&] { file = fget(fd); });
		ASSERT_NE(file, nullptr);
		sim::clear_file_counts(host());
	}

	void as_tool(const std::function<void()> &fn) { sim::run_as(sim::main_task(tool), fn); }
	sim::HostFile *host() { return sim::host_file(tool, fd); }
	std::string path() { return sim::host_path(host()); }
	sim::FileCounts counts() { return sim::file_counts(host()); }

	std::vector<unsigned char> file_bytes()
	{
		std::ifstream in(path(), std::ios::binary);
		return {std::istreambuf_iterator<char>(in), {}};
	}

	void poke_file(loff_t off, size_t len, unsigned char value)
	{
		std::fstream f(path(), std::ios::binary | std::ios::in | std::ios::out);
		f.seekp(off);
		std::vector<char> bytes(len, (char)value);
		f.write(bytes.data(), (std::streamsize)len);
	}

	/* Whatever still waits in ubwrite goes to the file. */
	void flush()
	{
		as_tool([&] { ASSERT_GE(flush_ub(file, &ubwrite, 0), 0); });
	}

	/* One request of len bytes at sector, its data in one run of pages
	 * starting at page_offset; reads fill data. The completion's status. */
	blk_status_t request(bool write, sector_t sector, unsigned char *data, unsigned int len,
			     unsigned int page_offset = 0)
	{
		unsigned int pages = (page_offset + len + 4095) / 4096;
		unsigned int order = pages <= 1 ? 0 : pages <= 2 ? 1 : 2;
		struct page *pg = alloc_pages(GFP_KERNEL, order);
		auto *mem = (unsigned char *)page_address(pg) + page_offset;
		if (write)
			std::memcpy(mem, data, len);
		else
			std::memset(mem, 0xAB, len);
		struct bio *bio = kapi_bio_alloc_bioset(GFP_KERNEL, 1, kapi_fs_bio_set(), "test");
		EXPECT_EQ(bio_add_page(bio, pg, len, page_offset), (int)len);
		kapi_bio_set_opf(bio, write ? REQ_OP_WRITE : REQ_OP_READ);
		kapi_bio_iter(bio)->bi_sector = sector;
		Completion done;
		kapi_bio_set_end_io(bio, note_completion);
		kapi_bio_set_private(bio, &done);
		as_tool([&] { processBIO(cs, &pos, &ubread, &ubwrite, em, file, bio); });
		EXPECT_EQ(done.calls, 1) << "processBIO completes every request exactly once";
		if (!write)
			std::memcpy(data, mem, len);
		bio_put(bio);
		__free_pages(pg, order);
		return done.status;
	}

	blk_status_t write_at(sector_t sector, std::vector<unsigned char> data, unsigned int page_offset = 0)
	{
		return request(true, sector, data.data(), (unsigned int)data.size(), page_offset);
	}

	std::vector<unsigned char> read_at(sector_t sector, unsigned int len, blk_status_t *status = nullptr,
					   unsigned int page_offset = 0)
	{
		std::vector<unsigned char> data(len);
		blk_status_t st = request(false, sector, data.data(), len, page_offset);
		if (status)
			*status = st;
		else
			EXPECT_EQ(st, BLK_STS_OK) << "the read at sector " << sector << " is served";
		return data;
	}

	std::string error_text() { return std::string(cs->errorMsg); }

	/* The lines holding each text appear in this order in the log. */
	static void expect_in_order(const std::vector<std::string> &texts)
	{
		std::vector<sim::LogLine> log = sim::klog();
		size_t at = 0;
		for (const std::string &t : texts) {
			auto it = std::find_if(log.begin() + (long)at, log.end(), [&](const sim::LogLine &l) {
				return l.text.find(t) != std::string::npos;
			});
			EXPECT_NE(it, log.end()) << "logged, after the lines before it: " << t;
			if (it == log.end())
				return;
			EXPECT_EQ(it->level, 3) << "at error level: " << t;
			at = (size_t)(it - log.begin()) + 1;
		}
	}

	sim::Process *tool = nullptr;
	cow_session *cs = nullptr;
	extent_map *em = nullptr;
	unsigned long buffer = 0;
	user_buffer ubread{}, ubwrite{};
	struct file *file = nullptr;
	int fd = -1;
	unsigned long long pos = 0;
};

/* ---- the slot layout ---------------------------------------------------- */

class SlotLayoutTest : public BioServiceTest, public ::testing::WithParamInterface<sim::Fallocate>
{
};

TEST_P(SlotLayoutTest, chunks_take_slots_in_order_of_first_write_zeroed_once)
{
	Serving s;
	s.ops.fallocate = GetParam();
	serve(s);
	auto a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(4096, 3);

	ASSERT_EQ(write_at(5 * 8, a), BLK_STS_OK);
	EXPECT_EQ(pos, 1u) << "the first store takes slot 0";
	flush();
	poke_file(9 * 4096, 4096, GARBAGE); /* a block of slot 0 never written */
	ASSERT_EQ(write_at(7 * 8, b), BLK_STS_OK);
	EXPECT_EQ(pos, 1u) << "another block of the same chunk uses the same slot";
	ASSERT_EQ(write_at(1000 * 8, c), BLK_STS_OK);
	EXPECT_EQ(pos, 2u) << "a block of another chunk takes the next slot";
	flush();

	std::vector<unsigned char> f = file_bytes();
	ASSERT_GE(f.size(), (size_t)(2 * SLOT));
	std::vector<unsigned char> want(2 * SLOT, 0);
	std::copy(a.begin(), a.end(), want.begin() + 5 * 4096);
	std::copy(b.begin(), b.end(), want.begin() + 7 * 4096);
	std::fill(want.begin() + 9 * 4096, want.begin() + 10 * 4096, GARBAGE);
	std::copy(c.begin(), c.end(), want.begin() + SLOT + (1000 % 32) * 4096);
	for (loff_t off = 0; off < 2 * SLOT; off += 512)
		ASSERT_TRUE(std::equal(want.begin() + off, want.begin() + off + 512, f.begin() + off))
			<< "layout: file sector at " << off
			<< " holds its block's data, or zeros of the slot's fill (the garbage block was not "
			   "zeroed again)";

	EXPECT_TRUE(same_bytes(read_at(1000 * 8, 4096), c)) << "the far chunk reads back from slot 1";
	EXPECT_TRUE(same_bytes(read_at(5 * 8, 4096), a));

	long fallocate_calls = counts().fallocate.calls;
	size_t failed = sim::klog_count("snv: ERROR: zeroBlock: fallocate failed:");
	switch (GetParam()) {
	case sim::Fallocate::ZeroRange:
		EXPECT_EQ(fallocate_calls, 2) << "one zero-range call per new slot";
		EXPECT_EQ(failed, 0u);
		break;
	case sim::Fallocate::NotSupported:
		EXPECT_EQ(fallocate_calls, 2);
		EXPECT_EQ(failed, 0u) << "an unsupported zero range falls back to writes silently";
		break;
	case sim::Fallocate::Fails:
		EXPECT_EQ(sim::klog_count("snv: ERROR: zeroBlock: fallocate failed: -5"), 2u)
			<< "any other fallocate error is logged, then zeroing falls back to writes";
		break;
	case sim::Fallocate::None:
		EXPECT_EQ(fallocate_calls, 0);
		EXPECT_EQ(failed, 0u);
		break;
	}
	EXPECT_EQ(error_text(), "") << "the session stays healthy";
}

INSTANTIATE_TEST_SUITE_P(Fallocate, SlotLayoutTest,
			 ::testing::Values(sim::Fallocate::ZeroRange, sim::Fallocate::NotSupported,
					   sim::Fallocate::Fails, sim::Fallocate::None),
			 [](const auto &info) {
				 switch (info.param) {
				 case sim::Fallocate::ZeroRange:
					 return std::string("zero_range");
				 case sim::Fallocate::NotSupported:
					 return std::string("not_supported");
				 case sim::Fallocate::Fails:
					 return std::string("fails");
				 default:
					 return std::string("none");
				 }
			 });

struct PieceCase {
	const char *name;
	sector_t sector;
	unsigned int len;
	unsigned int page_offset;
};

class PieceTest : public BioServiceTest, public ::testing::WithParamInterface<PieceCase>
{
};

/* Chunk 0 lives in slot 0, so its bytes sit in the file at their own origin offset. */
TEST_P(PieceTest, request_lands_at_its_sectors_place_and_reads_back)
{
	const PieceCase &c = GetParam();
	serve();
	auto data = pattern(c.len, 9);
	ASSERT_EQ(write_at(c.sector, data, c.page_offset), BLK_STS_OK);
	flush();

	std::vector<unsigned char> f = file_bytes();
	ASSERT_GE(f.size(), (size_t)SLOT);
	loff_t at = (loff_t)c.sector * 512;
	EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + at))
		<< "the data sits at its sectors' place";
	EXPECT_TRUE(
		std::all_of(f.begin(), f.begin() + at, [](unsigned char x) { return x == 0; }) &&
		std::all_of(f.begin() + at + c.len, f.begin() + SLOT, [](unsigned char x) { return x == 0; }))
		<< "the rest of the slot is zero";

	EXPECT_TRUE(same_bytes(read_at(c.sector, c.len, nullptr, (c.page_offset + 512) % 4096), data))
		<< "it reads back, also into pages cut differently";
}

INSTANTIATE_TEST_SUITE_P(Pieces, PieceTest,
			 ::testing::Values(PieceCase{"sector_in_mid_block", 3 * 8 + 5, 512, 0},
					   PieceCase{"block_across_two_pages", 2 * 8, 4096, 512},
					   PieceCase{"two_blocks_in_one_request", 4 * 8, 8192, 0},
					   PieceCase{"sectors_across_a_block_boundary", 6 * 8 + 6, 1536,
						     3584}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(BioServiceTest, read_of_a_block_still_in_ubwrite_is_served_without_file_io)
{
	serve();
	auto data = pattern(4096, 4);
	ASSERT_EQ(write_at(3 * 8, data), BLK_STS_OK);
	ASSERT_EQ(ubwrite.dirty, 1) << "the store waits in ubwrite";
	sim::clear_file_counts(host());
	EXPECT_TRUE(same_bytes(read_at(3 * 8, 4096), data));
	EXPECT_TRUE(same_bytes(read_at(3 * 8 + 2, 512),
			       std::vector<unsigned char>(data.begin() + 1024, data.begin() + 1536)));
	EXPECT_EQ(counts().calls(), 0) << "reads inside ubwrite's window need no file I/O";
}

/* ---- failures ------------------------------------------------------------ */

struct FailCase {
	const char *name;
	bool write;
	sector_t sector;
	unsigned int len;
	std::function<void(Serving &)> arrange;
	std::function<void()> inject;
	std::vector<std::string> lines; /* in order, before "Failed to do file io!" */
	unsigned long long pos_after;
};

void PrintTo(const FailCase &c, std::ostream *os)
{
	*os << c.name;
}

class FailTest : public BioServiceTest, public ::testing::WithParamInterface<FailCase>
{
};

/* Every failed request ends alike: its own messages, "Failed to do file io!",
 * the session invalidated with FILE IO ERROR, the request ended with an I/O error. */
TEST_P(FailTest, failed_request_invalidates_the_session)
{
	const FailCase &c = GetParam();
	Serving s;
	if (c.arrange)
		c.arrange(s);
	serve(s);
	if (c.inject)
		c.inject();
	sim::klog_clear();
	blk_status_t st;
	if (c.write)
		st = write_at(c.sector, pattern(c.len, 5));
	else
		read_at(c.sector, c.len, &st);
	sim::clear_faults();

	EXPECT_EQ(st, BLK_STS_IOERR) << "a request that failed does not report success";
	std::vector<std::string> lines = c.lines;
	lines.push_back("snv: ERROR: Failed to do file io!");
	expect_in_order(lines);
	EXPECT_EQ(error_text(), "FILE IO ERROR");
	EXPECT_EQ(pos, c.pos_after) << "slot counter after the failure";
}

INSTANTIATE_TEST_SUITE_P(
	Failures, FailTest,
	::testing::Values(
		FailCase{"read_before_write_block",
			 false,
			 40 * 8,
			 4096,
			 {},
			 {},
			 {"snv: ERROR: READ BEFORE WRITE: blk: 40, RW: 0, POS: 0",
			  "snv: ERROR: Failed to do IO on block, return value -1 expected 4096"},
			 0},
		FailCase{"read_before_write_sector",
			 false,
			 40 * 8 + 3,
			 512,
			 {},
			 {},
			 {"snv: ERROR: READ BEFORE WRITE: blk: 40, RW: 0, POS: 0"},
			 0},
		FailCase{"map_addition_block",
			 true,
			 0,
			 4096,
			 {},
			 [] { sim::fail_site("extent_add", sim::Fault::Slab); },
			 {"snv: ERROR: processBlocks: Failed to add extent 0 -> 0 ",
			  "snv: ERROR: Failed to do IO on block, return value -1 expected 4096"},
			 0},
		FailCase{"map_addition_sector",
			 true,
			 1,
			 512,
			 {},
			 [] { sim::fail_site("extent_add", sim::Fault::Slab); },
			 {"snv: ERROR: processSectors: Failed to add extent 0 -> 0"},
			 0},
		FailCase{"zero_fill_without_a_page",
			 true,
			 0,
			 4096,
			 [](Serving &s) {
				 s.ops.fallocate = sim::Fallocate::Fails;
				 s.faults.fallocate_error = -5;
			 },
			 [] { sim::fail_site("zeroBlocks", sim::Fault::Page); },
			 {"snv: ERROR: zeroBlock: fallocate failed: -5",
			  "snv: ERROR: zeroBlock: Failed to allocate page!",
			  "snv: ERROR: processBlocks: Failed to zero out extent 0 -> 0",
			  "snv: ERROR: Failed to do IO on block, return value -1 expected 4096"},
			 1},
		FailCase{"zero_fill_write_fails_sector",
			 true,
			 2,
			 512,
			 [](Serving &s) {
				 s.ops.fallocate = sim::Fallocate::None;
				 s.buffer_size = 2 * 4096;
				 s.faults.enospc_after = 0;
			 },
			 {},
			 {"snv: ERROR: Out of space on file: offset 0, length 4096",
			  "snv: ERROR: An error occurred while writing to backing buffer!",
			  "snv: ERROR: processSectors: Failed to zero out extent 0 -> 0"},
			 1},
		FailCase{"store_write_out_fails",
			 true,
			 8,
			 4096,
			 [](Serving &s) {
				 s.buffer_size = 2 * 4096;
				 s.faults.enospc_after = 0;
			 },
			 {},
			 {"snv: ERROR: Out of space on file: offset 4096, length 4096",
			  "snv: ERROR: An error occurred while writing to backing buffer!",
			  "snv: ERROR: Failed to do IO on block, return value 0 expected 4096"},
			 1},
		/* The whole block is stored; the 256 bytes after it are no sector and fail the request. */
		FailCase{"partial_sector_is_not_handled", true, 0, 4096 + 256, {}, {}, {}, 1}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(BioServiceTest, request_of_a_stopped_or_failed_session_ends_with_io_error_untouched)
{
	for (bool shut_down : {true, false}) {
		SCOPED_TRACE(shut_down ? "shut down" : "in error");
		serve();
		if (shut_down)
			atomic_inc(&cs->sd);
		else
			invalidate_session(cs, "SOME ERROR");
		blk_status_t st;
		EXPECT_EQ(write_at(0, pattern(4096, 1)), BLK_STS_IOERR) << "a write is not stored";
		read_at(0, 4096, &st);
		EXPECT_EQ(st, BLK_STS_IOERR) << "a read is not served";
		EXPECT_EQ(counts().calls(), 0) << "the file is not touched";
		EXPECT_EQ(pos, 0u) << "no slot is given out";
		EXPECT_EQ(error_text(), shut_down ? "" : "SOME ERROR")
			<< "the session's error text is not replaced";

		as_tool([&] { kernel_close_file(file); });
		free_extent_map(em);
		kfree(cs->errorMsg);
		kfree(cs);
		cs = nullptr;
		pos = 0;
	}
}

/* ---- coherence of the two buffers ----------------------------------------- */

struct Step {
	bool write;
	sector_t sector;
	unsigned int len;
};

struct CoherenceCase {
	const char *name;
	std::vector<Step> steps;
};

void PrintTo(const CoherenceCase &c, std::ostream *os)
{
	*os << c.name;
}

/* The snapshot image as the requests so far made it, for chunks with a slot. */
class Model
{
      public:
	void write(sector_t sector, const std::vector<unsigned char> &data)
	{
		for (size_t i = 0; i < data.size(); i++)
			bytes_[(loff_t)sector * 512 + (loff_t)i] = data[i];
	}
	std::vector<unsigned char> read(sector_t sector, unsigned int len) const
	{
		std::vector<unsigned char> out(len, 0);
		for (unsigned int i = 0; i < len; i++) {
			auto it = bytes_.find((loff_t)sector * 512 + i);
			if (it != bytes_.end())
				out[i] = it->second;
		}
		return out;
	}

      private:
	std::map<loff_t, unsigned char> bytes_;
};

class CoherenceTest : public BioServiceTest, public ::testing::WithParamInterface<CoherenceCase>
{
};

TEST_P(CoherenceTest, read_after_write_sees_the_latest_bytes)
{
	Serving s;
	s.buffer_size = 3 * 4096; /* ubwrite holds two blocks, so windows move often */
	serve(s);
	Model model;
	unsigned seed = 1;
	for (const Step &st : GetParam().steps) {
		if (st.write) {
			auto data = pattern(st.len, seed++);
			ASSERT_EQ(write_at(st.sector, data), BLK_STS_OK);
			model.write(st.sector, data);
		} else {
			EXPECT_TRUE(same_bytes(read_at(st.sector, st.len), model.read(st.sector, st.len)))
				<< "a read of " << st.len << " bytes at sector " << st.sector
				<< " returns what was last written there";
		}
	}
	EXPECT_EQ(error_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CoherenceTest,
	::testing::Values(
		/* The read only partly overlaps dirty bytes of ubwrite: they must reach the file first. */
		CoherenceCase{"read_partly_over_dirty_ubwrite",
			      {{true, 8, 4096}, {true, 16 + 2, 1024}, {false, 16, 4096}}},
		/* ubread holds the block; a later write must not leave it serving the old bytes. */
		CoherenceCase{"write_after_read_drops_ubread",
			      {{true, 8, 4096},
			       {true, 100 * 8, 8192},
			       {false, 8, 4096},
			       {true, 8, 4096},
			       {true, 200 * 8, 8192},
			       {false, 8, 4096}}},
		/* A sector read fills ubread past its block, over bytes still dirty in ubwrite. */
		CoherenceCase{"read_ahead_over_dirty_ubwrite",
			      {{true, 8, 4096},
			       {true, 100 * 8, 4096},
			       {true, 16, 4096},
			       {false, 8 + 1, 512},
			       {true, 300 * 8, 4096},
			       {false, 16, 512},
			       {false, 16, 4096}}},
		/* Sector writes inside a block whose whole-block read sits in ubread. */
		CoherenceCase{"sector_write_into_a_block_held_by_ubread",
			      {{true, 8, 4096},
			       {true, 100 * 8, 8192},
			       {false, 8, 4096},
			       {true, 8 + 3, 512},
			       {false, 8, 4096},
			       {false, 8 + 3, 512}}}),
	[](const auto &info) { return std::string(info.param.name); });

/* Random mixes of whole-block and sector requests over two chunks, against a
 * model of the image, with staging buffers of two and five blocks and both a
 * 4096- and a 1024-byte block size. */
TEST_F(BioServiceTest, random_requests_always_read_the_latest_bytes)
{
	for (unsigned int blk : {4096u, 1024u}) {
		for (int blocks : {2, 5}) {
			for (unsigned seed = 1; seed <= 6; seed++) {
				SCOPED_TRACE("block " + std::to_string(blk) + ", buffer of " +
					     std::to_string(blocks) + " blocks, seed " +
					     std::to_string(seed));
				Serving s;
				s.blk_size = blk;
				s.buffer_size = (blocks + 1) * (int)blk;
				serve(s);
				std::mt19937 rng(seed);
				Model model;
				unsigned int spb = blk / 512;
				std::set<u64> chunks_with_slot;
				for (int op = 0; op < 300; op++) {
					/* blocks 0..5 of chunk 0 and of chunk 3 */
					u64 block = (rng() % 6) + (rng() % 2 ? 3ull * cs->chunk_len : 0);
					bool whole = rng() % 2;
					unsigned int first = whole ? 0 : rng() % spb;
					unsigned int count = whole ? spb : 1 + rng() % (spb - first);
					sector_t sector = block * spb + first;
					bool write =
						rng() % 2 || !chunks_with_slot.count(block / cs->chunk_len);
					if (write) {
						auto data = pattern(count * 512, (unsigned)rng());
						ASSERT_EQ(write_at(sector, data), BLK_STS_OK);
						model.write(sector, data);
						chunks_with_slot.insert(block / cs->chunk_len);
					} else {
						ASSERT_TRUE(same_bytes(read_at(sector, count * 512),
								       model.read(sector, count * 512)))
							<< "op " << op << ": a read of " << count
							<< " sectors at sector " << sector
							<< " sees the last write";
					}
				}
				ASSERT_EQ(error_text(), "");
				as_tool([&] { kernel_close_file(file); });
				free_extent_map(em);
				kfree(cs->errorMsg);
				kfree(cs);
				cs = nullptr;
				pos = 0;
			}
		}
	}
}

/* ---- end to end ----------------------------------------------------------- */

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
	EXPECT_TRUE(same_bytes(
		snap, std::vector<unsigned char>(before.begin() + 101 * 4096, before.begin() + 102 * 4096)));

	std::ifstream in(sim::host_path(sim::host_file(tool, t->backing_fd)), std::ios::binary);
	std::vector<unsigned char> f{std::istreambuf_iterator<char>(in), {}};
	ASSERT_GE(f.size(), (size_t)(2 * SLOT));
	auto old_block = [&](unsigned long long blk) {
		return std::vector<unsigned char>(before.begin() + (long)(blk * 4096),
						  before.begin() + (long)(blk * 4096 + 4096));
	};
	auto file_block = [&](loff_t off) {
		return std::vector<unsigned char>(f.begin() + off, f.begin() + off + 4096);
	};
	EXPECT_TRUE(same_bytes(file_block(4 * 4096), old_block(100))) << "chunk 3, stored first, has slot 0";
	EXPECT_TRUE(same_bytes(file_block(5 * 4096), old_block(101))) << "and keeps its blocks' order";
	EXPECT_TRUE(same_bytes(file_block(SLOT + 5 * 4096), old_block(5))) << "chunk 0 has slot 1";
	EXPECT_TRUE(same_bytes(file_block(SLOT), std::vector<unsigned char>(4096, 0)))
		<< "the rest is zeroed";
	EXPECT_EQ(stop(id), 0);
}

} // namespace
