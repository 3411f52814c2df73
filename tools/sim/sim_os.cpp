/*
 * Runs the command line tools inside the simulated kernel by implementing their operating system
 * interface on top of simulator calls. A SimTool creates a process and a SimOs for it, then calls
 * the built-in program of that name, whose device, memory, thread and child operations come back
 * through the SimOs. The world object is shared by the tools and carries the device table, the
 * program table, the request channels and the record of closed backing files. Requests between
 * tools pass through a channel as pointers to an object on the requester's stack, which therefore
 * blocks until it is answered.
 */
#include "sim_os.h"

#include "cdp_agent.h"
#include "snvctl.h"

#include "kapi.h"
#include "sim.h"
#include "snvdriver.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <filesystem>
#include <iostream>

namespace snvtools
{

namespace
{

struct SimThread {
	std::thread t;
};

unsigned int devnum(DevNum d)
{
	// The minor takes the low 20 bits: 8:1 becomes 8 * 1048576 + 1 = 8388609.
	return (d.major << 20) | d.minor;
}

/* A request in the simulated world: the requester's user and streams, and
 * where the answer goes. */
struct SimRequest {
	std::vector<std::string> argv;
	unsigned int uid = 0;
	std::ostream *out = nullptr, *err = nullptr;
	// Set exactly once, by channel_reply() or by channel_close(); the requester sleeps on its
	// future.
	std::promise<std::pair<int, std::string>> answer;
};

} // namespace

// mu guards the queue and closed. Channels are held by shared_ptr so that a requester who found
// one can still lock it after it has left the world's table.
struct SimWorld::Channel {
	std::mutex mu;
	std::condition_variable cv;
	std::deque<SimRequest *> queue;
	bool closed = false;
};

class SimOs : public Os
{
      public:
	SimOs(SimWorld &world, sim::Process *proc) : world_(world), proc_(proc)
	{
		// The world's streams are the default; SimTool::run() and spawn_child() replace them
		// before the program starts.
		out = world.out;
		err = world.err;
	}

	int ctl_open() override { return sim::sys_open(SNV_CONTROL_MAJOR, 0); }
	void ctl_close(int fd) override { sim::sys_close(fd); }
	long ctl_ioctl(int fd, unsigned int cmd, unsigned long arg) override
	{
		return sim::sys_ioctl(fd, cmd, arg);
	}

	LentThread *lend_thread(void (*fn)(void *), void *ctx) override
	{
		// Owned by the caller through the opaque handle and freed in join_thread(), so each lent
		// thread must be joined once.
		auto *t = new SimThread;
		t->t = sim::spawn(sim::create_thread(proc_, "snvctl-io"), [fn, ctx] { fn(ctx); });
		return reinterpret_cast<LentThread *>(t);
	}

	void join_thread(LentThread *lt) override
	{
		auto *t = reinterpret_cast<SimThread *>(lt);
		t->t.join();
		delete t;
	}

	UserMem user_alloc(std::size_t len) override
	{
		UserMem m;
		// A zero length is mapped as one byte, so the caller still gets a mapping that it can
		// free.
		m.len = len ? len : 1;
		m.addr = sim::map_user(proc_, m.len);
		m.host = sim::user_ptr(proc_, m.addr, m.len);
		return m;
	}

	void user_free(UserMem &m) override
	{
		sim::unmap_user(proc_, m.addr);
		m = {};
	}

	int stat_blockdev(const std::string &path, DevNum &out_dev) override
	{
		auto it = world_.devices.find(path);
		DevNum d;
		if (it != world_.devices.end()) {
			d = it->second;
		} else if (path.rfind("/dev/snv", 0) == 0 && path.size() > 8 &&
			   path.find_first_not_of("0123456789", 8) == std::string::npos) {
			d = {SNV_CLONE_MAJOR, (unsigned)std::stoul(path.substr(8))};
		} else {
			std::error_code ec;
			// Distinguishes a path that exists on the host but is no block device from one that
			// does not exist.
			return std::filesystem::exists(path, ec) ? -ENOTBLK : -ENOENT;
		}
		// A known path is not enough: the device must be registered in the simulated kernel at
		// this moment.
		if (!sim::lookup_bdev(devnum(d)))
			return -ENOENT;
		out_dev = d;
		return 0;
	}

