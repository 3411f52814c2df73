/*
 * Every fault site the module reaches, failed in turn: for each kind the Nth
 * hit fails (once, then from the Nth on) while a whole session runs, until a
 * trial fires no fault. Each trial must keep the origin intact, keep the
 * snapshot honest, keep change tracking complete or say it is not, give
 * everything back at unload and leave no task waiting.
 */
#include "snap_rig.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>

using namespace snvtest;

namespace
{

constexpr size_t KiB = 1024;
constexpr size_t REGION = 256 * KiB; /* the part of sda1 the scenario uses */

/* Aborts the run when a trial does not finish in time: a task left waiting
 * inside the module would otherwise hang the suite without a word. */
class Watchdog
{
      public:
	Watchdog(std::string what, int seconds) : what_(std::move(what))
	{
		thread_ = std::thread([this, seconds] {
			std::unique_lock<std::mutex> l(m_);
			if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
				std::fprintf(
					stderr,
					"HANG: trial '%s' did not finish in %d s: a task is left blocked\n",
					what_.c_str(), seconds);
				std::abort();
			}
		});
	}
	~Watchdog()
	{
		{
			std::lock_guard<std::mutex> l(m_);
			done_ = true;
		}
		cv_.notify_all();
		thread_.join();
	}

      private:
	std::string what_;
	std::mutex m_;
	std::condition_variable cv_;
	bool done_ = false;
	std::thread thread_;
};

struct TrialResult {
	bool ok = true;
	long fired = 0;
	std::vector<std::string> sites_hit;    /* of the swept kind, "site" */
	std::vector<std::string> sites_failed; /* "kind@site" */
	long snap_reads_ok = 0, drains_ok = 0;
	bool coverage_checked = false;
};

/*
 * One session's life with faults armed from before the load to after the
 * removal: load, start with change tracking, the tool's I/O thread, origin
 * writes of mixed sizes and alignments, snapshot reads and a snapshot
 * write, drains by the agent, stop, removal. Command results may be errors;
 * the properties may not break.
 */
class Scenario : public SnapRig
{
      public:
	void TestBody() override {}
	using SnapRig::disk;
	using SnapRig::part1;

	sim::FileOps backing_ops = sim::RW_OPS;
	sim::FileFaults backing_faults{};
	/* Origin writes go to the device below the file system even while it
	 * is frozen (a failed thaw leaves it frozen until the admin thaws it). */
	bool writes_below_fs = false;

	/* arm runs once the disk and processes exist, just before the load. */
	TrialResult run(const std::function<void(Scenario &)> &arm, sim::Fault swept, const std::string &what)
	{
		ModuleTest::SetUp();
		sim::clear_violations();
		TrialResult res;
		{
			Watchdog dog(what, 60);
			prepare(arm);
			life();
			check(swept, res);
		}
		if (!res.ok)
			ADD_FAILURE() << "trial '" << what << "' broke: " << problems_.str();
		return res;
	}

      private:
	void fail(const std::string &why)
	{
		problems_ << why << "; ";
		ok_ = false;
	}

	long ioctl_as(sim::Process *p, int fd, unsigned int cmd, unsigned long arg)
	{
		long r;
		sim::run_as(sim::main_task(p), [&] { r = sim::sys_ioctl(fd, cmd, arg); });
		return r;
	}

	/* The error text of a session, or nullopt when the query itself fails. */
	std::optional<std::string> error_text(int id)
	{
		get_string gs{};
		gs.id = id;
		if (tool_ioctl_record(IOCTL_GetSessionError, gs) != 0)
			return std::nullopt;
		return std::string(gs.string, strnlen(gs.string, 256));
	}

	void check_snapshot_read(int id, const char *when)
	{
		std::vector<unsigned char> buf(REGION);
		long before = sim::faults_fired();
		long r = snap_read(id, 0, buf.data(), buf.size());
		bool fired = sim::faults_fired() != before;
		if (r == (long)REGION) {
			snap_reads_ok_++;
			for (size_t i = 0; i < REGION; i++)
				if (known_[i] && buf[i] != snap_model_[i]) {
					fail(std::string("point in time: the ") + when +
					     " snapshot read differs at byte " + std::to_string(i));
					return;
				}
			if (saw_error_)
				fail(std::string("honest failure: the ") + when +
				     " snapshot read succeeded after the session reported an error");
			return;
		}
		auto text = error_text(id);
		if (text && !text->empty()) {
			saw_error_ = true;
			return;
		}
		if (!fired && text)
			fail(std::string("honest failure: the ") + when + " snapshot read failed (" +
			     std::to_string(r) + ") with no fault injected during it and no error text");
	}

