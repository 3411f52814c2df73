/* The simulated kernel's host-file-backed files, as the I/O thread drives
 * them, and the task rules that thread lives by. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

// Appends "; " after each entry, the last one included, so two findings a and b give "a; b; " and
// an empty list gives an empty string. The result goes only into failure messages.
std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "; ";
	return s;
}

// Reads the backing file through a stream of its own, not through the simulated kernel, so a look
// at the contents does not change the operation counts the tests compare.
Bytes host_bytes(sim::HostFile *h)
{
	std::ifstream in(sim::host_path(h), std::ios::binary);
	return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole contents behind the simulated kernel's back, so the setup is not counted as
// file I/O. The stream closes on return, which flushes the bytes before the next simulated
// operation runs.
void set_host_bytes(sim::HostFile *h, const Bytes &b)
{
	std::ofstream out(sim::host_path(h), std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// Byte i is i * 31 + seed cut to eight bits; seed 7 gives 7, 38, 69 and so on. As 31 is odd, any
// 256 neighbouring bytes all differ, so data that lands a few bytes off is noticed.
Bytes pattern(size_t n, unsigned seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (unsigned char)(i * 31 + seed);
	return b;
}

/* A tool process with a buffer in its memory and a file at descriptor fd. */
struct Scene {
	sim::Process *proc;
	// A second thread of proc, not its main task. Tests that use it for file calls therefore also
	// depend on threads sharing memory and descriptors.
	sim::Task *io;
	// An address in the simulated process, kept as an integer because the test itself cannot
	// dereference it. mem() turns it into a host pointer and uaddr() into the argument the kapi
	// calls take.
	unsigned long buf;
	size_t buf_len;
	int fd;
	// Stays usable after the descriptor is closed: tests still read counts, references and
	// contents through it. A simulator reset ends its use.
	sim::HostFile *h;

	// The order matters: the thread, the mapping and the descriptor all belong to proc, and h is
	// looked up by proc and fd, so the file has to be installed first. A smaller len puts the end
	// of the mapping within reach of a transfer.
	Scene(const sim::FileOps &ops, const sim::FileFaults &faults = {}, size_t len = 65536)
	{
		proc = sim::create_process("snvctl");
		io = sim::create_thread(proc, "snvctl");
		buf_len = len;
		buf = sim::map_user(proc, len);
		fd = sim::install_file(proc, "", ops, faults);
		h = sim::host_file(proc, fd);
	}
	// Host pointer for filling or checking the buffer directly. It bypasses the simulated
	// user-copy checks, so it must not be handed to a kapi file call; use uaddr() there.
	unsigned char *mem(size_t off = 0)
	{
		return static_cast<unsigned char *>(sim::user_ptr(proc, buf + off));
	}
	char *uaddr(size_t off = 0) { return reinterpret_cast<char *>(buf + off); }
	/* fn runs as the I/O thread with a reference on the file. */
	template <typename Fn> void as_io(Fn fn)
	{
		// Descriptors are looked up in the table of the running task, so the fget has to happen
		// inside run_as, not before it.
		sim::run_as(io, [&] {
			struct file *f = kapi_fget((unsigned)fd);
			// A failed ASSERT returns from this lambda only: fn and the put are skipped, and the
			// test goes on after as_io.
			ASSERT_NE(f, nullptr) << "the installed descriptor is open";
			fn(f);
			// Reached even when an ASSERT inside fn fails, as that returns from fn alone, so the
			// reference count stays balanced.
			kapi_fput(f);
		});
	}
};

// Each test starts from a reset simulator and must end with no findings. A test that provokes
// findings on purpose has to collect them with taken() before it returns, or TearDown fails it.
class SimFiles : public ::testing::Test
{
      protected:
	void SetUp() override { sim::reset(); }
	void TearDown() override
	{
		EXPECT_TRUE(sim::violations().empty()) << "no debug finding: " << joined(sim::violations());
		sim::clear_violations();
		// Has to come before the reset below, which sets the live counts back to zero and would
		// hide a leak.
		EXPECT_TRUE(sim::nothing_live()) << "the files took no kernel memory";
		sim::reset();
	}
	/* The findings since the last call, cleared. */
	std::vector<std::string> taken()
	{
		std::vector<std::string> v = sim::violations();
		sim::clear_violations();
		return v;
	}
};

/* ---- data between user memory and the file ---- */

using XferFn = kapi_ssize_t (*)(struct file *, char *, kapi_size_t, kapi_loff_t *);
using WriteFn = kapi_ssize_t (*)(struct file *, const char *, kapi_size_t, kapi_loff_t *);

