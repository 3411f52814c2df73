/* Block data to and from a backing file through a buffer in the I/O thread's process. */
#include "kapi.h"
#include "kfc.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

constexpr int BUF = 8192;

class KfcTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		sim::reset();
		proc = sim::create_process("snvctl");
		sim::run_as(sim::main_task(proc), [&] {
			addr = sim::map_user(proc, BUF);
			page = alloc_page(GFP_KERNEL);
		});
		ub = user_buffer{addr, BUF, 0, 0, 0, 0};
	}

	void TearDown() override
	{
		as_tool([&] {
			if (file)
				kernel_close_file(file);
			__free_page(page);
		});
		EXPECT_TRUE(sim::nothing_live()) << "pages and files are given back";
		EXPECT_TRUE(sim::violations().empty());
	}

	void as_tool(const std::function<void()> &fn) { sim::run_as(sim::main_task(proc), fn); }

	void open_file(const sim::FileOps &ops = sim::RW_OPS, const sim::FileFaults &faults = {})
	{
		fd = sim::install_file(proc, {}, ops, faults);
		ASSERT_GE(fd, 0);
		as_tool([&] { file = fget(fd); });
		ASSERT_NE(file, nullptr);
	}

	sim::FileCounts counts() { return sim::file_counts(sim::host_file(proc, fd)); }
	long file_calls() { return counts().calls(); }

	std::vector<char> file_bytes()
	{
		std::ifstream in(sim::host_path(sim::host_file(proc, fd)), std::ios::binary);
		return {std::istreambuf_iterator<char>(in), {}};
	}

	/* One piece of the page, filled with `fill` for a write. */
	ssize_t put(loff_t pos, unsigned int len, char fill, unsigned int off = 0)
	{
		std::memset((char *)page_address(page) + off, fill, len);
		bio_vec bv = {page, len, off};
		ssize_t r;
		as_tool([&] { r = bvec_to_file_f_op(1, file, &ub, &bv, pos); });
		return r;
	}

	ssize_t get(loff_t pos, unsigned int len, unsigned int off = 0)
	{
		std::memset((char *)page_address(page) + off, 0, len);
		bio_vec bv = {page, len, off};
		ssize_t r;
		as_tool([&] { r = bvec_to_file_f_op(0, file, &ub, &bv, pos); });
		return r;
	}

	ssize_t flush()
	{
		ssize_t r;
		as_tool([&] { r = flush_ub(file, &ub, 1); });
		return r;
	}

	char at(unsigned int off) { return ((char *)page_address(page))[off]; }

	sim::Process *proc = nullptr;
	unsigned long addr = 0;
	struct page *page = nullptr;
	struct file *file = nullptr;
	int fd = -1;
	user_buffer ub{};
};

TEST_F(KfcTest, writes_gather_in_the_window_and_go_out_in_one_call_when_full)
{
	open_file();
	EXPECT_EQ(put(0, 4096, 'a'), 4096);
	EXPECT_EQ(ub.pos, 4096);
	EXPECT_EQ(ub.file_pos, 4096);
	EXPECT_EQ(put(512, 512, 'b'), 512) << "a write inside the window overwrites in place";
	EXPECT_EQ(ub.pos, 4096);
	EXPECT_EQ(file_calls(), 0) << "nothing reaches the file before the buffer fills";

	EXPECT_EQ(put(4096, 4096, 'c'), 4096) << "a write at the window's end appends";
	EXPECT_EQ(counts().write.calls, 1) << "a full buffer goes out in one call";
	EXPECT_EQ(counts().write.bytes, BUF);
	EXPECT_EQ(ub.dirty, 0);
	EXPECT_EQ(ub.pos, BUF) << "and stays readable as clean data";

	std::vector<char> f = file_bytes();
	ASSERT_EQ(f.size(), (size_t)BUF);
	EXPECT_EQ(f[0], 'a');
	EXPECT_EQ(f[512], 'b');
	EXPECT_EQ(f[4096], 'c');

	clear_file_counts(sim::host_file(proc, fd));
	EXPECT_EQ(get(512, 512), 512);
	EXPECT_EQ(at(0), 'b') << "a read inside the window is served from the buffer";
	EXPECT_EQ(file_calls(), 0);
}

