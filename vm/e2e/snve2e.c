// SPDX-License-Identifier: GPL-2.0
/*
 * End-to-end checks of snapshots in a real kernel, run by the guest's init
 * with the origin file systems mounted under /mnt and the backing file
 * system on /backing. It drives the control device as the snapshot tool
 * does: StartSN2, an I/O thread lent through RunIOThread, ThreadWaitTimeout,
 * snapshot reads by child processes, change records, StopSN and Unload.
 * Prints one line per check and exits with the number of failed checks.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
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
#define CHUNK (1 << 20)
#define IOBUF_SIZE (1 << 18)
#define MAX_RECORDS (1 << 20)

struct target {
	const char *name;             /* vda1: /dev/vda1 mounted on /mnt/vda1 */
	int xfs;                      /* XFS, else ext4 */
	size_t log_first, log_blocks; /* XFS: where its internal log lies, in 4 KiB blocks */
	char dev[64], mnt[64], snap[64];
	dev_t rdev;
	unsigned long long size;
	size_t nblocks;
	uint64_t *frozen; /* per-block hashes at the freeze */
	pid_t writer;
	int id;
	int backing_fd;
	pid_t io; /* the process lending the I/O thread */
};

static int ctl = -1, checks, failures;
static struct change_record_usr_v2 *records;
static size_t nrecords;

