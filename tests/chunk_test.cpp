// SPDX-License-Identifier: GPL-2.0
// The block maps: the sparse page bitmap's bits, pages, spare page and
// messages, and the extent map's keys, nodes and node cache, alone and under
// concurrent use from tasks and completion context.
#include "chunk.h" /* kapi.h before host headers */
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr unsigned long long kPageBits = 32768;

std::string out_of_range(unsigned long long bit, unsigned long long bits)
{
	return "snv: ERROR: SET BIT OUT OF RANGE " + std::to_string(bit) + " >=  " + std::to_string(bits);
}

const std::string kAllocFailure = "snv: ERROR: SET BIT ALLOC PAGE FAILURE";

std::string violation_text()
{
	std::string all;
	for (const auto &v : sim::violations())
		all += "\n  " + v;
	return all;
}

// Every test starts from a clean simulated kernel with the node cache made,
// and must give back everything it allocated.
class ChunkTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		sim::reset();
		ASSERT_EQ(extent_init_slabs(), 1) << "the node cache is made on a healthy kernel";
		sim::klog_clear();
	}

	void TearDown() override
	{
		sim::clear_faults();
		extent_destory_slabs();
		EXPECT_TRUE(sim::nothing_live()) << "every page, heap object, node and cache was given back";
		EXPECT_TRUE(sim::violations().empty())
			<< "no sleeping in atomic context or lock misuse:" << violation_text();
	}

	sp_bitmap *bitmap(unsigned long long bits)
	{
		sp_bitmap *bm = nullptr;
		EXPECT_EQ(init_spbm(&bm, bits), 0) << "creation succeeds with memory available";
		return bm;
	}

	static unsigned installed(const sp_bitmap *bm)
	{
		unsigned n = 0;
		for (u32 i = 0; i < bm->pages; i++)
			n += bm->pt[i] != nullptr;
		return n;
	}
};

// ---------------------------------------------------------------------------
// Sparse page bitmap.

TEST_F(ChunkTest, init_spbm_sizes_table_and_installs_no_page)
{
	struct Case {
		unsigned long long bits;
		u32 pages;
	} cases[] = {{0, 1}, {1, 1}, {32767, 1}, {32768, 2}, {32769, 2}, {(1ULL << 28) + 1, 8193}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bits);
		const auto before = sim::live();
		sp_bitmap *bm = bitmap(c.bits);
		ASSERT_NE(bm, nullptr);
		EXPECT_EQ(bm->pages, c.pages) << "one table entry per 32768 bits, plus one";
		EXPECT_EQ(bm->div, kPageBits) << "a page holds 32768 bits";
		EXPECT_EQ(bm->bits, c.bits) << "the size is kept";
		EXPECT_EQ(bm->cache, nullptr) << "no spare page at creation";
		EXPECT_EQ(installed(bm), 0u) << "no bit page until a bit is set";
		EXPECT_EQ(sim::live().pages, before.pages) << "creation allocates no page";
		free_spbm(bm);
	}
	EXPECT_TRUE(sim::klog().empty()) << "creation logs nothing";
}

TEST_F(ChunkTest, init_spbm_allocation_failure_stores_nothing_and_keeps_nothing)
{
	const auto before = sim::live();
	// Fail each allocation of creation in turn until one run meets no fault.
	for (int n = 1;; n++) {
		SCOPED_TRACE(n);
		sim::clear_faults();
		sim::fail_nth(sim::Fault::Alloc, n, false, "init_spbm");
		sp_bitmap *bm = reinterpret_cast<sp_bitmap *>(0x1);
		int ret = init_spbm(&bm, (1ULL << 28) + 1);
		if (sim::faults_fired() == 0) {
			EXPECT_EQ(ret, 0) << "without a fault creation succeeds";
			free_spbm(bm);
			break;
		}
		EXPECT_EQ(ret, 1) << "a failed allocation fails creation";
		EXPECT_EQ(bm, reinterpret_cast<sp_bitmap *>(0x1)) << "nothing is stored on failure";
		EXPECT_EQ(sim::live().total(), before.total()) << "a failed creation keeps no memory";
		ASSERT_LT(n, 10) << "creation makes only a few allocations";
	}
	EXPECT_TRUE(sim::klog().empty()) << "creation failure logs nothing";
}

