/* Snapshots end to end: start, copy-on-write under origin writes, snapshot reads and writes, stop. */
#include "snap_rig.h"

#include <cstring>
#include <random>

using namespace snvtest;

namespace
{

constexpr size_t MiB = 1 << 20;

class SnapshotTest : public SnapRig, public ::testing::WithParamInterface<bool>
{
};

/* The snapshot shows the partition as it was at the freeze, whatever the
 * origin writes afterwards (sizes and alignments of all kinds), and the
 * origin ends holding exactly what was written to it. */
TEST_P(SnapshotTest, snapshot_keeps_the_point_in_time_under_origin_writes)
{
	make_disk(GetParam());
	std::vector<unsigned char> before = fill_pattern(part1, 0, 4 * MiB, 1);
	int id = start_session(part1);
	ASSERT_EQ(id, 1) << "the first snapshot device is snv1";

	std::vector<unsigned char> now = before;
	std::mt19937 rng(7);
	struct Write {
		unsigned long long offset;
		size_t len;
		sim::IoOpts opts;
	};
	std::vector<Write> writes = {
		{0, 4096, {}},                /* one whole block */
		{4096 * 10 + 2048, 4096, {}}, /* straddles blocks 10 and 11 */
		{512, 512, {}},               /* inside a copied block */
		{MiB, 256 * 1024, {.bio_bytes = 65536}},
		{3 * MiB + 1536, 3 * 4096, {.segment = 1536, .page_offset = 512}},
		{4 * MiB - 4096, 4096, {}},
	};
	for (int i = 0; i < 40; i++)
		writes.push_back({(unsigned long long)(rng() % (4 * MiB / 512 - 64)) * 512,
				  (size_t)(1 + rng() % 32) * 512,
				  {}});
	for (const Write &w : writes) {
		std::vector<unsigned char> data(w.len);
		for (auto &b : data)
			b = (unsigned char)rng();
		ASSERT_EQ(origin_write(part1, w.offset, data.data(), w.len, w.opts), 0);
		std::memcpy(&now[w.offset], data.data(), w.len);
	}

	std::vector<unsigned char> snap(4 * MiB);
	ASSERT_EQ(snap_read(id, 0, snap.data(), snap.size()), (long)snap.size());
	EXPECT_TRUE(snap == before) << "point in time: the snapshot reads the partition as at the freeze";
	EXPECT_TRUE(origin_bytes(part1, 0, 4 * MiB) == now)
		<< "origin integrity: every write reached the origin";
	EXPECT_EQ(session_error(id), "") << "the session is healthy";

	EXPECT_EQ(stop(id), 0);
	EXPECT_STREQ(last_req.backing_file, "/backup/img.cow_snv1") << "stop returns the backing file's path";
	EXPECT_EQ(session_count_now(), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, SnapshotTest, ::testing::Values(false, true), [](const auto &info) {
	return info.param ? std::string("blk_mq") : std::string("bio_based");
});

} // namespace