// One way of doing file I/O: the operations the file offers, the kapi calls that use them and the
// counters they should raise. A test loops over the sets and stays the same for both.
struct OpSet {
	const char *name;
	sim::FileOps ops;
	WriteFn write;
	XferFn read;
	// Pointers to members, so that one test body can pick the counter that belongs to the set, as
	// in c.*s.writes.
	sim::OpCount sim::FileCounts::*writes;
	sim::OpCount sim::FileCounts::*reads;
};
const OpSet op_sets[] = {
	{"read and write", sim::RW_OPS, kapi_file_write, kapi_file_read, &sim::FileCounts::write,
	 &sim::FileCounts::read},
	{"read_iter and write_iter only", sim::ITER_OPS, kapi_file_write_iter_sync, kapi_file_read_iter_sync,
	 &sim::FileCounts::write_iter, &sim::FileCounts::read_iter},
};

TEST_F(SimFiles, each_operation_set_moves_data_between_user_memory_and_the_file)
{
	for (const OpSet &s : op_sets) {
		SCOPED_TRACE(s.name);
		// A new scene for each set gives an empty file with counters at zero; the exact counts at
		// the end rely on that.
		Scene sc(s.ops);
		Bytes data = pattern(8192, 7);
		std::memcpy(sc.mem(), data.data(), data.size());
		sc.as_io([&](struct file *f) {
			EXPECT_EQ(kapi_file_has_read(f), s.ops.read);
			EXPECT_EQ(kapi_file_has_write(f), s.ops.write);
			EXPECT_EQ(kapi_file_has_read_iter(f), s.ops.read_iter);
			EXPECT_EQ(kapi_file_has_write_iter(f), s.ops.write_iter);
			EXPECT_EQ(kapi_file_has_fallocate(f), 1);

			// Starting at 4096 in an empty file leaves a hole from 0 to 4095. The write then
			// covers 4096 to 12287 and leaves the position at 4096 + 8192 = 12288.
			kapi_loff_t pos = 4096;
			EXPECT_EQ(s.write(f, sc.uaddr(), 8192, &pos), 8192);
			EXPECT_EQ(pos, 12288) << "the position moves past what was written";

			pos = 4096;
			// Reads into another part of the buffer, 16384 bytes in, so the comparison cannot
			// succeed merely because the source data is still there.
			EXPECT_EQ(s.read(f, sc.uaddr(16384), 8192, &pos), 8192);
			EXPECT_EQ(pos, 12288);
			EXPECT_EQ(std::memcmp(sc.mem(16384), data.data(), 8192), 0)
				<< "the bytes read are those written";

			// The file ends at 12288, so 2288 of the 8192 bytes asked for are left. The next read
			// starts at the end and returns 0, not an error.
			pos = 10000;
			EXPECT_EQ(s.read(f, sc.uaddr(32768), 8192, &pos), 12288 - 10000)
				<< "a read across the end is short";
			EXPECT_EQ(pos, 12288);
			EXPECT_EQ(s.read(f, sc.uaddr(32768), 8192, &pos), 0)
				<< "a read at the end reads nothing";
			EXPECT_EQ(pos, 12288) << "and moves nothing";
		});
		Bytes file = host_bytes(sc.h);
		ASSERT_EQ(file.size(), 12288u) << "the write extended the file";
		EXPECT_EQ(Bytes(file.begin(), file.begin() + 4096), Bytes(4096, 0))
			<< "the hole before it reads as zeros";
		EXPECT_EQ(Bytes(file.begin() + 4096, file.end()), data);

		sim::FileCounts c = sim::file_counts(sc.h);
		EXPECT_EQ((c.*s.writes).calls, 1);
		EXPECT_EQ((c.*s.writes).bytes, 8192);
		// The read at the end of the file counts as a call although it moves nothing: three calls
		// with 8192, 2288 and 0 bytes.
		EXPECT_EQ((c.*s.reads).calls, 3);
		EXPECT_EQ((c.*s.reads).bytes, 8192 + 2288);
		EXPECT_EQ(c.calls(), 4) << "no other operation ran";
	}
}

TEST_F(SimFiles, system_calls_of_the_process_reach_the_same_file)
{
	Scene sc(sim::RW_OPS);
	std::memcpy(sc.mem(), "backup", 6);
	// sys_write takes no position argument. The two writes land one after the other only because
	// the open file keeps its own position: 6 bytes at 0, then 3 bytes at 6.
	sim::run_as(sim::main_task(sc.proc), [&] {
		EXPECT_EQ(sim::sys_write(sc.fd, sc.buf, 6), 6);
		EXPECT_EQ(sim::sys_write(sc.fd, sc.buf, 3), 3) << "the descriptor's position follows";
	});
	Bytes expect = {'b', 'a', 'c', 'k', 'u', 'p', 'b', 'a', 'c'};
	EXPECT_EQ(host_bytes(sc.h), expect);
	EXPECT_EQ(sim::file_counts(sc.h).write.calls, 2);
}