TEST_F(ChunkTest, spbm_range_edges_last_bit_valid_bits_rejected)
{
	for (unsigned long long bits : {1ULL, 32768ULL, 32769ULL, (1ULL << 28) + 1}) {
		SCOPED_TRACE(bits);
		sp_bitmap *bm = bitmap(bits);
		ASSERT_NE(bm, nullptr);
		EXPECT_EQ(spbm_check_bit(bm, bits - 1), 0) << "the last bit starts clear";
		EXPECT_EQ(spbm_set_bit(bm, bits - 1), 1) << "bit bits-1 is valid";
		EXPECT_EQ(spbm_check_bit(bm, bits - 1), 1) << "the last bit reads back set";
		EXPECT_EQ(spbm_set_bit(bm, 0), 1) << "bit 0 is valid";
		EXPECT_EQ(spbm_check_bit(bm, 0), 1) << "bit 0 reads back set";
		sim::klog_clear();

		EXPECT_EQ(spbm_set_bit(bm, bits), -1) << "set of bit bits is out of range";
		EXPECT_EQ(spbm_unset_bit(bm, bits), -1) << "clear of bit bits is out of range";
		EXPECT_EQ(spbm_check_bit(bm, bits), -1) << "test of bit bits is out of range";
		EXPECT_EQ(spbm_set_bit(bm, ~0ULL), -1) << "the largest index is out of range";
		EXPECT_EQ(sim::klog_count(out_of_range(bits, bits)), 3) << "each rejection is logged";
		EXPECT_TRUE(sim::klog_contains(out_of_range(~0ULL, bits))) << "the message names the bit";
		for (const auto &line : sim::klog())
			EXPECT_EQ(line.level, 3) << "range errors are error-level";
		EXPECT_EQ(spbm_check_bit(bm, bits - 1), 1) << "a rejected clear changed nothing";
		free_spbm(bm);
	}
}

TEST_F(ChunkTest, init_spbm_zero_bits_rejects_every_bit)
{
	sp_bitmap *bm = bitmap(0);
	ASSERT_NE(bm, nullptr);
	EXPECT_EQ(spbm_set_bit(bm, 0), -1) << "no bit can be set";
	EXPECT_EQ(spbm_unset_bit(bm, 0), -1) << "no bit can be cleared";
	EXPECT_EQ(spbm_check_bit(bm, 0), -1) << "no bit can be tested";
	EXPECT_EQ(sim::klog_count(out_of_range(0, 0)), 3) << "every operation logs the range error";
	EXPECT_EQ(installed(bm), 0u) << "nothing was installed";
	free_spbm(bm);
}

TEST_F(ChunkTest, spbm_unset_never_set_returns_one_and_allocates_nothing)
{
	sp_bitmap *bm = bitmap((1ULL << 28) + 1);
	ASSERT_NE(bm, nullptr);
	const auto before = sim::live();
	for (unsigned long long bit : {0ULL, 32767ULL, 32768ULL, 1ULL << 28})
		EXPECT_EQ(spbm_unset_bit(bm, bit), 1) << "clearing a clear bit is done";
	for (unsigned long long bit : {0ULL, 12345ULL, 1ULL << 27, 1ULL << 28})
		EXPECT_EQ(spbm_check_bit(bm, bit), 0) << "a never-set bit tests 0";
	EXPECT_EQ(sim::live().pages, before.pages) << "clearing and testing allocate no page";
	EXPECT_EQ(installed(bm), 0u) << "no page installed";
	EXPECT_EQ(bm->cache, nullptr) << "no spare made";
	EXPECT_TRUE(sim::klog().empty()) << "nothing to report";
	free_spbm(bm);
}

TEST_F(ChunkTest, spbm_double_set_counts_once_and_one_clear_removes_page)
{
	sp_bitmap *bm = bitmap(1ULL << 20);
	ASSERT_NE(bm, nullptr);
	EXPECT_EQ(spbm_set_bit(bm, 77), 1) << "first set";
	EXPECT_EQ(spbm_set_bit(bm, 77), 1) << "a set of a set bit is done too";
	ASSERT_NE(bm->pt[0], nullptr) << "the bit's page is installed";
	struct page *pg = bm->pt[0];
	EXPECT_EQ(page_private(pg), 1ul) << "the page counts the bit once";
	EXPECT_EQ(static_cast<u8 *>(page_address(pg))[77 / 8], 1u << (77 % 8))
		<< "least significant bit first";
	// The second set fetched a spare it did not need; it is kept.
	struct page *spare = bm->cache;
	ASSERT_NE(spare, nullptr) << "an unneeded spare is kept for the next install";
	EXPECT_EQ(sim::live().pages, 2) << "one installed page and one spare";

	EXPECT_EQ(spbm_unset_bit(bm, 77), 1) << "one clear";
	EXPECT_EQ(bm->pt[0], nullptr) << "the page leaves the table with its last bit";
	EXPECT_EQ(spbm_check_bit(bm, 77), 0) << "the bit is clear";
	EXPECT_EQ(bm->cache, spare) << "the spare slot was full: the spare stays";
	EXPECT_EQ(sim::live().pages, 1) << "so the released page was freed";
	free_spbm(bm);
}

TEST_F(ChunkTest, spbm_bits_0_and_32767_share_page_32768_installs_another)
{
	sp_bitmap *bm = bitmap(1ULL << 20);
	ASSERT_NE(bm, nullptr);
	EXPECT_EQ(spbm_set_bit(bm, 0), 1);
	EXPECT_EQ(spbm_set_bit(bm, 32767), 1);
	EXPECT_EQ(installed(bm), 1u) << "bits 0 and 32767 live in one page";
	EXPECT_EQ(page_private(bm->pt[0]), 2ul) << "the page counts both bits";
	EXPECT_EQ(spbm_set_bit(bm, 32768), 1);
	EXPECT_EQ(installed(bm), 2u) << "bit 32768 needs the next page";
	ASSERT_NE(bm->pt[1], nullptr);
	EXPECT_EQ(page_private(bm->pt[1]), 1ul) << "the second page counts its one bit";
	EXPECT_EQ(spbm_check_bit(bm, 32766), 0) << "a neighbour stays clear";
	EXPECT_EQ(spbm_check_bit(bm, 32769), 0) << "a neighbour stays clear";

	EXPECT_EQ(spbm_unset_bit(bm, 0), 1);
	EXPECT_EQ(installed(bm), 2u) << "a page with a set bit left stays";
	EXPECT_EQ(spbm_check_bit(bm, 32767), 1) << "clearing one bit keeps the other";
	free_spbm(bm);
}

