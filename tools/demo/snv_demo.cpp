/*
 * The main job, in the simulated kernel: a partitioned disk in a host image
 * file with a mounted file system on its first partition and a writer that
 * keeps writing to it; a full backup through `snvctl backup ... -- snvctl
 * copy`, the changes drained by `cdp-agent`, and an incremental backup from
 * a second snapshot. Each image is checked against what the partition held
 * at its freeze. The writer pauses only around each start, so that the demo
 * knows that point in time.
 */
#include "kapi.h"
#include "snv_entry.h"
#include "snvdriver.h"
#include "sim.h"
#include "sim_scene.h"
#include "sim_os.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using snvtools::SimTool;
using snvtools::SimWorld;

namespace
{

constexpr unsigned long long MiB = 1 << 20;
constexpr unsigned long long DISK_BYTES = 64 * MiB;
// 2048 sectors of 512 bytes put the first partition 1 MiB into the disk.
constexpr unsigned long long PART_START = 2048; /* sectors */
constexpr unsigned long long PART_BYTES = 32 * MiB;

/* A writer process: random writes of 4 to 64 KiB through the file system,
 * pausable between writes. */
class Writer
{
      public:
	explicit Writer(block_device *bdev) : bdev_(bdev), proc_(sim::create_process("writer")) {}

	void start()
	{
		// The loop runs as the main task of the writer's own simulated process, so its I/O is not
		// issued by the demo's thread.
		thread_ = sim::spawn(sim::main_task(proc_), [this] { loop(); });
	}

	/* Returns once no write is in flight. */
	void pause()
	{
		std::unique_lock<std::mutex> l(mu_);
		pause_ = true;
		// done_ is in the condition so that a pause after the loop has ended returns instead of
		// waiting for a thread that will not answer.
		cv_.wait(l, [&] { return paused_ || done_; });
	}

	void resume()
	{
		// Does not wait for the writer to wake. If pause() follows at once, the loop finds pause_
		// set again and stays where it is, with paused_ still true.
		std::lock_guard<std::mutex> l(mu_);
		pause_ = false;
		cv_.notify_all();
	}

	void stop()
	{
		{
			std::lock_guard<std::mutex> l(mu_);
			// Both flags change under one lock, so a paused writer wakes, sees stop_ and leaves
			// without another write.
			stop_ = true;
			pause_ = false;
			cv_.notify_all();
		}
		// Joined after the lock is released, because the loop needs mu_ to see the flag and to set
		// done_.
		thread_.join();
	}

	unsigned long long bytes() const { return bytes_.load(); }
	unsigned long long writes() const { return writes_.load(); }
	int failures() const { return failures_.load(); }

      private:
	void loop()
	{
		// The fixed seed repeats the same sequence of lengths, offsets and data in each run; only
		// how far the writer gets depends on timing.
		std::mt19937_64 rng(2026);
		std::vector<unsigned char> buf(64 * 1024);
		for (;;) {
			{
				std::unique_lock<std::mutex> l(mu_);
				// The pause is taken only here, between writes, after the previous write has
				// returned and been counted. Hence the counters stand still once pause() has
				// returned.
				if (pause_) {
					paused_ = true;
					cv_.notify_all();
					cv_.wait(l, [&] { return !pause_ || stop_; });
					paused_ = false;
				}
				if (stop_)
					break;
			}
			// 1 to 16 blocks of 4 KiB, so at most 65536 bytes, the size of buf.
			size_t len = (size_t)(1 + rng() % 16) * 4096;
			// Aligned to 4 KiB and kept inside the partition: with len 65536 the divisor is 8192 -
			// 16 = 8176 blocks, so the last possible start is block 8175 and the write ends before
			// block 8191.
			unsigned long long off = (rng() % ((PART_BYTES - len) / 4096)) * 4096;
			for (auto &b : buf)
				b = (unsigned char)rng();
			sim::IoOpts o;
			o.through_fs = true;
			if (sim::blk_write(bdev_, off, buf.data(), len, o) != 0)
				failures_++;
			// Failed writes are counted here as well; main() fails the run if failures() is not
			// zero at the end.
			bytes_ += len;
			writes_++;
			std::this_thread::sleep_for(std::chrono::microseconds(300));
		}
		std::lock_guard<std::mutex> l(mu_);
		done_ = true;
		cv_.notify_all();
	}