TEST_F(SimFiles, the_open_mode_limits_what_the_file_does)
{
	// Every operation is offered, so a refusal below can only come from the open mode.
	sim::FileOps all = {true, true, true, true, sim::Fallocate::ZeroRange};
	for (int mode : {sim::SIM_O_RDONLY, sim::SIM_O_WRONLY}) {
		SCOPED_TRACE(mode == sim::SIM_O_RDONLY ? "read-only" : "write-only");
		sim::Process *p = sim::create_process("snvctl");
		unsigned long buf = sim::map_user(p, 4096);
		int fd = sim::install_file(p, "", all, {}, mode);
		// Gives the reads 512 bytes to return; from an empty file they would return 0 even where
		// reading is allowed.
		set_host_bytes(sim::host_file(p, fd), Bytes(4096, 1));
		char *u = reinterpret_cast<char *>(buf);
		// The result expected from the call, not always an error: -EBADF in the mode that forbids
		// it, otherwise the 512 bytes asked for.
		long bad_read = mode == sim::SIM_O_WRONLY ? -EBADF : 512;
		long bad_write = mode == sim::SIM_O_RDONLY ? -EBADF : 512;
		sim::run_as(sim::main_task(p), [&] {
			struct file *f = kapi_fget((unsigned)fd);
			kapi_loff_t pos = 0;
			// The assignment inside the argument rewinds the position for each call, so no result
			// depends on how far the call before it moved.
			EXPECT_EQ(kapi_file_read(f, u, 512, &(pos = 0)), bad_read);
			EXPECT_EQ(kapi_file_read_iter_sync(f, u, 512, &(pos = 0)), bad_read);
			EXPECT_EQ(kapi_file_write(f, u, 512, &(pos = 0)), bad_write);
			EXPECT_EQ(kapi_file_write_iter_sync(f, u, 512, &(pos = 0)), bad_write);
			// Needs write access like the writes, but success is 0, not a byte count, hence the
			// separate expectation.
			EXPECT_EQ(kapi_file_fallocate(f, KAPI_FALLOC_FL_ZERO_RANGE, 0, 512),
				  bad_write < 0 ? bad_write : 0);
			kapi_fput(f);
		});
		// Read-only lets the two reads through; write-only lets the two writes and the fallocate
		// through. The mode is checked before an operation is counted.
		EXPECT_EQ(sim::file_counts(sim::host_file(p, fd)).calls(), mode == sim::SIM_O_RDONLY ? 2 : 3)
			<< "refused calls reach no operation";
	}
}

TEST_F(SimFiles, a_file_without_operations_offers_none_and_their_use_is_flagged)
{
	Scene sc(sim::NO_OPS);
	sc.as_io([&](struct file *f) {
		EXPECT_EQ(kapi_file_has_read(f) + kapi_file_has_write(f) + kapi_file_has_read_iter(f) +
				  kapi_file_has_write_iter(f) + kapi_file_has_fallocate(f),
			  0)
			<< "the file offers no operation";
		kapi_loff_t pos = 0;
		// Each of these three calls returns an error and also records one finding, which makes the
		// three that are counted below.
		EXPECT_EQ(kapi_file_read(f, sc.uaddr(), 512, &pos), -KAPI_EINVAL);
		EXPECT_EQ(kapi_file_write_iter_sync(f, sc.uaddr(), 512, &pos), -KAPI_EINVAL);
		EXPECT_EQ(kapi_file_fallocate(f, KAPI_FALLOC_FL_ZERO_RANGE, 0, 4096), -KAPI_EOPNOTSUPP);
		EXPECT_EQ(pos, 0);
	});
	// Collecting the findings also clears them; without that, TearDown would report these intended
	// ones as failures.
	std::vector<std::string> v = taken();
	ASSERT_EQ(v.size(), 3u) << joined(v);
	for (const std::string &x : v)
		EXPECT_EQ(x.rfind("file: ", 0), 0u) << "calling a missing operation is a kernel bug: " << x;
	EXPECT_EQ(sim::file_counts(sc.h).calls(), 0) << "no file I/O happened";
	EXPECT_TRUE(host_bytes(sc.h).empty());
}

/* ---- user addresses ---- */