// Runs cross page boundaries and missing pages, stop at the first other bit,
// at max and at the bitmap's end.
TEST_F(ChunkTest, spbm_run_counts_equal_bits_across_pages_up_to_max_and_the_end)
{
	const unsigned long long bits = 3 * 32768ULL;
	sp_bitmap *bm = bitmap(bits);
	ASSERT_NE(bm, nullptr);
	for (unsigned long long b = 32760; b < 32776; b++)
		ASSERT_EQ(spbm_set_bit(bm, b), 1);
	struct Case {
		unsigned long long bit;
		unsigned int max;
		int value;
		unsigned int run;
	} cases[] = {
		{0, 100000, 0, 32760},    /* clear up to the first set bit */
		{32760, 100, 1, 16},      /* set bits across the page boundary */
		{32776, 100, 1, 0},       /* a clear bit ends a set run at once */
		{32776, 70000, 0, 65528}, /* into the missing third page, to the end */
		{65536, 10, 0, 10},       /* a missing page is clear, up to max */
		{65536, 10, 1, 0},        /* and holds no set bit */
		{bits - 3, 100, 0, 3},    /* the end bounds the run */
		{bits, 100, 0, 0},        /* past the end, nothing */
		{32762, 4, 1, 4},         /* max bounds a set run */
	};
	for (const Case &c : cases) {
		EXPECT_EQ(spbm_run(bm, c.bit, c.max, c.value), c.run)
			<< "from bit " << c.bit << " value " << c.value;
		EXPECT_EQ(spbm_peek_run(bm, c.bit, c.max, c.value), c.run)
			<< "peek from bit " << c.bit << " value " << c.value;
		if (!c.value)
			EXPECT_EQ(spbm_clear_run(bm, c.bit, c.max), c.run) << "clear run from bit " << c.bit;
	}
	for (unsigned long long b = 32760; b < 32776; b++)
		ASSERT_EQ(spbm_unset_bit(bm, b), 1);
	free_spbm(bm);
}

TEST_F(ChunkTest, spbm_released_page_is_reused_without_allocation)
{
	sp_bitmap *bm = bitmap((1ULL << 28) + 1);
	ASSERT_NE(bm, nullptr);
	ASSERT_EQ(spbm_set_bit(bm, 5), 1);
	struct page *spare = bm->pt[0];
	ASSERT_EQ(bm->cache, nullptr) << "the first set installed its spare";
	ASSERT_EQ(spbm_unset_bit(bm, 5), 1);
	EXPECT_EQ(bm->cache, spare) << "with the slot empty, the released page is the spare";
	EXPECT_EQ(page_private(spare), 0ul) << "a page leaves the table with a count of 0";
	EXPECT_EQ(sim::live().pages, 1) << "nothing was freed or allocated";

	// Every page allocation now fails: the next install must use the spare.
	sim::fail_nth(sim::Fault::Page, 1, true, "");
	const unsigned long long far = (1ULL << 28) - 3;
	EXPECT_EQ(spbm_set_bit(bm, far), 1) << "a set in an empty range is served by the spare";
	EXPECT_EQ(sim::faults_fired(), 0) << "no page was allocated";
	EXPECT_EQ(bm->pt[far / kPageBits], spare) << "the spare is the installed page";
	EXPECT_EQ(bm->cache, nullptr) << "the spare is used up";
	EXPECT_EQ(page_private(spare), 1ul) << "the reused page starts its count afresh";
	const u8 *bytes = static_cast<const u8 *>(page_address(spare));
	unsigned set_bits = 0;
	for (unsigned i = 0; i < 4096; i++)
		set_bits += __builtin_popcount(bytes[i]);
	EXPECT_EQ(set_bits, 1u) << "the reused page is zeroed before its bit is set";
	free_spbm(bm);
}

