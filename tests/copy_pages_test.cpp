/*
 * The pool of copy pages: pages of stored copies serve the next copies,
 * which must still store exactly the old contents of their own blocks;
 * the pool empties when the session stops, and reclaim takes pages back.
 */
#include "copy_pages.h"
#include "snap_rig.h"

#include <atomic>
#include <thread>

using namespace snvtest;

namespace
{

/* A session over a patterned disk, its I/O thread storing directly. */
class CopyPagesTest : public SnapRig
{
      protected:
	void SetUp() override
	{
		SnapRig::SetUp();
		make_disk();
		before = fill_pattern(part1, 0, 1 << 20, 8);
		ASSERT_EQ(start(part1), 0);
		id = last_req.id;
		run_io_thread(id, sim::DIRECT_OPS);
		ASSERT_EQ(thread_wait(id), 0);
	}

	std::vector<unsigned char> before;
	int id = 0;
};

TEST_F(CopyPagesTest, pages_of_stored_copies_serve_later_copies_which_keep_their_own_old_contents)
{
	std::vector<unsigned char> now(16 * 4096, 0x5a), snap(16 * 4096);
	auto old = [&](unsigned long long blk) {
		return std::vector<unsigned char>(before.begin() + (long)(blk * 4096),
						  before.begin() + (long)((blk + 16) * 4096));
	};
	/* Each round's copies are stored (a snapshot read queued behind them
	 * returns once they are) before the next round takes their pages. */
	for (unsigned long long blk : {16ull, 64ull, 128ull}) {
		ASSERT_EQ(origin_write(part1, blk * 4096, now.data(), now.size()), 0);
		ASSERT_EQ(snap_read(id, blk * 4096, snap.data(), snap.size()), (long)snap.size());
		EXPECT_EQ(snap, old(blk)) << "block " << blk << " reads as it was";
		EXPECT_GE(copy_pages_pooled(), 16u) << "the stored copy's pages are kept";
	}
	EXPECT_LE(copy_pages_pooled(), 16u) << "later copies took the kept pages";
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(copy_pages_pooled(), 0u) << "a stop empties the pool";
}

TEST_F(CopyPagesTest, reclaim_takes_pooled_pages_back_and_later_copies_stay_exact)
{
	std::vector<unsigned char> now(32 * 4096, 0x5a), snap(32 * 4096);
	ASSERT_EQ(origin_write(part1, 16 * 4096, now.data(), now.size()), 0);
	ASSERT_EQ(snap_read(id, 16 * 4096, snap.data(), snap.size()), (long)snap.size());
	unsigned int pooled = copy_pages_pooled();
	ASSERT_GE(pooled, 32u);

	long pages = sim::live().pages;
	EXPECT_EQ(sim::shrink_memory(10), 10u);
	EXPECT_EQ(copy_pages_pooled(), pooled - 10);
	EXPECT_EQ(sim::live().pages, pages - 10) << "the pages went back to the allocator";
	EXPECT_EQ(sim::shrink_memory(1 << 20), pooled - 10) << "reclaim may take every pooled page";
	EXPECT_EQ(copy_pages_pooled(), 0u);
	EXPECT_EQ(sim::shrink_memory(1 << 20), 0u);

	ASSERT_EQ(origin_write(part1, 128 * 4096, now.data(), now.size()), 0);
	ASSERT_EQ(snap_read(id, 128 * 4096, snap.data(), snap.size()), (long)snap.size());
	EXPECT_EQ(snap, std::vector<unsigned char>(before.begin() + 128 * 4096, before.begin() + 160 * 4096));
	EXPECT_EQ(stop(id), 0);
}

/* Reclaim comes from whichever task allocates, at any moment: while a
 * reclaimer keeps taking pooled pages, copies and stores go on, and every
 * copied block still reads as it was. */
TEST_F(CopyPagesTest, copies_stay_exact_while_reclaim_takes_pooled_pages_meanwhile)
{
	std::atomic<bool> done{false};
	std::atomic<unsigned long> taken{0};
	std::thread reclaimer([&] {
		while (!done)
			taken += sim::shrink_memory(8);
	});
	std::vector<unsigned char> now(16 * 4096, 0x5a), snap(16 * 4096);
	for (unsigned long long blk = 16; blk < 256; blk += 16) {
		ASSERT_EQ(origin_write(part1, blk * 4096, now.data(), now.size()), 0);
		ASSERT_EQ(snap_read(id, blk * 4096, snap.data(), snap.size()), (long)snap.size());
		EXPECT_EQ(snap, std::vector<unsigned char>(before.begin() + (long)(blk * 4096),
							   before.begin() + (long)((blk + 16) * 4096)))
			<< "block " << blk;
	}
	done = true;
	reclaimer.join();
	EXPECT_GT(taken.load(), 0u) << "reclaim took pages while the copies ran";
	EXPECT_EQ(stop(id), 0);
}

} // namespace
