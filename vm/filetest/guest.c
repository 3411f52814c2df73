// SPDX-License-Identifier: GPL-2.0
/*
 * Guest-side checks of the file and task glue in a real kernel, through
 * snvfiletest.ko: the platform's file calls on descriptors and buffers of
 * this process (a file with read/write, files on tmpfs and ext4 with only
 * the iterator operations), fallocate, freeze protection, and the I/O
 * thread's task properties seen from /proc. Prints one line per check and
 * exits with the number of failed checks.
 *   ftguest TMPFS_DIR EXT4_DIR
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "filetest_abi.h"

#define DEVICE "/dev/" SNVFT_NAME
#define FIFREEZE _IOWR('X', 119, int)
#define FITHAW _IOWR('X', 120, int)
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
/* An address no process has mapped. */
#define BAD_ADDRESS 8ull
#define BLOCK 4096

static int ctl = -1;
static int checks, failures;
static unsigned char buf[4 * BLOCK] __attribute__((aligned(BLOCK)));
static unsigned char want[4 * BLOCK], got[4 * BLOCK];

static void check(int ok, const char *what, const char *fmt, ...)
{
	char detail[256] = "";
	va_list ap;

	if (!ok) {
		va_start(ap, fmt);
		vsnprintf(detail, sizeof(detail), fmt, ap);
		va_end(ap);
	}
	printf("filetest: %s %s%s%s\n", ok ? "ok  " : "FAIL", what, ok ? "" : ": ", detail);
	checks++;
	if (!ok)
		failures++;
}

/* One platform file call: 0 with *io filled in, or minus the ioctl's errno. */
static int call_io(int fd, unsigned int op, unsigned long long addr, size_t len, long long pos, int mode,
		   struct snvft_io *io)
{
	memset(io, 0, sizeof(*io));
	io->fd = fd;
	io->op = op;
	io->buf = addr;
	io->len = len;
	io->pos = pos;
	io->mode = mode;
	return ioctl(ctl, SNVFT_IOC_IO, io) == 0 ? 0 : -errno;
}

/* A call that must reach the file and answer `result` with the position at `end`. */
static void check_call(const char *what, int fd, unsigned int op, unsigned long long addr, size_t len,
		       long long pos, int mode, long long result, long long end)
{
	struct snvft_io io;
	int ret = call_io(fd, op, addr, len, pos, mode, &io);

	check(ret == 0 && io.result == result && io.pos == end, what,
	      "ioctl %d, result %lld (expected %lld), position %lld (expected %lld)", ret, io.result, result,
	      io.pos, end);
}

static void pattern(unsigned char *p, size_t n, unsigned int seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(seed + i * 7 + (i >> 9));
}

/* The file's bytes at [pos, pos + n) through the plain pread system call equal `expect`. */
static void check_contents(const char *what, int fd, const unsigned char *expect, size_t n, off_t pos)
{
	ssize_t r = pread(fd, got, n, pos);
	size_t i = 0;

	if (r == (ssize_t)n)
		while (i < n && got[i] == expect[i])
			i++;
	check(r == (ssize_t)n && i == n, what, "pread answered %zd, first difference at byte %zu", r, i);
}

static long long now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* The child's exit status within `ms`, or -1 (the child then still runs). */
static int wait_child(pid_t pid, int ms, int *status)
{
	long long end = now_ms() + ms;

	do {
		pid_t r = waitpid(pid, status, WNOHANG | WUNTRACED);

		if (r == pid)
			return 0;
		usleep(10000);
	} while (now_ms() < end);
	return -1;
}

/* The state letter of /proc/PID/stat, and its flags and nice fields. */
static char proc_stat(pid_t pid, char *comm, size_t comm_len, unsigned long *flags, long *nice)
{
	char path[64], line[1024], state = '?';
	char *open_paren, *close_paren;
	FILE *f;

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	f = fopen(path, "r");
	if (!f)
		return '?';
	if (fgets(line, sizeof(line), f) && (open_paren = strchr(line, '(')) &&
	    (close_paren = strrchr(line, ')'))) {
		unsigned long fl = 0;
		long ni = 0;

		if (comm)
			snprintf(comm, comm_len, "%.*s", (int)(close_paren - open_paren - 1), open_paren + 1);
		/* After the name: state(3) ppid pgrp session tty tpgid flags(9) ... priority(18) nice(19). */
		if (sscanf(close_paren + 2,
			   "%c %*d %*d %*d %*d %*d %lu %*u %*u %*u %*u %*u %*u %*d %*d %*d %ld", &state, &fl,
			   &ni) == 3) {
			if (flags)
				*flags = fl;
			if (nice)
				*nice = ni;
		} else {
			state = '?';
		}
	}
	fclose(f);
	return state;
}