TEST_F(ChunkTest, spbm_set_without_spare_or_memory_fails_with_message)
{
	sp_bitmap *bm = bitmap(1ULL << 20);
	ASSERT_NE(bm, nullptr);
	ASSERT_EQ(spbm_set_bit(bm, 1), 1);
	ASSERT_EQ(bm->cache, nullptr) << "the first set used its page";
	sim::klog_clear();

	sim::fail_nth(sim::Fault::Page, 1, true, "");
	EXPECT_EQ(spbm_set_bit(bm, 2), 0) << "with the page installed, the spare is still needed first";
	EXPECT_EQ(spbm_set_bit(bm, 40000), 0) << "an empty range cannot be installed";
	ASSERT_EQ(sim::klog().size(), 2u);
	for (const auto &line : sim::klog()) {
		EXPECT_EQ(line.level, 3) << "allocation failure is error-level";
		EXPECT_EQ(line.text, kAllocFailure) << "the allocation failure is reported";
	}
	EXPECT_EQ(spbm_check_bit(bm, 2), 0) << "a failed set changes nothing";
	EXPECT_EQ(spbm_check_bit(bm, 1), 1) << "the other bit is kept";
	EXPECT_EQ(page_private(bm->pt[0]), 1ul) << "the count is unchanged";
	EXPECT_EQ(installed(bm), 1u) << "no page was installed";
	EXPECT_EQ(spbm_unset_bit(bm, 1), 1) << "a clear needs no page";
	free_spbm(bm);
}

// A run is set and cleared page by page: it installs and gives back every
// page it spans, counts each bit once, and stops where a page cannot be had.
TEST_F(ChunkTest, spbm_runs_set_and_clear_across_pages_and_stop_at_a_missing_page)
{
	sp_bitmap *bm = bitmap(4 * 32768ULL);
	ASSERT_NE(bm, nullptr);
	ASSERT_EQ(spbm_set_bit(bm, 32770), 1);
	EXPECT_EQ(spbm_set_run(bm, 32760, 16), 1);
	EXPECT_EQ(installed(bm), 2u) << "the run spans two pages";
	EXPECT_EQ(page_private(bm->pt[0]), 8ul);
	EXPECT_EQ(page_private(bm->pt[1]), 8ul) << "a bit set already counts once";
	EXPECT_EQ(spbm_run(bm, 32760, 100, 1), 16u);

	EXPECT_EQ(spbm_unset_run(bm, 32760, 16), 1);
	EXPECT_EQ(installed(bm), 0u) << "both pages leave the table with their last bit";
	EXPECT_EQ(spbm_run(bm, 0, 4 * 32768, 0), 4 * 32768u);

	ASSERT_EQ(spbm_set_bit(bm, 1), 1);
	sim::klog_clear();
	sim::fail_site("spbm_alloc_spare", sim::Fault::Page);
	EXPECT_EQ(spbm_set_run(bm, 32766, 4), 0) << "no spare page: the run stops";
	sim::clear_faults();
	EXPECT_EQ(sim::klog_count(kAllocFailure), 1u);
	EXPECT_EQ(spbm_run(bm, 32766, 4, 0), 4u) << "the bits of the page that could not be had stay clear";
	EXPECT_EQ(spbm_set_run(bm, 4 * 32768ULL - 2, 4), -1) << "past the end the run fails";
	EXPECT_EQ(spbm_unset_run(bm, 0, 4 * 32768), 1);
	EXPECT_EQ(installed(bm), 0u);
	free_spbm(bm);
}

// A claim sets the clear bits up to the first set one, across pages, and
// keeps what it set when a page cannot be had; of tasks claiming the same
// bits at once, each bit goes to exactly one.
TEST_F(ChunkTest, spbm_claim_run_sets_clear_bits_up_to_a_set_one_and_each_bit_goes_once)
{
	sp_bitmap *bm = bitmap(4 * kPageBits);
	ASSERT_NE(bm, nullptr);
	struct Case {
		const char *what;
		unsigned long long bit;
		unsigned int max;
		unsigned int claimed;
	} cases[] = {
		{"up to the set bit 32770, across a page", kPageBits - 6, 100, 8},
		{"the bit already set", 32770, 4, 0},
		{"bits claimed just before", kPageBits - 6, 1, 0},
		{"bounded by max", 40000, 3, 3},
		{"bounded by the end", 4 * kPageBits - 2, 10, 2},
	};
	ASSERT_EQ(spbm_set_bit(bm, 32770), 1);
	for (const Case &c : cases) {
		unsigned int claimed = 99;
		EXPECT_EQ(spbm_claim_run(bm, c.bit, c.max, &claimed), 1) << c.what;
		EXPECT_EQ(claimed, c.claimed) << c.what;
	}
	EXPECT_EQ(spbm_run(bm, kPageBits - 6, 9, 1), 9u) << "the claimed bits and the set one";
	unsigned int claimed = 99;
	EXPECT_EQ(spbm_claim_run(bm, 4 * kPageBits, 1, &claimed), -1) << "out of range";
	EXPECT_EQ(claimed, 0u);

	ASSERT_EQ(spbm_unset_run(bm, 0, 4 * kPageBits), 1);
	ASSERT_EQ(spbm_set_bit(bm, 1), 1); /* takes the spare: the next install allocates */
	sim::fail_site("spbm_alloc_spare", sim::Fault::Page);
	EXPECT_EQ(spbm_claim_run(bm, kPageBits - 2, 4, &claimed), 0) << "no page for the second region";
	sim::clear_faults();
	EXPECT_EQ(claimed, 2u) << "the bits of the first region stay claimed";
	EXPECT_EQ(spbm_run(bm, kPageBits - 2, 4, 1), 2u);
	ASSERT_EQ(spbm_unset_run(bm, 0, 4 * kPageBits), 1);

	constexpr int kTasks = 4;
	constexpr unsigned int kRun = 64;
	std::vector<std::atomic<int>> owners(2 * kPageBits);
	std::vector<std::thread> tasks;
	for (int t = 0; t < kTasks; t++)
		tasks.emplace_back([&, t] {
			for (unsigned long long b = kPageBits - 1000; b < kPageBits + 1000; b += kRun / 2) {
				unsigned int got = 0;
				ASSERT_EQ(spbm_claim_run(bm, b, kRun, &got), 1);
				for (unsigned int i = 0; i < got; i++)
					owners[b + i]++;
			}
		});
	for (auto &th : tasks)
		th.join();
	for (unsigned long long b = kPageBits - 1000; b < kPageBits + 1000; b++)
		ASSERT_LE(owners[b].load(), 1) << "bit " << b << " was claimed twice";
	free_spbm(bm);
}