	void origin(unsigned long long offset, size_t len, const sim::IoOpts &o = {})
	{
		std::vector<unsigned char> data(len);
		for (auto &b : data)
			b = (unsigned char)rng_();
		int r;
		sim::IoOpts opts = o;
		opts.through_fs = sim::fs_frozen(part1) && !writes_below_fs;
		sim::run_as(sim::main_task(writer),
			    [&] { r = sim::blk_write(part1, offset, data.data(), len, opts); });
		if (r != 0)
			fail("origin integrity: an origin write failed with " + std::to_string(r));
		std::memcpy(&origin_model_[offset], data.data(), len);
		if (tracked_)
			post_start_writes_.push_back({offset, len});
	}

	/* The tool's queries while the session runs: each answers 0 or -1
	 * (SetCowFile always 1) whatever fails inside it. */
	void queries()
	{
		auto expect = [&](const char *name, long r, std::initializer_list<long> ok) {
			for (long v : ok)
				if (r == v)
					return;
			fail(std::string(name) + " answered " + std::to_string(r));
		};
		int count = 0;
		expect("GetSNListCount", tool_ioctl_record(IOCTL_GetSNListCount, count), {0, -1});
		std::array<session_list, 16> list{};
		expect("GetSNList", tool_ioctl_record(IOCTL_GetSNList, list), {0, -1});
		sim::run_as(sim::main_task(tool), [&] {
			unsigned long arr = sim::map_user(tool, 4 * sizeof(session_list));
			session_list_request req{};
			req.size = 4;
			req.sl = (session_list *)arr;
			expect("GetSNList2", sim::sys_ioctl(ctl, IOCTL_GetSNList2, put_user_record(req)),
			       {0, -1});
		});
		snap_shot_request dev{};
		dev.major = (int)(dev_of(part1) >> 20);
		dev.minor = (int)(dev_of(part1) & 0xfffff);
		expect("GetSNDev", tool_ioctl_record(IOCTL_GetSNDev, dev), {0, -1});
		version_info v{};
		expect("GetVersion", tool_ioctl_record(IOCTL_GetVersion, v), {0, -1});
		get_string gs{};
		gs.id = last_req.id;
		expect("GetDevPath", tool_ioctl_record(IOCTL_GetDevPath, gs), {0, -1});
		expect("GetBackingFile", tool_ioctl_record(IOCTL_GetBackingFile, gs), {0, -1});
		set_cow_file scf{};
		expect("SetCowFile", tool_ioctl_record(IOCTL_SetCowFile, scf), {1});
		expect("ListLocks", tool_ioctl(IOCTL_ListLocks, 0), {0});
		unsigned long addr = sim::blk_mq_submit_bio_addr();
		expect("SetDefaultRequestFnAbs", tool_ioctl_record(IOCTL_SetDefaultRequestFnAbs, addr),
		       {0, -12});
	}

	/* One drain by the agent; false when the command failed. */
	bool drain()
	{
		ioctl_as(agent_, agent_fd_, IOCTL_UnblockChangeRecords, 0);
		bool result = false;
		sim::run_as(sim::main_task(agent_), [&] {
			constexpr int CAP = 256;
			unsigned long arr = sim::map_user(agent_, CAP * sizeof(change_record_usr_v2));
			change_recrod_request_v2 crr{};
			crr.size = CAP;
			crr.cru = (change_record_usr_v2 *)arr;
			unsigned long a = put_user_record(crr);
			long n = sim::sys_ioctl(agent_fd_, IOCTL_GetChangedRecordsV2, a);
			crr = get_user_record<change_recrod_request_v2>(a);
			if (n < 0)
				return;
			result = true;
			drains_ok_++;
			if (crr.tracking == 0)
				tracking_lost_ = true;
			auto *recs = (change_record_usr_v2 *)sim::user_ptr(
				agent_, arr, CAP * sizeof(change_record_usr_v2));
			unsigned int dev = dev_of(part1);
			for (long i = 0; i < n && i < CAP; i++) {
				const change_record_usr_v2 &rec = recs[i];
				if (rec.major != dev >> 20 || rec.minor != (dev & 0xfffff))
					continue;
				for (unsigned long long s = rec.start_sector;
				     s < rec.start_sector + rec.num_sectors && s < covered_.size(); s++)
					covered_[s] = true;
			}
			if (n == CAP)
				more_ = true;
		});
		return result;
	}

