/* The session queries: lists, the session on a device, a session's strings, and the thread queues. */
#include "snap_rig.h"
#include "session.h"

#include <cstring>

using namespace snvtest;

namespace
{

// Checks what each session query ioctl writes to the caller's memory and what it leaves alone.
// Buffers are first filled with FILL, so a byte that still holds it was not written, while a zero
// there was put there by the driver. Tests create their sessions through the fixture, issue the
// ioctl as the tool process, then compare the returned bytes and the kernel log. Ids are expected
// to count from 1 in every test, so sessions must be started in a known order.
constexpr unsigned char FILL = 0xa5;

class QueriesTest : public SnapRig
{
      protected:
	void SetUp() override
	{
		SnapRig::SetUp();
		make_disk();
	}

	/* Three sessions on sda1, oldest first; the second is in error. */
	void three_sessions()
	{
		// Only the third session (i == 2, id 3) adds CHANGE_TRACKING, which gives the list tests
		// two different modes to tell apart. A failed ASSERT leaves this helper only; the calling
		// test goes on.
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(start(part1, USER_SPACE_FILE | (i == 2 ? CHANGE_TRACKING : 0)), 0);
		// The lock is held over both the lookup and the invalidation, so the session found is
		// still the listed one when it is marked.
		down(&session_list_lock);
		invalidate_session(get_cow_session_by_id(2), "FILE IO ERROR");
		up(&session_list_lock);
	}

	/* A user array of `bytes` filled with FILL; its address. */
	unsigned long filled_user(size_t bytes)
	{
		// The array is mapped in the tool process because the ioctls run as that process; the
		// address means nothing in another one.
		unsigned long a = sim::map_user(tool, bytes);
		std::memset(sim::user_ptr(tool, a, bytes), FILL, bytes);
		return a;
	}
	std::vector<unsigned char> user_bytes(unsigned long a, size_t bytes)
	{
		auto *p = (unsigned char *)sim::user_ptr(tool, a, bytes);
		return std::vector<unsigned char>(p, p + bytes);
	}

	long snlist2(int size, unsigned long sl)
	{
		session_list_request req{};
		req.size = size;
		// The address is only carried in the pointer field and never followed here, so a bad one
		// can be passed to test the driver's copy out.
		req.sl = (session_list *)sl;
		return tool_ioctl_record(IOCTL_GetSNList2, req);
	}

