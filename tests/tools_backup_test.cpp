/* Backups end to end through snvctl and cdp-agent in the simulated kernel. */
#include "cow.h"
#include "exit_codes.h"
#include "ranges.h"
#include "snvctl.h"
#include "tools_rig.h"

using namespace snvtools;

namespace
{

constexpr size_t KiB = 1024;

class ToolsBackup : public ToolsRig
{
      protected:
	/* cdp-agent following sda1 into a range list, holding the control
	 * device from now on. */
	void start_agent(const std::string &ranges, bool resume = false)
	{
		std::vector<std::string> args{"cdp-agent", "--follow", "--device",
					      "/dev/sda1", "--ranges", ranges};
		if (resume)
			args.push_back("--resume");
		agent = std::make_unique<SimTool>(world, "cdp-agent", args);
		agent->out = &agent_out;
		agent->err = &agent_err;
		agent->start();
		while (!agent->process() || !sim::wait_until_sleeping(sim::main_task(agent->process()), 50))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}

	int stop_agent()
	{
		agent->request_stop();
		return agent->wait();
	}

	/* A full backup of sda1 into image; `during` runs as the snapshot comes
	 * up. The partition's contents at the freeze. */
	std::vector<unsigned char> full_backup(const std::string &image, const std::function<void()> &during)
	{
		std::vector<unsigned char> at_freeze = sda1_bytes();
		world.on_session_started = [&](int) { during(); };
		EXPECT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--track", "--", "snvctl",
				  "copy", "{snap}", image}),
			  EXIT_OK)
			<< err.str();
		world.on_session_started = nullptr;
		return at_freeze;
	}

	std::unique_ptr<SimTool> agent;
	std::ostringstream agent_out, agent_err;
};

/* The image is the partition at the freeze although the origin is
 * overwritten while the copy runs; the session is gone afterwards. */
TEST_F(ToolsBackup, backup_copy_images_the_freeze_while_the_origin_changes)
{
	for (unsigned long long off = 0; off < PART1_SECTORS * 512; off += 256 * KiB)
		write_origin(sda1, off, 256 * KiB, 1);
	std::vector<unsigned char> freeze = full_backup(path("full.img"), [&] {
		write_origin(sda1, 0, 4 * KiB, 2);
		write_origin(sda1, 1024 * KiB + 512, 3 * KiB, 3);
		write_origin(sda1, PART1_SECTORS * 512 - 64 * KiB, 64 * KiB, 4);
	});
	ASSERT_NE(sda1_bytes(), freeze) << "the origin changed during the backup";
	EXPECT_EQ(wrong_blocks(file_bytes(path("full.img")), freeze), std::vector<size_t>{})
		<< "every block of the image is the partition's at the freeze";
	EXPECT_EQ(snvctl({"list", "--json"}), EXIT_OK);
	EXPECT_EQ(out.str(), "[]\n") << "the backup's session is stopped";
	EXPECT_FALSE(std::filesystem::exists(path("cow.cow_snv1"))) << "and its backing file removed";
}

TEST_F(ToolsBackup, backup_exits_with_the_programs_status_and_stops_the_session)
{
	world.programs["fails"] = [](Os &, const std::vector<std::string> &args) {
		return args.at(1) == "/dev/snv1" ? 3 : 99;
	};
	EXPECT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--", "fails", "{snap}"}), 3)
		<< "the program's status, with {snap} replaced by the snapshot device";
	EXPECT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--", "no-such-program"}),
		  EXIT_FAILED);
	EXPECT_NE(err.str().find("cannot run no-such-program"), std::string::npos) << err.str();
	EXPECT_EQ(snvctl({"list", "--json"}), EXIT_OK);
	EXPECT_EQ(out.str(), "[]\n") << "no session outlives its backup";
}