/* ---- which operations each file offers ------------------------------- */

struct target {
	const char *name;
	int fd;    /* read and write */
	int ro_fd; /* the same file, read-only */
	int has;   /* SNVFT_HAS_* expected */
	unsigned int write_op, read_op;
	long long size; /* end of file after the round trip */
};

static void check_ops(const struct target *t, int n)
{
	struct snvft_io io;
	char what[128];
	int closed = dup(0), ret;

	for (int i = 0; i < n; i++) {
		snprintf(what, sizeof(what), "%s: the file_has tests report its operations", t[i].name);
		ret = call_io(t[i].fd, SNVFT_OP_HAS, 0, 0, 0, 0, &io);
		check(ret == 0 && io.result == t[i].has, what, "ioctl %d, bits 0x%llx, expected 0x%x", ret,
		      io.result, t[i].has);
	}
	close(closed);
	ret = call_io(closed, SNVFT_OP_HAS, 0, 0, 0, 0, &io);
	check(ret == -EBADF, "fget of a closed descriptor finds no file", "ioctl answered %d", ret);
}

/* ---- reads and writes through the buffer of this process ------------- */

static void check_round_trip(const struct target *t)
{
	char what[160];

	/* Written from the buffer at 4096: the file holds it, the position moved past it. */
	pattern(buf, 2 * BLOCK, 11);
	memcpy(want, buf, 2 * BLOCK);
	snprintf(what, sizeof(what),
		 "%s: a write from the process's buffer moves every byte and the position", t->name);
	check_call(what, t->fd, t->write_op, (unsigned long long)(unsigned long)buf, 2 * BLOCK, BLOCK, 0,
		   2 * BLOCK, 3 * BLOCK);
	snprintf(what, sizeof(what), "%s: pread sees the bytes written", t->name);
	check_contents(what, t->fd, want, 2 * BLOCK, BLOCK);

	/* Bytes placed by pwrite come back into the buffer. */
	pattern(want, BLOCK, 97);
	if (pwrite(t->fd, want, BLOCK, 3 * BLOCK) != BLOCK)
		check(0, "pwrite of the read pattern", "%s", strerror(errno));
	memset(buf, 0, sizeof(buf));
	snprintf(what, sizeof(what), "%s: a read into the process's buffer moves every byte and the position",
		 t->name);
	check_call(what, t->fd, t->read_op, (unsigned long long)(unsigned long)buf, BLOCK, 3 * BLOCK, 0,
		   BLOCK, 4 * BLOCK);
	snprintf(what, sizeof(what), "%s: the buffer holds the file's bytes after the read", t->name);
	check(memcmp(buf, want, BLOCK) == 0, what, "the buffer differs");

	/* Near the end: a short count; at the end: 0, and the position stays. */
	snprintf(what, sizeof(what), "%s: a read across the end returns the bytes up to it", t->name);
	check_call(what, t->fd, t->read_op, (unsigned long long)(unsigned long)buf, 2 * BLOCK,
		   t->size - BLOCK, 0, BLOCK, t->size);
	snprintf(what, sizeof(what), "%s: a read at the end returns 0 and leaves the position", t->name);
	check_call(what, t->fd, t->read_op, (unsigned long long)(unsigned long)buf, BLOCK, t->size, 0, 0,
		   t->size);

	/* A read-only descriptor is never written through. */
	snprintf(what, sizeof(what), "%s: a write through a read-only descriptor fails with EBADF", t->name);
	check_call(what, t->ro_fd, t->write_op, (unsigned long long)(unsigned long)buf, BLOCK, 0, 0, -EBADF,
		   0);

	/* An address outside the process fails cleanly, both ways. */
	snprintf(what, sizeof(what), "%s: a write from an unmapped address fails with EFAULT", t->name);
	check_call(what, t->fd, t->write_op, BAD_ADDRESS, BLOCK, 0, 0, -EFAULT, 0);
	snprintf(what, sizeof(what), "%s: a read into an unmapped address fails with EFAULT", t->name);
	check_call(what, t->fd, t->read_op, BAD_ADDRESS, BLOCK, 0, 0, -EFAULT, 0);
	snprintf(what, sizeof(what), "%s: the failed calls left the written bytes", t->name);
	check_contents(what, t->fd, want, BLOCK, 3 * BLOCK);
}

