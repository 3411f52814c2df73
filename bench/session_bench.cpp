// SPDX-License-Identifier: GPL-2.0
// The request path in the simulated kernel, each beside the same disk with
// no session: origin reads, rewrites of copied blocks and first writes (ns
// per 4096-byte write), the cost of change recording per write, drain
// throughput through the control device, and the I/O thread's throughput
// against the backing file. The simulated kernel's own costs (a host thread
// per task, memory-backed disk) are in every figure, so the ratios are what
// to read.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "snap_rig.h"

namespace
{

constexpr unsigned long kBlock = 4096;
// A 64 MiB partition: 16384 blocks of first writes before a new session.
constexpr unsigned long long kPartBytes = 64ULL << 20;
constexpr unsigned long long kPartBlocks = kPartBytes / kBlock;

class Rig : public snvtest::SnapRig
{
      public:
	void TestBody() override {}
	bool up(benchmark::State &state)
	{
		SetUp();
		sim::SceneLayout layout;
		layout.disk.major = snvtest::ORIGIN_MAJOR;
		layout.disk.sectors = 2048 + kPartBytes / 512 + 2048;
		layout.part1_sectors = kPartBytes / 512;
		layout.part2_sectors = 0;
		layout.fs_block = kBlock;
		use_scene(sim::make_scene(layout));
		if (!part1 || ctl < 0) {
			state.SkipWithError("the rig did not come up");
			return false;
		}
		return true;
	}
	void down() { TearDown(); }
	int open_session(int mode) { return start_session(part1, mode); }
	using SnapRig::origin_write;
	using SnapRig::part1;
	using SnapRig::snap_read;
	using SnapRig::stop;
	using SnapRig::writer;
};

enum Setup { NONE = 0, SNAPSHOT = 1, TRACKED = 2 };

int mode_of(int setup)
{
	return setup == TRACKED ? (USER_SPACE_FILE | CHANGE_TRACKING) : USER_SPACE_FILE;
}

void label(benchmark::State &state)
{
	static const char *names[] = {"no_session", "snapshot", "snapshot_tracked"};
	state.SetLabel(names[state.range(0)]);
}

int origin_read(Rig &rig, unsigned long long off, void *buf, size_t len)
{
	int r;
	sim::run_as(sim::main_task(rig.writer), [&] { r = sim::blk_read(rig.part1, off, buf, len); });
	return r;
}

// Origin reads of 4096 bytes: with a session they pass the request path
// without a copy.
void BM_cow_request_read(benchmark::State &state)
{
	Rig rig;
	if (!rig.up(state))
		return;
	if (state.range(0) != NONE && rig.open_session(mode_of((int)state.range(0))) < 0)
		state.SkipWithError("no session");
	std::vector<unsigned char> buf(kBlock);
	unsigned long long b = 0;
	for (auto _ : state) {
		if (origin_read(rig, (b++ % 1024) * kBlock, buf.data(), kBlock) != 0)
			state.SkipWithError("read failed");
	}
	state.SetItemsProcessed(state.iterations());
	label(state);
	rig.down();
}

// Writes of 4096 bytes to blocks already copied (or, with no session, to
// the same blocks): the write passes the bitmap test and goes on.
void BM_cow_request_rewrite(benchmark::State &state)
{
	Rig rig;
	if (!rig.up(state))
		return;
	std::vector<unsigned char> buf(64 * kBlock, 0x5a);
	if (state.range(0) != NONE) {
		if (rig.open_session(mode_of((int)state.range(0))) < 0)
			state.SkipWithError("no session");
		for (unsigned long long off = 0; off < 1024 * kBlock; off += buf.size())
			rig.origin_write(rig.part1, off, buf.data(), buf.size());
	}
	unsigned long long b = 0;
	for (auto _ : state) {
		if (rig.origin_write(rig.part1, (b++ % 1024) * kBlock, buf.data(), kBlock) != 0)
			state.SkipWithError("write failed");
	}
	state.SetItemsProcessed(state.iterations());
	label(state);
	rig.down();
}

// Writes of 4096 bytes to blocks not yet copied: each waits for its copy
// read, the I/O thread's store into the backing file, then goes on. A new
// session (outside the timing) once every block of the partition is copied.
void BM_cow_request_first_write(benchmark::State &state)
{
	Rig rig;
	if (!rig.up(state))
		return;
	const int setup = (int)state.range(0);
	int id = setup != NONE ? rig.open_session(mode_of(setup)) : 0;
	if (id < 0)
		state.SkipWithError("no session");
	std::vector<unsigned char> buf(kBlock, 0xa5);
	unsigned long long b = 0;
	for (auto _ : state) {
		if (b == kPartBlocks) {
			state.PauseTiming();
			b = 0;
			if (setup != NONE) {
				rig.stop(id);
				id = rig.open_session(mode_of(setup));
			}
			state.ResumeTiming();
		}
		if (rig.origin_write(rig.part1, b++ * kBlock, buf.data(), kBlock) != 0)
			state.SkipWithError("write failed");
	}
	state.SetItemsProcessed(state.iterations());
	label(state);
	rig.down();
}

// Drained records per second: each pass makes 1024 records (writes of
// every other block, so no two merge) outside the timing, then drains them
// as the agent does, 4096 at most per call.
void BM_drain_records(benchmark::State &state)
{
	Rig rig;
	if (!rig.up(state))
		return;
	if (rig.open_session(USER_SPACE_FILE | CHANGE_TRACKING) < 0)
		state.SkipWithError("no session");
	sim::Process *agent = sim::create_process("cdp-agent");
	int fd = -1;
	unsigned long cru = 0, arg = 0;
	sim::run_as(sim::main_task(agent), [&] {
		fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
		cru = sim::map_user(agent, 4096 * sizeof(change_record_usr_v2));
		arg = sim::map_user(agent, sizeof(change_recrod_request_v2));
	});
	std::vector<unsigned char> buf(kBlock, 0x11);
	long drained = 0;
	int pass = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (unsigned long long i = 0; i < 1024; i++)
			rig.origin_write(rig.part1, (((pass & 1) * 2048) + 2 * i) * kBlock, buf.data(),
					 kBlock);
		pass++;
		state.ResumeTiming();
		sim::run_as(sim::main_task(agent), [&] {
			for (;;) {
				// A drain of an empty list waits for records: released first.
				sim::sys_ioctl(fd, IOCTL_UnblockChangeRecords, 0);
				change_recrod_request_v2 crr{};
				crr.size = 4096;
				crr.cru = (change_record_usr_v2 *)cru;
				*(change_recrod_request_v2 *)sim::user_ptr(agent, arg, sizeof(crr)) = crr;
				long n = sim::sys_ioctl(fd, IOCTL_GetChangedRecordsV2, arg);
				if (n <= 0)
					break;
				drained += n;
			}
		});
	}
	sim::run_as(sim::main_task(agent), [&] { sim::sys_close(fd); });
	state.SetItemsProcessed(drained);
	rig.down();
}