	/* The disk, the processes and the models of what the origin and the
	 * snapshot hold; then the trial's faults are armed. */
	void prepare(const std::function<void(Scenario &)> &arm)
	{
		ok_ = true;
		rng_.seed(9);
		make_disk();
		tool = sim::create_process("snvctl");
		writer = sim::create_process("writer");
		agent_ = sim::create_process("cdp-agent");
		covered_.assign(12288, false);
		std::vector<unsigned char> before = fill_pattern(part1, 0, REGION, 3);
		origin_model_ = before;
		snap_model_ = before;
		known_.assign(REGION, true);

		sim::clear_faults();
		arm(*this);
	}

	/* The session's life, from the load to the removal. The snapshot
	 * reads are checked as they happen: what they must show depends on
	 * when they are made. */
	void life()
	{
		int loaded = load();
		if (loaded == 0) {
			sim::run_as(sim::main_task(tool), [&] { ctl = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
			sim::run_as(sim::main_task(agent_),
				    [&] { agent_fd_ = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
		} else if (loaded != -1) {
			fail("a failed load answers -1, not " + std::to_string(loaded));
		}

		int id = -1;
		bool running = false;
		if (loaded == 0) {
			long started = start(part1);
			if (started == 0) {
				id = last_req.id;
				tracked_ = true;
				IoThread *t = run_io_thread(id, backing_ops, backing_faults);
				(void)t;
				if (thread_wait(id) == 0) {
					running = true;
				} else {
					snap_shot_request req{};
					req.id = id;
					tool_ioctl_record(IOCTL_NoThreadShutdown, req);
				}
			}
		}

		if (loaded == 0)
			queries();
		/* Origin writes: whole blocks, a straddle, sub-block, split bios, odd segments. */
		origin(0, 4096);
		origin(4096 * 3 + 2048, 4096);
		origin(512, 512);
		origin(64 * KiB, 32 * KiB, {.bio_bytes = 8192});
		origin(128 * KiB + 1536, 3 * 4096, {.segment = 1536, .page_offset = 512});
		if (running)
			check_snapshot_read(id, "first");
		if (running) {
			std::vector<unsigned char> data(8 * KiB, 0x5a);
			long w = snap_write(id, 160 * KiB + 512, data.data(), data.size());
			if (w == (long)data.size())
				std::memcpy(&snap_model_[160 * KiB + 512], data.data(), data.size());
			else
				std::fill(known_.begin() + 160 * KiB + 512,
					  known_.begin() + 160 * KiB + 512 + 8 * KiB, false);
		}
		last_drain_ok_ = loaded == 0 && drain();
		origin(192 * KiB, 4096);
		origin(REGION - 4096, 4096);
		origin(8 * KiB, 1024);
		if (running)
			check_snapshot_read(id, "second");
		if (running) {
			auto text = error_text(id);
			if (text && !text->empty()) {
				saw_error_ = true;
				check_snapshot_read(id, "after the error");
			}
		}
		if (loaded == 0) {
			do {
				more_ = false;
				last_drain_ok_ = drain();
			} while (last_drain_ok_ && more_);
		}

		if (loaded == 0) {
			if (id > 0)
				stop(id);
			for (auto &t : threads)
				if (t->thread.joinable()) {
					tool_ioctl(IOCTL_Unload, 0);
					t->thread.join();
				}
			sim::run_as(sim::main_task(tool), [&] { sim::sys_close(ctl); });
			sim::run_as(sim::main_task(agent_), [&] { sim::sys_close(agent_fd_); });
			int rm = sim::rmmod();
			if (rm != 0)
				fail("removal answers " + std::to_string(rm) +
				     " once every handle is closed");
		}
	}

	/* What must hold once the module is gone; the figures of the trial. */
	void check(sim::Fault swept, TrialResult &res)
	{
		/* Coverage: every write after the start is in a drained record, or
		 * a drain said tracking was lost. Unobservable when the last drain
		 * itself failed. */
		if (tracked_ && last_drain_ok_ && !tracking_lost_) {
			coverage_checked_ = true;
			for (const auto &[off, len] : post_start_writes_)
				for (unsigned long long s = off / 512; s < (off + len + 511) / 512; s++)
					if (!covered_[s]) {
						fail("change tracking: sector " + std::to_string(s) +
						     " was written and no drained record covers it, tracking "
						     "still 1");
						break;
					}
		}
		if (sim::module_loaded())
			fail("the module is still loaded");

		res.fired = sim::faults_fired();
		res.sites_hit = sim::sites_hit(swept);
		res.sites_failed = sim::sites_failed();

		if (origin_bytes(part1, 0, REGION) != origin_model_)
			fail("origin integrity: the origin does not hold exactly what was written");
		sim::umount_fs(part1);
		if (!sim::nothing_live()) {
			sim::MemStats m = sim::live();
			fail("nothing leaks: live after unload kmalloc " + std::to_string(m.kmalloc) +
			     " slab " + std::to_string(m.slab_objects) + " caches " +
			     std::to_string(m.caches) + " pages " + std::to_string(m.pages) + " bios " +
			     std::to_string(m.bios) + " biosets " + std::to_string(m.biosets) + " disks " +
			     std::to_string(m.disks) + " shrinkers " + std::to_string(m.shrinkers));
		}
		for (const std::string &v : sim::violations())
			fail("kernel-debug finding: " + v);
		res.ok = ok_;
		res.snap_reads_ok = snap_reads_ok_;
		res.drains_ok = drains_ok_;
		res.coverage_checked = coverage_checked_;
	}

	std::mt19937 rng_;
	sim::Process *agent_ = nullptr;
	int agent_fd_ = -1;
	bool coverage_checked_ = false;
	bool ok_ = true, tracked_ = false, tracking_lost_ = false, saw_error_ = false, more_ = false;
	bool last_drain_ok_ = false;
	long snap_reads_ok_ = 0, drains_ok_ = 0;
	std::vector<unsigned char> origin_model_, snap_model_;
	std::vector<bool> known_, covered_;
	std::vector<std::pair<unsigned long long, size_t>> post_start_writes_;
	std::ostringstream problems_;
};

TrialResult run_trial(const std::function<void(Scenario &)> &arm, sim::Fault swept, const std::string &what)
{
	Scenario s;
	return s.run(arm, swept, what);
}

/* A kind whose hits keep growing (a loop that retries a failed call) would
 * never end the sweep; no scenario comes near this many hits of one kind. */
constexpr long MAX_N = 5000;

/* The sweep: one trial per (kind, N, once or persistent). Prints the
 * figures that scripts/reliability.sh writes into the reliability notes. */
TEST(FaultSweep, every_fault_site_keeps_origin_snapshot_tracking_and_memory_sound)
{
	std::set<std::string> sites_reached, sites_failed;
	long trials = 0, fired_total = 0, broken = 0;
	/* setup varies the scene: a backing file without fallocate makes the
	 * I/O thread zero its blocks itself, which has sites of its own. */
	auto sweep = [&](const std::vector<sim::Fault> &kinds, const std::function<void(Scenario &)> &setup,
			 const char *scene) {
		for (bool persistent : {false, true})
			for (sim::Fault kind : kinds)
				for (long n = 1;; n++) {
					std::string what = std::string(sim::fault_name(kind)) +
							   " n=" + std::to_string(n) +
							   (persistent ? " persistent" : " once") + scene;
					TrialResult r = run_trial(
						[&](Scenario &s) {
							setup(s);
							sim::fail_nth(kind, n, persistent);
						},
						kind, what);
					trials++;
					broken += r.ok ? 0 : 1;
					for (const std::string &s : r.sites_hit)
						sites_reached.insert(std::string(sim::fault_name(kind)) +
								     "@" + s);
					sites_failed.insert(r.sites_failed.begin(), r.sites_failed.end());
					fired_total += r.fired;
					if (r.fired == 0)
						break;
					ASSERT_LT(n, MAX_N)
						<< "the sweep of " << sim::fault_name(kind) << " ends";
				}
	};
	const std::function<void(Scenario &)> as_is = [](Scenario &) {};
	sweep(sim::fault_kinds(), as_is, "");
	sweep(
		{sim::Fault::Page, sim::Fault::FileIo},
		[](Scenario &s) { s.backing_ops.fallocate = sim::Fallocate::NotSupported; },
		", no fallocate");
	for (const std::string &s : sites_reached)
		EXPECT_TRUE(sites_failed.count(s))
			<< "every site the scenario hits was failed by some trial: " << s;
	std::printf("fault-sweep: sites %zu, trials %ld, faults injected %ld, broken trials %ld\n",
		    sites_failed.size(), trials, fired_total, broken);
	for (const std::string &s : sites_failed)
		std::printf("fault-site: %s\n", s.c_str());
	EXPECT_EQ(broken, 0) << "every trial holds every property";
}

/* Without faults the scenario reaches every check: its snapshot reads
 * succeed, its drains succeed and the coverage of the writes is compared. */
TEST(FaultSweep, scenario_without_faults_reaches_every_check)
{
	TrialResult r = run_trial([](Scenario &) {}, sim::Fault::Any, "no fault");
	EXPECT_TRUE(r.ok) << "every property holds without faults";
	EXPECT_EQ(r.fired, 0) << "nothing was injected";
	EXPECT_EQ(r.snap_reads_ok, 2) << "point in time: both snapshot reads were served and compared";
	EXPECT_GE(r.drains_ok, 2) << "change tracking: the drains were served";
	EXPECT_TRUE(r.coverage_checked) << "change tracking: coverage of every write was compared";
	EXPECT_GT(r.sites_hit.size(), 10u) << "the scenario reaches the module's fault sites";
}

/* Faults outside the counted kinds: the origin file system's freeze, thaw
 * and sync, disk errors under the copy-on-write reads, and a backing file
 * that fills up, reads short or fails. */
TEST(FaultSweep, device_and_backing_file_faults_keep_every_property)
{
	struct Case {
		const char *name;
		std::function<void(Scenario &)> arm;
	};
	const Case cases[] = {
		{"freeze fails", [](Scenario &s) { sim::fail_freeze(s.part1, -16); }},
		{"thaw fails",
		 [](Scenario &s) {
			 sim::fail_thaw(s.part1, -5);
			 s.writes_below_fs = true;
		 }},
		{"fsync fails", [](Scenario &s) { sim::fail_fsync(s.part1, -5, true); }},
		{"copy-on-write reads of the origin fail",
		 [](Scenario &s) {
			 sim::fail_disk_io(s.disk, kapi_bdev_start_sect(s.part1), 512, true, false);
		 }},
		{"backing file full at once", [](Scenario &s) { s.backing_faults.enospc_after = 0; }},
		{"backing file full after 20 KiB",
		 [](Scenario &s) { s.backing_faults.enospc_after = 20480; }},
		{"backing file reads short", [](Scenario &s) { s.backing_faults.short_read_max = 1536; }},
		{"backing file reads fail", [](Scenario &s) { s.backing_faults.eio_reads = true; }},
		{"backing file writes fail", [](Scenario &s) { s.backing_faults.eio_writes = true; }},
		{"backing file fallocate fails",
		 [](Scenario &s) { s.backing_ops.fallocate = sim::Fallocate::Fails; }},
		{"backing file with only iter operations",
		 [](Scenario &s) { s.backing_ops = sim::ITER_OPS; }},
		{"backing file taking direct transfers",
		 [](Scenario &s) { s.backing_ops = sim::DIRECT_OPS; }},
		{"direct transfers whose writes fail",
		 [](Scenario &s) {
			 s.backing_ops = sim::DIRECT_OPS;
			 s.backing_faults.eio_writes = true;
		 }},
		{"direct transfers reading short",
		 [](Scenario &s) {
			 s.backing_ops = sim::DIRECT_OPS;
			 s.backing_faults.short_read_max = 1536;
		 }},
	};
	for (const Case &c : cases) {
		TrialResult r = run_trial(c.arm, sim::Fault::Any, c.name);
		EXPECT_TRUE(r.ok) << c.name << ": every property holds";
	}
}

} // namespace
