/*
 * libFuzzer over the control device's ioctl entry in the simulated kernel.
 *
 * An input is one call: byte 0 picks the command code, byte 1 the caller
 * (bit 3: without CAP_SYS_ADMIN), where the record lies (bits 0-2) and
 * whether an address inside the record points at the end of a small
 * mapping (bit 4); the rest is the record, zero-padded to its size. Each
 * input runs in a fresh simulated kernel with the module loaded over a
 * partitioned disk; afterwards every session is stopped, the module is
 * removed, and a leak, a debug finding or an undocumented answer aborts.
 */
#include "snv_entry.h"
#include "snvdriver.h"
#include "kapi.h"
#include "sim.h"
#include "sim_scene.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace
{

struct Command {
	unsigned int code;
	size_t size;
	std::set<long> answers; /* with CAP_SYS_ADMIN and no session running beforehand */
	int pointer_at = -1, count_at = -1;
};

const std::vector<Command> &commands()
{
	static const std::vector<Command> all = {
		{IOCTL_StartSN, sizeof(snap_shot_request), {-255}},
		{IOCTL_StopSN, sizeof(snap_shot_request), {0, -1}},
		{IOCTL_GetSNList, 16 * sizeof(session_list), {0, -1}},
		{IOCTL_GetSNDev, sizeof(snap_shot_request), {-1}},
		{IOCTL_GetDevPath, sizeof(get_string), {-1}},
		{IOCTL_GetBackingFile, sizeof(get_string), {-1}},
		{IOCTL_GetSessionError, sizeof(get_string), {0, -1}},
		{IOCTL_GetChangedRecords, sizeof(change_recrod_request), {0, -1}, 16, 0},
		{IOCTL_UnblockChangeRecords, sizeof(int), {0}},
		{IOCTL_ListLocks, sizeof(int), {0}},
		{IOCTL_GetVersion, sizeof(version_info), {0, -1}},
		{IOCTL_GetSNList2, sizeof(session_list_request), {0, -1}, 8, 0},
		{IOCTL_GetSNListCount, sizeof(int), {0, -1}},
		{IOCTL_Unload, sizeof(int), {0}},
		{IOCTL_ErrorCTS, sizeof(int), {0}},
		{IOCTL_SetCowFile, sizeof(set_cow_file), {1}},
		/* A start may succeed: the fuzzer can find the disk's numbers. */
		{IOCTL_StartSN2, sizeof(snap_shot_request), {0, -1}},
		{IOCTL_RunIOThread, sizeof(q2_thread_info), {0, 1}, 16, 12},
		{IOCTL_ThreadWaitTimeout, sizeof(snap_shot_request), {-1}},
		{IOCTL_NoThreadShutdown, sizeof(snap_shot_request), {0, -1}},
		{IOCTL_GetChangedRecordsV2, sizeof(change_recrod_request_v2), {0, -1}, 16, 0},
		{IOCTL_SetDefaultRequestFnAbs, sizeof(unsigned long), {-12, -22, 0}},
		{0, 4, {-1}}, /* the next input bytes choose a code outside the table */
	};
	return all;
}

void die(const char *what, long detail)
{
	std::fprintf(stderr, "ioctl_fuzz: %s (%ld)\n", what, detail);
	for (const std::string &v : sim::violations())
		std::fprintf(stderr, "  violation: %s\n", v.c_str());
	std::abort();
}

unsigned long place(sim::Process *p, const std::vector<unsigned char> &rec, unsigned kind)
{
	size_t pages = (rec.size() + 4095) / 4096 * 4096;
	switch (kind % 6) {
	case 0: {
		unsigned long m = sim::map_user(p, pages);
		unsigned long a = m + pages - rec.size();
		std::memcpy(sim::user_ptr(p, a, rec.size()), rec.data(), rec.size());
		return a;
	}
	case 1:
		return 0;
	case 2:
		return 0x10;
	case 3:
		return 0xffff888000001000UL;
	case 4: {
		unsigned long m = sim::map_user(p, pages);
		size_t inside = rec.size() > 1 ? rec.size() / 2 : 1;
		unsigned long a = m + pages - inside;
		std::memcpy(sim::user_ptr(p, a, inside), rec.data(), inside);
		return a;
	}
	default:
		return sim::map_user(p, pages, false) + pages - rec.size();
	}
}

/* Stops what the call left running: sessions found by GetSNList2. */
void stop_sessions(sim::Process *admin, int fd)
{
	sim::run_as(sim::main_task(admin), [&] {
		unsigned long arr = sim::map_user(admin, 16 * sizeof(session_list));
		session_list_request req{};
		req.size = 16;
		req.sl = (session_list *)arr;
		unsigned long a = sim::map_user(admin, sizeof(req));
		std::memcpy(sim::user_ptr(admin, a, sizeof(req)), &req, sizeof(req));
		if (sim::sys_ioctl(fd, IOCTL_GetSNList2, a) != 0)
			return;
		auto *sl = (session_list *)sim::user_ptr(admin, arr, 16 * sizeof(session_list));
		for (int i = 0; i < 16; i++) {
			if (sl[i].id <= 0)
				continue;
			snap_shot_request r{};
			r.id = sl[i].id;
			unsigned long ra = sim::map_user(admin, sizeof(r));
			std::memcpy(sim::user_ptr(admin, ra, sizeof(r)), &r, sizeof(r));
			sim::sys_ioctl(fd, IOCTL_StopSN, ra);
		}
	});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	setenv("SNV_SIM_QUIET", "1", 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const std::vector<Command> &cmds = commands();
	Command c = cmds[data[0] % cmds.size()];
	unsigned flags = data[1];
	data += 2;
	size -= 2;
	if (c.code == 0 && size >= 4) {
		std::memcpy(&c.code, data, 4);
		for (const Command &k : cmds)
			if (k.code == c.code && k.code != 0)
				return 0; /* a table code: its own entry covers it */
	}
	/* RunIOThread serves a live session until it stops: with no session
	 * running before the call it returns at once, which this harness keeps. */

	sim::reset();
	sim::set_time_scale(100000);
	sim::SceneLayout layout;
	layout.disk.sectors = 8192;
	layout.part1_sectors = 4096;
	layout.part2_start = 6144;
	layout.part2_sectors = 2048;
	block_device *part1 = sim::make_scene(layout).part1;
	if (sim::insmod(snv_init, snv_exit) != 0)
		die("the module does not load", 0);
	sim::Process *admin = sim::create_process("snvctl");
	sim::Process *user = sim::create_process("intruder", nullptr, false);
	bool privileged = !(flags & 8);
	sim::Process *caller = privileged ? admin : user;
	int admin_fd = -1, fd = -1;
	sim::run_as(sim::main_task(admin), [&] { admin_fd = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
	sim::run_as(sim::main_task(user), [&] { fd = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
	int caller_fd = privileged ? admin_fd : fd;

	std::vector<unsigned char> rec(c.size, 0);
	std::memcpy(rec.data(), data, size < c.size ? size : c.size);
	long r = 0;
	/* A drain waits for its count of records; released first, it does not. */
	sim::run_as(sim::main_task(admin), [&] { sim::sys_ioctl(admin_fd, IOCTL_UnblockChangeRecords, 0); });
	sim::run_as(sim::main_task(caller), [&] {
		if (c.pointer_at >= 0 && (flags & 16)) {
			unsigned long m = sim::map_user(caller, 4096);
			unsigned long inner = m + 4096 - 40;
			std::memcpy(&rec[c.pointer_at], &inner, 8);
			int count = 3;
			std::memcpy(&rec[c.count_at], &count, 4);
		}
		unsigned long a = place(caller, rec, flags & 7);
		r = sim::sys_ioctl(caller_fd, c.code, a);
	});

	std::set<long> ok = c.answers;
	if (!privileged) {
		if (c.code == IOCTL_StartSN)
			ok = {-255};
		else if (c.code == IOCTL_GetVersion)
			ok = {0, -1};
		else
			ok = {-1}; /* -EPERM, or no command */
	}
	if (!ok.count(r))
		die("an undocumented answer", r);

	stop_sessions(admin, admin_fd);
	sim::run_as(sim::main_task(admin), [&] { sim::sys_close(admin_fd); });
	sim::run_as(sim::main_task(user), [&] { sim::sys_close(fd); });
	if (sim::rmmod() != 0)
		die("the module cannot be removed after the call", 0);
	sim::umount_fs(part1);
	if (!sim::nothing_live())
		die("allocations left after removal", sim::live().total());
	if (!sim::violations().empty())
		die("a kernel-debug finding", (long)sim::violations().size());
	return 0;
}
