/*
 * What the tools need from the system, and nothing more. The tools' logic is
 * written once against this interface; os_posix.cpp implements it with
 * system calls for a real kernel, tools/sim with the simulated kernel.
 *
 * Records passed to the control device live in memory the kernel can reach
 * as the calling process's: UserMem gives both the address the tool writes
 * through and the address the kernel is handed.
 */
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace snvtools
{

struct UserMem {
	void *host = nullptr;   /* where the tool reads and writes it */
	unsigned long addr = 0; /* what the kernel is told */
	std::size_t len = 0;
};

struct DevNum {
	unsigned int major = 0;
	unsigned int minor = 0;
};

/* A thread that the tool lends to the module (RunIOThread). */
struct LentThread;

/* A program another process asks the serving snvctl of a session to run
 * as its own child (snvctl run, snvctl mount). */
struct Request {
	std::vector<std::string> argv;
	std::string cwd;      /* the requester's working directory */
	unsigned int uid = 0; /* the requester's user, as the system vouches for it */
	void *conn = nullptr; /* the implementation's hold on the requester */
};

class Os
{
      public:
	virtual ~Os() = default;

	/* The control device: a descriptor or -errno. */
	virtual int ctl_open() = 0;
	virtual void ctl_close(int fd) = 0;
	/* The raw result of the command; arg is a user address (or a value). */
	virtual long ctl_ioctl(int fd, unsigned int cmd, unsigned long arg) = 0;
	/* Lends a thread: fn runs on a new thread of this process. */
	virtual LentThread *lend_thread(void (*fn)(void *), void *ctx) = 0;
	virtual void join_thread(LentThread *t) = 0;

	virtual UserMem user_alloc(std::size_t len) = 0;
	virtual void user_free(UserMem &m) = 0;

	/* A block device's number from its path: 0 or -errno (-ENOTBLK when the
	 * path is no block device). */
	virtual int stat_blockdev(const std::string &path, DevNum &out) = 0;
	/* Creates (truncating) the backing file and opens it read-write: a
	 * descriptor of this process or -errno. */
	virtual int open_backing(const std::string &path) = 0;
	virtual void close_backing(int fd) = 0;

	/* A block device opened for reading: a handle or -errno. */
	virtual int blk_open(const std::string &path) = 0;
	virtual long long blk_size(int handle) = 0;
	/* Bytes read (short at the end of the device) or -errno. */
	virtual long blk_pread(int handle, unsigned long long offset, void *buf, std::size_t len) = 0;
	virtual void blk_close(int handle) = 0;

	/* Writes all of buf to standard output: len, or -errno. */
	virtual long write_out(const void *buf, std::size_t len) = 0;

	/* Starts argv as a child of the calling thread: only children of the
	 * thread that started a session may open its snapshot device. With
	 * req, in the requester's working directory with its standard
	 * streams. A handle, or -errno when it could not be started. */
	virtual int spawn_child(const std::vector<std::string> &argv, const Request *req) = 0;
	/* Waits for it (from any thread): its exit status, 128 + signal when
	 * killed. */
	virtual int wait_child(int handle) = 0;

	/* The serving side of session id's request channel: a handle or
	 * -errno. Only this system's own word on a requester is trusted. */
	virtual int channel_open(int id) = 0;
	virtual void channel_close(int ch, int id) = 0;
	/* Waits up to timeout_ms: 1 with req filled, 0 when none came, -errno. */
	virtual int channel_next(int ch, int timeout_ms, Request &req) = 0;
	/* Answers and lets the requester go: the program's status, or -1 and why it was refused. */
	virtual void channel_reply(Request &req, int status, const std::string &refusal) = 0;
	/* The requesting side: has session id's server run argv, waiting up
	 * to wait_s for the server to appear. The status, -1 with refusal
	 * filled, or -errno when no server answers. */
	virtual int channel_request(int id, const std::vector<std::string> &argv, double wait_s,
				    std::string &refusal) = 0;
	/* The working directory, and this process's real user. */
	virtual std::string cwd() = 0;
	virtual unsigned int uid() = 0;

	/* A kernel symbol's address from the symbol table, 0 when unknown. */
	virtual unsigned long kernel_symbol(const std::string &name) = 0;

	/* Whether the user asked the tool to finish (a signal). */
	virtual bool stop_requested() = 0;
	/* A request to mark (1) or cut (2) the agent's list (a signal), taken
	 * once; 0 when none is pending. */
	virtual int take_list_request() = 0;
	/* Called with the control descriptor while a tool waits in a drain, so
	 * that a stop request can wake it. */
	virtual void watch_stop(int ctl_fd) = 0;

	/* A terminal on the error stream: progress bars go there. */
	virtual bool err_is_tty() = 0;
	/* Monotonic seconds. */
	virtual double now() = 0;

	/* A session of this tool is up and its I/O thread serves it: the
	 * simulated world acts on this point in time; a real system does
	 * nothing. */
	virtual void session_started(int id) { (void)id; }

	std::ostream *out = nullptr;
	std::ostream *err = nullptr;
};

/* The real system (tools/common/os_posix.cpp). */
Os &posix_os();

} // namespace snvtools