TEST_F(KfcTest, a_write_that_does_not_fit_ends_the_window)
{
	open_file();
	ASSERT_EQ(put(0, 4096, 'a'), 4096);
	EXPECT_EQ(put(100000, 512, 'z'), 512) << "a dirty window is written out first";
	EXPECT_EQ(counts().write.calls, 1);
	EXPECT_EQ(counts().write.bytes, 4096) << "the held bytes, in one call";
	EXPECT_EQ(ub.pos, 512) << "the new window starts at the data";
	EXPECT_EQ(ub.file_pos, 100512);

	/* A clean window is dropped without file I/O. */
	ub.dirty = 0;
	clear_file_counts(sim::host_file(proc, fd));
	EXPECT_EQ(put(500000, 512, 'y'), 512);
	EXPECT_EQ(file_calls(), 0);
	EXPECT_EQ(ub.pos, 512);
}

TEST_F(KfcTest, a_read_miss_fills_the_whole_buffer_and_accepts_a_short_end)
{
	open_file();
	ASSERT_EQ(put(0, 4096, 'r'), 4096);
	ASSERT_EQ(flush(), 4096);
	ASSERT_EQ(ub.pos, 0);

	EXPECT_EQ(get(1024, 1024), 1024) << "the end of the file may cut the fill short";
	EXPECT_EQ(at(0), 'r');
	EXPECT_EQ(counts().read.calls, 1);
	EXPECT_EQ(ub.pos, 4096 - 1024) << "the fill asked for the whole capacity and kept what came";

	ub.pos = 0;
	sim::klog_clear();
	EXPECT_EQ(get(4000, 512), 0) << "fewer bytes than asked for is a failure";
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: An error occurred while reading from file: offset 4096, "
				       "length 8192, got 96, needed 512"));
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: An error occurred while reading from backing buffer!"));
}

struct FailureCase {
	const char *name;
	sim::FileOps ops;
	sim::FileFaults faults;
	int rw;
	std::vector<std::string> lines;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
	*os << c.name;
}

class KfcFailureTest : public KfcTest, public ::testing::WithParamInterface<FailureCase>
{
};

/* Each failure reaches the block transfer as 0, after its own message. */
TEST_P(KfcFailureTest, transfer_fails_with_its_messages)
{
	const FailureCase &c = GetParam();
	open_file(c.ops, c.faults);
	if (c.rw == 0 && c.ops.write) {
		ASSERT_EQ(put(0, 4096, 'd'), 4096);
		ASSERT_EQ(flush(), 4096);
	}
	if (c.rw)
		ASSERT_EQ(put(0, 4096, 'w'), 4096) << "held in the buffer";
	sim::klog_clear();
	ssize_t r = c.rw ? put(4096, 4096, 'w') : get(0, 512); /* the write fills the buffer */
	EXPECT_EQ(r, 0) << c.name;
	for (const std::string &line : c.lines)
		EXPECT_TRUE(sim::klog_contains(line)) << c.name << ": " << line;
}

INSTANTIATE_TEST_SUITE_P(
	Kfc, KfcFailureTest,
	::testing::Values(FailureCase{"enospc",
				      sim::RW_OPS,
				      {.enospc_after = 0},
				      1,
				      {"snv: ERROR: Out of space on file: offset 0, length 8192",
				       "snv: ERROR: An error occurred while writing to backing buffer!"}},
			  FailureCase{"eio_write",
				      sim::RW_OPS,
				      {.eio_writes = true},
				      1,
				      {"snv: ERROR: An error occurred while writing to file: offset 0, "
				       "length 8192, got -5 @ "}},
			  FailureCase{"eio_read",
				      sim::RW_OPS,
				      {.eio_reads = true},
				      0,
				      {"snv: ERROR: An error occurred while reading from file: offset 0, "
				       "length 8192, got -5, needed 512",
				       "snv: ERROR: An error occurred while reading from backing buffer!"}},
			  FailureCase{"short_read",
				      sim::RW_OPS,
				      {.short_read_max = 256},
				      0,
				      {"snv: ERROR: An error occurred while reading from file: offset 256, "
				       "length 8192, got 256, needed 512",
				       "snv: ERROR: An error occurred while reading from backing buffer!"}},
			  FailureCase{"no_read_operation",
				      sim::NO_OPS,
				      {},
				      0,
				      {"snv: ERROR: I don't know how to read with this file!",
				       "snv: ERROR: An error occurred while reading from file: offset 0, "
				       "length 8192, got -5, needed 512"}},
			  FailureCase{"no_write_operation",
				      sim::NO_OPS,
				      {},
				      1,
				      {"snv: ERROR: I don't know how to write with this file!",
				       "snv: ERROR: An error occurred while writing to file: offset 0, "
				       "length 8192, got -5 @ "}}),
	[](const auto &info) { return std::string(info.param.name); });

