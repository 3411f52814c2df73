// SPDX-License-Identifier: GPL-2.0
/*
 * The race test's guest program, run by its init:
 *   snvrace io PATH TASKS      O_DIRECT reads and writes of 4 KiB blocks in
 *                              the first 8 MiB of PATH by TASKS processes,
 *                              until SIGTERM; exits 1 if any failed
 *   snvrace freeze SYSFS_FILE  writes 64 and 128 to a queue's nr_requests
 *                              in turn (each write freezes the queue) until
 *                              SIGTERM; exits 1 if any write failed
 *   snvrace cycles DEV N [track]
 *                              N snapshot sessions of DEV started and
 *                              stopped, each with its I/O thread; with
 *                              "track" also change tracking, whose records
 *                              are drained after every cycle
 * Prints one line per failure and a summary line "race: ...".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "snvdriver.h"

#define BLK 4096
#define SPAN_BLOCKS 2048 /* 8 MiB */
#define IOBUF_SIZE (1 << 18)

static volatile sig_atomic_t stop;

static void on_term(int sig)
{
	(void)sig;
	stop = 1;
}

static void until_term(void)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_term;
	sigaction(SIGTERM, &sa, NULL);
}

static int io_task(const char *path, unsigned int task)
{
	int fd = open(path, O_RDWR | O_DIRECT | O_CREAT, 0600), bad = 0;
	unsigned int seed = task;
	unsigned long n = 0;
	struct stat st;
	void *buf;

	/* A file is sized first, so that every read lies inside it. */
	if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (off_t)SPAN_BLOCKS * BLK &&
	    ftruncate(fd, (off_t)SPAN_BLOCKS * BLK) != 0)
		fd = -1;
	if (fd < 0 || posix_memalign(&buf, BLK, BLK)) {
		printf("race: FAIL io: open %s: %s\n", path, strerror(errno));
		return 1;
	}
	memset(buf, (int)seed, BLK);
	while (!stop) {
		off_t off = (off_t)(rand_r(&seed) % SPAN_BLOCKS) * BLK;
		ssize_t r = (rand_r(&seed) & 1) ? pwrite(fd, buf, BLK, off) : pread(fd, buf, BLK, off);

		if (r != BLK && !(r < 0 && errno == EINTR)) {
			printf("race: FAIL io: %s at %lld: %zd (%s)\n", path, (long long)off, r,
			       strerror(errno));
			bad = 1;
			break;
		}
		n++;
	}
	printf("race: io task %u on %s: %lu requests\n", task, path, n);
	return bad;
}

static int run_io(const char *path, int tasks)
{
	pid_t pids[16];
	int i, status, bad = 0;

	until_term();
	for (i = 0; i < tasks && i < 16; i++) {
		pids[i] = fork();
		if (pids[i] == 0)
			_exit(io_task(path, (unsigned int)i + 1));
	}
	while (!stop)
		pause();
	for (i = 0; i < tasks && i < 16; i++) {
		kill(pids[i], SIGTERM);
		if (waitpid(pids[i], &status, 0) != pids[i] || !WIFEXITED(status) || WEXITSTATUS(status))
			bad = 1;
	}
	return bad;
}

static int run_freeze(const char *file)
{
	unsigned long n = 0;
	int bad = 0;

	until_term();
	while (!stop && !bad) {
		int fd = open(file, O_WRONLY);
		const char *v = (n & 1) ? "64" : "128";

		if (fd < 0 || (write(fd, v, strlen(v)) < 0 && errno != EINTR)) {
			printf("race: FAIL freeze: %s: %s\n", file, strerror(errno));
			bad = 1;
		}
		if (fd >= 0)
			close(fd);
		n++;
		/* Back to back, the freezes starve the submitters under emulation:
		 * a task woken by an unfreeze seldom enters before the next freeze,
		 * and a writer waiting behind it on the inode lock was reported
		 * hung. A pause lets each wave in while stops still meet freezes. */
		usleep(2000);
	}
	printf("race: %lu queue freezes\n", n);
	return bad;
}

static int ctl = -1;

static int set_request_fn(void)
{
	char line[256], name[200], type;
	unsigned long addr = 0, a;
	FILE *f = fopen("/proc/kallsyms", "r");

	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "%lx %c %199s", &a, &type, name) == 3 &&
		    strcmp(name, "blk_mq_submit_bio") == 0)
			addr = a;
	if (f)
		fclose(f);
	return addr && ioctl(ctl, IOCTL_SetDefaultRequestFnAbs, &addr) == 0 ? 0 : -1;
}

