// SPDX-License-Identifier: GPL-2.0
// How the module's costs grow, in the simulated kernel: the time StartSN2
// takes and the memory a ready session holds against the origin's size
// (sparse simulated disks, so a 16 TiB origin costs only what is written),
// the time StopSN takes against the data the session copied, and drained
// records per second against the number of tracked sessions. Each run
// reports its figure as its time (manual time) and as counters; it is
// repeated five times, and the scale mode of scripts/perf.sh interleaves
// the repetitions of all runs at random, so that a change in the host's
// load meets every run alike, and tables the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "snap_rig.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr unsigned long long kGiB = 1ULL << 30;
constexpr unsigned long long kMiB = 1ULL << 20;

double thread_cpu_seconds()
{
	timespec ts{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

class Rig : public snvtest::SnapRig
{
      public:
	void TestBody() override {}
	/* Simulated time at the host's pace: idle I/O threads wake as rarely
	 * as in a kernel, not a thousand times as often. */
	void up()
	{
		SetUp();
		sim::set_time_scale(1);
	}
	void down()
	{
		for (size_t i = 1; i < partitions.size(); i++)
			sim::umount_fs(partitions[i]);
		TearDown();
	}
	/* A sparse disk sda holding `parts` partitions of `bytes` each, every
	 * one with a file system of fs_block-byte blocks. */
	bool make_origin(unsigned long long bytes, unsigned int parts, unsigned long fs_block)
	{
		sim::DiskSpec desc;
		desc.name = "sda";
		desc.major = snvtest::ORIGIN_MAJOR;
		desc.minors = 32;
		desc.sectors = 2048 + parts * (bytes / 512);
		desc.sparse = true;
		disk = sim::create_disk(desc);
		if (!disk)
			return false;
		for (unsigned int i = 0; i < parts; i++) {
			block_device *b =
				sim::add_partition(disk, i + 1, 2048 + i * (bytes / 512), bytes / 512);
			if (!b || !sim::mount_fs(b, fs_block))
				return false;
			partitions.push_back(b);
		}
		part1 = partitions[0];
		return ctl >= 0;
	}
	using SnapRig::last_req;
	using SnapRig::origin_write;
	using SnapRig::part1;
	using SnapRig::run_io_thread;
	using SnapRig::snap_read;
	using SnapRig::start;
	using SnapRig::stop;
	using SnapRig::thread_wait;
	std::vector<block_device *> partitions;
};

// StartSN2 against the origin's size (range 0, GiB) and file-system block
// (range 1, bytes): its time (the median of 11 trials), and the bytes the
// kernel would charge for everything the session holds once its I/O
// thread is up. A start that fails says so in the label.
void BM_scale_start(benchmark::State &state)
{
	const unsigned long long bytes = (unsigned long long)state.range(0) * kGiB;
	const unsigned long fs_block = (unsigned long)state.range(1);
	Rig rig;
	rig.up();
	if (!rig.make_origin(bytes, 1, fs_block)) {
		state.SkipWithError("the origin did not come up");
		rig.down();
		return;
	}
	std::vector<double> secs, mem;
	std::string failed;
	for (auto _ : state) {
		for (int trial = 0; trial < 11 && failed.empty(); trial++) {
			long long before = sim::live().bytes();
			auto t0 = Clock::now();
			long r = rig.start(rig.part1, USER_SPACE_FILE | CHANGE_TRACKING,
					   "/backup/img" + std::to_string(trial));
			auto t1 = Clock::now();
			if (r != 0) {
				failed = "start fails";
				for (const char *why : {"copying spbm", "cowed spbm", "reading spbm"})
					if (sim::klog_contains(why))
						failed += std::string(": could not create ") + why;
				break;
			}
			int id = rig.last_req.id;
			rig.run_io_thread(id);
			if (rig.thread_wait(id) != 0) {
				state.SkipWithError("no I/O thread");
				break;
			}
			secs.push_back(std::chrono::duration<double>(t1 - t0).count());
			mem.push_back((double)(sim::live().bytes() - before));
			rig.stop(id);
		}
		state.SetIterationTime(secs.empty() ? 0 : median(secs));
	}
	state.counters["start_us"] = secs.empty() ? 0 : median(secs) * 1e6;
	state.counters["session_bytes"] = mem.empty() ? 0 : median(mem);
	state.counters["started"] = failed.empty() ? 1 : 0;
	state.SetLabel(failed.empty() ? "started" : failed);
	rig.down();
}

// StopSN against the data the session copied (range 0, MiB) on a 4 GiB
// origin: first writes of 1 MiB each, then a snapshot read of the first
// copied block, which the I/O thread serves only after every copy queued
// before it, so that the stop is timed with all copies stored. Beside its
// time: the CPU time the stopping task spent in it, and the bytes the
// session held before the stop (untracked, so that no change record of the
// module-wide queue is counted as the session's).
void BM_scale_stop(benchmark::State &state)
{
	const unsigned long long copied = (unsigned long long)state.range(0) * kMiB;
	std::vector<unsigned char> chunk(kMiB, 0xc3), block(4096);
	Rig rig;
	rig.up();
	int id = -1;
	long long before = sim::live().bytes();
	if (rig.make_origin(4 * kGiB, 1, 4096) && rig.start(rig.part1, USER_SPACE_FILE) == 0) {
		id = rig.last_req.id;
		rig.run_io_thread(id);
	}
	bool ok = id >= 0 && rig.thread_wait(id) == 0;
	for (unsigned long long off = 0; ok && off < copied; off += kMiB)
		ok = rig.origin_write(rig.part1, off, chunk.data(), chunk.size()) == 0;
	ok = ok && rig.snap_read(id, 0, block.data(), block.size()) == (long)block.size();
	if (!ok) {
		state.SkipWithError("the session did not copy");
		rig.down();
		return;
	}
	const long long held = sim::live().bytes() - before;
	double secs = 0, cpu = 0;
	for (auto _ : state) {
		double cpu0 = thread_cpu_seconds();
		auto t0 = Clock::now();
		long r = rig.stop(id);
		secs = std::chrono::duration<double>(Clock::now() - t0).count();
		cpu = thread_cpu_seconds() - cpu0;
		if (r != 0)
			state.SkipWithError("stop failed");
		state.SetIterationTime(secs);
	}
	state.counters["stop_us"] = secs * 1e6;
	state.counters["stop_cpu_us"] = cpu * 1e6;
	state.counters["held_bytes"] = (double)held;
	rig.down();
}

// Drained records per second with range(0) tracked sessions, one per
// partition of one disk: each pass makes 1024 records (4096-byte writes of
// every other block, spread over the sessions, so no two merge) outside the
// timing, then drains them as the agent does, 4096 at most per call; the
// figure is the median of the passes' rates. The bytes the queue holds per
// record are taken on the first pass of rewrites, once every session's I/O
// thread has stored the copies of the passes before.
void BM_scale_drain(benchmark::State &state)
{
	const unsigned int sessions = (unsigned int)state.range(0);
	constexpr unsigned int kRecords = 1024, kPasses = 32;
	Rig rig;
	rig.up();
	if (!rig.make_origin(64 * kMiB, sessions, 4096)) {
		state.SkipWithError("the origin did not come up");
		rig.down();
		return;
	}
	std::vector<int> ids;
	for (unsigned int i = 0; i < sessions; i++) {
		long r = rig.start(rig.partitions[i], USER_SPACE_FILE | CHANGE_TRACKING,
				   "/backup/img" + std::to_string(i));
		if (r == 0) {
			ids.push_back(rig.last_req.id);
			rig.run_io_thread(ids.back());
		}
		if (r != 0 || rig.thread_wait(ids.back()) != 0) {
			state.SkipWithError("a session did not start");
			rig.down();
			return;
		}
	}
	sim::Process *agent = sim::create_process("cdp-agent");
	int fd = -1;
	unsigned long cru = 0, arg = 0;
	sim::run_as(sim::main_task(agent), [&] {
		fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
		cru = sim::map_user(agent, 4096 * sizeof(change_record_usr_v2));
		arg = sim::map_user(agent, sizeof(change_recrod_request_v2));
	});
	std::vector<unsigned char> buf(4096, 0x11);
	std::vector<double> rates;
	double drain_secs = 0, per_record = 0;
	long drained = 0;
	for (auto _ : state) {
		for (unsigned int pass = 0; pass < kPasses; pass++) {
			if (pass == 2) /* served after every copy queued before */
				for (int id : ids)
					rig.snap_read(id, 2048 * 4096, buf.data(), buf.size());
			long long before = sim::live().bytes();
			long drained_before = drained;
			for (unsigned int i = 0; i < kRecords; i++) {
				unsigned long long blk = (pass & 1) * 2048 + 2 * (i / sessions);
				rig.origin_write(rig.partitions[i % sessions], blk * 4096, buf.data(),
						 buf.size());
			}
			if (pass == 2)
				per_record = (double)(sim::live().bytes() - before) / kRecords;
			auto t0 = Clock::now();
			sim::run_as(sim::main_task(agent), [&] {
				for (;;) {
					sim::sys_ioctl(fd, IOCTL_UnblockChangeRecords, 0);
					change_recrod_request_v2 crr{};
					crr.size = 4096;
					crr.cru = (change_record_usr_v2 *)cru;
					*(change_recrod_request_v2 *)sim::user_ptr(agent, arg, sizeof(crr)) =
						crr;
					long n = sim::sys_ioctl(fd, IOCTL_GetChangedRecordsV2, arg);
					if (n <= 0)
						break;
					drained += n;
				}
			});
			double secs = std::chrono::duration<double>(Clock::now() - t0).count();
			drain_secs += secs;
			rates.push_back((double)(drained - drained_before) / secs);
		}
		state.SetIterationTime(drain_secs);
	}
	sim::run_as(sim::main_task(agent), [&] { sim::sys_close(fd); });
	if (drained != (long)kRecords * kPasses)
		state.SkipWithError("records were lost");
	state.counters["records_per_s"] = median(rates);
	state.counters["bytes_per_record"] = per_record;
	rig.down();
}

} // namespace

BENCHMARK(BM_scale_start)
	->ArgsProduct({{1, 16, 256, 4096, 16384}, {4096}})
	->Args({65536, 4096})
	->Args({16384, 1024})
	->Iterations(1)
	->Repetitions(5)
	->UseManualTime();
BENCHMARK(BM_scale_stop)
	->Arg(0)
	->Arg(64)
	->Arg(256)
	->Arg(1024)
	->Iterations(1)
	->Repetitions(5)
	->UseManualTime();
BENCHMARK(BM_scale_drain)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Repetitions(5)->UseManualTime();
