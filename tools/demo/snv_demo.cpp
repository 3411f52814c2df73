/*
 * The main job, in the simulated kernel: load the module, ask it for its
 * version through the control device as the snapshot tool would, unload it,
 * and print the kernel log.
 */
#include "kapi.h"
#include "cow.h"
#include "sim.h"

#include <cstdio>
#include <cstring>

static const char *level_name(int level)
{
	switch (level) {
	case 3:
		return "err";
	case 4:
		return "warn";
	case 6:
		return "info";
	default:
		return "notice";
	}
}

int main()
{
	int status = 0;

	sim::reset();
	std::printf("insmod snvdriver\n");
	if (sim::insmod(snv_init, snv_exit) != 0) {
		std::printf("the module did not load\n");
		return 1;
	}

	sim::Process *tool = sim::create_process("snvctl");
	sim::run_as(sim::main_task(tool), [&] {
		int fd = sim::sys_open(SNV_CONTROL_MAJOR, 0);
		std::printf("snvctl: open control device (%d, 0): fd %d\n", SNV_CONTROL_MAJOR, fd);
		if (fd < 0) {
			status = 1;
			return;
		}
		unsigned long addr = sim::map_user(tool, sizeof(version_info));
		long r = sim::sys_ioctl(fd, IOCTL_GetVersion, addr);
		version_info v;
		std::memcpy(&v, sim::user_ptr(tool, addr, sizeof(v)), sizeof(v));
		std::printf("snvctl: GetVersion (0x%08x) -> %ld: version %llu.%llu.%llu build %llu\n",
			    IOCTL_GetVersion, r, v.major, v.minor, v.maint, v.build);
		if (r != 0)
			status = 1;

		unsigned long count_addr = sim::map_user(tool, sizeof(int));
		r = sim::sys_ioctl(fd, IOCTL_GetSNListCount, count_addr);
		int count;
		std::memcpy(&count, sim::user_ptr(tool, count_addr, sizeof(count)), sizeof(count));
		std::printf("snvctl: GetSNListCount (0x%08x) -> %ld: %d sessions\n", IOCTL_GetSNListCount, r,
			    count);

		r = sim::sys_ioctl(fd, IOCTL_Unload, 0);
		std::printf("snvctl: Unload (0x%08x) -> %ld\n", IOCTL_Unload, r);
		sim::sys_close(fd);
	});

	std::printf("rmmod snvdriver -> %d\n", sim::rmmod());
	std::printf("\nkernel log:\n");
	for (const sim::LogLine &line : sim::klog())
		std::printf("  <%s> %s\n", level_name(line.level), line.text.c_str());

	for (const std::string &v : sim::violations()) {
		std::printf("kernel-debug finding: %s\n", v.c_str());
		status = 1;
	}
	return status;
}
