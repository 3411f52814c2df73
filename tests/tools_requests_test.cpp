/* snvctl run and snvctl mount: another process has the serving snvctl run
 * a program as its child, which may open the snapshot device where the
 * requester itself may not. */
#include "exit_codes.h"
#include "tools_rig.h"

using namespace snvtools;

namespace
{

class ToolsRequests : public ToolsRig
{
      protected:
	/* snvctl start of sda1 as user uid, serving snv1 from now on. */
	std::unique_ptr<SimTool> start_server(unsigned int uid)
	{
		std::atomic<int> up{0};
		world.on_session_started = [&](int id) { up = id; };
		auto server = std::make_unique<SimTool>(
			world, "snvctl",
			std::vector<std::string>{"snvctl", "start", "/dev/sda1", "--backing", path("cow")});
		server->uid = uid;
		server->out = &server_out;
		server->err = &server_err;
		server->start();
		for (int i = 0; i < 5000 && up == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		world.on_session_started = nullptr;
		EXPECT_EQ(up, 1) << server_err.str();
		return server;
	}

	int stop_server(std::unique_ptr<SimTool> &server)
	{
		EXPECT_EQ(snvctl({"stop", "1"}), EXIT_OK) << err.str();
		return server->wait();
	}

	/* snvctl ARGS... as user uid. */
	int snvctl_as(unsigned int uid, std::vector<std::string> args)
	{
		out.str("");
		err.str("");
		args.insert(args.begin(), "snvctl");
		SimTool t(world, "snvctl", args);
		t.uid = uid;
		return t.run();
	}

	std::ostringstream server_out, server_err;
};

/* The reader opens the snapshot and prints its first bytes: as a child of
 * the server through snvctl run it can; on its own it is refused. Only root
 * and the server's own user may ask. */
TEST_F(ToolsRequests, run_has_the_server_run_the_program_for_root_and_its_own_user)
{
	write_origin(sda1, 0, 4096, 5);
	std::vector<unsigned char> bytes = sda1_bytes();
	std::string expected(bytes.begin(), bytes.begin() + 512);
	std::atomic<int> runs{0};
	world.programs["reader"] = [&](Os &os, const std::vector<std::string> &args) {
		runs++;
		int h = os.blk_open(args.at(1));
		if (h < 0) {
			*os.err << "reader: cannot open " << args[1] << ": " << h << "\n";
			return 3;
		}
		unsigned char buf[512];
		long r = os.blk_pread(h, 0, buf, sizeof(buf));
		os.blk_close(h);
		*os.out << std::string(buf, buf + std::max(r, 0L));
		return r == (long)sizeof(buf) ? 0 : 4;
	};

	struct Case {
		unsigned int server, requester;
		bool allowed;
	};
	for (const Case &c : {Case{0, 0, true}, Case{0, 1000, false}, Case{1000, 1000, true},
			      Case{1000, 0, true}, Case{1000, 1001, false}}) {
		SCOPED_TRACE("server uid " + std::to_string(c.server) + ", requester uid " +
			     std::to_string(c.requester));
		auto server = start_server(c.server);
		runs = 0;
		int rc = snvctl_as(c.requester, {"run", "1", "--", "reader", "/dev/snv1"});
		if (c.allowed) {
			EXPECT_EQ(rc, EXIT_OK) << err.str();
			EXPECT_EQ(out.str(), expected) << "the program's output reaches the requester";
		} else {
			EXPECT_EQ(rc, EXIT_FAILED);
			EXPECT_EQ(runs, 0) << "nothing ran for a stranger";
			EXPECT_NE(err.str().find("only root and the user who started snv1"),
				  std::string::npos)
				<< err.str();
		}
		EXPECT_EQ(stop_server(server), EXIT_OK);
	}

	auto server = start_server(0);
	EXPECT_EQ(run_sim_tool(world, "reader", {"reader", "/dev/snv1"}), 3)
		<< "the same program in a process of its own is refused the snapshot";
	EXPECT_EQ(snvctl({"run", "1", "--", "reader", "/dev/snv2"}), 3)
		<< "the program's status is snvctl run's";
	EXPECT_EQ(snvctl({"run", "1", "--", "no-such-program"}), EXIT_FAILED);
	EXPECT_NE(err.str().find("cannot run no-such-program"), std::string::npos) << err.str();
	EXPECT_EQ(stop_server(server), EXIT_OK);
	EXPECT_NE(server_err.str().find("only this process and its children may open /dev/snv1"),
		  std::string::npos)
		<< "start says who may open the device: " << server_err.str();

	/* A backup serves requests while its program runs. */
	world.programs["elsewhere"] = [&](Os &, const std::vector<std::string> &) {
		return run_sim_tool(world, "snvctl", {"snvctl", "run", "1", "--", "reader", "/dev/snv1"});
	};
	EXPECT_EQ(snvctl({"backup", "/dev/sda1", "--backing", path("cow"), "--", "elsewhere"}), EXIT_OK)
		<< err.str();
	EXPECT_EQ(out.str(), expected);
}

/* snvctl mount asks for a read-only mount of the session's snapshot, the
 * mount point made absolute; while the mount holds the device, stop fails. */
TEST_F(ToolsRequests, mount_has_the_server_mount_the_snapshot_read_only)
{
	std::vector<std::string> got;
	int held = -1;
	world.programs["mount"] = [&](Os &os, const std::vector<std::string> &args) {
		got = args;
		held = os.blk_open(args.back() == "/mnt" ? args.at(3) : "");
		return held >= 0 ? 0 : 32;
	};
	auto server = start_server(0);
	EXPECT_EQ(snvctl({"mount", "1", "mnt"}), EXIT_OK) << err.str();
	EXPECT_EQ(got, (std::vector<std::string>{"mount", "-o", "ro", "/dev/snv1", "/mnt"}));
	ASSERT_GE(held, 0) << "the server's child opened the snapshot";
	EXPECT_EQ(snvctl({"stop", "1"}), EXIT_FAILED) << "a mounted snapshot keeps its session";
	sim::blk_close(held);
	EXPECT_EQ(stop_server(server), EXIT_OK);
}

} // namespace