// The I/O thread against the backing file: snapshot reads of copied
// blocks, every byte of which the thread reads from the backing file into
// its staging buffer and the module copies on; beside origin reads of the
// same size with no session.
void BM_iothread_snapshot_read(benchmark::State &state)
{
	Rig rig;
	if (!rig.up(state))
		return;
	const size_t len = (size_t)state.range(1);
	std::vector<unsigned char> buf(len, 0x77);
	const unsigned long long span = 16ULL << 20;
	int id = 0;
	if (state.range(0) != NONE) {
		id = rig.open_session(USER_SPACE_FILE);
		if (id < 0)
			state.SkipWithError("no session");
		std::vector<unsigned char> chunk(1 << 20, 0x33);
		for (unsigned long long off = 0; off < span; off += chunk.size())
			rig.origin_write(rig.part1, off, chunk.data(), chunk.size());
	}
	unsigned long long off = 0;
	for (auto _ : state) {
		long r = state.range(0) != NONE ? rig.snap_read(id, off, buf.data(), len)
						: origin_read(rig, off, buf.data(), len);
		if (r < 0)
			state.SkipWithError("read failed");
		off = (off + len) % span;
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * len));
	state.SetLabel(state.range(0) != NONE ? "snapshot_copied" : "origin_no_session");
	rig.down();
}

} // namespace

BENCHMARK(BM_cow_request_read)->DenseRange(NONE, SNAPSHOT)->UseRealTime();
BENCHMARK(BM_cow_request_rewrite)->DenseRange(NONE, TRACKED)->UseRealTime();
BENCHMARK(BM_cow_request_first_write)->DenseRange(NONE, TRACKED)->UseRealTime();
BENCHMARK(BM_drain_records)->UseRealTime();
BENCHMARK(BM_iothread_snapshot_read)->ArgsProduct({{NONE, SNAPSHOT}, {4096, 1 << 20}})->UseRealTime();
