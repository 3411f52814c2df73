/* The tools' system interface on a real kernel. */
#include "os.h"

#include "channel_posix.h"

#include "snvdriver.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace snvtools
{

namespace
{

constexpr const char *CONTROL_NODE = "/dev/" SNV_CONTROL_NAME;

volatile sig_atomic_t stop_flag = 0;
volatile sig_atomic_t list_request = 0;
volatile sig_atomic_t watched_fd = -1;

/* A drain sleeps in the kernel until records come or it is released: the
 * handler releases it, so that a stop never waits for the next write. */
void on_stop_signal(int sig)
{
	if (sig == SIGUSR1)
		list_request = 1;
	else if (sig == SIGUSR2)
		list_request = 2;
	else
		stop_flag = 1;
	int fd = watched_fd;
	if (fd >= 0)
		ioctl(fd, IOCTL_UnblockChangeRecords, 0);
}

struct PosixThread {
	std::thread t;
};

class PosixOs : public Os
{
      public:
	PosixOs()
	{
		out = &std::cout;
		err = &std::cerr;
		struct sigaction sa {
		};
		sa.sa_handler = on_stop_signal;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGINT, &sa, nullptr);
		sigaction(SIGTERM, &sa, nullptr);
		sigaction(SIGUSR1, &sa, nullptr);
		sigaction(SIGUSR2, &sa, nullptr);
	}

	int ctl_open() override
	{
		struct stat st {
		};
		if (stat(CONTROL_NODE, &st) != 0 || !S_ISCHR(st.st_mode) ||
		    major(st.st_rdev) != SNV_CONTROL_MAJOR) {
			/* No node (or a stale one): make it, as nothing else does. */
			unlink(CONTROL_NODE);
			if (mknod(CONTROL_NODE, S_IFCHR | 0600, makedev(SNV_CONTROL_MAJOR, 0)) != 0)
				return -errno;
		}
		int fd = open(CONTROL_NODE, O_RDWR | O_CLOEXEC);
		return fd < 0 ? -errno : fd;
	}

	void ctl_close(int fd) override { close(fd); }

	long ctl_ioctl(int fd, unsigned int cmd, unsigned long arg) override
	{
		/* A negative result of the module reaches user space as -1 and
		 * errno; give it back as the module's number, as the simulated
		 * kernel does (the module's own -1 arrives as EPERM). */
		long r = ioctl(fd, cmd, arg);
		return r == -1 ? -(long)errno : r;
	}

	LentThread *lend_thread(void (*fn)(void *), void *ctx) override
	{
		auto *t = new PosixThread;
		t->t = std::thread(fn, ctx);
		return reinterpret_cast<LentThread *>(t);
	}

	void join_thread(LentThread *lt) override
	{
		auto *t = reinterpret_cast<PosixThread *>(lt);
		t->t.join();
		delete t;
	}

	UserMem user_alloc(std::size_t len) override
	{
		UserMem m;
		m.host = std::calloc(1, len ? len : 1);
		m.addr = reinterpret_cast<unsigned long>(m.host);
		m.len = len;
		return m;
	}

	void user_free(UserMem &m) override
	{
		std::free(m.host);
		m = {};
	}

	int stat_blockdev(const std::string &path, DevNum &out_dev) override
	{
		struct stat st {
		};
		if (stat(path.c_str(), &st) != 0)
			return -errno;
		if (!S_ISBLK(st.st_mode))
			return -ENOTBLK;
		out_dev.major = major(st.st_rdev);
		out_dev.minor = minor(st.st_rdev);
		return 0;
	}

	int open_backing(const std::string &path) override
	{
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		return fd < 0 ? -errno : fd;
	}

	void close_backing(int fd) override { close(fd); }

	int blk_open(const std::string &path) override
	{
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		return fd < 0 ? -errno : fd;
	}

	long long blk_size(int handle) override
	{
		unsigned long long size = 0;
		if (ioctl(handle, BLKGETSIZE64, &size) != 0) {
			off_t end = lseek(handle, 0, SEEK_END);
			return end < 0 ? -errno : (long long)end;
		}
		return (long long)size;
	}

	long blk_pread(int handle, unsigned long long offset, void *buf, std::size_t len) override
	{
		ssize_t r = pread(handle, buf, len, (off_t)offset);
		return r < 0 ? -errno : (long)r;
	}

	void blk_close(int handle) override { close(handle); }

	long write_out(const void *buf, std::size_t len) override
	{
		const char *p = static_cast<const char *>(buf);
		for (std::size_t done = 0; done < len;) {
			ssize_t w = write(STDOUT_FILENO, p + done, len - done);
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0)
				return w < 0 ? -errno : -EIO;
			done += (std::size_t)w;
		}
		return (long)len;
	}

	int spawn_child(const std::vector<std::string> &argv, const Request *req) override
	{
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		int stdio[3] = {0, 1, 2};
		if (req)
			posix_request_stdio(*req, stdio);
		std::fflush(nullptr);
		/* With SIGCHLD ignored (the I/O thread ignores the catchable
		 * signals for the whole process) the kernel reaps children itself
		 * and waitpid finds none: take the default back before the child
		 * exists. */
		signal(SIGCHLD, SIG_DFL);
		pid_t pid = fork();
		if (pid < 0)
			return -errno;
		if (pid == 0) {
			for (int i = 0; i < 3; i++)
				if (stdio[i] != i)
					dup2(stdio[i], i);
			/* The I/O thread made this process ignore the catchable
			 * signals, and an ignored signal stays ignored across
			 * exec: give the program the ordinary dispositions back. */
			for (int sig = 1; sig < NSIG; sig++)
				signal(sig, SIG_DFL);
			if (req && chdir(req->cwd.c_str()) != 0) {
				std::fprintf(stderr, "snvctl: cannot enter %s: %s\n", req->cwd.c_str(),
					     std::strerror(errno));
				_exit(127);
			}
			execvp(args[0], args.data());
			std::fprintf(stderr, "snvctl: cannot run %s: %s\n", args[0], std::strerror(errno));
			_exit(127);
		}
		return pid;
	}

	int wait_child(int pid) override
	{
		int status = 0;
		while (waitpid(pid, &status, 0) < 0)
			if (errno != EINTR)
				return 127;
		if (WIFSIGNALED(status))
			return 128 + WTERMSIG(status);
		return WEXITSTATUS(status);
	}

	int channel_open(int id) override { return posix_channel_open(id); }
	void channel_close(int ch, int id) override { posix_channel_close(ch, id); }
	int channel_next(int ch, int timeout_ms, Request &req) override
	{
		return posix_channel_next(ch, timeout_ms, req);
	}
	void channel_reply(Request &req, int status, const std::string &refusal) override
	{
		posix_channel_reply(req, status, refusal);
	}
	int channel_request(int id, const std::vector<std::string> &argv, double wait_s,
			    std::string &refusal) override
	{
		return posix_channel_request(id, argv, cwd(), wait_s, refusal);
	}

	std::string cwd() override
	{
		char buf[4096];
		return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string("/");
	}
	unsigned int uid() override { return getuid(); }

	unsigned long kernel_symbol(const std::string &name) override
	{
		std::ifstream in("/proc/kallsyms");
		std::string line;
		while (std::getline(in, line)) {
			std::istringstream fields(line);
			std::string addr, type, sym;
			if (!(fields >> addr >> type >> sym) || sym != name)
				continue;
			return std::strtoul(addr.c_str(), nullptr, 16);
		}
		return 0;
	}

	bool stop_requested() override { return stop_flag != 0; }

	int take_list_request() override
	{
		int r = list_request;
		list_request = 0;
		return r;
	}
	void watch_stop(int ctl_fd) override { watched_fd = ctl_fd; }
	bool err_is_tty() override { return isatty(STDERR_FILENO) != 0; }

	double now() override
	{
		timespec ts{};
		clock_gettime(CLOCK_MONOTONIC, &ts);
		return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
	}
};

} // namespace

Os &posix_os()
{
	static PosixOs os;
	return os;
}

} // namespace snvtools