	block_device *bdev_;
	sim::Process *proc_;
	std::thread thread_;
	std::mutex mu_;
	std::condition_variable cv_;
	// All four flags are read and written under mu_, and each change that a waiter depends on is
	// followed by a notify.
	bool pause_ = false, paused_ = false, stop_ = false, done_ = false;
	// Atomic because main() and the session callbacks read the counters while the writer runs.
	std::atomic<unsigned long long> bytes_{0}, writes_{0};
	std::atomic<int> failures_{0};
};

std::vector<unsigned char> read_file(const fs::path &p)
{
	// A file that cannot be opened yields an empty vector, which verify() then reports as a size
	// mismatch.
	std::ifstream f(p, std::ios::binary);
	return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)),
					  std::istreambuf_iterator<char>());
}

/* Byte-for-byte; names the first wrong 4 KiB block. */
bool verify(const char *what, const fs::path &image, const std::vector<unsigned char> &expected)
{
	std::vector<unsigned char> got = read_file(image);
	if (got.size() != expected.size()) {
		std::printf("FAIL: %s: %zu bytes, the partition has %zu\n", what, got.size(),
			    expected.size());
		return false;
	}
	for (size_t off = 0; off < got.size(); off += 4096)
		if (std::memcmp(&got[off], &expected[off], std::min<size_t>(4096, got.size() - off)) != 0) {
			size_t wrong = 0;
			// Counting starts at the first bad block, since all blocks before it have already
			// compared equal.
			for (size_t b = off; b < got.size(); b += 4096)
				wrong += std::memcmp(&got[b], &expected[b],
						     std::min<size_t>(4096, got.size() - b)) != 0;
			std::printf("FAIL: %s: block %zu (byte %zu) differs from the partition at the "
				    "freeze; %zu "
				    "blocks wrong\n",
				    what, off / 4096, off, wrong);
			return false;
		}
	std::printf("verified: %s matches the partition at its freeze (%zu bytes)\n", what, got.size());
	return true;
}

std::string arg(const fs::path &p)
{
	return p.string();
}

} // namespace