TEST_F(SimFiles, user_addresses_outside_the_process_fail_with_efault_and_move_nothing)
{
	struct Case {
		const char *name;
		// A function rather than a value, because the address depends on the scene, which is built
		// anew for each run. The case for another process takes an address 512 KiB into a 1 MiB
		// mapping: processes can have equal addresses, and the start of that mapping could also be
		// valid in the scene's own 64 KiB buffer.
		unsigned long (*addr)(Scene &);
	} cases[] = {
		{"the unmapped page after the buffer", [](Scene &s) { return s.buf + s.buf_len; }},
		{"above user space", [](Scene &) { return 0x7ffffffff000UL - 100; }},
		{"a buffer of another process only",
		 [](Scene &) { return sim::map_user(sim::create_process("other"), 1 << 20) + (1 << 19); }},
		{"a read-only mapping, for reads",
		 [](Scene &s) { return sim::map_user(s.proc, 4096, false); }},
	};
	for (const Case &c : cases) {
		for (const OpSet &s : op_sets) {
			SCOPED_TRACE(std::string(c.name) + ", " + s.name);
			Scene sc(s.ops);
			set_host_bytes(sc.h, pattern(4096, 1));
			char *bad = reinterpret_cast<char *>(c.addr(sc));
			// Taken from the text of the case name, so renaming that case changes which checks
			// run.
			bool read_only = std::string(c.name).find("read-only") != std::string::npos;
			// A read-only mapping does belong to the process, so user_ptr finds it. The other
			// addresses must give null, which proves that the case really tests an address
			// outside.
			EXPECT_EQ(sim::user_ptr(sc.proc, (unsigned long)bad) != nullptr, read_only)
				<< "the address is outside the process's memory, or read-only";
			sc.as_io([&](struct file *f) {
				kapi_loff_t pos = 0;
				EXPECT_EQ(s.read(f, bad, 512, &pos), -KAPI_EFAULT);
				EXPECT_EQ(pos, 0) << "a failed read moves nothing";
				// A file read stores into user memory and must fail on a read-only mapping. A file
				// write only loads from it, which such a mapping permits, so that case has no
				// write check.
				if (!read_only) {
					EXPECT_EQ(s.write(f, bad, 512, &pos), -KAPI_EFAULT);
					EXPECT_EQ(pos, 0) << "a failed write moves nothing";
				}
			});
			EXPECT_EQ(host_bytes(sc.h), pattern(4096, 1)) << "the file is unchanged";
			// Both read counters are summed so that one check serves either operation set.
			EXPECT_EQ(sim::file_counts(sc.h).read.bytes + sim::file_counts(sc.h).read_iter.bytes,
				  0);
		}
	}
}

TEST_F(SimFiles, a_range_that_leaves_the_mapping_moves_its_mapped_start)
{
	// Maps a single page instead of the default 64 KiB, so the transfers below run off its end.
	Scene sc(sim::RW_OPS, {}, 4096);
	std::memcpy(sc.mem(), pattern(4096, 3).data(), 4096);
	sc.as_io([&](struct file *f) {
		kapi_loff_t pos = 0;
		// From offset 1024 only 4096 - 1024 = 3072 bytes are mapped. The call returns that short
		// count, not -KAPI_EFAULT, because some bytes did move.
		EXPECT_EQ(kapi_file_write(f, sc.uaddr(1024), 8192, &pos), 3072)
			<< "up to the end of the mapping";
		EXPECT_EQ(pos, 3072);
		pos = 0;
		// The file holds all 3072 bytes asked for, so the mapping is the limit here: 4096 - 2048 =
		// 2048 bytes fit.
		EXPECT_EQ(kapi_file_read(f, sc.uaddr(2048), 3072, &pos), 2048);
	});
	// Built again rather than taken from the buffer, since the read above has overwritten its
	// second half.
	Bytes p = pattern(4096, 3);
	EXPECT_EQ(host_bytes(sc.h), Bytes(p.begin() + 1024, p.end()));
}

/* ---- injected faults ---- */

TEST_F(SimFiles, enospc_cuts_the_write_that_reaches_the_limit_then_refuses)
{
	sim::FileFaults ff;
	// A budget of bytes written: the first write uses 8192, the second gets the remaining 1808,
	// and the third finds nothing left.
	ff.enospc_after = 10000;
	Scene sc(sim::ITER_OPS, ff);
	sc.as_io([&](struct file *f) {
		kapi_loff_t pos = 0;
		EXPECT_EQ(kapi_file_write_iter_sync(f, sc.uaddr(), 8192, &pos), 8192);
		EXPECT_EQ(kapi_file_write_iter_sync(f, sc.uaddr(), 8192, &pos), 10000 - 8192)
			<< "the write reaching the limit is short";
		EXPECT_EQ(kapi_file_write_iter_sync(f, sc.uaddr(), 8192, &pos), -KAPI_ENOSPC);
		EXPECT_EQ(pos, 10000) << "the refused write moved nothing";
		EXPECT_EQ(kapi_file_write_iter_sync(f, sc.uaddr(), 0, &pos), 0)
			<< "an empty write needs no space";

		// Restarts the budget but leaves the file and the position alone, so these 8192 bytes go
		// to 10000 and the file ends at 18192.
		sim::set_file_faults(sc.h, ff);
		EXPECT_EQ(kapi_file_write_iter_sync(f, sc.uaddr(), 8192, &pos), 8192)
			<< "setting the faults again gives new space";
	});
	EXPECT_EQ(host_bytes(sc.h).size(), 18192u);
	// The refused and the empty write count as calls too, with no bytes: 8192 + 1808 + 0 + 0 +
	// 8192 = 18192.
	EXPECT_EQ(sim::file_counts(sc.h).write_iter.calls, 5);
	EXPECT_EQ(sim::file_counts(sc.h).write_iter.bytes, 18192);
}