	int open_backing(const std::string &path) override
	{
		std::error_code ec;
		// Empties a file left from an earlier run; the error for a file that does not exist yet is
		// ignored.
		std::filesystem::resize_file(path, 0, ec);
		/* A file on a disk's file system: it takes direct transfers. */
		int fd = sim::install_file(proc_, path, sim::DIRECT_OPS);
		if (fd >= 0) {
			std::lock_guard<std::mutex> g(mu_);
			backing_[fd] = path;
		}
		return fd;
	}

	void close_backing(int fd) override
	{
		SimWorld::Backing b;
		if (sim::HostFile *h = sim::host_file(proc_, fd)) {
			// The counters belong to the open file, so they are read before the close; the size is
			// taken from the host afterwards.
			b.bytes_written =
				sim::file_counts(h).write.bytes + sim::file_counts(h).write_iter.bytes;
			b.path = sim::host_path(h);
		}
		sim::sys_close(fd);
		std::error_code ec;
		b.size = (long long)std::filesystem::file_size(b.path, ec);
		std::lock_guard<std::mutex> g(world_.mu);
		world_.backing.push_back(b);
	}

	int blk_open(const std::string &path) override
	{
		DevNum d;
		if (int e = stat_blockdev(path, d))
			return e;
		int h = sim::blk_open(devnum(d), 1);
		if (h >= 0) {
			std::lock_guard<std::mutex> g(mu_);
			// Remembered because blk_size() gets only the handle but has to look the device up by
			// number.
			handles_[h] = devnum(d);
		}
		return h;
	}

	long long blk_size(int handle) override
	{
		unsigned int dev;
		{
			std::lock_guard<std::mutex> g(mu_);
			dev = handles_.at(handle);
		}
		// Looked up again at each call, so a device that has gone gives -ENXIO.
		block_device *b = sim::lookup_bdev(dev);
		return b ? (long long)kapi_bdev_size(b) : -ENXIO;
	}

	long blk_pread(int handle, unsigned long long offset, void *buf, std::size_t len) override
	{
		return sim::blk_pread(handle, offset, buf, len);
	}

	void blk_close(int handle) override
	{
		sim::blk_close(handle);
		std::lock_guard<std::mutex> g(mu_);
		handles_.erase(handle);
	}

	long write_out(const void *buf, std::size_t len) override
	{
		out->write(static_cast<const char *>(buf), (std::streamsize)len);
		return *out ? (long)len : -EIO;
	}

	/* A forked child of the calling task running a built-in program on a
	 * host thread of its own. */
	int spawn_child(const std::vector<std::string> &argv, const Request *req) override
	{
		std::string name = std::filesystem::path(argv.at(0)).filename().string();
		auto it = world_.programs.find(name);
		if (it == world_.programs.end())
			return -ENOENT;
		auto *c = new Child;
		// Forked from the task that calls, so the child is a separate process with a SimOs of its
		// own.
		c->proc = sim::fork_process(sim::current(), name);
		c->os = std::make_unique<SimOs>(world_, c->proc);
		// A child run for a request writes to the requester's streams. That relies on the request
		// not having been answered yet, because the answer lets its object go.
		if (req) {
			c->os->out = static_cast<SimRequest *>(req->conn)->out;
			c->os->err = static_cast<SimRequest *>(req->conn)->err;
		}
		c->os->uid_ = uid_;
		// Copied so that the new thread does not depend on the iterator into the program table.
		SimProgram program = it->second;
		c->t = sim::spawn(sim::main_task(c->proc),
				  [c, program, argv] { c->status = program(*c->os, argv); });
		std::lock_guard<std::mutex> g(mu_);
		children_[++last_child_] = c;
		return last_child_;
	}

	int wait_child(int handle) override
	{
		Child *c;
		{
			std::lock_guard<std::mutex> g(mu_);
			c = children_.at(handle);
			// Taken out of the map under the lock but joined outside it, so other threads can
			// start or collect children meanwhile. The handle is used up after this.
			children_.erase(handle);
		}
		c->t.join();
		sim::exit_process(c->proc);
		// Read after the join, when the child's thread has stored its final status.
		int status = c->status;
		delete c;
		return status;
	}

