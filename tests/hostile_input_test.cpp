/*
 * Hostile callers of the control device: every command code, with records
 * of zeros, ones, boundary values, unterminated strings and random bytes,
 * at addresses that are null, unmapped, above user space, read-only or
 * partly mapped (the record runs off the end of its mapping), from a
 * process with CAP_SYS_ADMIN and from one without. Every answer must be one
 * the command documents; nothing may crash, leak, hang or trip a debug
 * check (the fixture's teardown checks the last two after removal).
 */
#include "snap_rig.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

using namespace snvtest;

namespace
{

constexpr long NEG_EPERM = -1, NEG_ENOMEM = -12, NEG_EINVAL = -22;

struct Command {
	const char *name;
	unsigned int code;
	size_t size;            /* bytes the command moves at its address */
	std::set<long> answers; /* every answer it documents for a caller with CAP_SYS_ADMIN */
	int pointer_at = -1;    /* offset of an address inside the record */
	int count_at = -1;      /* offset of the element count that goes with it */
};

/* With no session running (a hostile record never starts one here, see
 * make_record), these are all the answers the commands have. */
const std::vector<Command> &commands()
{
	static const std::vector<Command> all = {
		{"StartSN", IOCTL_StartSN, sizeof(snap_shot_request), {-255}},
		{"StopSN", IOCTL_StopSN, sizeof(snap_shot_request), {0, -1}},
		{"GetSNList", IOCTL_GetSNList, 16 * sizeof(session_list), {0, -1}},
		{"GetSNDev", IOCTL_GetSNDev, sizeof(snap_shot_request), {-1}},
		{"GetDevPath", IOCTL_GetDevPath, sizeof(get_string), {-1}},
		{"GetBackingFile", IOCTL_GetBackingFile, sizeof(get_string), {-1}},
		{"GetSessionError", IOCTL_GetSessionError, sizeof(get_string), {0, -1}},
		{"GetChangedRecords", IOCTL_GetChangedRecords, sizeof(change_recrod_request), {0, -1}, 16, 0},
		{"UnblockChangeRecords", IOCTL_UnblockChangeRecords, sizeof(int), {0}},
		{"ListLocks", IOCTL_ListLocks, sizeof(int), {0}},
		{"GetVersion", IOCTL_GetVersion, sizeof(version_info), {0, -1}},
		{"GetSNList2", IOCTL_GetSNList2, sizeof(session_list_request), {0, -1}, 8, 0},
		{"GetSNListCount", IOCTL_GetSNListCount, sizeof(int), {0, -1}},
		{"ErrorCTS", IOCTL_ErrorCTS, sizeof(int), {0}},
		{"SetCowFile", IOCTL_SetCowFile, sizeof(set_cow_file), {1}},
		{"StartSN2", IOCTL_StartSN2, sizeof(snap_shot_request), {-1}},
		{"RunIOThread", IOCTL_RunIOThread, sizeof(q2_thread_info), {0, 1}, 16, 12},
		{"ThreadWaitTimeout", IOCTL_ThreadWaitTimeout, sizeof(snap_shot_request), {-1}},
		{"NoThreadShutdown", IOCTL_NoThreadShutdown, sizeof(snap_shot_request), {0, -1}},
		{"GetChangedRecordsV2",
		 IOCTL_GetChangedRecordsV2,
		 sizeof(change_recrod_request_v2),
		 {0, -1},
		 16,
		 0},
		{"SetDefaultRequestFnAbs",
		 IOCTL_SetDefaultRequestFnAbs,
		 sizeof(unsigned long),
		 {NEG_ENOMEM, NEG_EINVAL}},
		/* No command: numbers 24 and 43, a listed code with another size or
		 * direction, and the extremes. */
		{"nr 24", SNV_IOC(24, 4), 4, {-1}},
		{"nr 43", SNV_IOC(43, 4), 4, {-1}},
		{"StartSN2 with size 0", SNV_IOC(38, 0), 4, {-1}},
		{"GetVersion read direction", (2U << 30) | (8U << 16) | (0x2a << 8) | 32, 4, {-1}},
		{"code 0", 0, 4, {-1}},
		{"code ~0", 0xffffffffU, 4, {-1}},
	};
	return all;
}

bool is_table_command(const Command &c)
{
	return std::string(c.name).find(' ') == std::string::npos;
}

/* What a caller without CAP_SYS_ADMIN may hear: the old start code and the
 * version answer as for anyone, codes outside the table are no command,
 * every other command is refused. */
std::set<long> unprivileged_answers(const Command &c)
{
	if (c.code == IOCTL_StartSN)
		return {-255};
	if (c.code == IOCTL_GetVersion)
		return {0, -1};
	if (!is_table_command(c))
		return {-1};
	return {NEG_EPERM};
}

enum class Fill { Zeros, Ones, Boundary, Unterminated, Random };
const char *fill_name(Fill f)
{
	switch (f) {
	case Fill::Zeros:
		return "zeros";
	case Fill::Ones:
		return "0xff bytes";
	case Fill::Boundary:
		return "boundary values";
	case Fill::Unterminated:
		return "unterminated strings";
	case Fill::Random:
		return "random bytes";
	}
	return "?";
}

enum class Where { Whole, Null, Unmapped, Kernel, Straddling, ReadOnly };
const char *where_name(Where w)
{
	switch (w) {
	case Where::Whole:
		return "a whole mapping";
	case Where::Null:
		return "null";
	case Where::Unmapped:
		return "an unmapped address";
	case Where::Kernel:
		return "a kernel address";
	case Where::Straddling:
		return "a record straddling the end of its mapping";
	case Where::ReadOnly:
		return "a read-only mapping";
	}
	return "?";
}

class HostileInputTest : public SnapRig
{
      protected:
	void SetUp() override
	{
		SnapRig::SetUp();
		make_disk();
		const char *s = std::getenv("SNV_HOSTILE_SEED");
		seed_ = s && *s ? (unsigned)std::strtoul(s, nullptr, 10) : (unsigned)std::random_device{}();
		rng_.seed(seed_);
		user_ = sim::create_process("intruder", nullptr, false);
		sim::run_as(sim::main_task(user_), [&] { user_ctl_ = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
		ASSERT_GE(user_ctl_, 0) << "anyone who can open the node gets a handle";
	}

	void TearDown() override
	{
		sim::run_as(sim::main_task(user_), [&] { sim::sys_close(user_ctl_); });
		SnapRig::TearDown();
	}

	std::vector<unsigned char> make_record(const Command &c, Fill f, sim::Process *p)
	{
		std::vector<unsigned char> rec(c.size);
		static const int boundary[] = {0,   1,   -1,  INT_MAX, INT_MIN, 16,
					       255, 256, 121, 4096,    -2,      65536};
		switch (f) {
		case Fill::Zeros:
			break;
		case Fill::Ones:
			std::fill(rec.begin(), rec.end(), 0xff);
			break;
		case Fill::Unterminated:
			std::fill(rec.begin(), rec.end(), 'A');
			break;
		case Fill::Random:
			for (auto &b : rec)
				b = (unsigned char)rng_();
			break;
		case Fill::Boundary:
			for (size_t i = 0; i + 4 <= rec.size(); i += 4) {
				int v = boundary[(i / 4 + rng_()) % std::size(boundary)];
				std::memcpy(&rec[i], &v, 4);
			}
			break;
		}
		/* An address inside the record straddles the end of a small mapping,
		 * with a count small enough to be allocated. */
		if (c.pointer_at >= 0 && f == Fill::Boundary) {
			unsigned long m = sim::map_user(p, 4096);
			unsigned long inner = m + 4096 - 40;
			std::memcpy(&rec[c.pointer_at], &inner, 8);
			int count = 3;
			std::memcpy(&rec[c.count_at], &count, 4);
		}
		/* A start on a real device would run a session that needs an I/O
		 * thread; the start paths with real devices are tested elsewhere. */
		if (c.code == IOCTL_StartSN2 || c.code == IOCTL_GetSNDev) {
			snap_shot_request *r = (snap_shot_request *)rec.data();
			if (r->major == (int)ORIGIN_MAJOR)
				r->major = 9;
		}
		return rec;
	}

	unsigned long place(sim::Process *p, const std::vector<unsigned char> &rec, Where w)
	{
		size_t pages = (rec.size() + 4095) / 4096 * 4096;
		switch (w) {
		case Where::Null:
			return 0;
		case Where::Unmapped:
			return bad_user_addr;
		case Where::Kernel:
			return 0xffff888000001000UL;
		case Where::Whole: {
			unsigned long m = sim::map_user(p, pages);
			unsigned long a = m + pages - rec.size(); /* ends exactly where the mapping ends */
			std::memcpy(sim::user_ptr(p, a, rec.size()), rec.data(), rec.size());
			return a;
		}
		case Where::Straddling: {
			unsigned long m = sim::map_user(p, pages);
			size_t inside = rec.size() > 1 ? rec.size() / 2 : 1;
			unsigned long a = m + pages - inside;
			std::memcpy(sim::user_ptr(p, a, inside), rec.data(), inside);
			return a;
		}
		case Where::ReadOnly: {
			unsigned long m = sim::map_user(p, pages, false);
			return m + pages - rec.size();
		}
		}
		return 0;
	}

	/* One call; a waiting drain is released first so that a large count
	 * finds its wait already ended, as an agent's UnblockChangeRecords does. */
	long call(sim::Process *p, int fd, const Command &c, Fill f, Where w)
	{
		long r;
		sim::run_as(sim::main_task(p), [&] {
			std::vector<unsigned char> rec = make_record(c, f, p);
			unsigned long a = place(p, rec, w);
			sim::sys_ioctl(ctl_of(p), IOCTL_UnblockChangeRecords, 0);
			r = sim::sys_ioctl(fd, c.code, a);
		});
		return r;
	}

	int ctl_of(sim::Process *p) { return p == tool ? ctl : -1; }

	void sweep(sim::Process *p, int fd, bool admin)
	{
		const Fill fills[] = {Fill::Zeros, Fill::Ones, Fill::Boundary, Fill::Unterminated,
				      Fill::Random};
		const Where wheres[] = {Where::Whole,  Where::Null,       Where::Unmapped,
					Where::Kernel, Where::Straddling, Where::ReadOnly};
		for (const Command &c : commands())
			for (Fill f : fills)
				for (Where w : wheres) {
					long r = call(p, fd, c, f, w);
					std::set<long> ok = admin ? c.answers : unprivileged_answers(c);
					EXPECT_TRUE(ok.count(r))
						<< c.name << " with " << fill_name(f) << " at "
						<< where_name(w)
						<< (admin ? " (CAP_SYS_ADMIN)" : " (no CAP_SYS_ADMIN)")
						<< " answers a documented value, not " << r << " (seed "
						<< seed_ << ")";
					calls_++;
				}
		EXPECT_EQ(session_count_now(), 0)
			<< "no hostile record started a session (seed " << seed_ << ")";
	}

	unsigned seed_ = 0;
	std::mt19937 rng_;
	sim::Process *user_ = nullptr;
	int user_ctl_ = -1;
	long calls_ = 0;
};

/* Every command, record and address, as an admin and as anyone else. */
TEST_F(HostileInputTest, every_command_with_hostile_records_answers_only_documented_values)
{
	sweep(user_, user_ctl_, false);
	sweep(tool, ctl, true);
	std::printf("hostile input: %ld calls, seed %u\n", calls_, seed_);
}

/* A caller without the capability cannot change anything: its Unload and
 * ErrorCTS are refused, so a session started by the admin keeps running
 * with its change tracking intact. */
TEST_F(HostileInputTest, unprivileged_caller_changes_no_session)
{
	int id = start_session(part1);
	ASSERT_GT(id, 0);
	for (unsigned int code : {IOCTL_Unload, IOCTL_ErrorCTS, IOCTL_StopSN, IOCTL_NoThreadShutdown}) {
		long r;
		sim::run_as(sim::main_task(user_), [&] {
			snap_shot_request req{};
			req.id = id;
			unsigned long a = put_user_record(req);
			r = sim::sys_ioctl(user_ctl_, code, a);
		});
		EXPECT_EQ(r, NEG_EPERM) << "command 0x" << std::hex << code << " is refused with -EPERM";
	}
	EXPECT_EQ(session_count_now(), 1) << "the admin's session still runs";
	EXPECT_EQ(session_error(id), "") << "and is healthy";
	std::vector<unsigned char> data(4096, 0x77);
	EXPECT_EQ(origin_write(part1, 0, data.data(), data.size()), 0) << "origin writes go on";
	EXPECT_EQ(stop(id), 0);
}

/* Unload ignores its argument: any address gives 0, and afterwards the
 * version still answers and a start is refused. */
TEST_F(HostileInputTest, unload_with_any_address_stops_and_keeps_serving)
{
	for (unsigned long a : {0UL, bad_user_addr, 0xffff888000001000UL})
		EXPECT_EQ(tool_ioctl(IOCTL_Unload, a), 0) << "Unload answers 0 whatever its argument";
	version_info v{};
	EXPECT_EQ(tool_ioctl_record(IOCTL_GetVersion, v), 0) << "the version still answers";
	EXPECT_EQ(start(part1), -1) << "a start after unload is refused";
}

} // namespace