TEST_F(SimFiles, short_reads_and_eio_follow_the_injected_faults)
{
	// Each case makes one 4096-byte transfer at pos on a file of 65536 bytes. The EIO range
	// includes eio_from and excludes eio_to: a read of 4096 to 8191 meets 8000 to 8001, but
	// neither a range that ends at 4096 nor one that starts at 8192.
	struct Case {
		const char *name;
		sim::FileFaults faults;
		bool write;
		kapi_loff_t pos;
		kapi_ssize_t expect;
	} cases[] = {
		{"short reads", {.short_read_max = 1000}, false, 0, 1000},
		{"short reads near the end", {.short_read_max = 1000}, false, 65536 - 300, 300},
		{"EIO on reads", {.eio_reads = true}, false, 0, -KAPI_EIO},
		{"EIO on reads, not on writes", {.eio_reads = true}, true, 0, 4096},
		{"EIO on writes", {.eio_writes = true}, true, 4096, -KAPI_EIO},
		{"EIO range met",
		 {.eio_reads = true, .eio_from = 8000, .eio_to = 8001},
		 false,
		 4096,
		 -KAPI_EIO},
		{"EIO range ending before",
		 {.eio_reads = true, .eio_from = 0, .eio_to = 4096},
		 false,
		 4096,
		 4096},
		{"EIO range starting after", {.eio_writes = true, .eio_from = 8192}, true, 4096, 4096},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Scene sc(sim::RW_OPS, c.faults);
		// The host file is filled directly, so a case that injects EIO on writes cannot disturb
		// its own setup.
		set_host_bytes(sc.h, pattern(65536, 5));
		// This fill has two uses: it is the data that write cases put into the file, and the mark
		// that shows a failed read left the buffer alone.
		std::memset(sc.mem(), 0xEE, 4096);
		kapi_ssize_t got = 0;
		kapi_loff_t pos = c.pos;
		sc.as_io([&](struct file *f) {
			got = c.write ? kapi_file_write(f, sc.uaddr(), 4096, &pos)
				      : kapi_file_read(f, sc.uaddr(), 4096, &pos);
		});
		EXPECT_EQ(got, c.expect);
		// An error code must not be added to the position, so a negative result counts as no
		// movement.
		EXPECT_EQ(pos, c.pos + (got > 0 ? got : 0)) << "the position moves by what moved";
		Bytes file = host_bytes(sc.h);
		// The expected file starts as the untouched pattern, and only the bytes reported as
		// written are replaced. A short or misplaced write would therefore show as a difference.
		Bytes orig = pattern(65536, 5);
		if (c.write && got > 0)
			std::memset(orig.data() + c.pos, 0xEE, (size_t)got);
		EXPECT_EQ(file, orig) << "a failed write changes nothing, a good one only its range";
		if (!c.write && got > 0)
			EXPECT_EQ(std::memcmp(sc.mem(), pattern(65536, 5).data() + c.pos, (size_t)got), 0);
		if (!c.write && got < 0)
			EXPECT_EQ(sc.mem()[0], 0xEE) << "a failed read leaves user memory alone";
	}
}

TEST_F(SimFiles, file_io_fault_points_fail_by_count)
{
	Scene sc(sim::ITER_OPS);
	// Counts hits at the write_iter site only, and fails just the second. The read after it is
	// neither counted nor failed.
	sim::fail_nth(sim::Fault::FileIo, 2, false, "write_iter");
	sc.as_io([&](struct file *f) {
		kapi_loff_t pos = 0;
		EXPECT_EQ(kapi_file_write_iter_sync(f, sc.uaddr(), 512, &pos), 512);
		EXPECT_EQ(kapi_file_write_iter_sync(f, sc.uaddr(), 512, &pos), -KAPI_EIO)
			<< "the second write fails";
		EXPECT_EQ(kapi_file_read_iter_sync(f, sc.uaddr(), 512, &(pos = 0)), 512)
			<< "reads are another site";
		EXPECT_EQ(pos, 512);
	});
	// Sites are reported as the kind of fault, an @ and the site name.
	EXPECT_EQ(sim::sites_failed(), std::vector<std::string>{"file_io@write_iter"});
	// The failed second write added nothing, so just the first 512 bytes are there.
	EXPECT_EQ(host_bytes(sc.h).size(), 512u);
}