// Runs of every length and alignment, set and cleared over and over, leave
// the bitmap as a plain model of its bits says, with every page's count
// right and pages installed exactly where a bit is set.
TEST_F(ChunkTest, spbm_runs_agree_with_a_model_of_the_bits)
{
	const unsigned long long bits = 3 * 32768ULL + 100;
	sp_bitmap *bm = bitmap(bits);
	ASSERT_NE(bm, nullptr);
	std::vector<bool> model(bits);
	std::mt19937_64 rng(20261222);
	for (int op = 0; op < 3000; op++) {
		bool set = rng() % 2;
		unsigned long long at = rng() % 3 ? 32768 * (rng() % 4) + rng() % 64 - 32 : rng() % bits;
		at = std::min(at, bits - 1);
		unsigned int n = (unsigned int)(rng() % 3 ? rng() % 40 + 1 : rng() % 70000 + 1);
		int want = at + n > bits ? -1 : 1;
		ASSERT_EQ(set ? spbm_set_run(bm, at, n) : spbm_unset_run(bm, at, n), want)
			<< (set ? "set " : "clear ") << n << " from " << at;
		for (unsigned long long b = at; b < std::min(bits, at + n); b++)
			model[b] = set;
		for (u32 p = 0; p < bm->pages; p++) {
			unsigned long count = 0;
			for (unsigned long long b = p * 32768ULL; b < std::min(bits, (p + 1) * 32768ULL); b++)
				count += model[b];
			ASSERT_EQ(bm->pt[p] != nullptr, count != 0) << "page " << p << " after op " << op;
			if (count)
				ASSERT_EQ(page_private(bm->pt[p]), count)
					<< "page " << p << " after op " << op;
		}
		unsigned long long probe = rng() % bits;
		unsigned int expect = 0;
		while (probe + expect < bits && expect < 5000 && model[probe + expect] == model[probe])
			expect++;
		ASSERT_EQ(spbm_run(bm, probe, 5000, model[probe]), expect) << "run from " << probe;
		ASSERT_EQ(spbm_peek_run(bm, probe, 5000, model[probe]), expect) << "peek from " << probe;
		if (!model[probe])
			ASSERT_EQ(spbm_clear_run(bm, probe, 5000), expect) << "clear run from " << probe;
	}
	sim::klog_clear();
	free_spbm(bm);
}

TEST_F(ChunkTest, spbm_set_from_completion_context_allocates_without_sleeping)
{
	sp_bitmap *bm = bitmap(1ULL << 20);
	ASSERT_NE(bm, nullptr);
	int first = -2, second = -2, failed = -2;
	sim::run_in_irq([&] {
		first = spbm_set_bit(bm, 3);      // allocates the installed page
		second = spbm_set_bit(bm, 70000); // and another
	});
	EXPECT_EQ(first, 1) << "a set in completion context installs a page";
	EXPECT_EQ(second, 1) << "a second install in completion context";
	EXPECT_TRUE(sim::violations().empty())
		<< "the allocation did not sleep in completion context:" << violation_text();

	sim::fail_nth(sim::Fault::Page, 1, true, "");
	sim::run_in_irq([&] { failed = spbm_set_bit(bm, 100000); });
	EXPECT_EQ(failed, 0) << "no atomic page: the set fails";
	EXPECT_TRUE(sim::klog_contains(kAllocFailure)) << "with the usual message";
	sim::clear_faults();
	EXPECT_EQ(spbm_check_bit(bm, 3), 1);
	EXPECT_EQ(spbm_check_bit(bm, 70000), 1);
	EXPECT_EQ(spbm_check_bit(bm, 100000), 0);
	free_spbm(bm);
}