TEST_F(ToolsBackup, copy_that_cannot_read_the_snapshot_fails_and_leaves_no_image)
{
	world.on_session_started = [&](int) { sim::fail_disk_io(disk, PART1_START + 4096, 8, true, false); };
	EXPECT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--", "snvctl", "copy", "{snap}",
			  path("full.img")}),
		  EXIT_IO)
		<< "the copy's failure is the backup's exit status";
	sim::clear_disk_io_faults(disk);
	EXPECT_NE(err.str().find("read of /dev/snv1 at byte"), std::string::npos)
		<< "it says where: " << err.str();
	EXPECT_FALSE(std::filesystem::exists(path("full.img")))
		<< "no partial image is left to pass for a backup";
}

/* The agent's list holds exactly the written ranges of the tracked
 * device, merged, and nothing of the other partition. */
TEST_F(ToolsBackup, cdp_agent_ranges_are_the_writes_made_merged)
{
	start_agent(path("changes"));
	full_backup(path("full.img"), [&] {
		write_origin(sda1, 4 * KiB, 8 * KiB, 1);    /* sectors 8..24 */
		write_origin(sda1, 8 * KiB, 4 * KiB, 2);    /* inside it */
		write_origin(sda1, 12 * KiB, 4 * KiB, 3);   /* adjacent: 8..32 */
		write_origin(sda1, 1024 * KiB, 512, 4);     /* sector 2048 */
		write_origin(sda1, 2048 * KiB, 4 * KiB, 5); /* sectors 4096..4104 */
		write_origin(sda2, 0, 64 * KiB, 6);         /* untracked */
	});
	write_origin(sda1, 2052 * KiB, 4 * KiB, 7); /* after the stop: adjacent, 4096..4112 */
	ASSERT_EQ(stop_agent(), EXIT_OK) << agent_err.str();
	RangeList list;
	std::string error;
	ASSERT_TRUE(read_range_list(path("changes"), list, error)) << error;
	EXPECT_EQ(list.major, 8u);
	EXPECT_EQ(list.minor, 1u) << "the list is for sda1";
	EXPECT_TRUE(list.tracking);
	EXPECT_EQ(list.ranges, (std::vector<Range>{{8, 24}, {2048, 1}, {4096, 16}}))
		<< "the written sectors, merged, between snapshots too";
}

TEST_F(ToolsBackup, cdp_agent_prints_records_and_refuses_a_list_without_a_device)
{
	start_agent(path("changes"));
	full_backup(path("full.img"), [&] { write_origin(sda1, 4 * KiB, 4 * KiB, 1); });
	std::vector<std::string> args = {"cdp-agent"};
	SimTool once(world, "cdp-agent", args);
	std::ostringstream o, e;
	once.out = &o;
	once.err = &e;
	EXPECT_EQ(once.run(), EXIT_OK) << e.str();
	EXPECT_NE(o.str().find("8:1 8 8\n"), std::string::npos)
		<< "each record as MAJOR:MINOR START COUNT: " << o.str();
	EXPECT_EQ(run_sim_tool(world, "cdp-agent", {"cdp-agent", "--ranges", path("x")}), EXIT_USAGE)
		<< "a range list needs its device";
	EXPECT_EQ(run_sim_tool(world, "cdp-agent", {"cdp-agent", "--device", "/dev/sdq"}), EXIT_NO_DEVICE);
	EXPECT_EQ(stop_agent(), EXIT_OK);
}

/* Full, then an incremental from the agent's list: the result is the
 * partition at the second freeze. The same snapshot copied with one range
 * left out of the list is wrong in exactly that block: the check sees a
 * single bad block. */