TEST_F(SimFiles, fallocate_answers_as_each_kind_of_file_does)
{
	// Linux's mode bits for keeping the file size and for punching a hole, defined here for the
	// cases that need them.
	constexpr int KEEP_SIZE = 0x01, PUNCH_HOLE = 0x02;
	constexpr int ZERO = KAPI_FALLOC_FL_ZERO_RANGE;
	// Each case calls fallocate on offsets 4096 to 12287 of an 8192-byte file. Zeroing the range
	// keeps 4096 bytes of 0xAA and grows the file to 12288, or leaves it at 8192 with KEEP_SIZE.
	// Plain allocation keeps all 8192 bytes and adds 4096 zeros.
	struct Case {
		const char *name;
		sim::Fallocate kind;
		int mode;
		long expect;
		size_t size;      /* afterwards; the file had 8192 bytes of 0xAA */
		size_t zero_from; /* bytes from here on read as zeros */
	} cases[] = {
		{"zero range extends the file", sim::Fallocate::ZeroRange, ZERO, 0, 12288, 4096},
		{"zero range keeping the size", sim::Fallocate::ZeroRange, ZERO | KEEP_SIZE, 0, 8192, 4096},
		{"plain allocation keeps the data", sim::Fallocate::ZeroRange, 0, 0, 12288, 8192},
		{"an unsupported mode", sim::Fallocate::ZeroRange, PUNCH_HOLE | KEEP_SIZE, -KAPI_EOPNOTSUPP,
		 8192, 8192},
		{"a file system without zero ranges", sim::Fallocate::NotSupported, ZERO, -KAPI_EOPNOTSUPP,
		 8192, 8192},
		{"a failing file system", sim::Fallocate::Fails, ZERO, -KAPI_ENOSPC, 8192, 8192},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::FileOps ops = sim::RW_OPS;
		ops.fallocate = c.kind;
		sim::FileFaults ff;
		// Set for every case, yet only the failing kind returns it; the others still give 0 or
		// -KAPI_EOPNOTSUPP.
		ff.fallocate_error = -KAPI_ENOSPC;
		Scene sc(ops, ff);
		set_host_bytes(sc.h, Bytes(8192, 0xAA));
		long got = 0;
		sc.as_io([&](struct file *f) {
			EXPECT_EQ(kapi_file_has_fallocate(f), 1);
			got = kapi_file_fallocate(f, c.mode, 4096, 8192);
		});
		EXPECT_EQ(got, c.expect);
		// Starts as all zeros and then gets its leading 0xAA bytes. The smaller of zero_from and
		// size is used so that the fill cannot run past the vector.
		Bytes expect(c.size, 0);
		std::memset(expect.data(), 0xAA, std::min(c.zero_from, c.size));
		EXPECT_EQ(host_bytes(sc.h), expect);
		// A refused or failing fallocate is counted as well, because the file does offer the
		// operation. On a file without operations nothing is counted.
		EXPECT_EQ(sim::file_counts(sc.h).fallocate.calls, 1);
		EXPECT_EQ(sim::file_counts(sc.h).calls(), 1) << "fallocate does no other I/O";
	}
}

/* ---- descriptors and references ---- */

TEST_F(SimFiles, fget_and_fput_follow_the_descriptor_table)
{
	Scene sc(sim::RW_OPS);
	sim::Process *other = sim::create_process("other");
	sim::run_as(sim::main_task(other),
		    [&] { EXPECT_EQ(kapi_fget((unsigned)sc.fd), nullptr) << "another table"; });
	sim::run_as(sc.io, [&] {
		EXPECT_EQ(kapi_fget(99), nullptr) << "never opened";
		EXPECT_EQ(kapi_fget(~0u), nullptr) << "beyond any table";

		struct file *f = kapi_fget((unsigned)sc.fd);
		ASSERT_NE(f, nullptr) << "threads share the process's table";
		EXPECT_EQ(sim::file_refs(sc.h), 2) << "the descriptor and the fget";
		// Drops the table's reference and frees the number, which leaves the one taken by the
		// fget. The file has to stay open and writable until that is put.
		EXPECT_EQ(sim::sys_close(sc.fd), 0);
		EXPECT_EQ(kapi_fget((unsigned)sc.fd), nullptr) << "a closed descriptor";
		EXPECT_TRUE(sim::file_is_open(sc.h)) << "the reference keeps the file open";
		kapi_loff_t pos = 0;
		EXPECT_EQ(kapi_file_write(f, sc.uaddr(), 100, &pos), 100) << "and usable";
		kapi_fput(f);
		EXPECT_FALSE(sim::file_is_open(sc.h)) << "the last fput closes it";
		EXPECT_EQ(sim::file_refs(sc.h), 0);

		// Takes the number freed by the close above. It is a different file, so sc.h still refers
		// to the old one.
		int fd = sim::install_file(sim::process_of(sc.io));
		EXPECT_EQ(fd, sc.fd) << "the lowest free descriptor is reused";
		// Fails only the next fget; the one after it on the same descriptor succeeds, which shows
		// that the descriptor itself was fine.
		sim::fail_nth(sim::Fault::Fget, 1);
		EXPECT_EQ(kapi_fget((unsigned)fd), nullptr) << "an injected fget failure";
		struct file *g = kapi_fget((unsigned)fd);
		EXPECT_NE(g, nullptr) << "only once";
		kapi_fput(g);
	});
	EXPECT_EQ(host_bytes(sc.h).size(), 100u) << "counts and path outlive the file";
	EXPECT_EQ(sim::file_counts(sc.h).write.calls, 1);
}

