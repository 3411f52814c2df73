// SPDX-License-Identifier: GPL-2.0
/*
 * Guest-side checks of the control device in a real kernel: the answers a
 * user-space tool relies on, for root and for a process without
 * capabilities. Prints one line per check and exits with the number of
 * failed checks.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "snvdriver.h"

#define SNV_DEVICE "/dev/snvdriver"
#define NOBODY 65534
/* GetVersion's number with an int-sized argument: no command. */
#define IOCTL_GetVersionWrongSize SNV_IOC(32, sizeof(int))
/* Number 24 is not assigned. */
#define IOCTL_Unassigned24 SNV_IOC(24, sizeof(int))
/* An address no process has mapped. */
#define BAD_ADDRESS ((void *)8)

static int checks, failures;

static void check(int ok, const char *who, const char *what, const char *detail)
{
	printf("snvtest: %s %s: %s%s%s\n", ok ? "ok  " : "FAIL", who, what, ok ? "" : ": ", ok ? "" : detail);
	checks++;
	if (!ok)
		failures++;
}

/* ioctl's answer as the module gave it: 0, or minus the errno user space sees. */
static int call(int fd, unsigned int cmd, void *arg)
{
	return ioctl(fd, cmd, arg) == 0 ? 0 : -errno;
}

static void check_answer(const char *who, const char *what, int got, int want)
{
	char detail[64];

	snprintf(detail, sizeof(detail), "answered %d, expected %d", got, want);
	check(got == want, who, what, detail);
}

static void check_version(const char *who, int fd)
{
	struct version_info v;
	char detail[128];
	int ret;

	memset(&v, 0xff, sizeof(v));
	ret = call(fd, IOCTL_GetVersion, &v);
	snprintf(detail, sizeof(detail), "answered %d with %llu.%llu.%llu build %llu", ret, v.major, v.minor,
		 v.maint, v.build);
	check(ret == 0 && v.major == 4 && v.minor == 6 && v.maint == 530 && v.build == 287, who,
	      "GetVersion reports 4.6.530 build 287", detail);
}

/* Commands the module refuses or rejects, whoever asks (root's view). */
static void check_rejections(int fd)
{
	struct snap_shot_request req;
	struct {
		const char *what;
		unsigned int cmd;
		void *arg;
		int want;
	} cases[] = {
		{"an unassigned number fails with EPERM", IOCTL_Unassigned24, NULL, -EPERM},
		{"GetVersion's number with another size fails with EPERM", IOCTL_GetVersionWrongSize, NULL,
		 -EPERM},
		{"GetVersion to an unmapped address fails with EPERM", IOCTL_GetVersion, BAD_ADDRESS, -EPERM},
		{"StartSN answers 255 for an unmapped address", IOCTL_StartSN, BAD_ADDRESS, -255},
		{"StartSN answers 255 for a well-formed request", IOCTL_StartSN, &req, -255},
	};
	unsigned int i;

	memset(&req, 0, sizeof(req));
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		check_answer("root", cases[i].what, call(fd, cases[i].cmd, cases[i].arg), cases[i].want);
}

static void check_session_count(int fd)
{
	int count = -1;
	int ret = call(fd, IOCTL_GetSNListCount, &count);
	char detail[64];

	snprintf(detail, sizeof(detail), "answered %d, count %d", ret, count);
	check(ret == 0 && count == 0, "root", "GetSNListCount reports no sessions", detail);
}

/*
 * A child that gives up root through setuid, which drops every capability:
 * it may ask for the version, and nothing that needs CAP_SYS_ADMIN.
 */
static int unprivileged_child(void)
{
	const char *who = "nobody";
	int count = -1;
	int fd;

	checks = failures = 0; /* the child reports only its own */
	if (setuid(NOBODY) != 0) {
		perror("snvtest: setuid");
		return 1;
	}
	fd = open(SNV_DEVICE, O_RDONLY);
	if (fd < 0) {
		perror("snvtest: open " SNV_DEVICE " as nobody");
		return 1;
	}
	check_version(who, fd);
	check_answer(who, "GetSNListCount fails with EPERM without CAP_SYS_ADMIN",
		     call(fd, IOCTL_GetSNListCount, &count), -EPERM);
	check(count == -1, who, "a refused GetSNListCount writes nothing", "the count was written");
	check_answer(who, "Unload fails with EPERM without CAP_SYS_ADMIN", call(fd, IOCTL_Unload, NULL),
		     -EPERM);
	close(fd);
	printf("snvtest: %s: %d checks, %d failed\n", who, checks, failures);
	return failures;
}

static void check_unprivileged(void)
{
	int status;
	pid_t pid;

	fflush(stdout);
	pid = fork();
	if (pid < 0) {
		check(0, "root", "fork an unprivileged child", strerror(errno));
		return;
	}
	if (pid == 0)
		_exit(unprivileged_child());
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		check(0, "root", "the unprivileged child's checks pass", "see its lines above");
}

int main(void)
{
	int fd = open(SNV_DEVICE, O_RDWR);

	if (fd < 0) {
		perror("snvtest: open " SNV_DEVICE);
		return 1;
	}
	check_version("root", fd);
	check_session_count(fd);
	check_rejections(fd);
	check_unprivileged();
	check_answer("root", "Unload answers 0", call(fd, IOCTL_Unload, NULL), 0);
	close(fd);
	printf("snvtest: root: %d checks, %d failed\n", checks, failures);
	return failures;
}