static void check(int ok, const char *who, const char *what, const char *fmt, ...)
{
	va_list ap;

	printf("e2e: %s %s: %s", ok ? "ok  " : "FAIL", who, what);
	if (!ok && fmt) {
		printf(": ");
		va_start(ap, fmt);
		vprintf(fmt, ap);
		va_end(ap);
	}
	printf("\n");
	fflush(stdout);
	checks++;
	if (!ok)
		failures++;
}

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int run(const char *fmt, ...)
{
	char cmd[512];
	va_list ap;
	int status;

	va_start(ap, fmt);
	vsnprintf(cmd, sizeof(cmd), fmt, ap);
	va_end(ap);
	status = system(cmd);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

static uint64_t fnv(const unsigned char *p, size_t n)
{
	uint64_t h = 1469598103934665603ULL;

	while (n--)
		h = (h ^ *p++) * 1099511628211ULL;
	return h;
}

/*
 * The fields of ext4's primary super block that its freezes rewrite with
 * no other change (the last write time, the lifetime count of written
 * kilobytes and the checksum over them) are left out of block 0's hash:
 * the guest's own freeze, at which the hashes are taken, and the
 * snapshot's freeze differ in those only.
 */
static void mask_super(unsigned char *block0)
{
	unsigned char *sb = block0 + 1024;

	memset(sb + 0x30, 0, 4);  /* s_wtime */
	memset(sb + 0x178, 0, 8); /* s_kbytes_written */
	memset(sb + 0x274, 0, 1); /* s_wtime_hi */
	memset(sb + 0x3fc, 0, 4); /* s_checksum */
}

/*
 * XFS writes its log at every freeze (it covers the log anew) and stamps
 * the super block with that log position and a new checksum: the log and
 * those two fields are left out of the hashes, as ext4's fields are. That
 * the snapshot's log is whole and clean is xfs_repair's to show.
 */
static void mask_xfs_super(unsigned char *block0)
{
	memset(block0 + 0xe0, 0, 4); /* sb_crc */
	memset(block0 + 0xf0, 0, 8); /* sb_lsn */
}

static uint32_t be32(const unsigned char *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The internal log's place from the super block: sb_logstart is a block
 * number of the form (AG << sb_agblklog) | block in the AG. */
static int find_xfs_log(struct target *t)
{
	unsigned char sb[512];
	uint64_t start, ag;
	int fd = open(t->dev, O_RDONLY), ok;

	ok = fd >= 0 && pread(fd, sb, sizeof(sb), 0) == (ssize_t)sizeof(sb) && !memcmp(sb, "XFSB", 4) &&
	     be32(sb + 4) == BLK;
	if (fd >= 0)
		close(fd);
	if (!ok)
		return -1;
	start = (uint64_t)be32(sb + 48) << 32 | be32(sb + 52);
	ag = start >> sb[124];
	t->log_first = (size_t)(ag * be32(sb + 84) + (start & ((1ULL << sb[124]) - 1)));
	t->log_blocks = be32(sb + 96);
	return 0;
}

/* Hashes of every 4 KiB block of a target's device, or of its snapshot; 0 on success. */
static int hash_device(const struct target *t, const char *path, int direct, uint64_t *out)
{
	unsigned char *buf;
	size_t b = 0, i, n;
	ssize_t got;
	size_t nblocks = t->nblocks;
	int fd = open(path, O_RDONLY | (direct ? O_DIRECT : 0));

	if (fd < 0 || posix_memalign((void **)&buf, BLK, CHUNK)) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	while (b < nblocks) {
		n = nblocks - b < CHUNK / BLK ? nblocks - b : CHUNK / BLK;
		got = pread(fd, buf, n * BLK, (off_t)b * BLK);
		if (got != (ssize_t)(n * BLK))
			break;
		if (b == 0)
			(t->xfs ? mask_xfs_super : mask_super)(buf);
		for (i = 0; i < n; i++)
			out[b + i] =
				t->xfs && b + i - t->log_first < t->log_blocks ? 0 : fnv(buf + i * BLK, BLK);
		b += n;
	}
	free(buf);
	close(fd);
	return b == nblocks ? 0 : -1;
}

static void setup_target(struct target *t, const char *name, int xfs)
{
	struct stat st;
	int fd;

	t->name = name;
	t->xfs = xfs;
	snprintf(t->dev, sizeof(t->dev), "/dev/%s", name);
	snprintf(t->mnt, sizeof(t->mnt), "/mnt/%s", name);
	fd = open(t->dev, O_RDONLY);
	check(fd >= 0 && fstat(fd, &st) == 0 && ioctl(fd, BLKGETSIZE64, &t->size) == 0, name,
	      "the origin device opens and has a size", "%s", strerror(errno));
	if (fd >= 0)
		close(fd);
	t->rdev = st.st_rdev;
	t->nblocks = t->size / BLK;
	t->frozen = calloc(t->nblocks, sizeof(uint64_t));
	if (xfs)
		check(find_xfs_log(t) == 0, name, "the XFS super block names its internal log", NULL);
	t->backing_fd = -1;
}

/* Rewrites a file of its own and creates and removes small ones: data and
 * metadata change all the time, with a flush now and then. */
static void writer_loop(const struct target *t)
{
	char path[128];
	unsigned char buf[16384];
	unsigned int i;
	int fd;

	snprintf(path, sizeof(path), "%s/live", t->mnt);
	fd = open(path, O_RDWR | O_CREAT, 0644);
	if (fd < 0)
		_exit(1);
	for (i = 0;; i++) {
		memset(buf, (int)(i * 37 + 1), sizeof(buf));
		memcpy(buf, &i, sizeof(i));
		if (pwrite(fd, buf, sizeof(buf), (off_t)(i % 128) * sizeof(buf)) != sizeof(buf))
			_exit(2);
		if (i % 4 == 3)
			fdatasync(fd);
		if (i % 16 == 15) {
			int f;

			snprintf(path, sizeof(path), "%s/churn%u", t->mnt, i / 16 % 8);
			unlink(path);
			f = open(path, O_WRONLY | O_CREAT, 0644);
			if (f >= 0) {
				if (write(f, buf, 1000) != 1000)
					_exit(3);
				close(f);
			}
		}
		usleep(2000);
	}
}

static void start_writer(struct target *t)
{
	t->writer = fork();
	if (t->writer == 0)
		writer_loop(t);
}

static void stop_writer(struct target *t, int sig)
{
	int status;

	kill(t->writer, sig);
	if (sig == SIGSTOP)
		waitpid(t->writer, &status, WUNTRACED);
}

static void end_writer(struct target *t)
{
	int status;

	kill(t->writer, SIGKILL);
	waitpid(t->writer, &status, 0);
	t->writer = 0;
}

/* The state at the freeze: writers paused, everything written back, then
 * each file system frozen by the guest while its blocks are hashed. */
static void record_frozen(struct target *ts, int n)
{
	int i, fd;

	for (i = 0; i < n; i++)
		stop_writer(&ts[i], SIGSTOP);
	printf("e2e: %s: writers paused\n", ts[0].name);
	sync();
	printf("e2e: %s: written back\n", ts[0].name);
	for (i = 0; i < n; i++) {
		fd = open(ts[i].mnt, O_RDONLY);
		check(fd >= 0 && ioctl(fd, FIFREEZE, 0) == 0, ts[i].name, "the guest freezes the file system",
		      "%s", strerror(errno));
		check(hash_device(&ts[i], ts[i].dev, 1, ts[i].frozen) == 0, ts[i].name,
		      "the origin's blocks are read at the freeze", NULL);
		check(ioctl(fd, FITHAW, 0) == 0, ts[i].name, "the guest thaws the file system", "%s",
		      strerror(errno));
		close(fd);
	}
}

/*
 * The session's I/O thread is lent by a child process of its own: the
 * module makes the lending process ignore every catchable signal for good,
 * SIGCHLD included, and this process still waits for its children and
 * pauses its writers. The child's buffer and descriptor are its own copies.
 */
static pid_t start_io_process(struct target *t)
{
	struct q2_thread_info ti;
	void *buf;
	pid_t pid = fork();

	if (pid != 0)
		return pid;
	if (posix_memalign(&buf, BLK, IOBUF_SIZE))
		_exit(2);
	memset(buf, 0, IOBUF_SIZE);
	memset(&ti, 0, sizeof(ti));
	ti.id = 1;
	ti.session_id = t->id;
	ti.file_fd = t->backing_fd;
	ti.buffer_size = IOBUF_SIZE;
	ti.user_addr = (unsigned long)buf;
	_exit(ioctl(ctl, IOCTL_RunIOThread, &ti) == 0 ? 0 : 1);
}

static int start_session(struct target *t)
{
	static struct snap_shot_request req;
	char path[128];
	struct stat st;
	double t0;
	int r, i;

	snprintf(path, sizeof(path), "/backing/%s", t->name);
	t->backing_fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	check(t->backing_fd >= 0, t->name, "the backing file opens", "%s", strerror(errno));
	memset(&req, 0, sizeof(req));
	req.major = (int)major(t->rdev);
	req.minor = (int)minor(t->rdev);
	req.mode = USER_SPACE_FILE | CHANGE_TRACKING;
	snprintf(req.device_name, sizeof(req.device_name), "%s", t->name);
	snprintf(req.device_path, sizeof(req.device_path), "%s", t->dev);
	snprintf(req.backing_file, sizeof(req.backing_file), "%s", path);
	snprintf(req.backing_dev, sizeof(req.backing_dev), "/dev/vdb");
	t0 = now();
	r = ioctl(ctl, IOCTL_StartSN2, &req);
	check(r == 0 && req.id > 0 && (req.mode & SESSION_STARTED), t->name, "StartSN2 starts a session",
	      "answered %d (%s), id %d, mode %d", r, strerror(errno), req.id, req.mode);
	if (r != 0)
		return -1;
	printf("e2e: %s: session snv%d started in %.2f s\n", t->name, req.id, now() - t0);
	t->id = req.id;
	t->io = start_io_process(t);
	memset(&req, 0, sizeof(req));
	req.id = t->id;
	r = ioctl(ctl, IOCTL_ThreadWaitTimeout, &req);
	check(t->io > 0 && r == 0, t->name, "the I/O thread comes up", "answered %d", r);
	snprintf(t->snap, sizeof(t->snap), "/dev/snv%d", t->id);
	for (i = 0; i < 50 && stat(t->snap, &st) != 0; i++)
		usleep(100000);
	check(stat(t->snap, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(SNV_CLONE_MAJOR, t->id),
	      t->name, "the snapshot device appears as block 121:id", "%s", t->snap);
	return 0;
}

/* A child process of the session's owner reads the snapshot twice, with
 * and without the page cache; both must equal the state at the freeze. */
static int child_compare(const struct target *t)
{
	uint64_t *h = calloc(t->nblocks, sizeof(uint64_t));
	unsigned long long size = 0;
	size_t i, bad = 0;
	int pass, fd;

	fd = open(t->snap, O_RDONLY);
	if (fd < 0 || ioctl(fd, BLKGETSIZE64, &size) != 0 || size != t->size) {
		printf("e2e: %s: snapshot size %llu, origin %llu (%s)\n", t->name, size, t->size,
		       strerror(errno));
		return 1;
	}
	close(fd);
	for (pass = 0; pass < 2; pass++) {
		if (hash_device(t, t->snap, pass == 0, h) != 0) {
			printf("e2e: %s: reading %s failed\n", t->name, t->snap);
			return 1;
		}
		for (i = 0; i < t->nblocks; i++)
			if (h[i] != t->frozen[i] && bad++ < 8)
				printf("e2e: %s: %s read %d: block %zu differs from the freeze\n", t->name,
				       t->snap, pass, i);
	}
	return bad != 0;
}

static void verify_snapshot(struct target *t)
{
	int status = -1;
	pid_t pid = fork();

	if (pid == 0)
		_exit(child_compare(t));
	waitpid(pid, &status, 0);
	check(WIFEXITED(status) && WEXITSTATUS(status) == 0, t->name,
	      "a child's two reads of the snapshot (direct and cached) equal the origin at the freeze",
	      "see above");
	/* No log replay; XFS also mounts a copy of a mounted file system's UUID only when told. */
	check(run("mkdir -p /snap/%s && mount -t %s -o %s %s /snap/%s", t->name, t->xfs ? "xfs" : "ext4",
		  t->xfs ? "ro,norecovery,nouuid" : "ro,noload", t->snap, t->name) == 0,
	      t->name, "the snapshot mounts read-only", NULL);
	check(run("diff -r /e2e/ref /snap/%s/data", t->name) == 0, t->name,
	      "the files written before the snapshot read back intact from it", NULL);
	check(run("umount /snap/%s", t->name) == 0, t->name, "the snapshot unmounts", NULL);
	if (!t->xfs)
		check(run("e2fsck -fn %s >/tmp/fsck.%s 2>&1 || { cat /tmp/fsck.%s; exit 1; }", t->snap,
			  t->name, t->name) == 0,
		      t->name, "e2fsck -fn finds the snapshot's file system clean", NULL);
}

/* Every record queued so far joins the list. */
static void drain_records(void)
{
	static struct change_record_usr_v2 cru[4096];
	struct change_recrod_request_v2 crr;
	int n, dummy = 0, tracking = 1;

	do {
		ioctl(ctl, IOCTL_UnblockChangeRecords, &dummy);
		memset(&crr, 0, sizeof(crr));
		crr.size = 4096;
		crr.cru = cru;
		n = ioctl(ctl, IOCTL_GetChangedRecordsV2, &crr);
		if (n < 0)
			break;
		tracking &= crr.tracking;
		for (int i = 0; i < n && nrecords < MAX_RECORDS; i++)
			records[nrecords++] = cru[i];
	} while (n > 0 && crr.inqueue > 0);
	check(n >= 0 && tracking, "records", "GetChangedRecordsV2 drains the queue with tracking intact",
	      "answered %d, tracking %d", n, crr.tracking);
}

/* One byte per 512-byte sector of the target: 1 where origin and snapshot differ. */
static unsigned char *differing_sectors(const struct target *t)
{
	unsigned char *o, *s, *differs = calloc(t->size / 512, 1);
	int fo = open(t->dev, O_RDONLY | O_DIRECT), fs = open(t->snap, O_RDONLY | O_DIRECT);
	size_t k;

	if (posix_memalign((void **)&o, BLK, CHUNK) || posix_memalign((void **)&s, BLK, CHUNK))
		return differs;
	for (off_t off = 0; off < (off_t)t->size; off += CHUNK) {
		size_t len = t->size - off < CHUNK ? t->size - off : CHUNK;

		if (pread(fo, o, len, off) != (ssize_t)len || pread(fs, s, len, off) != (ssize_t)len) {
			check(0, t->name, "origin and snapshot read for comparison", "%s", strerror(errno));
			break;
		}
		for (k = 0; k < len / 512; k++)
			if (memcmp(o + k * 512, s + k * 512, 512))
				differs[off / 512 + k] = 1;
	}
	close(fo);
	close(fs);
	free(o);
	free(s);
	return differs;
}

/*
 * With the writers gone and everything written back, each 512-byte sector
 * in which the origin and the snapshot differ must lie in a change record
 * of the origin device. The records are drained after every comparison, so
 * each write that made a difference was queued by then.
 */
static void check_coverage(struct target *ts, int n)
{
	unsigned char **differs = calloc((size_t)n, sizeof(*differs)), *cov;
	size_t sectors, k, r, diff, uncovered, first, recs;
	int i;

	sync();
	for (i = 0; i < n; i++)
		differs[i] = differing_sectors(&ts[i]);
	drain_records();
	for (i = 0; i < n; i++) {
		struct target *t = &ts[i];

		sectors = t->size / 512;
		cov = calloc(sectors, 1);
		recs = 0;
		for (r = 0; r < nrecords; r++) {
			if (records[r].major != major(t->rdev) || records[r].minor != minor(t->rdev))
				continue;
			recs++;
			for (k = records[r].start_sector;
			     k < records[r].start_sector + records[r].num_sectors && k < sectors; k++)
				cov[k] = 1;
		}
		diff = uncovered = 0;
		first = (size_t)-1;
		for (k = 0; k < sectors; k++) {
			if (!differs[i][k])
				continue;
			diff++;
			if (!cov[k] && uncovered++ == 0)
				first = k;
		}
		printf("e2e: %s: %zu sectors differ from the snapshot, %zu change records\n", t->name, diff,
		       recs);
		check(diff > 0 && recs > 0, t->name, "the writer changed the origin after the snapshot",
		      "%zu sectors, %zu records", diff, recs);
		check(uncovered == 0, t->name,
		      "the change records cover every sector that differs from the snapshot",
		      "%zu uncovered, the first at sector %zu", uncovered, first);
		free(cov);
		free(differs[i]);
	}
	free(differs);
}

/*
 * ext4's freeze empties its journal; XFS's covers its log but leaves it for
 * a mount to replay (only unmount empties it), as after a crash. So the
 * snapshot of XFS is mounted read-write, which replays the log into the
 * snapshot, and then checked. The replay writes to the snapshot: this
 * comes after the change records were compared. xfs_repair reads with
 * O_DIRECT into buffers aligned to the logical block (512 bytes), and the
 * snapshot device takes direct I/O from page-aligned memory only, so it
 * reads the snapshot through a read-only loop device, which goes through
 * the snapshot's page cache.
 */
static void check_xfs_after_replay(struct target *t)
{
	check(run("mount -t xfs -o nouuid %s /snap/%s && umount /snap/%s", t->snap, t->name, t->name) == 0,
	      t->name, "the snapshot mounts read-write, replaying its log, and unmounts", NULL);
	check(run("losetup -r /dev/loop7 %s && { xfs_repair -n /dev/loop7 >/tmp/fsck.%s 2>&1; r=$?; "
		  "losetup -d /dev/loop7; [ $r = 0 ] || { cat /tmp/fsck.%s; exit 1; }; }",
		  t->snap, t->name, t->name) == 0,
	      t->name, "xfs_repair -n then finds the snapshot's file system clean", NULL);
}

/* A block written to the snapshot reads back from it, and not from the origin. */
static void check_snapshot_write(struct target *t)
{
	unsigned char *w, *r;
	off_t off = (off_t)(t->size / 2) & ~(off_t)(BLK - 1);
	int fd, ok;

	if (posix_memalign((void **)&w, BLK, BLK) || posix_memalign((void **)&r, BLK, BLK))
		return;
	for (int i = 0; i < BLK; i++)
		w[i] = (unsigned char)(i * 7 + t->id);
	fd = open(t->snap, O_RDWR | O_DIRECT);
	ok = fd >= 0 && pwrite(fd, w, BLK, off) == BLK && fsync(fd) == 0;
	check(ok, t->name, "a block is written to the snapshot", "%s", strerror(errno));
	memset(r, 0, BLK);
	ok = ok && pread(fd, r, BLK, off) == BLK && memcmp(r, w, BLK) == 0;
	check(ok, t->name, "the block written to the snapshot reads back", NULL);
	if (fd >= 0)
		close(fd);
	fd = open(t->dev, O_RDONLY | O_DIRECT);
	ok = fd >= 0 && pread(fd, r, BLK, off) == BLK && memcmp(r, w, BLK) != 0;
	check(ok, t->name, "the origin does not see the snapshot's write", NULL);
	if (fd >= 0)
		close(fd);
	free(w);
	free(r);
}

static void join_io(struct target *t)
{
	int status = -1;

	if (t->io > 0) {
		check(waitpid(t->io, &status, 0) == t->io && WIFEXITED(status) && WEXITSTATUS(status) == 0,
		      t->name, "RunIOThread returns 0 when the session ends", "status %#x", status);
		t->io = 0;
	}
	if (t->backing_fd >= 0)
		close(t->backing_fd);
	t->backing_fd = -1;
}

static int stop_session(struct target *t, char *backing, size_t len)
{
	static struct snap_shot_request req;
	int r;

	memset(&req, 0, sizeof(req));
	req.id = t->id;
	r = ioctl(ctl, IOCTL_StopSN, &req);
	if (backing)
		snprintf(backing, len, "%s", req.backing_file);
	return r;
}

static void stop_and_check(struct target *t, int open_first)
{
	char backing[4096], want[4096];
	double t0;
	int fd, r;

	if (open_first) {
		fd = open(t->snap, O_RDONLY);
		t0 = now();
		r = stop_session(t, NULL, 0);
		check(fd >= 0 && r != 0, t->name, "StopSN is refused while the snapshot device is open",
		      "answered %d after %.1f s", r, now() - t0);
		if (fd >= 0)
			close(fd);
	}
	r = stop_session(t, backing, sizeof(backing));
	snprintf(want, sizeof(want), "/backing/%s.cow_snv%d", t->name, t->id);
	check(r == 0 && strcmp(backing, want) == 0, t->name,
	      "StopSN stops the session and names its backing file", "answered %d with \"%s\"", r, backing);
	join_io(t);
	check(access(t->snap, F_OK) != 0, t->name, "the snapshot device is gone", NULL);
}

static int set_request_fn(void)
{
	char line[256], name[200], type;
	unsigned long addr = 0, a;
	FILE *f = fopen("/proc/kallsyms", "r");
	int r;

	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "%lx %c %199s", &a, &type, name) == 3 &&
		    strcmp(name, "blk_mq_submit_bio") == 0)
			addr = a;
	if (f)
		fclose(f);
	r = ioctl(ctl, IOCTL_SetDefaultRequestFnAbs, &addr);
	check(addr != 0 && r == 0, "module",
	      "SetDefaultRequestFnAbs takes blk_mq_submit_bio from /proc/kallsyms",
	      "address %#lx, answered %d", addr, r);
	return r;
}

/*
 * SIGKILL to the process lending a running session its I/O thread, while a
 * writer goes on: the process dies, the kernel log says why the session
 * was disabled, the snapshot device fails its requests with EIO, and the
 * session stops. The writer is left running for the caller.
 */
static void kill_io_process(struct target *t)
{
	char cmd[160];
	unsigned char *buf;
	int status = 0, fd, r;
	double t0;

	start_writer(t);
	if (start_session(t) != 0)
		return;
	sleep(1);
	t0 = now();
	kill(t->io, SIGKILL);
	r = waitpid(t->io, &status, 0) == t->io;
	check(r && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, t->name,
	      "SIGKILL ends the process that lends the I/O thread", "status %#x after %.1f s", status,
	      now() - t0);
	t->io = 0;
	snprintf(cmd, sizeof(cmd), "dmesg | grep -q 'COW Thread (1) was killed, disabling SNV session (%d)'",
		 t->id);
	check(run("%s", cmd) == 0, t->name, "the kernel log says the session was disabled", NULL);
	if (posix_memalign((void **)&buf, BLK, BLK) == 0) {
		fd = open(t->snap, O_RDONLY | O_DIRECT);
		errno = 0;
		r = fd >= 0 ? (int)pread(fd, buf, BLK, 0) : -2;
		check(r == -1 && errno == EIO, t->name, "a snapshot read then fails with EIO",
		      "answered %d (%s)", r, strerror(errno));
		if (fd >= 0)
			close(fd);
		free(buf);
	}
	stop_and_check(t, 0);
}

/* The snapshot's life on each target at once: writers running, frozen
 * state, sessions, reads while the writers go on, records, snapshot
 * writes. The sessions stay up for the caller to end. */
static void snapshot_cycle(struct target *ts, int n)
{
	int i;

	for (i = 0; i < n; i++)
		start_writer(&ts[i]);
	sleep(1);
	printf("e2e: %s: writers running\n", ts[0].name);
	record_frozen(ts, n);
	for (i = 0; i < n; i++)
		start_session(&ts[i]);
	for (i = 0; i < n; i++)
		stop_writer(&ts[i], SIGCONT);
	sleep(2);
	for (i = 0; i < n; i++)
		verify_snapshot(&ts[i]);
	for (i = 0; i < n; i++)
		end_writer(&ts[i]);
	check_coverage(ts, n);
	for (i = 0; i < n; i++)
		if (ts[i].xfs)
			check_xfs_after_replay(&ts[i]);
	for (i = 0; i < n; i++)
		check_snapshot_write(&ts[i]);
}

int main(void)
{
	struct target disk[2], whole, ram;
	struct snap_shot_request req;
	int zero = 0, r;
	double t0 = now();

	setvbuf(stdout, NULL, _IOLBF, 0);
	records = calloc(MAX_RECORDS, sizeof(*records));
	ctl = open("/dev/" SNV_CONTROL_NAME, O_RDWR);
	if (ctl < 0) {
		perror("e2e: open /dev/" SNV_CONTROL_NAME);
		return 1;
	}
	set_request_fn();
	memset(disk, 0, sizeof(disk));
	memset(&whole, 0, sizeof(whole));
	memset(&ram, 0, sizeof(ram));
	setup_target(&disk[0], "vda1", 0);
	setup_target(&disk[1], "vda2", 0);
	setup_target(&whole, "vdc", 1);
	setup_target(&ram, "ram0", 0);

	/* Two sessions at once on the partitions of one blk-mq disk. */
	snapshot_cycle(disk, 2);
	stop_and_check(&disk[1], 1);
	stop_and_check(&disk[0], 0);
	printf("e2e: blk-mq partitions done at %.1f s\n", now() - t0);

	/* XFS on a whole blk-mq disk, with the same expectations. */
	nrecords = 0;
	snapshot_cycle(&whole, 1);
	stop_and_check(&whole, 1);
	printf("e2e: XFS disk done at %.1f s\n", now() - t0);

	kill_io_process(&disk[0]);
	printf("e2e: killed I/O process done at %.1f s\n", now() - t0);

	/* A bio-based disk; its session is ended by Unload, while both disks
	 * are written to. */
	nrecords = 0;
	snapshot_cycle(&ram, 1);
	start_writer(&ram);
	sleep(1);
	r = ioctl(ctl, IOCTL_Unload, &zero);
	check(r == 0, "module", "Unload stops the running session while writers go on", "answered %d", r);
	join_io(&ram);
	sleep(1);
	check(waitpid(disk[0].writer, NULL, WNOHANG) == 0 && waitpid(ram.writer, NULL, WNOHANG) == 0,
	      "module", "the writers' writes never failed across Unload", NULL);
	end_writer(&ram);
	end_writer(&disk[0]);
	check(access(ram.snap, F_OK) != 0, ram.name, "the snapshot device is gone after Unload", NULL);
	memset(&req, 0, sizeof(req));
	req.major = (int)major(ram.rdev);
	req.minor = (int)minor(ram.rdev);
	req.mode = USER_SPACE_FILE;
	snprintf(req.backing_file, sizeof(req.backing_file), "/backing/late");
	r = ioctl(ctl, IOCTL_StartSN2, &req);
	check(r != 0, "module", "StartSN2 is refused after Unload", "answered %d", r);
	close(ctl);
	printf("e2e: %d checks, %d failed, %.1f s\n", checks, failures, now() - t0);
	return failures;
}
