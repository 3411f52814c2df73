/* Bytes between a buffer in the I/O thread's process and a backing file, through the file's own operations.
 */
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
		// addr and mem name the same 8192 bytes: addr is the process's own address, which the code
		// under test is given, and mem is the pointer through which the test fills and inspects
		// them.
		addr = sim::map_user(proc, BUF);
		mem = (char *)sim::user_ptr(proc, addr, BUF);
	}

	void TearDown() override
	{
		// file is null here when a test opened nothing or has closed it already, so the close also
		// runs with null. It comes before the checks because an open file would still count as
		// live.
		as_tool([&] { kernel_close_file(file); });
		EXPECT_TRUE(sim::nothing_live()) << "files are given back";
		EXPECT_TRUE(sim::violations().empty());
	}

	// Descriptors and user addresses mean something only inside their process, so fget, the
	// transfer and the close all run as proc's main task.
	void as_tool(const std::function<void()> &fn) { sim::run_as(sim::main_task(proc), fn); }

	void open_file(const sim::FileOps &ops = sim::RW_OPS, const sim::FileFaults &faults = {})
	{
		fd = sim::install_file(proc, {}, ops, faults);
		ASSERT_GE(fd, 0);
		as_tool([&] { file = fget(fd); });
		ASSERT_NE(file, nullptr);
	}

	sim::FileCounts counts() { return sim::file_counts(sim::host_file(proc, fd)); }

	std::vector<char> file_bytes()
	{
		std::ifstream in(sim::host_path(sim::host_file(proc, fd)), std::ios::binary);
		return {std::istreambuf_iterator<char>(in), {}};
	}

	/* s bytes of the buffer at pos, filled with `fill` for a write. */
	ssize_t io(int rw, loff_t pos, ssize_t s, ssize_t need, char fill = 0)
	{
		// For a read, fill stays 0 and wipes what an earlier write left, so a 'w' found afterwards
		// must have come from the file.
		std::memset(mem, fill, (size_t)s);
		ssize_t r;
		as_tool([&] { r = buf_to_file_f_op(rw, file, (char *)addr, pos, s, need); });
		return r;
	}

	sim::Process *proc = nullptr;
	unsigned long addr = 0;
	char *mem = nullptr;
	struct file *file = nullptr;
	int fd = -1;
};

/* Both kinds of file move the same bytes; a read the file's end cuts short
 * still serves when it covers what was needed. */
TEST_F(KfcTest, plain_and_iterator_files_move_the_bytes_and_a_covering_short_read_is_enough)
{
	for (const sim::FileOps &ops : {sim::RW_OPS, sim::ITER_OPS}) {
		bool iter = ops.write_iter;
		SCOPED_TRACE(iter ? "iterator file" : "plain file");
		open_file(ops);
		// Starts at 4096, so the file must end at 4096 + 4096 = 8192 though the test never wrote
		// its first half.
		EXPECT_EQ(io(1, 4096, 4096, 4096, 'w'), 4096);
		std::vector<char> f = file_bytes();
		ASSERT_EQ(f.size(), 8192u);
		EXPECT_EQ(f[4096], 'w');
		EXPECT_EQ(f[8191], 'w');

		// 8192 bytes are asked for at 6144, but the file ends at 8192, so 8192 - 6144 = 2048
		// arrive. That covers the 1024 needed, and the count returned is what really moved.
		EXPECT_EQ(io(0, 6144, BUF, 1024), 2048) << "the end of the file cut the read short";
		EXPECT_EQ(mem[0], 'w');
		EXPECT_EQ(mem[2047], 'w');
		sim::FileCounts n = counts();
		EXPECT_EQ((iter ? n.write_iter : n.write).calls, 1);
		EXPECT_EQ((iter ? n.read_iter : n.read).calls, 1);
		as_tool([&] { kernel_close_file(file); });
		file = nullptr;
	}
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

/* Each failure answers 0, after its own message. */
TEST_P(KfcFailureTest, transfer_fails_with_its_messages)
{
	const FailureCase &c = GetParam();
	open_file(c.ops, c.faults);
	// Reads need data to start from, so 4096 bytes go in first. A file without a write operation
	// cannot be filled and skips this.
	if (c.rw == 0 && c.ops.write)
		ASSERT_EQ(io(1, 0, 4096, 4096, 'd'), 4096);
	sim::klog_clear();
	// Writes need all 8192 bytes, while reads ask for 8192 and settle for 512, which the 4096
	// seeded bytes would satisfy if nothing failed.
	EXPECT_EQ(c.rw ? io(1, 0, BUF, BUF, 'w') : io(0, 0, BUF, 512), 0);
	for (const std::string &line : c.lines)
		EXPECT_TRUE(sim::klog_contains(line)) << line;
}

// A failed call moves nothing, so its message keeps offset 0 and gives the error, -5 being -EIO; a
// lacking operation is reported the same way. In short_read 256 bytes arrive, fewer than the 512
// needed, so offset and count both show 256. Text ending in "@ " is matched only up to there.
INSTANTIATE_TEST_SUITE_P(
	Kfc, KfcFailureTest,
	::testing::Values(FailureCase{"enospc",
				      sim::RW_OPS,
				      {.enospc_after = 0},
				      1,
				      {"snv: ERROR: Out of space on file: offset 0, length 8192"}},
			  /* The offset printed includes the bytes that did move. */
			  FailureCase{"short_write",
				      sim::RW_OPS,
				      {.enospc_after = 5120},
				      1,
				      {"snv: ERROR: An error occurred while writing to file: offset 5120, "
				       "length 8192, got 5120 @ "}},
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
				       "length 8192, got -5, needed 512"}},
			  FailureCase{"short_read",
				      sim::RW_OPS,
				      {.short_read_max = 256},
				      0,
				      {"snv: ERROR: An error occurred while reading from file: offset 256, "
				       "length 8192, got 256, needed 512"}},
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

TEST_F(KfcTest, no_file_is_a_failure)
{
	sim::klog_clear();
	// open_file was not called, so the transfer is handed a null file.
	EXPECT_EQ(io(1, 0, 512, 512, 'x'), 0);
	EXPECT_TRUE(sim::klog_contains("snv: ERROR: An IO error occurred: file no longer exists."));
}

} // namespace
