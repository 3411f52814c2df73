// SPDX-License-Identifier: GPL-2.0
/*
 * The user-space side of the block glue's self-test.
 *   btguest image PATH   (on the host) writes the raw disk image: MBR with
 *                        two partitions, partition 2's first sectors stamped
 *   btguest during       (guest, snvblocktest.ko loaded) reads the disk
 *                        through its replaced table while its queue is
 *                        frozen and unfrozen, checks the module's write, and
 *                        opens, reads and ioctls snv1
 *   btguest after        (guest, module removed) snv1 is gone and the disk
 *                        still reads
 * Prints one line per check and exits with the number of failed checks.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "blocktest_layout.h"

#define PAGE 4096
#define SECTORS_PER_PAGE (PAGE / SNVBT_SECTOR)

static int failures;

static int check(int ok, const char *what)
{
	printf("blocktest: %s %s\n", ok ? "ok  " : "FAIL", what);
	if (!ok)
		failures++;
	return ok;
}

static int page_stamped(const char *page, const char *kind, unsigned int first_disk_sector)
{
	int i;

	for (i = 0; i < SECTORS_PER_PAGE; i++)
		if (!snvbt_stamped(page + i * SNVBT_SECTOR, kind, first_disk_sector + i))
			return 0;
	return 1;
}

static char *aligned_page(void)
{
	void *p = NULL;

	return posix_memalign(&p, PAGE, PAGE) ? NULL : p;
}

/* One page at byte `offset` of `path`, read as opened with `flags`; 1 when it holds the stamps. */
static int read_stamped(const char *path, int flags, off_t offset, const char *kind, unsigned int disk_sector)
{
	char *page = aligned_page();
	int fd = open(path, O_RDONLY | flags), ok;

	ok = page && fd >= 0 && pread(fd, page, PAGE, offset) == PAGE &&
	     page_stamped(page, kind, disk_sector);
	if (fd >= 0)
		close(fd);
	free(page);
	return ok;
}

/* ---- image ----------------------------------------------------------- */

static void mbr_entry(unsigned char *e, unsigned int start, unsigned int sectors)
{
	int i;

	e[4] = 0x83; /* Linux */
	for (i = 0; i < 4; i++) {
		e[8 + i] = (unsigned char)(start >> (8 * i));
		e[12 + i] = (unsigned char)(sectors >> (8 * i));
	}
}

static int make_image(const char *path)
{
	static char disk[SNVBT_DISK_SECTORS * SNVBT_SECTOR];
	unsigned char *mbr = (unsigned char *)disk;
	FILE *f;
	int i;

	mbr_entry(mbr + 446, SNVBT_P1_START, SNVBT_P1_SECTORS);
	mbr_entry(mbr + 462, SNVBT_P2_START, SNVBT_P2_SECTORS);
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	for (i = 0; i < SNVBT_STAMPED; i++)
		snvbt_stamp(disk + (SNVBT_P2_START + i) * SNVBT_SECTOR, "STAMP", SNVBT_P2_START + i);
	f = fopen(path, "wb");
	if (!f || fwrite(disk, sizeof(disk), 1, f) != 1 || fclose(f)) {
		perror(path);
		return 1;
	}
	return 0;
}

/* ---- with the module loaded ------------------------------------------ */

static int write_sysfs(const char *path, const char *value)
{
	int fd = open(path, O_WRONLY), ok;

	ok = fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value);
	if (fd >= 0)
		close(fd);
	return ok;
}

static int read_sysfs_is(const char *path, const char *want)
{
	char buf[64] = {0};
	int fd = open(path, O_RDONLY), ok;

	ok = fd >= 0 && read(fd, buf, sizeof(buf) - 1) > 0 && !strncmp(buf, want, strlen(want)) &&
	     buf[strlen(want)] == '\n';
	if (fd >= 0)
		close(fd);
	return ok;
}

/*
 * Each change of the I/O scheduler freezes the disk's queue, waits for every
 * usage reference to go, and unfreezes it: with the replaced table's entry
 * in the path, a reference it held across blk_mq_submit_bio would hang here.
 */