TEST_F(SimFiles, exit_and_reset_close_files_and_remove_temporary_ones)
{
	Scene sc(sim::RW_OPS);
	// The child inherits the descriptor along with its reference, so the exit of the parent alone
	// must not close the file.
	sim::Process *child = sim::fork_process(sc.io, "backup");
	sim::exit_process(sc.proc);
	EXPECT_TRUE(sim::file_is_open(sc.h)) << "the forked child shares the open file";
	sim::exit_process(child);
	EXPECT_FALSE(sim::file_is_open(sc.h)) << "the last process's exit closes it";

	Scene kept(sim::RW_OPS);
	// Copied into a string of its own, because it is needed after the reset, when the handle is no
	// longer of use.
	std::string path = sim::host_path(kept.h);
	struct file *stray = nullptr;
	// Deliberately leaves run_as without a put, so that a reference is still held when the reset
	// comes.
	sim::run_as(kept.io, [&] { stray = kapi_fget((unsigned)kept.fd); });
	EXPECT_TRUE(std::filesystem::exists(path));
	sim::reset();
	EXPECT_FALSE(std::filesystem::exists(path)) << "reset removes the files it made";
	// The old pointer is no longer known as a host file, so it offers no operation; asking must be
	// as harmless as the put that follows.
	EXPECT_EQ(kapi_file_has_read_iter(stray), 0) << "a reference from before reset is no host file";
	kapi_fput(stray);
	EXPECT_TRUE(sim::violations().empty()) << "its last put is harmless: " << joined(sim::violations());
}

TEST_F(SimFiles, named_host_files_are_opened_without_truncation)
{
	std::filesystem::path dir =
		std::filesystem::temp_directory_path() /
		("snvsim-named-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
	std::filesystem::create_directories(dir);
	std::string path = (dir / "cow.file").string();
	{
		// The unnamed stream is destroyed at the end of this statement, so the three bytes are in
		// the file before it is installed.
		std::ofstream(path, std::ios::binary) << "old";
	}
	sim::Process *p = sim::create_process("snvctl");
	int fd = sim::install_file(p, path);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sim::host_path(sim::host_file(p, fd)), path);
	EXPECT_EQ(host_bytes(sim::host_file(p, fd)), (Bytes{'o', 'l', 'd'}));
	// The parent directory does not exist, so the file cannot be created; the error comes back in
	// place of a descriptor.
	EXPECT_EQ(sim::install_file(p, (dir / "no-such-dir" / "f").string()), -ENOENT);
	sim::reset();
	EXPECT_TRUE(std::filesystem::exists(path)) << "a test's own file stays";
	// The reset leaves named files alone, so the test has to delete its own directory.
	std::filesystem::remove_all(dir);
}

/* ---- the I/O thread's task rules ---- */

/* After the I/O thread's ignore, which signals end which of its waits: a
 * stop ends an interruptible wait (and would end every later one), so the
 * thread waits killably; only a kill, sent to any thread, ends that. */