int main()
{
	// mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
	// literal.
	char tmpl[] = "/tmp/snv-demo.XXXXXX";
	if (!mkdtemp(tmpl)) {
		std::perror("mkdtemp");
		return 1;
	}
	fs::path dir = tmpl;
	// Once false it stays false: later checks only combine with it, so one failure decides the
	// exit code while the remaining steps still run.
	bool ok = true;
	auto t_start = std::chrono::steady_clock::now();

	sim::reset();
	sim::set_time_scale(1000);
	std::printf("== load the module\n");
	if (sim::insmod(snv_init, snv_exit) != 0) {
		std::printf("FAIL: the module did not load\n");
		return 1;
	}

	sim::SceneLayout layout;
	layout.disk.sectors = DISK_BYTES / 512;
	layout.disk.backing_file = arg(dir / "sda.img");
	layout.part1_start = PART_START;
	layout.part1_sectors = PART_BYTES / 512;
	layout.part2_start = PART_START + PART_BYTES / 512;
	// In sectors: 65536 - 4096 = 61440. The second partition starts at 67584 and ends at 129024,
	// which leaves 2048 sectors free at the end of the 131072.
	layout.part2_sectors = (DISK_BYTES - PART_BYTES) / 512 - 2 * PART_START;
	sim::Scene scene = sim::make_scene(layout);
	gendisk *disk = scene.disk;
	block_device *sda1 = scene.part1;
	std::printf("disk sda (%llu MiB, in %s), sda1 %llu MiB with a mounted file system\n",
		    DISK_BYTES / MiB, layout.disk.backing_file.c_str(), PART_BYTES / MiB);

	SimWorld world;
	/* One stream for the demo and the tools' messages, in order. */
	world.err = &std::cout;
	// The tools resolve paths through this table and then look the number up in the simulated
	// kernel, so the entries must match the scene's devices.
	world.devices["/dev/sda"] = {8, 0};
	world.devices["/dev/sda1"] = {8, 1};
	world.devices["/dev/sda2"] = {8, 2};
	// Reads the first partition's bytes straight from the disk's store. The result stands for a
	// point in time only while the writer is paused.
	auto at_freeze = [&] { return sim::disk_store_bytes(disk, PART_START * 512, PART_BYTES); };

	Writer writer(sda1);
	writer.start();
	std::this_thread::sleep_for(std::chrono::milliseconds(100));

	std::ostringstream agent_err;
	fs::path ranges = dir / "sda1.changes";
	SimTool agent(world, "cdp-agent",
		      {"cdp-agent", "--follow", "--device", "/dev/sda1", "--ranges", arg(ranges)});
	// The agent's messages are kept apart from the shared stream because the report parses the
	// record count out of them. The stream is declared before the agent and so outlives its
	// thread.
	agent.err = &agent_err;
	// Returns once the process exists; the loop below then waits until its main task sleeps before
	// the first backup may begin.
	agent.start();
	/* The agent holds the control device from before the base snapshot:
	 * with it, the change records outlive the backup tool's exit. */
	while (!agent.process() || !sim::wait_until_sleeping(sim::main_task(agent.process()), 100))
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	std::printf("cdp-agent follows the changes of /dev/sda1\n");

	/* Full backup. */
	std::printf("\n== full backup while the writer writes\n");
	// The order matters: pause, read the expected bytes, then start the backup. The writer resumes
	// only from the session callback, so nothing changes between the bytes read here and the
	// snapshot.
	writer.pause();
	std::vector<unsigned char> freeze1 = at_freeze();
	std::chrono::steady_clock::time_point up;
	unsigned long long tracked_from = 0;
	// Runs on the tool's thread, inside the run_sim_tool() call below, while this thread is the
	// one executing that tool.
	world.on_session_started = [&](int) {
		up = std::chrono::steady_clock::now();
		// Sampled before the resume, so the first write after the snapshot is already counted as
		// tracked.
		tracked_from = writer.writes();
		writer.resume();
	};
	fs::path full = dir / "full.img";
	// The writer is still paused here, so the difference taken later covers only what it wrote
	// after the session came up.
	unsigned long long w0 = writer.bytes();
	std::printf("$ snvctl backup /dev/sda1 --backing %s --track -- snvctl copy {snap} %s\n",
		    arg(dir / "cow").c_str(), arg(full).c_str());
	int rc = snvtools::run_sim_tool(world, "snvctl",
					{"snvctl", "backup", "/dev/sda1", "--backing", arg(dir / "cow"),
					 "--track", "--", "snvctl", "copy", "{snap}", arg(full)});
	// Timed from the moment the session came up, not from the start of the command.
	double full_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
	unsigned long long during_full = writer.bytes() - w0;
	std::printf("snvctl backup exited %d; the writer wrote %llu KiB meanwhile\n", rc, during_full / 1024);
	// verify() stands before ok so that it runs even after an earlier failure; it is skipped only
	// when the backup itself failed.
	ok = rc == 0 && verify("full.img", full, freeze1) && ok;

	// Gives the writer time to make further changes that the incremental has to carry.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));

	/* Incremental backup. */
	std::printf("\n== incremental backup from the changed ranges\n");
	writer.pause();
	std::vector<unsigned char> freeze2 = at_freeze();
	// The writes between the two snapshots. With the writer paused the number is final, and the
	// report compares it with the records the agent drained.
	unsigned long long tracked_writes = writer.writes() - tracked_from;
	// Stays -1 if the session never comes up, which makes the check below fail.
	int agent_rc = -1;
	world.on_session_started = [&](int) {
		up = std::chrono::steady_clock::now();
		writer.resume();
		/* Every write before this freeze has its record queued: the
		 * agent drains them and writes the list. */
		agent.request_stop();
		// Holds the backup tool in its callback until the agent has exited, so the range list is
		// complete before the callback returns.
		agent_rc = agent.wait();
	};
	fs::path incr = dir / "incr.img";
	std::printf("$ snvctl backup /dev/sda1 --backing %s --track -- snvctl incremental {snap} %s %s %s\n",
		    arg(dir / "cow").c_str(), arg(full).c_str(), arg(ranges).c_str(), arg(incr).c_str());
	w0 = writer.bytes();
	rc = snvtools::run_sim_tool(world, "snvctl",
				    {"snvctl", "backup", "/dev/sda1", "--backing", arg(dir / "cow"),
				     "--track", "--", "snvctl", "incremental", "{snap}", arg(full),
				     arg(ranges), arg(incr)});
	double incr_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
	std::printf("%s", agent_err.str().c_str());
	std::printf("cdp-agent exited %d; snvctl backup exited %d; the writer wrote %llu KiB meanwhile\n",
		    agent_rc, rc, (writer.bytes() - w0) / 1024);
	ok = agent_rc == 0 && rc == 0 && verify("incr.img", incr, freeze2) && ok;
	// Equal contents would make the incremental's check meaningless, as a plain copy of the full
	// image would pass it too.
	if (freeze1 == freeze2) {
		std::printf("FAIL: the writer changed nothing between the two freezes\n");
		ok = false;
	}

	/* Stop and unload. */
	std::printf("\n== stop, unload, check\n");
	// The writer has to end before the module goes and before the file system it writes through is
	// unmounted.
	writer.stop();
	if (writer.failures()) {
		std::printf("FAIL: %d writes of the writer failed\n", writer.failures());
		ok = false;
	}
	rc = snvtools::run_sim_tool(world, "snvctl", {"snvctl", "unload"});
	int rm = sim::rmmod();
	sim::umount_fs(sda1);
	std::printf("snvctl unload exited %d; rmmod -> %d\n", rc, rm);
	ok = rc == 0 && rm == 0 && ok;
	// Checked after the unload, since until then live allocations may belong to a module still in
	// use.
	if (!sim::nothing_live()) {
		sim::MemStats m = sim::live();
		std::printf("FAIL: leaked: %ld kmalloc, %ld slab objects, %ld caches, %ld pages, %ld bios\n",
			    m.kmalloc, m.slab_objects, m.caches, m.pages, m.bios);
		ok = false;
	} else {
		std::printf("nothing leaked\n");
	}
	for (const std::string &v : sim::violations()) {
		std::printf("FAIL: kernel-debug finding: %s\n", v.c_str());
		ok = false;
	}

	/* Report. */
	long long cow_bytes = 0, backing_max = 0;
	// One entry for each backing file that a tool has closed; all tools have finished by now, so
	// the list no longer grows.
	for (const SimWorld::Backing &b : world.backing) {
		cow_bytes += b.bytes_written;
		backing_max = std::max(backing_max, b.size);
	}
	unsigned long long records = 0, nranges = 0, changed = 0;
	{
		std::string line = agent_err.str();
		// Matches only if the agent's output begins with this text. Otherwise records stays 0 and
		// the comparison below fails for any tracked write.
		std::sscanf(line.c_str(), "cdp-agent: %llu records", &records);
		std::ifstream f(ranges);
		std::string l;
		while (std::getline(f, l)) {
			unsigned long long s, c;
			// The header, device and tracking lines do not start with a number, so only range
			// lines give two matches. Counts are in sectors: 8 adds 4096 bytes.
			if (std::sscanf(l.c_str(), "%llu %llu", &s, &c) == 2) {
				nranges++;
				changed += c * 512;
			}
		}
	}
	double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
	std::printf("\n== report\n");
	std::printf("writer: %llu writes, %llu MiB\n", writer.writes(), writer.bytes() / MiB);
	std::printf("copied-on-write into backing files: %lld KiB (largest backing file %lld KiB)\n",
		    cow_bytes / 1024, backing_max / 1024);
	std::printf("change records drained: %llu for %llu writes between the snapshots, merged into %llu "
		    "ranges of "
		    "%llu KiB\n",
		    records, tracked_writes, nranges, changed / 1024);
	// More records than writes are accepted, fewer are not: a write without a record would be
	// missing from the incremental.
	if (records < tracked_writes) {
		std::printf("FAIL: fewer change records than writes\n");
		ok = false;
	}
	std::printf("full backup: %llu MiB at %.1f MiB/s; incremental: %llu KiB changed of %llu MiB\n",
		    PART_BYTES / MiB, (double)PART_BYTES / MiB / full_secs, changed / 1024, PART_BYTES / MiB);
	std::printf("incremental backup took %.2f s; the whole job %.2f s\n", incr_secs, total);
	std::printf("%s\n", ok ? "RESULT: PASS" : "RESULT: FAIL");
	std::error_code ec;
	// The error code overload does not throw, and a failed cleanup leaves the result as it is.
	fs::remove_all(dir, ec);
	return ok ? 0 : 1;
}