// Threads and completion-context callers set and clear bits that share
// pages; at the end the bits, page counts and installed pages must be exact.
TEST_F(ChunkTest, spbm_concurrent_set_clear_from_tasks_and_irq_is_exact)
{
	constexpr unsigned long long kBits = 64 * kPageBits;
	constexpr int kThreads = 6;
	constexpr int kRounds = 40;
	// Thread t owns the bits t, t + kStride, t + 2 * kStride, ...: a few in
	// every page, so each round's clears release every page while other
	// threads install it again.
	constexpr unsigned long long kStride = kThreads * 1021;
	auto final_set = [](unsigned long long b) { return (b / kStride) % 3 == 0; };
	sp_bitmap *bm = bitmap(kBits);
	ASSERT_NE(bm, nullptr);

	auto work = [&](int t) {
		for (int r = 0; r < kRounds; r++) {
			for (unsigned long long b = t; b < kBits; b += kStride)
				ASSERT_EQ(spbm_set_bit(bm, b), 1) << "set under contention";
			for (unsigned long long b = t; b < kBits; b += kStride)
				ASSERT_EQ(spbm_unset_bit(bm, b), 1) << "clear under contention";
		}
		for (unsigned long long b = t; b < kBits; b += kStride) {
			if (final_set(b)) {
				ASSERT_EQ(spbm_set_bit(bm, b), 1) << "final set";
			}
		}
	};
	// Odd threads work from completion context.
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			if (t % 2)
				sim::run_in_irq([&] { work(t); });
			else
				work(t);
		});
	}
	for (auto &th : threads)
		th.join();

	EXPECT_TRUE(sim::violations().empty())
		<< "no sleeping in completion context, no lock misuse:" << violation_text();
	std::vector<unsigned long> expect_count(bm->pages, 0);
	for (unsigned long long b = 0; b < kBits; b++) {
		const bool want = b % kStride < kThreads && final_set(b);
		ASSERT_EQ(spbm_check_bit(bm, b), want ? 1 : 0) << "bit " << b << " ends as its owner left it";
		expect_count[b / kPageBits] += want;
	}
	for (u32 p = 0; p < bm->pages; p++) {
		SCOPED_TRACE(p);
		if (expect_count[p] == 0) {
			EXPECT_EQ(bm->pt[p], nullptr) << "a region without set bits has no page";
		} else {
			ASSERT_NE(bm->pt[p], nullptr) << "a region with set bits has its page";
			EXPECT_EQ(page_private(bm->pt[p]), expect_count[p])
				<< "the page counts exactly its set bits";
		}
	}
	// Installed pages plus at most one spare are all the pages there are.
	const auto pages_live = sim::live().pages;
	EXPECT_EQ(pages_live, installed(bm) + (bm->cache ? 1u : 0u)) << "surplus pages were freed";
	free_spbm(bm);
}

/*
 * Bits only ever set, as the copied blocks' are, each page's from its start
 * upwards, by tasks and completions, while other tasks peek: a peek never
 * sees a bit set before its setter has announced it, and a bit seen set
 * stays set. (Under TSan: the pages' installs and bits are published to
 * the peeks.)
 */
TEST_F(ChunkTest, spbm_peek_run_sees_only_bits_set_while_pages_are_installed)
{
	constexpr unsigned kPages = 8;
	constexpr unsigned kPerPage = 2000;
	sp_bitmap *bm = bitmap(kPages * kPageBits);
	ASSERT_NE(bm, nullptr);
	std::atomic<unsigned> done[kPages];
	for (auto &d : done)
		d.store(0);
	std::atomic<bool> stop{false};
	std::vector<std::thread> setters, peekers;
	for (unsigned p = 0; p < kPages; p++)
		setters.emplace_back([&, p] {
			auto set = [&] {
				for (unsigned k = 0; k < kPerPage; k++) {
					done[p].store(k + 1, std::memory_order_release);
					ASSERT_EQ(spbm_set_bit(bm, p * kPageBits + k), 1);
				}
			};
			if (p % 2)
				sim::run_in_irq(set);
			else
				set();
		});
	for (unsigned t = 0; t < 2; t++)
		peekers.emplace_back([&, t] {
			unsigned seen[kPages] = {};
			while (!stop.load()) {
				for (unsigned p = t; p < kPages; p += 2) {
					unsigned run = spbm_peek_run(bm, p * kPageBits, kPageBits, 1);
					ASSERT_LE(run, done[p].load(std::memory_order_acquire))
						<< "page " << p;
					ASSERT_GE(run, seen[p]) << "a bit seen set stays set, page " << p;
					seen[p] = run;
				}
			}
		});
	for (auto &th : setters)
		th.join();
	stop = true;
	for (auto &th : peekers)
		th.join();
	for (unsigned p = 0; p < kPages; p++)
		EXPECT_EQ(spbm_peek_run(bm, p * kPageBits, kPageBits, 1), kPerPage);
	free_spbm(bm);
}

// ---------------------------------------------------------------------------
// Extent map.

TEST_F(ChunkTest, extent_init_slabs_failure_logs_and_destroy_twice_is_harmless)
{
	extent_destory_slabs();
	EXPECT_EQ(extent_node_slab, nullptr) << "destroying clears the cache pointer";
	extent_destory_slabs();
	EXPECT_EQ(extent_node_slab, nullptr) << "a second destroy does nothing";

	sim::fail_nth(sim::Fault::SlabCreate, 1, false, "extent_init_slabs");
	EXPECT_EQ(extent_init_slabs(), 0) << "no cache, no success";
	EXPECT_EQ(extent_node_slab, nullptr);
	ASSERT_EQ(sim::klog().size(), 1u);
	EXPECT_EQ(sim::klog()[0].level, 3);
	EXPECT_EQ(sim::klog()[0].text, "snv: ERROR: Failed to create extent_node slab!");

	sim::clear_faults();
	EXPECT_EQ(extent_init_slabs(), 1) << "the cache is made again";
	ASSERT_NE(extent_node_slab, nullptr);
}