TEST_F(SimFiles, signals_after_ignoring_the_catchable_ones_end_only_the_waits_they_must)
{
	constexpr int interruptible = KAPI_TASK_INTERRUPTIBLE;
	// Linux's killable sleep: only a fatal signal wakes it early, and NOLOAD keeps the sleeper out
	// of the load average.
	constexpr int killable = KAPI_TASK_WAKEKILL | KAPI_TASK_UNINTERRUPTIBLE | KAPI_TASK_NOLOAD;
	struct Case {
		const char *name;
		int state;
		int sig;
		bool to_other_thread;
		// ends: the signal itself breaks off the wait, which then returns -KAPI_ERESTARTSYS.
		// fatal: a kill is pending afterwards.
		bool ends, fatal;
	} cases[] = {
		{"SIGTERM is ignored", interruptible, 15, false, false, false},
		{"SIGHUP to another thread is ignored", killable, 1, true, false, false},
		{"SIGSTOP ends an interruptible wait", interruptible, 19, false, true, false},
		{"SIGSTOP leaves a killable wait", killable, 19, false, false, false},
		{"SIGKILL to another thread ends a killable wait", killable, 9, true, true, true},
		{"SIGKILL ends an interruptible wait", interruptible, 9, false, true, true},
	};
	for (const Case &c : cases) {
		// A new process for each case, as a stop or kill left over from the case before could end
		// the next wait at once.
		sim::Process *tool = sim::create_process("snvctl");
		sim::Task *io = sim::create_thread(tool, "snvctl");
		// Static, so the lambdas without captures can use them. Both are therefore shared by all
		// cases and set up again for each; the join at the end makes sure nobody still waits on
		// the queue.
		static wait_queue_head_t wq;
		static std::atomic<bool> go;
		go = false;
		sim::run_as(io, [] {
			kapi_init_waitqueue_head(&wq, "io_wait");
			kapi_ignore_catchable_signals();
		});
		long result = 0;
		int fatal = -1;
		// The wait needs a host thread of its own, because this one has to send the signal
		// meanwhile. result and fatal are read only after the join, so they need no lock.
		std::thread waiter = sim::spawn(io, [&] {
			result = __kapi_wait_event(&wq, go.load(), c.state, KAPI_MAX_SCHEDULE_TIMEOUT);
			fatal = kapi_fatal_signal_pending();
		});
		// A signal sent before the task sleeps would test the entry to the wait and not a wait in
		// progress.
		ASSERT_TRUE(sim::wait_until_sleeping(io)) << c.name;
		sim::send_signal(c.to_other_thread ? sim::main_task(tool) : io, c.sig);
		if (!c.ends) {
			EXPECT_EQ(sim::task_state(io), c.state) << c.name << ": the wait goes on";
			// The condition has to be true before the wake-up: a woken waiter checks it again and
			// would go back to sleep if it were still false.
			go = true;
			sim::run_as(sim::main_task(tool), [] { kapi_wake_up(&wq); });
		}
		waiter.join();
		if (c.ends)
			EXPECT_EQ(result, -KAPI_ERESTARTSYS) << c.name;
		else
			EXPECT_GT(result, 0) << c.name << ": the wait ended on its condition";
		EXPECT_EQ(fatal, c.fatal) << c.name;
		// Looks at the main thread even when the signal went to the I/O thread: a kill becomes
		// pending there too, while a stop or an ignored signal does not.
		EXPECT_EQ(sim::signal_pending(sim::main_task(tool)), c.fatal)
			<< c.name << ": a kill reaches every thread";
	}
}

TEST_F(SimFiles, task_lock_and_rcu_rules_are_checked)
{
	sim::Process *tool = sim::create_process("snvctl");
	sim::Task *io = sim::create_thread(tool, "snvctl");
	sim::run_as(io, [&] {
		struct task_struct *me = kapi_get_current();
		// Neither this call nor the next takes the task lock, so each records one finding.
		kapi_task_set_comm_locked(me, "snv_io/1/0");
		kapi_task_add_flags(me, KAPI_PF_NOFREEZE);
	});
	std::vector<std::string> v = taken();
	ASSERT_EQ(v.size(), 2u) << joined(v);
	for (const std::string &x : v)
		EXPECT_NE(x.find("without its task_lock"), std::string::npos) << x;

	sim::run_as(io, [&] {
		// Two locks and one unlock leave a depth of one, so sleeping is still forbidden; the
		// second unlock brings it to zero.
		kapi_rcu_read_lock();
		kapi_rcu_read_lock();
		kapi_rcu_read_unlock();
		EXPECT_EQ(kapi_may_sleep(), 0) << "still inside the outer section";
		kapi_rcu_read_unlock();
		EXPECT_EQ(kapi_may_sleep(), 1) << "sections nest";
		// Left locked on purpose: the check made when run_as returns has to find it.
		kapi_rcu_read_lock();
	});
	v = taken();
	ASSERT_EQ(v.size(), 1u) << joined(v);
	EXPECT_NE(v[0].find("in an RCU read section"), std::string::npos)
		<< "leaving run_as inside one: " << v[0];
	// The check also ends the open section; otherwise the same task would still be unable to sleep
	// in its next run.
	sim::run_as(io, [] { EXPECT_EQ(kapi_may_sleep(), 1) << "the section does not outlive the check"; });
}

} // namespace