TEST_F(ToolsBackup, incremental_from_the_agents_ranges_images_the_second_freeze)
{
	for (unsigned long long off = 0; off < PART1_SECTORS * 512; off += 256 * KiB)
		write_origin(sda1, off, 256 * KiB, 1);
	start_agent(path("changes"));
	full_backup(path("full.img"), [&] { write_origin(sda1, 64 * KiB, 16 * KiB, 2); });
	write_origin(sda1, 0, 4 * KiB, 3);
	write_origin(sda1, 3000 * KiB, 20 * KiB, 4);
	write_origin(sda1, PART1_SECTORS * 512 - 4 * KiB, 4 * KiB, 5);
	std::vector<unsigned char> freeze2 = sda1_bytes();
	int agent_rc = -1;
	world.on_session_started = [&](int) {
		agent_rc = stop_agent();
		write_origin(sda1, 0, 64 * KiB, 6); /* after the freeze: not in the image */
	};
	int good = -1, bad = -1;
	world.programs["two-incrementals"] = [&](Os &os, const std::vector<std::string> &args) {
		good = snvctl_main(os, {"snvctl", "incremental", args.at(1), path("full.img"),
					path("changes"), path("incr.img")});
		RangeList list;
		std::string error;
		if (!read_range_list(path("changes"), list, error) || list.ranges.empty())
			return 1;
		EXPECT_EQ(list.ranges.back(), (Range{PART1_SECTORS - 8, 8}))
			<< "the last range is the last block";
		list.ranges.pop_back();
		write_range_list(path("short"), list, error);
		bad = snvctl_main(os, {"snvctl", "incremental", args.at(1), path("full.img"), path("short"),
				       path("bad.img")});
		return 0;
	};
	ASSERT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--track", "--",
			  "two-incrementals", "{snap}"}),
		  EXIT_OK)
		<< err.str();
	ASSERT_EQ(agent_rc, EXIT_OK) << agent_err.str();
	ASSERT_EQ(good, EXIT_OK) << err.str();
	EXPECT_EQ(wrong_blocks(file_bytes(path("incr.img")), freeze2), std::vector<size_t>{})
		<< "the incremental image is the partition at the second freeze";
	ASSERT_EQ(bad, EXIT_OK) << err.str();
	EXPECT_EQ(wrong_blocks(file_bytes(path("bad.img")), freeze2),
		  (std::vector<size_t>{PART1_SECTORS / 8 - 1}))
		<< "one range missing from the list shows as its one wrong block";
}

/* One agent for a chain: marked before each next snapshot and cut once it
 * is up, each list leads from one image to the next, writes made between
 * a freeze and its cut included. */
TEST_F(ToolsBackup, marked_and_cut_lists_chain_incrementals_from_one_agent)
{
	auto wait_for = [&](bool exists) {
		for (int i = 0; i < 5000 && std::filesystem::exists(path("changes.mark")) != exists; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return std::filesystem::exists(path("changes.mark")) == exists;
	};
	start_agent(path("changes"));
	full_backup(path("img0"), [&] { write_origin(sda1, 0, 8 * KiB, 1); });
	std::vector<unsigned char> freeze;
	for (int step = 1; step <= 2; step++) {
		write_origin(sda1, (unsigned long long)(step * 512 + 256) * KiB, 12 * KiB,
			     (unsigned char)(10 + step));
		agent->request_mark();
		ASSERT_TRUE(wait_for(true)) << "the mark file says the mark took effect";
		freeze = sda1_bytes();
		world.on_session_started = [&](int) {
			/* After the freeze, before the cut: belongs to the next list. */
			write_origin(sda1, (unsigned long long)step * 1024 * KiB, 4 * KiB,
				     (unsigned char)(20 + step));
			agent->request_cut();
			ASSERT_TRUE(wait_for(false)) << "the cut wrote the list";
		};
		std::string base = "img" + std::to_string(step - 1), image = "img" + std::to_string(step);
		ASSERT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--track", "--", "snvctl",
				  "incremental", "{snap}", path(base.c_str()), path("changes"),
				  path(image.c_str())}),
			  EXIT_OK)
			<< err.str() << agent_err.str();
		world.on_session_started = nullptr;
		EXPECT_EQ(wrong_blocks(file_bytes(path(image.c_str())), freeze), std::vector<size_t>{})
			<< "incremental " << step << " is the partition at its freeze";
	}
	EXPECT_EQ(stop_agent(), EXIT_OK) << agent_err.str();
}

/* An agent restarted on the list an earlier one kept cannot know what that
 * one had collected, even while another process held the control device so
 * that the module itself lost nothing: the stale list is marked incomplete
 * at once and so is the first cut; the list from the next mark on is
 * complete again. Without an earlier list the agent starts complete. */