	int channel_open(int id) override
	{
		std::lock_guard<std::mutex> g(world_.mu);
		if (world_.channels.count(id))
			return -EADDRINUSE;
		world_.channels[id] = std::make_shared<SimWorld::Channel>();
		return id;
	}

	void channel_close(int ch, int) override
	{
		std::shared_ptr<SimWorld::Channel> c;
		{
			std::lock_guard<std::mutex> g(world_.mu);
			c = world_.channels[ch];
			// Removed from the table first, so that new requests no longer find it. One that
			// already holds the pointer sees closed and gets -ECONNREFUSED, and those still queued
			// get -ECONNRESET.
			world_.channels.erase(ch);
		}
		std::lock_guard<std::mutex> g(c->mu);
		c->closed = true;
		for (SimRequest *r : c->queue)
			r->answer.set_value({-ECONNRESET, ""});
		c->queue.clear();
	}

	int channel_next(int ch, int timeout_ms, Request &req) override
	{
		std::shared_ptr<SimWorld::Channel> c;
		{
			std::lock_guard<std::mutex> g(world_.mu);
			c = world_.channels.at(ch);
		}
		std::unique_lock<std::mutex> g(c->mu);
		// Returns 0 when the timeout passes with an empty queue, so the serving loop gets control
		// back regularly.
		if (!c->cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
				    [&] { return !c->queue.empty(); }))
			return 0;
		SimRequest *r = c->queue.front();
		c->queue.pop_front();
		req.argv = r->argv;
		req.cwd = "/";
		req.uid = r->uid;
		// Ties the reply to the requester: the object stays valid until channel_reply() sets the
		// answer.
		req.conn = r;
		return 1;
	}

	void channel_reply(Request &req, int status, const std::string &refusal) override
	{
		// Setting the value may let the requester return and destroy the object at once, so the
		// pointer is cleared and not used again.
		static_cast<SimRequest *>(req.conn)->answer.set_value({status, refusal});
		req.conn = nullptr;
	}