TEST_F(ChunkTest, init_extent_map_without_memory_returns_zero_silently)
{
	sim::fail_nth(sim::Fault::Alloc, 1, false, "init_extent_map");
	extent_map *em = reinterpret_cast<extent_map *>(0x1);
	EXPECT_EQ(init_extent_map(&em), 0) << "0 is failure here";
	EXPECT_EQ(em, reinterpret_cast<extent_map *>(0x1)) << "nothing is stored";
	EXPECT_TRUE(sim::klog().empty()) << "the callers log, not the map";

	sim::clear_faults();
	ASSERT_EQ(init_extent_map(&em), 1) << "1 is success here";
	EXPECT_EQ(em->root.rb_node, nullptr) << "a new map is empty";
	EXPECT_EQ(extent_search(em, 0), nullptr) << "searching an empty map finds nothing";
	free_extent_map(em);
}

TEST_F(ChunkTest, extent_add_duplicate_returns_null_and_keeps_value)
{
	extent_map *em = nullptr;
	ASSERT_EQ(init_extent_map(&em), 1);
	for (unsigned long long key : {0ULL, 1ULL, 41ULL, ~0ULL - 1, ~0ULL}) {
		SCOPED_TRACE(key);
		extent_node *en = extent_add(em, key, key ^ 0x5a5a);
		ASSERT_NE(en, nullptr) << "keys 0 and 2^64-1 are ordinary keys";
		EXPECT_EQ(en->key, key);
		EXPECT_EQ(en->value, key ^ 0x5a5a);
	}
	const auto nodes = sim::live().slab_objects;
	for (unsigned long long key : {0ULL, 41ULL, ~0ULL}) {
		SCOPED_TRACE(key);
		EXPECT_EQ(extent_add(em, key, 999), nullptr) << "a present key is refused";
		extent_node *en = extent_search(em, key);
		ASSERT_NE(en, nullptr) << "the first entry stays";
		EXPECT_EQ(en->value, key ^ 0x5a5a) << "the old value is kept";
	}
	EXPECT_EQ(sim::live().slab_objects, nodes) << "a refused node went back to the cache";
	EXPECT_TRUE(sim::klog().empty()) << "a duplicate is refused without a message";
	EXPECT_EQ(extent_search(em, 2), nullptr) << "an absent key is not found";
	EXPECT_EQ(extent_search(em, ~0ULL - 2), nullptr) << "an absent key is not found";
	free_extent_map(em);
}

/* Looking from a node finds what a plain search finds, whatever the node:
 * the one before the key, one further back, one after it, or none. */
TEST_F(ChunkTest, search_from_any_node_finds_what_extent_search_finds)
{
	extent_map *em = nullptr;
	ASSERT_EQ(init_extent_map(&em), 1);
	std::vector<extent_node *> nodes{nullptr};
	for (unsigned long long key : {1ULL, 2ULL, 3ULL, 10ULL, 11ULL, 40ULL})
		nodes.push_back(extent_add(em, key, key * 7));
	for (extent_node *prev : nodes)
		for (unsigned long long key = 0; key <= 42; key++) {
			SCOPED_TRACE(testing::Message()
				     << "from " << (prev ? (long long)prev->key : -1) << " to " << key);
			EXPECT_EQ(_extent_search_from(&em->root, prev, key), extent_search(em, key));
		}
	free_extent_map(em);
}

TEST_F(ChunkTest, extent_insert_links_caller_node_or_leaves_it_alone)
{
	extent_map *em = nullptr;
	ASSERT_EQ(init_extent_map(&em), 1);
	auto make = [](unsigned long long key, unsigned long long value) {
		auto *en = static_cast<extent_node *>(kmem_cache_alloc(extent_node_slab, GFP_KERNEL));
		en->key = key;
		en->value = value;
		return en;
	};
	extent_node *a = make(10, 100);
	EXPECT_EQ(extent_insert(em, a), 1) << "a new key is linked";
	EXPECT_EQ(extent_search(em, 10), a) << "the caller's node is the entry";

	extent_node *dup = make(10, 200);
	EXPECT_EQ(extent_insert(em, dup), 0) << "a present key is refused";
	EXPECT_EQ(extent_search(em, 10)->value, 100u) << "the entry is unchanged";
	EXPECT_EQ(dup->value, 200u) << "the refused node is not freed";
	kmem_cache_free(extent_node_slab, dup);

	extent_node *b = make(5, 50);
	EXPECT_EQ(_extent_insert(&em->root, b), 1) << "the locked form links too";
	EXPECT_EQ(_extent_search(&em->root, 5), b) << "and the locked search finds it";
	EXPECT_EQ(_extent_search(&em->root, 6), nullptr);
	free_extent_map(em);
}