/* ---- fallocate ------------------------------------------------------- */

static void check_fallocate(const char *name, int fd, int ro_fd, int mode, long long result)
{
	char what[160];

	pattern(want, 4 * BLOCK, 53);
	if (pwrite(fd, want, 4 * BLOCK, 0) != 4 * BLOCK)
		check(0, "pwrite of the fallocate pattern", "%s", strerror(errno));
	snprintf(what, sizeof(what), "%s: fallocate mode 0x%x of the middle two blocks answers %lld", name,
		 mode, result);
	check_call(what, fd, SNVFT_OP_FALLOCATE, 0, 2 * BLOCK, BLOCK, mode, result, BLOCK);
	if (result == 0)
		memset(want + BLOCK, 0, 2 * BLOCK);
	snprintf(what, sizeof(what), "%s: after fallocate mode 0x%x the file holds %s", name, mode,
		 result == 0 ? "zeros there and its bytes around them" : "all its bytes");
	check_contents(what, fd, want, 4 * BLOCK, 0);
	if (ro_fd >= 0) {
		snprintf(what, sizeof(what), "%s: fallocate through a read-only descriptor fails with EBADF",
			 name);
		check_call(what, ro_fd, SNVFT_OP_FALLOCATE, 0, BLOCK, 0, mode, -EBADF, 0);
	}
}

/* ---- freeze protection ----------------------------------------------- */

/* The child's part: one write_iter call of one block at 0, exit 0 when it moved the block. */
static void write_child(int fd)
{
	struct snvft_io io;

	pattern(buf, BLOCK, 201);
	_exit(call_io(fd, SNVFT_OP_WRITE_ITER, (unsigned long long)(unsigned long)buf, BLOCK, 0, 0, &io) ==
				      0 &&
			      io.result == BLOCK
		      ? 0
		      : 1);
}

static pid_t start_write_child(int fd)
{
	pid_t pid;

	fflush(stdout);
	pid = fork();
	if (pid == 0)
		write_child(fd);
	return pid;
}