TEST_F(ToolsBackup, resumed_agent_marks_its_list_incomplete_until_the_next_mark)
{
	auto tracking = [&] {
		RangeList list;
		std::string error;
		EXPECT_TRUE(read_range_list(path("changes"), list, error)) << error;
		return list.tracking;
	};
	auto mark_and_cut = [&](const std::string &image) {
		agent->request_mark();
		while (!std::filesystem::exists(path("changes.mark")))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		world.on_session_started = [&](int) {
			agent->request_cut();
			while (std::filesystem::exists(path("changes.mark")))
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		};
		ASSERT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--track", "--", "snvctl",
				  "copy", "{snap}", path(image.c_str())}),
			  EXIT_OK)
			<< err.str();
		world.on_session_started = nullptr;
	};
	start_agent(path("changes"), true);
	full_backup(path("img0"), [&] { write_origin(sda1, 0, 8 * KiB, 1); });

	/* Another device's running snapshot holds the control device. */
	sim::mount_fs(sda2, 4096);
	std::atomic<int> held{0};
	world.on_session_started = [&](int id) { held = id; };
	SimTool holder(world, "snvctl", {"snvctl", "start", "/dev/sda2", "--backing", path("hcow")});
	std::ostringstream holder_out, holder_err;
	holder.out = &holder_out;
	holder.err = &holder_err;
	holder.start();
	for (int i = 0; i < 5000 && held == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	world.on_session_started = nullptr;
	ASSERT_NE(held, 0) << holder_err.str();

	write_origin(sda1, 64 * KiB, 4 * KiB, 2); /* into the first agent's list only */
	ASSERT_EQ(stop_agent(), EXIT_OK) << "no earlier list: " << agent_err.str();
	EXPECT_TRUE(tracking());
	std::ofstream(path("changes.mark")).flush();
	agent_err.str("");
	start_agent(path("changes"), true);
	EXPECT_FALSE(tracking()) << "the stale list is rewritten as incomplete at the start";
	EXPECT_FALSE(std::filesystem::exists(path("changes.mark"))) << "a stale mark file goes";
	EXPECT_NE(agent_err.str().find("full one"), std::string::npos) << agent_err.str();
	mark_and_cut("img1");
	EXPECT_FALSE(tracking()) << "the first cut after the restart lacks the earlier agent's writes";
	write_origin(sda1, 128 * KiB, 4 * KiB, 3);
	mark_and_cut("img2");
	EXPECT_TRUE(tracking()) << "the list from the mark before img1 on";
	EXPECT_EQ(stop_agent(), EXIT_OK) << agent_err.str();

	EXPECT_EQ(snvctl({"stop", std::to_string(held)}), EXIT_OK) << err.str();
	EXPECT_EQ(holder.wait(), EXIT_OK) << holder_err.str();
	sim::umount_fs(sda2);
}

/* With nobody holding the control device after the base backup, the
 * module throws its records away: the agent reports it and the
 * incremental refuses its list. */
TEST_F(ToolsBackup, incremental_is_refused_when_tracking_was_lost)
{
	full_backup(path("full.img"), [&] { write_origin(sda1, 0, 4 * KiB, 1); });
	write_origin(sda1, 8 * KiB, 4 * KiB, 2);
	std::ostringstream o, e;
	SimTool once(world, "cdp-agent", {"cdp-agent", "--device", "/dev/sda1", "--ranges", path("changes")});
	once.out = &o;
	once.err = &e;
	EXPECT_EQ(once.run(), EXIT_TRACKING_LOST) << "the agent's exit code says tracking was lost";
	EXPECT_NE(e.str().find("TRACKING LOST"), std::string::npos) << "loudly: " << e.str();
	RangeList list;
	std::string error;
	ASSERT_TRUE(read_range_list(path("changes"), list, error)) << error;
	EXPECT_FALSE(list.tracking) << "the list is marked incomplete";

	EXPECT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--", "snvctl", "incremental",
			  "{snap}", path("full.img"), path("changes"), path("incr.img")}),
		  EXIT_UNSAFE)
		<< "the backup fails with the incremental's refusal";
	EXPECT_NE(err.str().find("full backup"), std::string::npos) << "the refusal asks for a full backup";
	EXPECT_FALSE(std::filesystem::exists(path("incr.img"))) << "no image is made from an incomplete list";
}