	get_string filled_string(int id)
	{
		get_string gs;
		// The fill covers the whole record, id included, so id has to be set after it.
		std::memset(&gs, FILL, sizeof(gs));
		gs.id = id;
		return gs;
	}
};

/* ---- lists --------------------------------------------------------------- */

TEST_F(QueriesTest, lists_with_no_session)
{
	constexpr size_t bytes = 16 * sizeof(session_list);
	unsigned long a = filled_user(bytes);
	EXPECT_EQ(tool_ioctl(IOCTL_GetSNList, a), 0);
	EXPECT_EQ(user_bytes(a, bytes), std::vector<unsigned char>(bytes, FILL))
		<< "the caller's bytes come back";

	unsigned long b = filled_user(4 * sizeof(session_list));
	EXPECT_EQ(snlist2(4, b), 0);
	EXPECT_EQ(user_bytes(b, 4 * sizeof(session_list)),
		  std::vector<unsigned char>(4 * sizeof(session_list), 0))
		<< "size zeroed entries";

	// Clearing the log first makes the emptiness check cover this ioctl alone.
	sim::klog_clear();
	EXPECT_EQ(tool_ioctl(IOCTL_ListLocks, 0), 0);
	EXPECT_TRUE(sim::klog().empty()) << "no thread, no line";
}

TEST_F(QueriesTest, getsnlist_fills_sessions_in_start_order_and_keeps_the_rest)
{
	three_sessions();
	constexpr size_t bytes = 16 * sizeof(session_list);
	unsigned long a = filled_user(bytes);
	ASSERT_EQ(tool_ioctl(IOCTL_GetSNList, a), 0);
	auto *e = (session_list *)sim::user_ptr(tool, a, bytes);
	for (int i = 0; i < 3; i++) {
		cow_session *cs = get_cow_session_by_id(i + 1);
		EXPECT_EQ(e[i].id, i + 1) << "start order";
		EXPECT_EQ(e[i].time, cs->snap_info->snap_time);
		EXPECT_EQ(e[i].block_size, 4096u);
		EXPECT_EQ(e[i].sec_froze, cs->snap_info->sec_froze);
		EXPECT_EQ(e[i].nsec_froze, cs->snap_info->nsec_froze);
		EXPECT_EQ(e[i].nsec_get_freez, cs->snap_info->nsec_get_freez);
		EXPECT_EQ(e[i].mode, USER_SPACE_FILE | (i == 2 ? CHANGE_TRACKING : 0))
			<< "as given, without bit 2";
		EXPECT_EQ(e[i].error != 0, i == 1) << "the error flag";
		// Eight FILL bytes read as one 64-bit value: this query leaves the field alone, whereas
		// GetSNList2 zeroes it.
		EXPECT_EQ(e[i].changed_blocks, 0xa5a5a5a5a5a5a5a5ull) << "changed_blocks is the caller's";
	}
	// Three entries are used out of 16, so the remaining 13 must still be FILL.
	auto rest = user_bytes(a + 3 * sizeof(session_list), 13 * sizeof(session_list));
	EXPECT_EQ(rest, std::vector<unsigned char>(rest.size(), FILL))
		<< "entries past the last session are the caller's";
}

TEST_F(QueriesTest, getsnlist2_fills_only_the_size_asked)
{
	three_sessions();
	constexpr size_t entry = sizeof(session_list);
	unsigned long a = filled_user(4 * entry);
	// The array has room for four entries but size says one, so the other three act as a guard
	// area against overrun.
	ASSERT_EQ(snlist2(1, a), 0);
	auto *e = (session_list *)sim::user_ptr(tool, a, entry);
	EXPECT_EQ(e->id, 1) << "the oldest session only";
	EXPECT_EQ(e->changed_blocks, 0u) << "changed_blocks is 0";
	EXPECT_EQ(e->block_size, 4096u);
	auto after = user_bytes(a + entry, 3 * entry);
	EXPECT_EQ(after, std::vector<unsigned char>(after.size(), FILL)) << "nothing past size entries";

	unsigned long b = filled_user(4 * entry);
	// Size 4 with three sessions leaves index 3 spare.
	ASSERT_EQ(snlist2(4, b), 0);
	e = (session_list *)sim::user_ptr(tool, b, 4 * entry);
	EXPECT_EQ(e[2].id, 3);
	EXPECT_NE(e[1].error, 0);
	EXPECT_EQ(user_bytes(b + 3 * entry, entry), std::vector<unsigned char>(entry, 0))
		<< "a spare entry is zeros";

	unsigned long c = filled_user(entry);
	EXPECT_EQ(snlist2(0, c), 0);
	EXPECT_EQ(user_bytes(c, entry), std::vector<unsigned char>(entry, FILL)) << "size 0 writes nothing";

	sim::klog_clear();
	// The array address is valid here, so the negative size alone causes the failure.
	EXPECT_EQ(snlist2(-1, c), -1);
	EXPECT_EQ(log_with("snv: ERROR: Could not allocate session list.").size(), 1u);
	EXPECT_EQ(snlist2(4, bad_user_addr), -1) << "an unwritable array";
	// Here the request itself is unreadable, unlike the call before, where only the array was bad.
	// The single log line expected below shows that just one of the two fails at reading the
	// request.
	EXPECT_EQ(tool_ioctl(IOCTL_GetSNList2, bad_user_addr), -1);
	EXPECT_EQ(log_with("snv: ERROR: Could not copy session list requset from user space.").size(), 1u);
}

/* ---- the session on a device ------------------------------------------- */

TEST_F(QueriesTest, getsndev_finds_the_first_session_on_the_device)
{
	snap_shot_request req;
	std::memset(&req, FILL, sizeof(req));
	req.major = 8;
	req.minor = 1;
	snap_shot_request sent = req;
	EXPECT_EQ(tool_ioctl_record(IOCTL_GetSNDev, req), -1);
	EXPECT_EQ(std::memcmp(&req, &sent, sizeof(req)), 0) << "no session: the record is untouched";

	three_sessions();
	EXPECT_EQ(tool_ioctl_record(IOCTL_GetSNDev, req), 0);
	EXPECT_EQ(req.id, 1) << "the first session on (8,1)";
	// Putting the old id back lets one memcmp prove that no other byte of the record changed.
	req.id = sent.id;
	EXPECT_EQ(std::memcmp(&req, &sent, sizeof(req)), 0) << "only id is written";

	// All three sessions are on minor 1, so minor 2 must find none.
	req.minor = 2;
	EXPECT_EQ(tool_ioctl_record(IOCTL_GetSNDev, req), -1);
}

/* ---- a session's strings --------------------------------------------------- */

TEST_F(QueriesTest, string_queries_of_an_unknown_id)
{
	for (unsigned int cmd : {IOCTL_GetDevPath, IOCTL_GetBackingFile}) {
		get_string gs = filled_string(9), sent = gs;
		EXPECT_EQ(tool_ioctl_record(cmd, gs), -1) << std::hex << cmd;
		EXPECT_EQ(std::memcmp(&gs, &sent, sizeof(gs)), 0) << "the record comes back byte for byte";
	}
	get_string gs = filled_string(9);
	EXPECT_EQ(tool_ioctl_record(IOCTL_GetSessionError, gs), 0);
	EXPECT_STREQ(gs.string, "NO ERROR");
	// "NO ERROR" takes 8 bytes and 8 + 4088 = 4096. The explicit length makes the comparison run
	// past the first NUL.
	EXPECT_EQ(std::string(gs.string + 8, 4088), std::string(4088, '\0')) << "zeros to the end";
}

TEST_F(QueriesTest, string_queries_of_running_sessions)
{
	three_sessions();
	get_string gs = filled_string(1);
	ASSERT_EQ(tool_ioctl_record(IOCTL_GetDevPath, gs), 0);
	EXPECT_STREQ(gs.string, "/dev/sda1");
	EXPECT_EQ((unsigned char)gs.string[100], FILL) << "only the path and its NUL are written";

	gs = filled_string(3);
	ASSERT_EQ(tool_ioctl_record(IOCTL_GetBackingFile, gs), 0);
	EXPECT_STREQ(gs.string, "/backup/img.cow_snv3") << "the name the build formed";

	gs = filled_string(1);
	ASSERT_EQ(tool_ioctl_record(IOCTL_GetSessionError, gs), 0);
	EXPECT_EQ(std::string(gs.string, 256), std::string(256, '\0')) << "a healthy session has no text";
	EXPECT_EQ((unsigned char)gs.string[256], FILL) << "past 256 bytes the caller's";

	gs = filled_string(2);
	ASSERT_EQ(tool_ioctl_record(IOCTL_GetSessionError, gs), 0);
	EXPECT_STREQ(gs.string, "FILE IO ERROR");
	// The text is 13 characters long, and 13 + 243 = 256.
	EXPECT_EQ(std::string(gs.string + 13, 243), std::string(243, '\0')) << "padded with zeros to 256";

	sim::klog_clear();
	for (unsigned int cmd : {IOCTL_GetDevPath, IOCTL_GetBackingFile, IOCTL_GetSessionError})
		EXPECT_EQ(tool_ioctl(cmd, bad_user_addr), -1);
	EXPECT_EQ(log_with("snv: ERROR: Could not copy string request from user space.").size(), 3u);
}

/* ---- thread queues ----------------------------------------------------------- */

TEST_F(QueriesTest, listlocks_prints_one_line_per_started_thread)
{
	ASSERT_EQ(start(part1, USER_SPACE_FILE), 0); /* never gets a thread */
	int id = start_session(part1, USER_SPACE_FILE);
	sim::klog_clear();
	EXPECT_EQ(tool_ioctl(IOCTL_ListLocks, 0), 0);
	ASSERT_EQ(sim::klog().size(), 1u);
	EXPECT_EQ(sim::klog()[0].text,
		  "snv: INFO: SESSION " + std::to_string(id) + ": tid: 0, bio_list_count: 0");
	// Level 6 is the kernel's KERN_INFO.
	EXPECT_EQ(sim::klog()[0].level, 6);
}

} // namespace