static int child_passed(pid_t pid, int ms)
{
	int status = 0;

	if (wait_child(pid, ms, &status) != 0)
		return 0;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/*
 * Writes take the file system's freeze protection: one to a file on the
 * frozen file system waits for the thaw; one to a file on another file
 * system, as a backing file is, goes through.
 */
static void check_freeze(const char *ext4_dir, int ext4_fd, int tmp_fd)
{
	int dir = open(ext4_dir, O_RDONLY | O_DIRECTORY);
	pid_t pid;
	char state = '?';
	long long end;

	if (dir < 0 || ioctl(dir, FIFREEZE, 0) != 0) {
		check(0, "freeze the ext4 file system", "%s", strerror(errno));
		if (dir >= 0)
			close(dir);
		return;
	}
	pid = start_write_child(tmp_fd);
	check(pid > 0 && child_passed(pid, 10000), "a write to tmpfs completes while ext4 is frozen",
	      "the write did not complete within 10 s");

	pid = start_write_child(ext4_fd);
	end = now_ms() + 5000;
	while (pid > 0 && (state = proc_stat(pid, NULL, 0, NULL, NULL)) != 'D' && now_ms() < end)
		usleep(10000);
	check(state == 'D', "a write to the frozen ext4 waits in the kernel", "the writer's state is %c",
	      state);

	if (ioctl(dir, FITHAW, 0) != 0)
		check(0, "thaw the ext4 file system", "%s", strerror(errno));
	close(dir);
	check(pid > 0 && child_passed(pid, 10000), "the waiting ext4 write completes after the thaw",
	      "the write did not complete within 10 s of the thaw");
	pattern(want, BLOCK, 201);
	check_contents("ext4: pread sees the write made across the freeze", ext4_fd, want, BLOCK, 0);
}

/* ---- the I/O thread's task properties --------------------------------- */

static int set_task(const char *comm, struct snvft_task *t)
{
	memset(t, 0, sizeof(*t));
	snprintf(t->comm, sizeof(t->comm), "%s", comm);
	t->nice = -19;
	t->flags = SNVFT_PF_NOFREEZE | SNVFT_PF_LOCAL_THROTTLE;
	return ioctl(ctl, SNVFT_IOC_TASK, t) == 0 ? 0 : -errno;
}

static void check_proc_file(const char *path, const char *prefix, const char *expect, const char *what)
{
	char line[256];
	int found = 0;
	FILE *f = fopen(path, "r");

	while (f && fgets(line, sizeof(line), f))
		if (!strncmp(line, prefix, strlen(prefix))) {
			found = 1;
			line[strcspn(line, "\n")] = 0;
			break;
		}
	if (f)
		fclose(f);
	check(found && !strcmp(line + strlen(prefix), expect), what, "%s reads \"%s\"", path,
	      found ? line : "(no such line)");
}

static int all_zero(const char *p, size_t n)
{
	while (n--)
		if (*p++)
			return 0;
	return 1;
}

/* In a child: the process it turns into ignores the catchable signals and keeps its name. */
static int task_child(int ready_fd, int go_fd)
{
	const unsigned int bits = SNVFT_PF_NOFREEZE | SNVFT_PF_LOCAL_THROTTLE;
	struct snvft_task t;
	unsigned long flags = 0;
	long nice = 0;
	char comm[32] = "", c;
	int ret;

	checks = failures = 0;                 /* the child reports only its own */
	prctl(PR_SET_NAME, "ftguest-task-ch"); /* 15 bytes: the longest name */

	/* A name longer than a task's is cut to 15 bytes and a terminator. */
	ret = set_task("snv_io/1234567/89", &t);
	check(ret == 0 && !memcmp(t.comm_now, "snv_io/1234567/", 16), "task: a long name is cut to 15 bytes",
	      "ioctl %d, comm \"%.16s\"", ret, t.comm_now);

	ret = set_task("snv_io/7/0", &t);
	check(ret == 0 && !strcmp(t.comm_now, "snv_io/7/0") && all_zero(t.comm_now + 10, 6),
	      "task: the new name is padded with zeros over the old one", "ioctl %d, comm \"%.16s\"", ret,
	      t.comm_now);
	check((t.flags_now & bits) == bits, "task: kapi_task_flags shows PF_NOFREEZE and PF_LOCAL_THROTTLE",
	      "flags 0x%x", t.flags_now);
	check(t.nice_now == -19, "task: kapi_task_nice reads -19", "nice %lld", t.nice_now);

	check(proc_stat(getpid(), comm, sizeof(comm), &flags, &nice) != '?' && !strcmp(comm, "snv_io/7/0"),
	      "task: /proc/PID/stat names the task snv_io/7/0", "name \"%s\"", comm);
	check((flags & bits) == bits, "task: /proc/PID/stat shows both task flags", "flags 0x%lx", flags);
	check(nice == -19, "task: /proc/PID/stat shows nice -19", "nice %ld", nice);
	check_proc_file("/proc/self/comm", "", "snv_io/7/0", "task: /proc/PID/comm reads snv_io/7/0");
	check_proc_file("/proc/self/status", "SigIgn:\t", "fffffffffffbfeff",
			"task: /proc/PID/status shows every signal but SIGKILL and SIGSTOP ignored");

	/* The parent signals this process between the two pipe bytes. */
	fflush(stdout);
	if (write(ready_fd, "r", 1) != 1 || read(go_fd, &c, 1) != 1)
		check(0, "task: the pipe to the parent", "%s", strerror(errno));
	printf("filetest: task child: %d checks, %d failed\n", checks, failures);
	fflush(stdout);
	return failures;
}

static char wait_state(pid_t pid, char want)
{
	long long end = now_ms() + 5000;
	char state;

	while ((state = proc_stat(pid, NULL, 0, NULL, NULL)) != want && now_ms() < end)
		usleep(10000);
	return state;
}

/* The catchable signals pass the child by; SIGSTOP and SIGCONT stop and
 * resume it, and SIGKILL ends a process whose task was set up likewise. */
static void check_task(void)
{
	int ready[2], go[2], status = 0;
	pid_t pid;
	char c, state;

	if (pipe(ready) || pipe(go)) {
		check(0, "task: pipes", "%s", strerror(errno));
		return;
	}
	fflush(stdout);
	pid = fork();
	if (pid == 0)
		_exit(task_child(ready[1], go[0]));
	if (pid < 0 || read(ready[0], &c, 1) != 1) {
		check(0, "task: the child gets ready", "%s", strerror(errno));
		return;
	}
	kill(pid, SIGTERM);
	kill(pid, SIGINT);
	usleep(200000);
	state = proc_stat(pid, NULL, 0, NULL, NULL);
	check(state != 'T' && state != 'Z' && state != '?',
	      "task: after SIGTERM and SIGINT the child neither stopped nor died", "its state is %c", state);
	kill(pid, SIGSTOP);
	state = wait_state(pid, 'T');
	check(state == 'T', "task: SIGSTOP stops the child", "its state is %c", state);
	kill(pid, SIGCONT);
	usleep(200000);
	state = proc_stat(pid, NULL, 0, NULL, NULL);
	check(state != 'T' && state != 'Z' && state != '?', "task: SIGCONT resumes it, though ignored",
	      "its state is %c", state);
	if (write(go[1], "g", 1) != 1)
		check(0, "task: the pipe to the child", "%s", strerror(errno));
	if (wait_child(pid, 10000, &status) != 0) {
		kill(pid, SIGKILL);
		check(0, "task: the child exits", "it still runs after 10 s");
		return;
	}
	check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "task: the child exited by itself with its checks passed", "status 0x%x", status);

	pid = fork();
	if (pid == 0) {
		struct snvft_task t;

		if (set_task("snv_io/8/0", &t) != 0 || write(ready[1], "r", 1) != 1)
			_exit(1);
		for (;;)
			pause();
	}
	if (pid < 0 || read(ready[0], &c, 1) != 1) {
		check(0, "task: the second child gets ready", "%s", strerror(errno));
		return;
	}
	kill(pid, SIGKILL);
	check(wait_child(pid, 10000, &status) == 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
	      "task: SIGKILL ends the child", "status 0x%x", status);
}

