/* snvctl's arguments, errors and session commands, in the simulated kernel. */
#include "exit_codes.h"
#include "tools_rig.h"

#include <nlohmann/json.hpp>

using namespace snvtools;

namespace
{

using ToolsSnvctl = ToolsRig;

TEST_F(ToolsSnvctl, snvctl_bad_arguments_and_missing_things_give_their_exit_codes)
{
	struct Case {
		std::vector<std::string> args;
		int rc;
		const char *says;
	};
	// 64K and 65M lie just outside the staging limits, as 128K and 64M are accepted in the staging
	// test below. The directory exists but is no block device, which must give the same code as a
	// missing path. An absent snapshot is EXIT_NO_DEVICE for copy, while incremental with absent
	// files is EXIT_UNSAFE.
	std::vector<Case> cases = {
		{{}, EXIT_USAGE, "subcommand"},
		{{"frobnicate"}, EXIT_USAGE, "frobnicate"},
		{{"start", "/dev/sda1"}, EXIT_USAGE, "--backing"},
		{{"status", "x"}, EXIT_USAGE, "ID"},
		{{"backup", "/dev/sda1", "--backing", path("cow")}, EXIT_USAGE, "PROGRAM"},
		{{"start", "/dev/sdz9", "--backing", path("cow")}, EXIT_NO_DEVICE, "/dev/sdz9"},
		{{"start", dir.string(), "--backing", path("cow")}, EXIT_NO_DEVICE, "not a block device"},
		{{"backup", "/dev/nope", "--backing", path("cow"), "--", "snvctl", "copy", "{snap}",
		  path("img")},
		 EXIT_NO_DEVICE,
		 "/dev/nope"},
		{{"start", "/dev/sda1", "--backing", path("cow"), "--staging", "64K"}, EXIT_USAGE, "outside"},
		{{"start", "/dev/sda1", "--backing", path("cow"), "--staging", "65M"}, EXIT_USAGE, "outside"},
		{{"backup", "/dev/sda1", "--backing", path("cow"), "--staging", "1x", "--", "true"},
		 EXIT_USAGE,
		 "--staging"},
		{{"status", "7"}, EXIT_NO_SESSION, "no session 7"},
		{{"stop", "7"}, EXIT_NO_SESSION, "no session 7"},
		{{"copy", "/dev/snv3", path("img")}, EXIT_NO_DEVICE, "/dev/snv3"},
		{{"incremental", "/dev/snv3", path("base"), path("none"), path("out")},
		 EXIT_UNSAFE,
		 "cannot open"},
	};
	for (const Case &c : cases) {
		std::string line;
		for (const std::string &a : c.args)
			line += a + " ";
		EXPECT_EQ(snvctl(c.args), c.rc) << "snvctl " << line << "exits with its code";
		EXPECT_NE(err.str().find(c.says), std::string::npos)
			<< "snvctl " << line << "says what is wrong: " << err.str();
	}
	// All cases share one simulated kernel, so a session left by any of them would still be listed
	// here.
	EXPECT_EQ(snvctl({"list"}), EXIT_OK);
	EXPECT_EQ(out.str().find("snv"), std::string::npos) << "no failed start left a session behind";
}

TEST_F(ToolsSnvctl, snvctl_help_exits_zero_and_names_the_commands)
{
	EXPECT_EQ(snvctl({"--help"}), EXIT_OK);
	// The names are looked up as substrings, so this checks that they are present and not how the
	// help is laid out.
	for (const char *cmd : {"start", "stop", "backup", "run", "mount", "copy", "incremental", "list",
				"status", "set-request-fn", "unload", "version"})
		EXPECT_NE(out.str().find(cmd), std::string::npos) << "the help names " << cmd;
}

TEST_F(ToolsSnvctl, snvctl_without_the_module_says_so)
{
	// Unloading has to succeed first, otherwise list would still reach the module and the exit
	// code below would mean nothing.
	ASSERT_EQ(sim::rmmod(), 0);
	EXPECT_EQ(snvctl({"list"}), EXIT_NO_CONTROL);
	EXPECT_NE(err.str().find("module loaded"), std::string::npos) << "the message points at the module";
}

/* A served session: list and status show it, a second start on its backing
 * file's name is refused, stop from another process ends the server. */
TEST_F(ToolsSnvctl, start_serves_until_stop_and_refuses_a_backing_path_in_use)
{
	// The server keeps running while other commands use the rig's out and err, so it gets streams
	// of its own.
	std::ostringstream start_out, start_err;
	// Atomic because the hook sets it while this thread polls it.
	std::atomic<int> up{0};
	world.on_session_started = [&](int id) { up = id; };
	SimTool server(world, "snvctl",
		       {"snvctl", "start", "/dev/sda1", "--backing", path("cow"), "--track"});
	server.out = &start_out;
	server.err = &start_err;
	server.start();
	// Gives the session at least 5 seconds to come up, in steps of 1 ms, so a failed start ends in
	// the assertion below and not in a hang.
	for (int i = 0; i < 5000 && up == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(up, 1) << "the session comes up as snv1: " << start_err.str();
	// The hook refers to the local variable up, so it must not outlive this test.
	world.on_session_started = nullptr;
	EXPECT_TRUE(std::filesystem::exists(path("cow.cow_snv1")))
		<< "the backing file carries the session's name";

	ASSERT_EQ(snvctl({"list", "--json"}), EXIT_OK);
	nlohmann::json list = nlohmann::json::parse(out.str());
	ASSERT_EQ(list.size(), 1u);
	EXPECT_EQ(list[0]["id"], 1);
	EXPECT_EQ(list[0]["snapshot"], "/dev/snv1");
	EXPECT_EQ(list[0]["device"], "/dev/sda1");
	EXPECT_EQ(list[0]["backing_file"], path("cow.cow_snv1"));
	EXPECT_EQ(list[0]["tracking"], true);
	EXPECT_EQ(list[0]["error"], "");

	ASSERT_EQ(snvctl({"status", "1", "--json"}), EXIT_OK);
	nlohmann::json status = nlohmann::json::parse(out.str());
	EXPECT_EQ(status["device"], "/dev/sda1") << "status names the origin";
	EXPECT_EQ(status["backing_file"], path("cow.cow_snv1")) << "status names the backing file";

	// Uses another partition, so the backing file is the only thing in conflict. The path is the
	// full name with the session's suffix, since that is the file in use, not the name given to
	// start.
	EXPECT_EQ(snvctl({"start", "/dev/sda2", "--backing", path("cow.cow_snv1")}), EXIT_BACKING_IN_USE);
	EXPECT_NE(err.str().find("in use"), std::string::npos)
		<< "the refusal says the backing file is in use";

	EXPECT_EQ(snvctl({"stop", "1"}), EXIT_OK);
	// Waiting is only possible after the stop, because the server serves until its session is
	// stopped. Its output is read after the wait, when it has finished writing.
	EXPECT_EQ(server.wait(), EXIT_OK) << "the server exits once its session is stopped";
	EXPECT_EQ(start_out.str(), "1 /dev/snv1\n") << "start prints the id and the snapshot device";
	EXPECT_FALSE(std::filesystem::exists(path("cow.cow_snv1")))
		<< "the backing file goes with its session";
	EXPECT_EQ(snvctl({"list", "--json"}), EXIT_OK);
	EXPECT_EQ(nlohmann::json::parse(out.str()).size(), 0u) << "no session is left";
}

/* The I/O thread gets the staging buffer asked for, 1 MiB unless said. */
TEST_F(ToolsSnvctl, backup_lends_the_staging_size_it_is_given)
{
	// A program that returns at once, so each backup lasts just long enough to set up its session.
	world.programs["true"] = [](Os &, const std::vector<std::string> &) { return 0; };
	struct Case {
		std::vector<std::string> option;
		const char *lent;
	};
	// K and M are powers of 1024: 128K is 128 * 1024 = 131072 bytes and 64M is 64 * 1048576 =
	// 67108864.
	for (const Case &c : {Case{{}, "+ 1048576"}, Case{{"--staging", "128K"}, "+ 131072"},
			      Case{{"--staging", "64M"}, "+ 67108864"}}) {
		std::vector<std::string> args = {"backup", "/dev/sda1", "--backing", path("cow")};
		args.insert(args.end(), c.option.begin(), c.option.end());
		args.insert(args.end(), {"--", "true"});
		// Without this, a line logged for an earlier case could satisfy the check for a later one.
		sim::klog_clear();
		EXPECT_EQ(snvctl(args), EXIT_OK) << err.str();
		EXPECT_TRUE(sim::klog_contains(c.lent)) << "the thread is lent a buffer of " << c.lent;
	}
}

TEST_F(ToolsSnvctl, version_and_set_request_fn_talk_to_the_module)
{
	ASSERT_EQ(snvctl({"version", "--json"}), EXIT_OK);
	// Tied to the version the module reports, so this literal has to change together with it.
	EXPECT_EQ(nlohmann::json::parse(out.str())["module"], "4.6.530.287") << "the module's version";
	EXPECT_EQ(snvctl({"set-request-fn"}), EXIT_OK) << err.str();
	// The exit code is only snvctl's own word, so the kernel log is used to show that the request
	// reached the module.
	EXPECT_TRUE(sim::klog_contains("setting default request function")) << "the module took the address";
}

} // namespace