/* A write-out names the window's own start; a write the file cuts short is a failure too. */
TEST_F(KfcTest, failed_write_out_reports_the_window_and_clears_dirty)
{
	open_file(sim::RW_OPS, {.enospc_after = 5120});
	ASSERT_EQ(put(8192, 4096, 'e'), 4096);
	sim::klog_clear();
	EXPECT_EQ(put(12288, 4096, 'f'), 0) << "the full buffer's write-out is cut short";
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: An error occurred while writing to file: offset 13312, "
				       "length 8192, got 5120 @ "))
		<< "the offset printed includes the bytes that did move";
	EXPECT_EQ(ub.dirty, 0) << "the failed bytes are not retried";

	ASSERT_EQ(put(40960, 4096, 'g'), 4096) << "a new window";
	sim::klog_clear();
	as_tool([&] { EXPECT_EQ(flush_ub(file, &ub, 0), -1); });
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Out of space on file: offset 40960, length 4096"));
	EXPECT_EQ(ub.dirty, 0);
	EXPECT_EQ(ub.pos, 4096) << "without reset the window stays";
}

/* A fill that fails may have overwritten part of the buffer, so the old window must not be served. */
TEST_F(KfcTest, failed_fill_leaves_the_buffer_empty)
{
	open_file();
	ASSERT_EQ(put(0, 4096, 'a'), 4096);
	ASSERT_EQ(put(4096, 4096, 'a'), 4096);
	ASSERT_EQ(put(8192, 1024, 'b'), 1024);
	ASSERT_EQ(flush(), 1024);
	ASSERT_EQ(get(0, 512), 512);
	ASSERT_EQ(ub.pos, BUF) << "the window holds the file's first 8192 bytes";

	EXPECT_EQ(get(8704, 1024), 0) << "only 512 bytes remain at that offset";
	EXPECT_EQ(ub.pos, 0) << "the failed fill left nothing held";
	EXPECT_EQ(get(0, 512), 512);
	EXPECT_EQ(at(0), 'a') << "a read of the old window sees the file, not the failed fill's bytes";
}

TEST_F(KfcTest, neither_read_nor_write_counts_the_piece_as_done)
{
	open_file();
	bio_vec bv = {page, 512, 0};
	as_tool([&] { EXPECT_EQ(bvec_to_file_f_op(2, file, &ub, &bv, 0), 512); });
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: I/O on file was not a READ or a WRITE!"));
	EXPECT_EQ(file_calls(), 0);
}

TEST_F(KfcTest, iterator_only_files_move_the_same_bytes)
{
	open_file(sim::ITER_OPS);
	ASSERT_EQ(put(0, 4096, 'i'), 4096);
	ASSERT_EQ(put(4096, 4096, 'j'), 4096);
	EXPECT_EQ(counts().write_iter.calls, 1);
	ub.pos = 0;
	EXPECT_EQ(get(4096, 4096), 4096);
	EXPECT_EQ(at(0), 'j');
	EXPECT_EQ(counts().read_iter.calls, 1);
}

TEST_F(KfcTest, bad_buffer_no_file_and_empty_writes_are_failures)
{
	open_file();
	sim::klog_clear();
	ub.addr = 0x10; /* not in the process's memory */
	EXPECT_EQ(put(0, 512, 'x'), 0);
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: Error copying 512 bytes to user space at address "));
	ub.addr = addr;

	EXPECT_EQ(put(0, 0, 'x'), 0) << "a zero-length write counts as failed";

	struct file *none = nullptr;
	std::swap(file, none);
	sim::klog_clear();
	as_tool([&] { EXPECT_EQ(buf_to_file_f_op(1, nullptr, (char *)addr, 0, 512, 512), 0); });
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: An IO error occurred: file no longer exists."));
	std::swap(file, none);
}

TEST_F(KfcTest, populate_writes_out_dirty_bytes_then_fills)
{
	open_file();
	ASSERT_EQ(put(0, 4096, 'p'), 4096);
	as_tool([&] { EXPECT_EQ(populate_ub(file, &ub, 0, 4096), 4096); });
	EXPECT_EQ(counts().write.bytes, 4096) << "the dirty window went out first";
	EXPECT_EQ(ub.pos, 4096);
	EXPECT_EQ(ub.dirty, 0);
	as_tool([&] { EXPECT_EQ(populate_ub(file, &ub, 0, 8192), -1) << "fewer bytes than needed"; });
}

} // namespace