/* ---- setup ----------------------------------------------------------- */

static int open_file(const char *dir, const char *name, int flags)
{
	char path[256];
	int fd;

	snprintf(path, sizeof(path), "%s/%s", dir, name);
	fd = open(path, flags, 0600);
	if (fd < 0)
		printf("filetest: open %s: %s\n", path, strerror(errno));
	return fd;
}

int main(int argc, char **argv)
{
	const int iter = SNVFT_HAS_READ_ITER | SNVFT_HAS_WRITE_ITER | SNVFT_HAS_FALLOCATE;
	int dev_fd, dev_ro, tmp_fd, tmp_ro, ext_fd, ext_ro;

	if (argc != 3) {
		fprintf(stderr, "usage: ftguest TMPFS_DIR EXT4_DIR\n");
		return 1;
	}
	ctl = open(DEVICE, O_RDWR);
	dev_fd = open(DEVICE, O_RDWR);
	dev_ro = open(DEVICE, O_RDONLY);
	tmp_fd = open_file(argv[1], "backing", O_RDWR | O_CREAT | O_TRUNC);
	tmp_ro = open_file(argv[1], "backing", O_RDONLY);
	ext_fd = open_file(argv[2], "backing", O_RDWR | O_CREAT | O_TRUNC);
	ext_ro = open_file(argv[2], "backing", O_RDONLY);
	if (ctl < 0 || dev_fd < 0 || dev_ro < 0 || tmp_fd < 0 || tmp_ro < 0 || ext_fd < 0 || ext_ro < 0) {
		perror("filetest: open " DEVICE);
		return 1;
	}

	const struct target targets[] = {
		{"device", dev_fd, dev_ro, SNVFT_HAS_READ | SNVFT_HAS_WRITE, SNVFT_OP_WRITE, SNVFT_OP_READ,
		 SNVFT_STORE_SIZE},
		{"tmpfs", tmp_fd, tmp_ro, iter, SNVFT_OP_WRITE_ITER, SNVFT_OP_READ_ITER, 4 * BLOCK},
		{"ext4", ext_fd, ext_ro, iter, SNVFT_OP_WRITE_ITER, SNVFT_OP_READ_ITER, 4 * BLOCK},
	};
	const int ntargets = sizeof(targets) / sizeof(targets[0]);

	check_ops(targets, ntargets);
	for (int i = 0; i < ntargets; i++)
		check_round_trip(&targets[i]);

	check_fallocate("ext4", ext_fd, ext_ro, SNVFT_FALLOC_FL_ZERO_RANGE, 0);
	/* tmpfs has no zero ranges: the module's zeroing then falls back to writes. */
	check_fallocate("tmpfs", tmp_fd, -1, SNVFT_FALLOC_FL_ZERO_RANGE, -EOPNOTSUPP);
	check_fallocate("tmpfs", tmp_fd, tmp_ro, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0);

	check_freeze(argv[2], ext_fd, tmp_fd);
	check_task();

	printf("filetest: %d checks, %d failed\n", checks, failures);
	return failures;
}
