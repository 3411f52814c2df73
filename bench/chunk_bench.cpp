// SPDX-License-Identifier: GPL-2.0
// The block maps' hot paths, in ns per operation: bitmap set, clear and test
// on a bitmap sized like a 1 TiB origin of 4096-byte blocks, and extent-map
// additions and searches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "chunk.h"

namespace
{

// 1 TiB / 4096 bytes, plus one, as session construction sizes it.
constexpr unsigned long long kOriginBits = (1ULL << 28) + 1;
// Dense: 2^20 consecutive blocks (32 bit pages). Scattered: 2^16 blocks
// spread over the whole origin, about eight per bit page.
constexpr unsigned long long kDenseSpan = 1ULL << 20;
constexpr unsigned long long kScatteredCount = 1ULL << 16;

std::vector<unsigned long long> pattern(bool dense)
{
	std::vector<unsigned long long> bits;
	if (dense) {
		for (unsigned long long b = 0; b < kDenseSpan; b++)
			bits.push_back(b);
	} else {
		std::mt19937_64 rng(42);
		std::uniform_int_distribution<unsigned long long> pick(0, kOriginBits - 1);
		for (unsigned long long i = 0; i < kScatteredCount; i++)
			bits.push_back(pick(rng));
	}
	return bits;
}

sp_bitmap *make_bitmap(benchmark::State &state)
{
	sp_bitmap *bm = nullptr;
	if (init_spbm(&bm, kOriginBits) != 0)
		state.SkipWithError("init_spbm failed");
	return bm;
}

// Sets over bits that are clear at the start of each pass: the first set of a
// region installs its page, so the scattered pattern pays for page installs.
void BM_spbm_set(benchmark::State &state)
{
	const auto bits = pattern(state.range(0) != 0);
	sp_bitmap *bm = make_bitmap(state);
	if (!bm)
		return;
	size_t i = 0;
	for (auto _ : state) {
		if (i == bits.size()) {
			state.PauseTiming();
			for (auto b : bits)
				spbm_unset_bit(bm, b);
			i = 0;
			state.ResumeTiming();
		}
		benchmark::DoNotOptimize(spbm_set_bit(bm, bits[i++]));
	}
	state.SetItemsProcessed(state.iterations());
	free_spbm(bm);
}

// Clears over bits that are set at the start of each pass: the last clear of
// a region takes its page out of the table.
void BM_spbm_clear(benchmark::State &state)
{
	const auto bits = pattern(state.range(0) != 0);
	sp_bitmap *bm = make_bitmap(state);
	if (!bm)
		return;
	size_t i = bits.size();
	for (auto _ : state) {
		if (i == bits.size()) {
			state.PauseTiming();
			for (auto b : bits)
				spbm_set_bit(bm, b);
			i = 0;
			state.ResumeTiming();
		}
		benchmark::DoNotOptimize(spbm_unset_bit(bm, bits[i++]));
	}
	state.SetItemsProcessed(state.iterations());
	free_spbm(bm);
}

// Tests over the pattern with every other bit of it set.
void BM_spbm_check(benchmark::State &state)
{
	const auto bits = pattern(state.range(0) != 0);
	sp_bitmap *bm = make_bitmap(state);
	if (!bm)
		return;
	for (size_t k = 0; k < bits.size(); k += 2)
		spbm_set_bit(bm, bits[k]);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(spbm_check_bit(bm, bits[i]));
		if (++i == bits.size())
			i = 0;
	}
	state.SetItemsProcessed(state.iterations());
	free_spbm(bm);
}

// The simulated kernel's price for the bitmap lock alone (taken and released
// with interrupts saved), to read the figures above against.
void BM_spbm_lock_only(benchmark::State &state)
{
	sp_bitmap *bm = make_bitmap(state);
	if (!bm)
		return;
	for (auto _ : state) {
		unsigned long flags;
		spin_lock_irqsave(&bm->lock, flags);
		spin_unlock_irqrestore(&bm->lock, flags);
	}
	state.SetItemsProcessed(state.iterations());
	free_spbm(bm);
}

BENCHMARK(BM_spbm_lock_only);
BENCHMARK(BM_spbm_set)->ArgName("dense")->Arg(1)->Arg(0);
BENCHMARK(BM_spbm_clear)->ArgName("dense")->Arg(1)->Arg(0);
BENCHMARK(BM_spbm_check)->ArgName("dense")->Arg(1)->Arg(0);

constexpr unsigned long long kExtentKeys = 100000;

std::vector<unsigned long long> extent_keys(bool increasing)
{
	std::vector<unsigned long long> keys;
	for (unsigned long long k = 0; k < kExtentKeys; k++)
		keys.push_back(k);
	if (!increasing)
		std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
	return keys;
}

struct ExtentCache {
	explicit ExtentCache(benchmark::State &state)
	{
		if (!extent_init_slabs())
			state.SkipWithError("extent_init_slabs failed");
	}
	~ExtentCache() { extent_destory_slabs(); }
};

// Additions into a map growing to 10^5 keys (then freed and started again).
void BM_extent_add(benchmark::State &state)
{
	ExtentCache cache(state);
	const auto keys = extent_keys(state.range(0) != 0);
	extent_map *em = nullptr;
	if (!init_extent_map(&em)) {
		state.SkipWithError("init_extent_map failed");
		return;
	}
	size_t i = 0;
	for (auto _ : state) {
		if (i == keys.size()) {
			state.PauseTiming();
			free_extent_map(em);
			init_extent_map(&em);
			i = 0;
			state.ResumeTiming();
		}
		benchmark::DoNotOptimize(extent_add(em, keys[i], i));
		i++;
	}
	state.SetItemsProcessed(state.iterations());
	free_extent_map(em);
}

// Searches of present keys, in random order, in a map of 10^5 keys.
void BM_extent_search(benchmark::State &state)
{
	ExtentCache cache(state);
	const auto keys = extent_keys(false);
	extent_map *em = nullptr;
	if (!init_extent_map(&em)) {
		state.SkipWithError("init_extent_map failed");
		return;
	}
	for (unsigned long long k = 0; k < kExtentKeys; k++)
		extent_add(em, k, k);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(extent_search(em, keys[i]));
		if (++i == keys.size())
			i = 0;
	}
	state.SetItemsProcessed(state.iterations());
	free_extent_map(em);
}

BENCHMARK(BM_extent_add)->ArgName("increasing")->Arg(1)->Arg(0);
BENCHMARK(BM_extent_search);

} // namespace