/* The lender of the session's I/O thread: returns when the session ends. */
static pid_t lend_io_thread(int id, int fd)
{
	struct q2_thread_info ti;
	void *buf;
	pid_t pid = fork();

	if (pid != 0)
		return pid;
	if (posix_memalign(&buf, BLK, IOBUF_SIZE))
		_exit(2);
	memset(&ti, 0, sizeof(ti));
	ti.id = 1;
	ti.session_id = id;
	ti.file_fd = fd;
	ti.buffer_size = IOBUF_SIZE;
	ti.user_addr = (unsigned long)buf;
	_exit(ioctl(ctl, IOCTL_RunIOThread, &ti) == 0 ? 0 : 1);
}

static void drain_records(void)
{
	static struct change_record_usr_v2 cru[4096];
	struct change_recrod_request_v2 crr;
	int n, dummy = 0;

	do {
		ioctl(ctl, IOCTL_UnblockChangeRecords, &dummy);
		memset(&crr, 0, sizeof(crr));
		crr.size = 4096;
		crr.cru = cru;
		n = ioctl(ctl, IOCTL_GetChangedRecordsV2, &crr);
	} while (n > 0 && crr.inqueue > 0);
}

/* One session started and stopped; 0 when every step succeeded. */
static int cycle(const char *dev, dev_t rdev, int track)
{
	static struct snap_shot_request req;
	const char *name = strrchr(dev, '/') + 1;
	char path[128];
	int fd, r, status;
	pid_t io;

	snprintf(path, sizeof(path), "/backing/race-%s", name);
	fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		printf("race: FAIL %s: backing file: %s\n", name, strerror(errno));
		return 1;
	}
	memset(&req, 0, sizeof(req));
	req.major = (int)major(rdev);
	req.minor = (int)minor(rdev);
	req.mode = USER_SPACE_FILE | (track ? CHANGE_TRACKING : 0);
	snprintf(req.device_name, sizeof(req.device_name), "%s", name);
	snprintf(req.device_path, sizeof(req.device_path), "%s", dev);
	snprintf(req.backing_file, sizeof(req.backing_file), "%s", path);
	snprintf(req.backing_dev, sizeof(req.backing_dev), "/dev/vdb");
	r = ioctl(ctl, IOCTL_StartSN2, &req);
	if (r != 0 || req.id <= 0) {
		printf("race: FAIL %s: StartSN2 answered %d (%s)\n", name, r, strerror(errno));
		close(fd);
		return 1;
	}
	int id = req.id;
	io = lend_io_thread(id, fd);
	memset(&req, 0, sizeof(req));
	req.id = id;
	r = ioctl(ctl, IOCTL_ThreadWaitTimeout, &req);
	if (r != 0)
		printf("race: FAIL %s: ThreadWaitTimeout answered %d\n", name, r);
	memset(&req, 0, sizeof(req));
	req.id = id;
	int s = ioctl(ctl, IOCTL_StopSN, &req);
	if (s != 0)
		printf("race: FAIL %s: StopSN answered %d (%s)\n", name, s, strerror(errno));
	if (waitpid(io, &status, 0) != io || !WIFEXITED(status) || WEXITSTATUS(status)) {
		printf("race: FAIL %s: RunIOThread ended with status %#x\n", name, status);
		s = 1;
	}
	close(fd);
	if (req.backing_file[0])
		unlink(req.backing_file);
	unlink(path);
	if (track)
		drain_records();
	return r != 0 || s != 0;
}

static int run_cycles(const char *dev, int n, int track)
{
	struct timespec t0, t1;
	struct stat st;
	int i, bad = 0;

	ctl = open("/dev/" SNV_CONTROL_NAME, O_RDWR);
	if (ctl < 0 || stat(dev, &st) != 0 || set_request_fn()) {
		printf("race: FAIL %s: control device, device or SetDefaultRequestFnAbs\n", dev);
		return 1;
	}
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (i = 0; i < n && bad < 5; i++)
		bad += cycle(dev, st.st_rdev, track);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	printf("race: %s: %d %scycles, %d failed, %.1f s\n", dev, i, track ? "tracked " : "", bad,
	       (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
	close(ctl);
	return bad != 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc == 4 && strcmp(argv[1], "io") == 0)
		return run_io(argv[2], atoi(argv[3]));
	if (argc == 3 && strcmp(argv[1], "freeze") == 0)
		return run_freeze(argv[2]);
	if ((argc == 4 || argc == 5) && strcmp(argv[1], "cycles") == 0)
		return run_cycles(argv[2], atoi(argv[3]), argc == 5 && strcmp(argv[4], "track") == 0);
	fprintf(stderr, "usage: snvrace io PATH TASKS | freeze SYSFS_FILE | cycles DEV N [track]\n");
	return 2;
}
