/*
 * Concurrent load: writer processes with random sizes and alignments on both
 * partitions, snapshot readers in the tool's child processes, the agent
 * draining, sessions started and stopped while the I/O runs. Every byte a
 * snapshot read returns is checked against the partition at its freeze,
 * the origins against what was written, the drained records against the
 * writes. Seeded and bounded: SNV_STRESS_SEED and SNV_STRESS_SECONDS
 * (default 3) choose the run; the seed is printed with every failure.
 */
#include "snap_rig.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <shared_mutex>

using namespace snvtest;

namespace
{

constexpr size_t KiB = 1024;
constexpr size_t REGION = 1024 * KiB; /* the part of each partition the writers use */
constexpr int WRITERS_PER_PART = 3;
constexpr int READERS_PER_SESSION = 2;

unsigned long env_number(const char *name, unsigned long fallback)
{
	const char *v = std::getenv(name);
	return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

struct Partition {
	block_device *bdev = nullptr;
	std::vector<unsigned char> model; /* what the writers wrote, each to its own zone */
	/* Writers hold it shared per write; a start holds it alone so that the
	 * image at the freeze is known byte for byte. */
	std::shared_mutex gate;
	std::atomic<bool> tracked{false};
	std::vector<std::pair<unsigned long long, size_t>> tracked_writes; /* under writes_lock */
	std::mutex writes_lock;
	std::vector<bool> covered; /* sectors of drained records, drainer only */
};

class StressTest : public SnapRig
{
      protected:
	void SetUp() override
	{
		SnapRig::SetUp();
		seed_ = (unsigned)env_number("SNV_STRESS_SEED", (unsigned long)std::random_device{}());
		seconds_ = (int)env_number("SNV_STRESS_SECONDS", 3);
		std::printf("stress: seed %u, %d s (SNV_STRESS_SEED=%u reruns it)\n", seed_, seconds_, seed_);
	}

	/* The seed and the failure, for every assertion. */
	std::string where() const { return "seed " + std::to_string(seed_); }

	void writer_loop(Partition &p, int k, unsigned seed)
	{
		std::mt19937 rng(seed);
		const size_t zone = REGION / WRITERS_PER_PART / 512 * 512;
		const unsigned int segments[] = {4096, 1536, 512, 8192, 65536};
		const unsigned int bio_bytes[] = {0, 8192, 65536};
		std::vector<unsigned char> data;
		while (!stop_all_.load()) {
			size_t len = (1 + rng() % 64) * 512;
			if (len > zone)
				len = zone;
			unsigned long long off = k * zone + (rng() % ((zone - len) / 512 + 1)) * 512;
			data.resize(len);
			for (auto &b : data)
				b = (unsigned char)rng();
			sim::IoOpts o;
			o.segment = segments[rng() % 5];
			o.page_offset = (rng() % 2) * 512;
			o.bio_bytes = bio_bytes[rng() % 3];
			std::shared_lock<std::shared_mutex> g(p.gate);
			o.through_fs = sim::fs_frozen(p.bdev);
			bool tracked = p.tracked.load();
			int r = sim::blk_write(p.bdev, off, data.data(), len, o);
			if (r != 0) {
				errors_++;
				std::fprintf(stderr, "stress %s: origin write [%llu+%zu] failed: %d\n",
					     where().c_str(), off, len, r);
			}
			std::memcpy(&p.model[off], data.data(), len);
			if (tracked) {
				std::lock_guard<std::mutex> l(p.writes_lock);
				p.tracked_writes.push_back({off, len});
			}
			writes_++;
			bytes_ += len;
		}
	}

	/* A child of the tool reading random ranges of the snapshot until told to stop. */
	void reader_loop(int id, const std::vector<unsigned char> *expected, std::atomic<bool> *done,
			 unsigned seed)
	{
		std::mt19937 rng(seed);
		int h = sim::blk_open((SNV_CLONE_MAJOR << 20) | (unsigned)id, 1);
		if (h < 0) {
			errors_++;
			std::fprintf(stderr, "stress %s: the tool's child cannot open snv%d: %d\n",
				     where().c_str(), id, h);
			return;
		}
		std::vector<unsigned char> buf;
		while (!done->load()) {
			size_t len = (1 + rng() % 128) * 512;
			unsigned long long off = (rng() % ((REGION - len) / 512 + 1)) * 512;
			buf.resize(len);
			long r = sim::blk_pread(h, off, buf.data(), len);
			if (r != (long)len) {
				errors_++;
				std::fprintf(stderr,
					     "stress %s: snapshot read snv%d [%llu+%zu] answered %ld\n",
					     where().c_str(), id, off, len, r);
				continue;
			}
			if (std::memcmp(buf.data(), expected->data() + off, len) != 0) {
				errors_++;
				std::fprintf(stderr,
					     "stress %s: point in time broken: snv%d [%llu+%zu] differs from "
					     "the freeze\n",
					     where().c_str(), id, off, len);
			}
			snap_reads_++;
			snap_bytes_ += len;
		}
		sim::blk_close(h);
	}

	void drain_once(sim::Process *agent, int fd, bool unblock)
	{
		constexpr int CAP = 512;
		if (unblock)
			sim::sys_ioctl(fd, IOCTL_UnblockChangeRecords, 0);
		unsigned long arr = sim::map_user(agent, CAP * sizeof(change_record_usr_v2));
		change_recrod_request_v2 crr{};
		crr.size = CAP;
		crr.cru = (change_record_usr_v2 *)arr;
		unsigned long a = put_user_record(crr);
		long n = sim::sys_ioctl(fd, IOCTL_GetChangedRecordsV2, a);
		crr = get_user_record<change_recrod_request_v2>(a);
		if (n < 0) {
			errors_++;
			std::fprintf(stderr, "stress %s: drain answered %ld\n", where().c_str(), n);
		} else {
			if (crr.tracking == 0)
				tracking_lost_ = true;
			auto *recs = (change_record_usr_v2 *)sim::user_ptr(
				agent, arr, CAP * sizeof(change_record_usr_v2));
			for (long i = 0; i < n; i++)
				for (Partition *p : {&parts_[0], &parts_[1]}) {
					unsigned int dev = dev_of(p->bdev);
					if (recs[i].major != dev >> 20 || recs[i].minor != (dev & 0xfffff))
						continue;
					for (unsigned long long s = recs[i].start_sector;
					     s < recs[i].start_sector + recs[i].num_sectors &&
					     s < p->covered.size();
					     s++)
						p->covered[s] = true;
				}
			records_ += n;
			last_inqueue_ = crr.inqueue;
		}
		sim::unmap_user(agent, a);
		sim::unmap_user(agent, arr);
	}

	struct Live {
		int id = -1;
		std::vector<unsigned char> expected;
		std::atomic<bool> done{false};
		std::vector<std::thread> readers;
		std::vector<sim::Process *> children;
	};

	bool start_on(int pi, Live &s, std::mt19937 &rng)
	{
		Partition &p = parts_[pi];
		std::unique_lock<std::shared_mutex> g(p.gate);
		s.expected.assign(p.model.begin(), p.model.end());
		long r = start(p.bdev);
		if (r != 0) {
			ADD_FAILURE() << where() << ": a start on an idle partition answers 0, not " << r;
			return false;
		}
		p.tracked = true;
		s.id = last_req.id;
		g.unlock();
		run_io_thread(s.id);
		if (thread_wait(s.id) != 0) {
			ADD_FAILURE() << where() << ": the I/O thread of snv" << s.id << " comes up";
			return false;
		}
		for (sim::Process *child : s.children) {
			unsigned seed = (unsigned)rng();
			s.readers.push_back(sim::spawn(sim::main_task(child), [this, &s, seed] {
				reader_loop(s.id, &s.expected, &s.done, seed);
			}));
		}
		sessions_++;
		return true;
	}

	void stop_on(Live &s)
	{
		s.done = true;
		for (auto &t : s.readers)
			t.join();
		s.readers.clear();
		s.done = false;
		EXPECT_EQ(stop(s.id), 0)
			<< where() << ": a session with no open handle stops while origin I/O runs";
		s.id = -1;
	}

	unsigned seed_ = 0;
	int seconds_ = 3;
	Partition parts_[2];
	std::atomic<bool> stop_all_{false}, tracking_lost_{false};
	std::atomic<long> writes_{0}, bytes_{0}, snap_reads_{0}, snap_bytes_{0}, records_{0}, errors_{0};
	std::atomic<int> last_inqueue_{0};
	long sessions_ = 0;
};

/* The whole load at once; the figures are printed for the reliability notes. */
TEST_F(StressTest, concurrent_writes_reads_drains_and_sessions_keep_every_property)
{
	make_disk();
	sim::mount_fs(part2, 1024); /* a smaller block size than sda1's */
	parts_[0].bdev = part1;
	parts_[1].bdev = part2;
	for (int i = 0; i < 2; i++) {
		parts_[i].model = fill_pattern(parts_[i].bdev, 0, REGION, (unsigned char)(11 + i));
		parts_[i].covered.assign((size_t)(kapi_bdev_size(parts_[i].bdev) / 512), false);
	}
	std::mt19937 rng(seed_);

	std::vector<std::thread> workers;
	for (int i = 0; i < 2; i++)
		for (int k = 0; k < WRITERS_PER_PART; k++) {
			sim::Process *w =
				sim::create_process("writer" + std::to_string(i) + std::to_string(k));
			unsigned seed = (unsigned)rng();
			workers.push_back(sim::spawn(
				sim::main_task(w), [this, i, k, seed] { writer_loop(parts_[i], k, seed); }));
		}
	sim::Process *agent = sim::create_process("cdp-agent");
	int agent_fd = -1;
	std::atomic<bool> drainer_done{false};
	std::thread drainer = sim::spawn(sim::main_task(agent), [&] {
		agent_fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
		while (!drainer_done.load()) {
			drain_once(agent, agent_fd, true);
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});

	/* The backup programs the tool runs as its children, forked before any
	 * I/O starts and reused by every session on their partition. */
	Live live[2];
	for (Live &s : live)
		for (int i = 0; i < READERS_PER_SESSION; i++)
			s.children.push_back(sim::fork_process(sim::main_task(tool), "backup"));
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
	while (std::chrono::steady_clock::now() < until && !HasFailure()) {
		int pi = (int)(rng() % 2);
		if (live[pi].id < 0)
			start_on(pi, live[pi], rng);
		else
			stop_on(live[pi]);
		std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
	}
	for (Live &s : live)
		if (s.id >= 0)
			stop_on(s);

	stop_all_ = true;
	for (auto &t : workers)
		t.join();
	drainer_done = true;
	drainer.join();
	sim::run_as(sim::main_task(agent), [&] {
		do
			drain_once(agent, agent_fd, true);
		while (last_inqueue_ > 0);
	});

	EXPECT_EQ(errors_.load(), 0) << where()
				     << ": no write, snapshot read or drain failed or read wrong bytes";
	for (Partition &p : parts_) {
		EXPECT_TRUE(origin_bytes(p.bdev, 0, REGION) == p.model)
			<< where() << ": origin integrity: the origin holds exactly what was written";
		if (tracking_lost_)
			continue;
		long missing = 0;
		for (const auto &[off, len] : p.tracked_writes)
			for (unsigned long long s = off / 512; s < (off + len + 511) / 512; s++)
				missing += p.covered[s] ? 0 : 1;
		EXPECT_EQ(missing, 0)
			<< where() << ": change tracking covers every write after the first start";
	}
	EXPECT_FALSE(tracking_lost_.load()) << where() << ": no drain under load reports tracking lost";
	EXPECT_GT(sessions_, 1) << where() << ": sessions came and went during the run";
	std::printf(
		"stress: seed %u, %d s: writes %ld, bytes %ld, sessions %ld, snapshot reads %ld (%ld bytes), "
		"records drained %ld, errors %ld\n",
		seed_, seconds_, writes_.load(), bytes_.load(), sessions_, snap_reads_.load(),
		snap_bytes_.load(), records_.load(), errors_.load());
	sim::run_as(sim::main_task(agent), [&] { sim::sys_close(agent_fd); });
	/* The children share the tool's control handle until they exit. */
	for (Live &s : live)
		for (sim::Process *c : s.children)
			sim::exit_process(c);
	sim::umount_fs(part2);
}

} // namespace