/*
 * An earlier chain's records were thrown away, so the module reports a
 * miss to the agent started next until a new tracked snapshot of the
 * device has started. That report may predate the snapshot, so the list
 * from the mark before a full backup is trusted, once a drain after the
 * mark is complete; a miss of the snapshot's own writes (here records
 * dropped by a full queue before the cut) is reported by the same drains
 * and must spoil that list, even after a later snapshot clears the miss.
 */
TEST_F(ToolsBackup, agent_started_while_an_old_miss_is_reported_trusts_only_lists_that_missed_nothing)
{
	struct Case {
		const char *name;
		bool miss_after_base;
	};
	for (const Case c :
	     {Case{"old miss only", false}, Case{"and a miss after the base snapshot", true}}) {
		SCOPED_TRACE(c.name);
		auto wait_for = [&](bool exists) {
			for (int i = 0; i < 5000 && std::filesystem::exists(path("changes.mark")) != exists;
			     i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			ASSERT_EQ(std::filesystem::exists(path("changes.mark")), exists);
		};
		/* Marked before a snapshot, cut as it comes up (after `during`), then `program`. */
		auto snapshot = [&](const std::function<void()> &during, std::vector<std::string> program) {
			agent->request_mark();
			wait_for(true);
			world.on_session_started = [&](int) {
				during();
				agent->request_cut();
				wait_for(false);
			};
			std::vector<std::string> args{"backup",    "/dev/sda1", "--backing",
						      path("cow"), "--track",   "--"};
			args.insert(args.end(), program.begin(), program.end());
			int rc = snvctl(args);
			world.on_session_started = nullptr;
			return rc;
		};

		full_backup(path("old.img"), [&] { write_origin(sda1, 0, 4 * KiB, 1); });
		write_origin(sda1, 8 * KiB, 4 * KiB, 2); /* nobody holds the control device */
		agent_err.str("");
		start_agent(path("changes"));
		EXPECT_EQ(snapshot(
				  [&] {
					  if (!c.miss_after_base)
						  return;
					  record_list_max = 0;
					  write_origin(sda1, 2048 * KiB, 4 * KiB, 3);
					  record_list_max = RECORD_LIST_MAX_DEFAULT;
				  },
				  {"snvctl", "copy", "{snap}", path("full.img")}),
			  EXIT_OK)
			<< err.str();
		write_origin(sda1, 3000 * KiB, 20 * KiB, 4);
		std::vector<unsigned char> freeze2 = sda1_bytes();
		int rc = snapshot([] {}, {"snvctl", "incremental", "{snap}", path("full.img"),
					  path("changes"), path("incr.img")});
		/* Its last list leads from the second snapshot, which missed nothing. */
		EXPECT_EQ(stop_agent(), EXIT_OK) << agent_err.str();
		if (c.miss_after_base) {
			EXPECT_EQ(rc, EXIT_UNSAFE) << "the list from the base snapshot missed a write";
		} else {
			EXPECT_EQ(rc, EXIT_OK) << err.str() << agent_err.str();
			EXPECT_EQ(wrong_blocks(file_bytes(path("incr.img")), freeze2), std::vector<size_t>{});
		}
		std::filesystem::remove(path("incr.img"));
	}
}

TEST_F(ToolsBackup, incremental_refuses_a_list_for_another_device)
{
	full_backup(path("full.img"), [] {});
	RangeList list;
	list.major = 8;
	list.minor = 2;
	list.ranges = {{0, 8}};
	std::string error;
	ASSERT_TRUE(write_range_list(path("other"), list, error));
	EXPECT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--", "snvctl", "incremental",
			  "{snap}", path("full.img"), path("other"), path("incr.img")}),
		  EXIT_UNSAFE);
	EXPECT_NE(err.str().find("8:2"), std::string::npos)
		<< "the refusal names the list's device: " << err.str();
}

} // namespace