TEST_F(ChunkTest, extent_add_without_node_memory_logs_and_leaves_map)
{
	extent_map *em = nullptr;
	ASSERT_EQ(init_extent_map(&em), 1);
	ASSERT_NE(extent_add(em, 1, 11), nullptr);
	sim::fail_nth(sim::Fault::Slab, 1, false, "extent_add");
	EXPECT_EQ(extent_add(em, 2, 22), nullptr) << "no node, no entry";
	ASSERT_EQ(sim::klog().size(), 1u);
	EXPECT_EQ(sim::klog()[0].level, 3);
	EXPECT_EQ(sim::klog()[0].text,
		  "snv: ERROR: Failed to allocate extent size: " + std::to_string(sizeof(extent_node)))
		<< "the message gives the node size";
	EXPECT_EQ(extent_search(em, 2), nullptr) << "the map is unchanged";
	EXPECT_EQ(extent_search(em, 1)->value, 11u) << "the old entry stays";
	EXPECT_NE(extent_add(em, 2, 22), nullptr) << "the next add succeeds";
	free_extent_map(em);
}

int tree_height(const rb_node *n)
{
	return n ? 1 + std::max(tree_height(n->rb_left), tree_height(n->rb_right)) : 0;
}

TEST_F(ChunkTest, extent_many_increasing_keys_stay_balanced_and_free_returns_every_node)
{
	constexpr unsigned long long kKeys = 20000;
	const auto before = sim::live();
	extent_map *em = nullptr;
	ASSERT_EQ(init_extent_map(&em), 1);
	for (unsigned long long k = 0; k < kKeys; k++)
		ASSERT_NE(extent_add(em, k, k * 3), nullptr);
	EXPECT_EQ(sim::live().slab_objects, before.slab_objects + kKeys) << "one node per key";
	EXPECT_LE(tree_height(em->root.rb_node), 2 * std::log2(kKeys + 1)) << "the tree stays balanced";
	for (unsigned long long k = 0; k < kKeys; k++) {
		extent_node *en = extent_search(em, k);
		ASSERT_NE(en, nullptr) << "key " << k << " is found";
		ASSERT_EQ(en->value, k * 3);
	}
	unsigned long long prev = 0, count = 0;
	for (rb_node *n = rb_first(&em->root); n; n = rb_next(n), count++) {
		const auto *en = rb_entry(n, extent_node, node);
		if (count) {
			ASSERT_LT(prev, en->key) << "in-order walk is ascending";
		}
		prev = en->key;
	}
	EXPECT_EQ(count, kKeys);
	free_extent_map(em);
	EXPECT_EQ(sim::live().slab_objects, before.slab_objects) << "freeing returns every node to the cache";
	EXPECT_EQ(sim::live().kmalloc, before.kmalloc) << "and the map itself";

	ASSERT_EQ(init_extent_map(&em), 1);
	free_extent_map(em);
	EXPECT_EQ(sim::live().kmalloc, before.kmalloc) << "an empty map frees just the map";
}

TEST_F(ChunkTest, extent_concurrent_adds_and_searches_from_tasks_and_irq)
{
	constexpr int kThreads = 4;
	constexpr unsigned long long kPerThread = 3000;
	extent_map *em = nullptr;
	ASSERT_EQ(init_extent_map(&em), 1);
	std::atomic<bool> done{false};
	std::atomic<unsigned long long> wrong{0};

	// Writers add interleaved keys, one of them twice over (the second add
	// of each key must fail); a completion-context reader searches meanwhile
	// and every node it finds must carry its key's value.
	std::vector<std::thread> writers;
	std::atomic<unsigned long long> dup_accepted{0};
	for (int t = 0; t < kThreads; t++) {
		writers.emplace_back([&, t] {
			for (unsigned long long i = 0; i < kPerThread; i++) {
				const unsigned long long key = i * kThreads + t;
				if (!extent_add(em, key, key + 7))
					wrong++;
				if (t == 0 && extent_add(em, key, 0))
					dup_accepted++;
			}
		});
	}
	std::thread reader([&] {
		while (!done) {
			sim::run_in_irq([&] {
				for (unsigned long long k = 0; k < kThreads * kPerThread; k += 97) {
					extent_node *en = extent_search(em, k);
					if (en && en->value != k + 7)
						wrong++;
				}
			});
		}
	});
	for (auto &w : writers)
		w.join();
	done = true;
	reader.join();

	EXPECT_EQ(wrong.load(), 0u) << "every add succeeded and every found node was whole";
	EXPECT_EQ(dup_accepted.load(), 0u) << "no duplicate was linked";
	EXPECT_TRUE(sim::violations().empty())
		<< "searching from completion context is allowed:" << violation_text();
	for (unsigned long long k = 0; k < kThreads * kPerThread; k++) {
		extent_node *en = extent_search(em, k);
		ASSERT_NE(en, nullptr) << "key " << k << " is found";
		ASSERT_EQ(en->value, k + 7);
	}
	free_extent_map(em);
}

} // namespace
