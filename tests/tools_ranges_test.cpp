/* Changed-range lists: merging and the text format that the agent writes and the incremental reads. */
#include "ranges.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using snvtools::Range;
using snvtools::RangeList;

namespace
{

// A range is a start sector and a count. {0, 8} ends before sector 8, so it joins {8, 8} into {0,
// 16}, while {9, 1} leaves sector 8 uncovered and stays apart. The chain case needs sorting first:
// 0 to 10, 10 to 20 and 20 to 25 become {0, 25}.
TEST(ToolsRanges, merge_ranges_joins_overlapping_and_adjacent_and_drops_empty)
{
	struct Case {
		const char *name;
		std::vector<Range> in, out;
	};
	std::vector<Case> cases = {
		{"none", {}, {}},
		{"apart stay apart", {{10, 2}, {0, 4}}, {{0, 4}, {10, 2}}},
		{"adjacent join", {{0, 8}, {8, 8}}, {{0, 16}}},
		{"overlap joins", {{0, 10}, {5, 10}}, {{0, 15}}},
		{"contained vanishes", {{0, 100}, {10, 5}}, {{0, 100}}},
		{"one sector gap stays", {{0, 8}, {9, 1}}, {{0, 8}, {9, 1}}},
		{"empty goes", {{4, 0}, {8, 1}}, {{8, 1}}},
		{"chain in any order", {{20, 5}, {0, 10}, {10, 10}}, {{0, 25}}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(snvtools::merge_ranges(c.in), c.out)
			<< c.name << ": merged ranges are sorted, disjoint and apart";
}

class ToolsRangeFile : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
		// a literal.
		char tmpl[] = "/tmp/snv-ranges.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }
	// Each call overwrites the same file, so a returned path stands for the latest text only. The
	// temporary stream closes at the end of its statement, so the text is on disk before the path
	// is returned.
	std::string write(const std::string &text)
	{
		std::string p = (dir / "list").string();
		std::ofstream(p) << text;
		return p;
	}
	std::filesystem::path dir;
};

TEST_F(ToolsRangeFile, range_list_round_trips_device_tracking_and_ranges)
{
	RangeList list;
	list.major = 8;
	list.minor = 17;
	list.tracking = false;
	// Already sorted and apart, because reading merges ranges and the comparison below expects
	// them unchanged.
	list.ranges = {{0, 8}, {100, 1}};
	std::string error, path = (dir / "out").string();
	ASSERT_TRUE(snvtools::write_range_list(path, list, error)) << error;
	RangeList back;
	ASSERT_TRUE(snvtools::read_range_list(path, back, error)) << error;
	EXPECT_EQ(back.major, 8u);
	EXPECT_EQ(back.minor, 17u);
	EXPECT_FALSE(back.tracking) << "a list marked incomplete reads back as incomplete";
	EXPECT_EQ(back.ranges, list.ranges);
}

TEST_F(ToolsRangeFile, read_range_list_rejects_what_is_not_a_complete_list)
{
	struct Case {
		const char *name, *text;
	};
	// Each text has one defect and is otherwise well formed, so a refusal can be put down to that
	// defect.
	std::vector<Case> cases = {
		{"no header", "device 8:1\ntracking 1\n0 8\n"},
		{"no tracking line", "# snv-ranges 1\ndevice 8:1\n0 8\n"},
		{"no device line", "# snv-ranges 1\ntracking 1\n0 8\n"},
		{"bad tracking", "# snv-ranges 1\ndevice 8:1\ntracking 2\n"},
		{"garbage range", "# snv-ranges 1\ndevice 8:1\ntracking 1\n0 x\n"},
		{"three numbers", "# snv-ranges 1\ndevice 8:1\ntracking 1\n0 8 9\n"},
	};
	for (const Case &c : cases) {
		RangeList list;
		// Fresh for each case, so a message left by an earlier refusal cannot pass for this one's.
		std::string error;
		EXPECT_FALSE(snvtools::read_range_list(write(c.text), list, error))
			<< c.name << " is refused";
		EXPECT_FALSE(error.empty()) << c.name << ": the refusal says why";
	}
	RangeList list;
	std::string error;
	EXPECT_FALSE(snvtools::read_range_list((dir / "missing").string(), list, error))
		<< "a missing file is refused";
}

TEST_F(ToolsRangeFile, read_range_list_merges_what_it_reads)
{
	RangeList list;
	std::string error;
	// The ranges are adjacent and in reverse order: {8, 8} and {0, 8} give {0, 16}. The note and
	// the blank line must be skipped, not refused as bad ranges.
	ASSERT_TRUE(snvtools::read_range_list(
		write("# snv-ranges 1\ndevice 8:1\ntracking 1\n8 8\n0 8\n# note\n\n"), list, error))
		<< error;
	EXPECT_EQ(list.ranges, (std::vector<Range>{{0, 16}})) << "ranges from a hand-made list are merged";
}

} // namespace