	int channel_request(int id, const std::vector<std::string> &argv, double wait_s,
			    std::string &refusal) override
	{
		SimRequest r;
		r.argv = argv;
		r.uid = uid_;
		r.out = out;
		r.err = err;
		// Taken before the request is queued, since the server may answer as soon as it sees it.
		std::future<std::pair<int, std::string>> answer = r.answer.get_future();
		// The limit covers only the wait for the channel to appear; a queued request waits for its
		// answer without one. With wait_s 0 the table is looked at once before -ENOENT.
		auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
		for (;;) {
			std::shared_ptr<SimWorld::Channel> c;
			{
				std::lock_guard<std::mutex> g(world_.mu);
				auto it = world_.channels.find(id);
				if (it != world_.channels.end())
					c = it->second;
			}
			if (c) {
				std::lock_guard<std::mutex> g(c->mu);
				if (c->closed)
					return -ECONNREFUSED;
				c->queue.push_back(&r);
				c->cv.notify_all();
				break;
			}
			if (std::chrono::steady_clock::now() >= until)
				return -ENOENT;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		std::pair<int, std::string> a = answer.get();
		refusal = a.second;
		return a.first;
	}

	std::string cwd() override { return "/"; }
	unsigned int uid() override { return uid_; }
	void set_uid(unsigned int uid) { uid_ = uid; }

	unsigned long kernel_symbol(const std::string &name) override
	{
		return name == "blk_mq_submit_bio" ? sim::blk_mq_submit_bio_addr() : 0;
	}

	bool stop_requested() override { return stop_.load(); }
	// Reads and clears in one step, so a request is taken once; a second one arriving before that
	// replaces the first.
	int take_list_request() override { return list_request_.exchange(0); }
	// Until this is called the descriptor is -1, and a signal sets its flag without waking
	// anything.
	void watch_stop(int ctl_fd) override { watched_ = ctl_fd; }
	bool err_is_tty() override { return false; }

	double now() override
	{
		using namespace std::chrono;
		return duration<double>(steady_clock::now().time_since_epoch()).count();
	}

	void session_started(int id) override
	{
		// Called directly, so the tool does not go on until the callback returns.
		if (world_.on_session_started)
			world_.on_session_started(id);
	}

	/* The stop signal's work: the flag, then the release of a sleeping
	 * drain, issued by a thread of the tool's own process. */
	void request_stop()
	{
		signal_agent([&] { stop_.store(true); });
	}
	void request_list(int what)
	{
		signal_agent([&] { list_request_.store(what); });
	}

	// The flag is set before the wake-up: the other way round, the drain could wake, find no
	// request and go back to sleep.
	void signal_agent(const std::function<void()> &set)
	{
		set();
		int fd = watched_.load();
		if (fd < 0)
			return;
		// The descriptor belongs to the tool's process, so the call is made by a task of that
		// process, run on the signalling thread.
		sim::Task *t = sim::create_thread(proc_, "stop");
		sim::run_as(t, [&] { sim::sys_ioctl(fd, IOCTL_UnblockChangeRecords, 0); });
	}

	sim::Process *process() { return proc_; }

      private:
	SimWorld &world_;
	sim::Process *proc_;
	// Guards the maps and the child counter, which threads of the same tool may use at once.
	std::mutex mu_;
	std::map<int, std::string> backing_;
	std::map<int, unsigned int> handles_;
	struct Child {
		sim::Process *proc = nullptr;
		std::unique_ptr<SimOs> os;
		std::thread t;
		// The same value that SimTool::run() gives for an unknown program, kept until the child's
		// program returns.
		int status = 127;
	};
	std::map<int, Child *> children_;
	int last_child_ = 0;
	std::atomic<bool> stop_{false};
	std::atomic<int> list_request_{0};
	std::atomic<int> watched_{-1};
	unsigned int uid_ = 0;
};

SimWorld::SimWorld() : out(&std::cout), err(&std::cerr)
{
	programs["snvctl"] = snvctl_main;
	programs["cdp-agent"] = cdp_agent_main;
}

SimTool::SimTool(SimWorld &world, std::string comm, std::vector<std::string> argv)
    : world_(world), comm_(std::move(comm)), argv_(std::move(argv))
{
}

SimTool::~SimTool()
{
	// The thread uses os_ while the program runs, so it is joined before the object is deleted.
	if (thread_.joinable())
		thread_.join();
	delete os_;
}

int SimTool::run()
{
	sim::Process *p = sim::create_process(comm_);
	{
		// Published together under the lock, so that process() and the request methods never see a
		// half-built tool.
		std::lock_guard<std::mutex> g(mu_);
		os_ = new SimOs(world_, p);
		os_->set_uid(uid);
		if (out)
			os_->out = out;
		if (err)
			os_->err = err;
		proc_ = p;
	}
	started_.store(true);
	auto it = world_.programs.find(comm_);
	int status = 127;
	sim::run_as(sim::main_task(p),
		    [&] { status = it == world_.programs.end() ? 127 : it->second(*os_, argv_); });
	{
		std::lock_guard<std::mutex> g(mu_);
		// Cleared before the process exits. The request methods hold mu_ for their whole call, so
		// they finish first or find no process and do nothing.
		proc_ = nullptr;
	}
	sim::exit_process(p);
	return status;
}

sim::Process *SimTool::process()
{
	std::lock_guard<std::mutex> g(mu_);
	return proc_;
}

void SimTool::start()
{
	thread_ = std::thread([this] { status_ = run(); });
	// After this the process has been created, though a short program may already have finished,
	// and process() is then null again.
	while (!started_.load())
		std::this_thread::yield();
}

int SimTool::wait()
{
	if (thread_.joinable())
		thread_.join();
	// Only start() stores a status here; without it the result is -1, as run() hands its status
	// straight to the caller.
	return status_;
}

void SimTool::request_stop()
{
	std::lock_guard<std::mutex> g(mu_);
	if (os_ && proc_)
		os_->request_stop();
}

void SimTool::request_mark()
{
	std::lock_guard<std::mutex> g(mu_);
	if (os_ && proc_)
		os_->request_list(1);
}

void SimTool::request_cut()
{
	std::lock_guard<std::mutex> g(mu_);
	if (os_ && proc_)
		os_->request_list(2);
}

int run_sim_tool(SimWorld &world, const std::string &comm, const std::vector<std::string> &argv)
{
	SimTool t(world, comm, argv);
	return t.run();
}

} // namespace snvtools