static void reads_through_the_replaced_table_survive_queue_freezes(void)
{
	const char *sched = "/sys/block/vda/queue/scheduler";
	char *page = aligned_page();
	int fd = open("/dev/vda2", O_RDONLY | O_DIRECT), good = 0, status, i;
	pid_t pid;

	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		int ok = 1;

		for (i = 0; i < 8; i++)
			ok &= write_sysfs(sched, i % 2 ? "none" : "mq-deadline");
		_exit(!ok);
	}
	for (i = 0; page && fd >= 0 && i < SNVBT_USER_READS; i++) {
		int n = i % (SNVBT_WRITE_SECTOR / SECTORS_PER_PAGE);

		good += pread(fd, page, PAGE, (off_t)n * PAGE) == PAGE &&
			page_stamped(page, "STAMP", SNVBT_P2_START + n * SECTORS_PER_PAGE);
	}
	check(good == SNVBT_USER_READS,
	      "direct reads of vda2 through the replaced table return their sectors");
	check(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "switching vda's scheduler (a queue freeze each time) meanwhile succeeds");
	if (fd >= 0)
		close(fd);
	free(page);
}

static void clone_disk_opens_reads_and_answers_ioctls(void)
{
	const char *dev = "/dev/" SNVBT_CLONE_NAME;
	struct stat st;
	int fd;

	check(stat(dev, &st) == 0 && S_ISBLK(st.st_mode) &&
		      st.st_rdev == makedev(SNVBT_CLONE_MAJOR, SNVBT_CLONE_MINOR),
	      "/dev/snv1 is block device 121:1");
	check(read_sysfs_is("/sys/block/snv1/queue/max_sectors_kb", "4") &&
		      read_sysfs_is("/sys/block/snv1/queue/max_segments", "1"),
	      "snv1's queue shows the module's limits: 4 KiB requests of one segment");
	check(read_stamped(dev, O_DIRECT, 0, "STAMP", SNVBT_P2_START) &&
		      read_stamped(dev, O_DIRECT, 2 * PAGE, "STAMP", SNVBT_P2_START + 2 * SECTORS_PER_PAGE),
	      "direct reads of snv1 are served through its entry from partition 2");
	check(read_stamped(dev, 0, PAGE, "STAMP", SNVBT_P2_START + SECTORS_PER_PAGE),
	      "a buffered read of snv1 is served the same way");
	fd = open(dev, O_RDONLY);
	check(fd >= 0 && ioctl(fd, SNVBT_CLONE_IOCTL, 0) == 0,
	      "an ioctl on snv1 reaches its ioctl entry and answers 0");
	if (fd >= 0)
		close(fd);
}

static int during(void)
{
	reads_through_the_replaced_table_survive_queue_freezes();
	check(read_stamped("/dev/vda", O_DIRECT, (off_t)(SNVBT_P2_START + SNVBT_WRITE_SECTOR) * SNVBT_SECTOR,
			   "WRITE", SNVBT_P2_START + SNVBT_WRITE_SECTOR),
	      "the module's bio write is on the disk");
	clone_disk_opens_reads_and_answers_ioctls();
	return failures;
}

/* ---- after removal --------------------------------------------------- */

static int after(void)
{
	struct stat st;

	check(stat("/sys/block/" SNVBT_CLONE_NAME, &st) != 0 && errno == ENOENT &&
		      stat("/dev/" SNVBT_CLONE_NAME, &st) != 0,
	      "snv1 is gone after removal");
	check(read_stamped("/dev/vda2", O_DIRECT, 0, "STAMP", SNVBT_P2_START),
	      "vda2 reads through its own table again");
	return failures;
}

int main(int argc, char **argv)
{
	int ret;

	if (argc == 3 && !strcmp(argv[1], "image"))
		return make_image(argv[2]);
	if (argc != 2 || (strcmp(argv[1], "during") && strcmp(argv[1], "after"))) {
		fprintf(stderr, "usage: btguest image PATH | during | after\n");
		return 1;
	}
	ret = !strcmp(argv[1], "during") ? during() : after();
	printf("blocktest: %s: %d failed\n", argv[1], ret);
	return ret;
}
