/*
 * The tools in the simulated kernel. Each tool runs as a process of the
 * simulation: its control-device calls are system calls of that process, its
 * I/O thread is a thread of it, a program it runs is a forked child of it
 * (one of the built-in programs, on a host thread of its own), and block
 * devices are opened by path through a table the scene fills. Backing files
 * and images are host files.
 */
#pragma once

#include "os.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace sim
{
struct Process;
}

namespace snvtools
{

class SimOs;

/* A program a tool can run as its child: runs with the child's Os. */
using SimProgram = std::function<int(Os &, const std::vector<std::string> &)>;

struct SimWorld {
	SimWorld();

	/* Device paths of the scene ("/dev/sda1") and their numbers; the
	 * snapshot devices /dev/snvN are known without an entry. */
	std::map<std::string, DevNum> devices;
	/* Programs by name: snvctl and cdp-agent from the start. */
	std::map<std::string, SimProgram> programs;
	/* Called as a tool's session comes up, on the tool's thread. */
	std::function<void(int id)> on_session_started;
	std::ostream *out;
	std::ostream *err;

	/* Every backing file a tool closed: what was written to it, its size. */
	struct Backing {
		std::string path;
		long long bytes_written = 0;
		long long size = 0;
	};
	std::mutex mu;
	std::vector<Backing> backing;

	/* The request channels of serving tools by session id (sim_os.cpp);
	 * under mu. */
	struct Channel;
	std::map<int, std::shared_ptr<Channel>> channels;
};

/* One tool process: run() on the calling thread, or start() and wait(). */
class SimTool
{
      public:
	SimTool(SimWorld &world, std::string comm, std::vector<std::string> argv);
	~SimTool();
	int run();
	void start();
	int wait();
	/* As SIGTERM: the tool finishes what it does and exits. */
	void request_stop();
	/* As SIGUSR1 and SIGUSR2 to the agent: mark and cut its list. */
	void request_mark();
	void request_cut();
	/* The tool's process once it runs (until it exits). */
	sim::Process *process();

	/* The user the tool runs as. */
	unsigned int uid = 0;
	/* The tool's own output streams instead of the world's. */
	std::ostream *out = nullptr;
	std::ostream *err = nullptr;

      private:
	SimWorld &world_;
	std::string comm_;
	std::vector<std::string> argv_;
	std::thread thread_;
	SimOs *os_ = nullptr;
	sim::Process *proc_ = nullptr;
	std::atomic<bool> started_{false};
	std::mutex mu_;
	int status_ = -1;
};

/* Runs a tool to its end as a new process and returns its exit code. */
int run_sim_tool(SimWorld &world, const std::string &comm, const std::vector<std::string> &argv);

} // namespace snvtools
