/* The simulated kernel's memory: user copies, allocation accounting and
 * fault injection. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Each entry is followed by "; ", so an empty list gives an empty string. Used to show findings in
// failure messages.
std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "; ";
	return s;
}

// TearDown checks for findings but not for live memory, so a test that cares about leaks has to
// check nothing_live() itself. Leftovers do not reach the next test, because SetUp resets the
// simulator.
class SimMemory : public ::testing::Test
{
      protected:
	void SetUp() override { sim::reset(); }
	void TearDown() override
	{
		EXPECT_TRUE(sim::violations().empty()) << "no debug finding: " << joined(sim::violations());
		sim::clear_violations();
	}
};

/* ---- user copies ---- */

TEST_F(SimMemory, copy_from_user_copies_what_is_mapped_and_zeroes_the_rest)
{
	// Outside run_as the test still runs as a simulated task with a process of its own, so memory
	// mapped here can be used by the kapi copies directly.
	sim::Process *p = sim::process_of(sim::current());
	unsigned long buf = sim::map_user(p, 4096);
	std::memset(sim::user_ptr(p, buf, 4096), 'u', 4096);
	// Mapped and then unmapped, which gives an address that was valid once but must fail now.
	unsigned long gone = sim::map_user(p, 4096);
	ASSERT_TRUE(sim::unmap_user(p, gone));
	struct Case {
		const char *name;
		unsigned long from;
		unsigned long n;
		// Like Linux, the copy returns how many bytes it did not copy. From buf + 4000 only 96
		// bytes are mapped, so 200 - 96 = 104 are left.
		unsigned long left;
	} cases[] = {
		{"inside one mapping", buf + 100, 200, 0},
		{"whole mapping", buf, 4096, 0},
		{"runs past the end into the guard page", buf + 4000, 200, 104},
		{"null", 0, 16, 16},
		{"unmapped again", gone, 16, 16},
		{"wraps around the address space", ~0UL - 7, 16, 16},
		{"beyond user space", 0xffff800000000000UL, 16, 16},
		{"zero bytes", 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The extra byte past n catches an overrun, and also gives the zero-byte case a vector
		// that is not empty.
		std::vector<char> dst(c.n + 1, 'k');
		EXPECT_EQ(kapi_copy_from_user(dst.data(), (const void *)c.from, c.n, "test"), c.left);
		// The first n - left bytes must be the source's 'u' and the rest zero, so kernel code
		// never sees its old buffer contents after a partial copy.
		for (unsigned long i = 0; i < c.n; i++)
			ASSERT_EQ(dst[i], i < c.n - c.left ? 'u' : 0)
				<< "byte " << i << ": copied, else zeroed";
		EXPECT_EQ(dst[c.n], 'k') << "nothing written past n";
	}
}

TEST_F(SimMemory, copy_to_user_stops_at_unmapped_or_read_only_memory)
{
	sim::Process *p = sim::process_of(sim::current());
	unsigned long rw = sim::map_user(p, 4096);
	unsigned long ro = sim::map_user(p, 4096, false);
	char src[256];
	std::memset(src, 'k', sizeof(src));
	// Starts 56 bytes before the end of the mapping, so 56 of the 256 bytes fit and 200 are
	// reported as not copied.
	EXPECT_EQ(kapi_copy_to_user((void *)(rw + 4096 - 56), src, 256, "test"), 200u);
	EXPECT_EQ(static_cast<char *>(sim::user_ptr(p, rw + 4095))[0], 'k');
	EXPECT_EQ(kapi_copy_to_user((void *)ro, src, 16, "test"), 16u) << "read-only mapping";
	// The host view can still look into the read-only page, and shows that the refused copy
	// changed nothing there.
	EXPECT_EQ(static_cast<char *>(sim::user_ptr(p, ro))[0], 0);
}

TEST_F(SimMemory, user_addresses_belong_to_the_calling_tasks_process)
{
	sim::Process *a = sim::create_process("a"), *b = sim::create_process("b");
	unsigned long in_a = sim::map_user(a, 64);
	std::strcpy(static_cast<char *>(sim::user_ptr(a, in_a, 6)), "hello");
	sim::Task *a2 = sim::create_thread(a, "a-thread");
	char got[6] = {};
	sim::run_as(a2, [&] { EXPECT_EQ(kapi_copy_from_user(got, (void *)in_a, 6, "t"), 0u); });
	EXPECT_STREQ(got, "hello") << "threads share the address space";
	unsigned long in_b = sim::map_user(b, 64);
	// The rest of the test needs equal addresses: only then does reading "world" through in_a
	// prove that the running task's process decides which memory is meant.
	ASSERT_EQ(in_b, in_a) << "each process has an address space of its own";
	std::strcpy(static_cast<char *>(sim::user_ptr(b, in_b, 6)), "world");
	sim::run_as(sim::main_task(b),
		    [&] { EXPECT_EQ(kapi_copy_from_user(got, (void *)in_a, 6, "t"), 0u); });
	EXPECT_STREQ(got, "world") << "the copy reads the calling task's process";
	sim::Process *child = sim::fork_process(sim::main_task(a));
	// Written to the parent after the fork, so a child sharing its memory would see "after"
	// instead of "hello".
	std::strcpy(static_cast<char *>(sim::user_ptr(a, in_a, 6)), "after");
	EXPECT_STREQ(static_cast<char *>(sim::user_ptr(child, in_a, 6)), "hello") << "fork copies the memory";
}

/* ---- accounting ---- */

TEST_F(SimMemory, live_counts_follow_every_kind_of_allocation)
{
	EXPECT_TRUE(sim::nothing_live());
	void *k = kapi_kmalloc(100, KAPI_GFP_KERNEL, "t");
	kmem_cache *c = kapi_kmem_cache_create("objs", 40, 0, KAPI_SLAB_HWCACHE_ALIGN, "t");
	void *o1 = kapi_kmem_cache_alloc(c, KAPI_GFP_NOIO, "t");
	void *o2 = kapi_kmem_cache_alloc(c, KAPI_GFP_NOIO, "t");
	page *pg = kapi_alloc_pages(KAPI_GFP_NOFS, 2, "t");
	// A snapshot taken while everything is still allocated; the checks on s do not change with the
	// frees below.
	sim::MemStats s = sim::live();
	EXPECT_EQ(s.kmalloc, 1);
	EXPECT_EQ(s.caches, 1);
	EXPECT_EQ(s.slab_objects, 2);
	EXPECT_EQ(s.pages, 4) << "order 2 is four pages";
	EXPECT_EQ(s.kmalloc_bytes, 128) << "100 bytes take kmalloc's 128-byte class";
	EXPECT_EQ(s.slab_bytes, 2 * 64) << "40-byte objects aligned to a 64-byte line";
	EXPECT_EQ(s.page_bytes, 4 * 4096);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(o1) % 64, 0u) << "cache-line aligned objects";
	EXPECT_EQ(reinterpret_cast<uintptr_t>(kapi_page_address(pg)) % 4096, 0u);
	kapi_set_page_private(pg, 0xabc);
	EXPECT_EQ(kapi_page_private(pg), 0xabcu);

	kapi_kfree(k);
	kapi_kmem_cache_free(c, o1);
	kapi_kfree(o2); /* kfree takes slab objects too */
	// Comes after both objects are freed, since destroying a cache that still has objects is
	// reported as a finding.
	kapi_kmem_cache_destroy(c);
	kapi_free_pages(pg, 2);
	EXPECT_TRUE(sim::nothing_live()) << "everything given back";

	/* kmalloc's charge: its size classes up to two pages, then whole
	 * pages of the next order, as the allocator spends them. */
	struct Charge {
		// Sizes just past a class boundary show the rounding: 65 bytes are charged as 96, 8193 as
		// 16384, and 1 MiB plus 8 bytes as 2 MiB.
		size_t size;
		long long bytes;
	} charges[] = {{1, 8},
		       {8, 8},
		       {65, 96},
		       {96, 96},
		       {97, 128},
		       {129, 192},
		       {193, 256},
		       {4096, 4096},
		       {8192, 8192},
		       {8193, 16384},
		       {1 << 20, 1 << 20},
		       {(1 << 20) + 8, 2 << 20},
		       {4 << 20, 4 << 20}};
	for (const Charge &c : charges) {
		void *p = kapi_kmalloc(c.size, KAPI_GFP_KERNEL, "t");
		ASSERT_NE(p, nullptr);
		// The total can be compared with a single charge because everything allocated earlier has
		// been freed.
		EXPECT_EQ(sim::live().bytes(), c.bytes) << "kmalloc of " << c.size << " bytes";
		kapi_kfree(p);
		EXPECT_EQ(sim::live().bytes(), 0) << "given back with its charge";
	}

	// The pointer is not null but has no memory behind it, so it must not be dereferenced, only
	// passed to kfree.
	void *zero = kapi_kmalloc(0, KAPI_GFP_KERNEL, "t");
	EXPECT_NE(zero, nullptr) << "kmalloc(0) returns ZERO_SIZE_PTR";
	kapi_kfree(zero);
	EXPECT_TRUE(sim::nothing_live()) << "ZERO_SIZE_PTR is not a block";
}

TEST_F(SimMemory, nth_page_walks_the_pages_of_one_allocation)
{
	page *head = kapi_alloc_pages(KAPI_GFP_KERNEL, 2, "t");
	unsigned char *base = static_cast<unsigned char *>(kapi_page_address(head));
	page *third = kapi_nth_page(head, 2);
	EXPECT_EQ(kapi_page_address(third), base + 2 * 4096) << "the pages' data is contiguous";
	// Page 1 plus 2 is page 3, the last of this block, so the step is relative to the page given
	// and not to the head.
	EXPECT_EQ(kapi_nth_page(kapi_nth_page(head, 1), 2), kapi_nth_page(head, 3))
		<< "counted from any page";
	kapi_set_page_private(third, 7);
	EXPECT_EQ(kapi_page_private(head), 0u) << "each page has its own private word";
	EXPECT_TRUE(sim::violations().empty());
	// Page 2 plus 2 would be page 4, but an order 2 block has only pages 0 to 3. The result is
	// null and a finding is recorded.
	EXPECT_EQ(kapi_nth_page(third, 2), nullptr);
	// Reported and not carried out: the block stays allocated, and the free of head below still
	// succeeds without another finding.
	kapi_free_pages(third, 0);
	std::vector<std::string> v = sim::violations();
	sim::clear_violations();
	ASSERT_EQ(v.size(), 2u) << joined(v);
	EXPECT_NE(v[0].find("beyond its allocation of 4 pages"), std::string::npos) << v[0];
	EXPECT_NE(v[1].find("not the first page of its allocation"), std::string::npos) << v[1];
	kapi_free_pages(head, 2);
	EXPECT_TRUE(sim::nothing_live());
}

TEST_F(SimMemory, zeroing_is_done_only_when_asked)
{
	unsigned char *z =
		static_cast<unsigned char *>(kapi_kmalloc(64, KAPI_GFP_KERNEL | KAPI___GFP_ZERO, "t"));
	unsigned char *nz = static_cast<unsigned char *>(kapi_kmalloc(64, KAPI_GFP_KERNEL, "t"));
	// Combining the first and last byte with OR gives zero only if both are zero.
	EXPECT_EQ(z[0] | z[63], 0);
	EXPECT_NE(nz[0], 0) << "unzeroed memory is poisoned, not silently zero";
	kapi_kfree(z);
	kapi_kfree(nz);
}

TEST_F(SimMemory, destroying_a_cache_with_objects_and_wrong_frees_are_reported)
{
	kmem_cache *a = kapi_kmem_cache_create("cache_a", 32, 0, 0, "t");
	kmem_cache *b = kapi_kmem_cache_create("cache_b", 32, 0, 0, "t");
	void *obj = kapi_kmem_cache_alloc(a, KAPI_GFP_KERNEL, "t");
	// The object is still out, so this is reported. The object stays valid for the wrong free that
	// follows.
	kapi_kmem_cache_destroy(a);
	std::vector<std::string> v = sim::violations();
	ASSERT_EQ(v.size(), 1u) << joined(v);
	EXPECT_NE(v[0].find("memory: kmem_cache_destroy of cache 'cache_a' with 1 objects left"),
		  std::string::npos)
		<< v[0];
	// Cleared here so that the next two findings are again at index 0 and 1.
	sim::clear_violations();

	// Returned to the wrong cache on purpose. It is reported, but the object still stops counting
	// as live; the check at the end depends on that.
	kapi_kmem_cache_free(b, obj);
	page *pg = kapi_alloc_pages(KAPI_GFP_KERNEL, 1, "t");
	// The pages were allocated with order 1. The mismatch is reported, and the whole block is
	// given back nevertheless.
	kapi_free_pages(pg, 0);
	v = sim::violations();
	ASSERT_EQ(v.size(), 2u) << joined(v);
	EXPECT_NE(v[0].find("object of cache 'cache_a' freed to cache 'cache_b'"), std::string::npos) << v[0];
	EXPECT_NE(v[1].find("page of order 1 freed as order 0"), std::string::npos) << v[1];
	sim::clear_violations();
	kapi_kmem_cache_destroy(b);
	EXPECT_TRUE(sim::nothing_live());
}

TEST_F(SimMemory, reset_forgets_leftovers_of_the_previous_test)
{
	void *leak = kapi_kmalloc(8, KAPI_GFP_KERNEL, "t");
	sim::reset();
	EXPECT_TRUE(sim::nothing_live()) << "counts start from zero";
	// The block was allocated before the reset, so its free must not be subtracted from the new
	// counts, which would take them below zero.
	kapi_kfree(leak);
	EXPECT_EQ(sim::live().kmalloc, 0) << "an older block does not count when freed";
}

/* ---- fault injection ---- */

/* Three allocations at two sites and a user copy, undone on failure. */
const char *site_a = "make_thing";
const char *site_b = "make_other";

// uaddr needs eight readable bytes. Every failure returns -ENOMEM, the failed copy too, so a
// caller that wants to know which step failed has to ask sites_failed().
int make_things(unsigned long uaddr)
{
	void *x = kapi_kmalloc(16, KAPI_GFP_KERNEL, site_a);
	if (!x)
		return -ENOMEM;
	void *y = kapi_kmalloc(16, KAPI_GFP_KERNEL, site_b);
	if (!y)
		goto free_x;
	char buf[8];
	// Uses the same site as the first allocation, so a rule for site_a has to name the kind of
	// fault to reach the copy alone.
	if (kapi_copy_from_user(buf, (void *)uaddr, sizeof(buf), site_a))
		goto free_y;
	kapi_kfree(y);
	kapi_kfree(x);
	return 0;
// The labels run into each other in reverse order of allocation: a failed copy frees y and then x,
// a failed second allocation only x.
free_y:
	kapi_kfree(y);
free_x:
	kapi_kfree(x);
	return -ENOMEM;
}

TEST_F(SimMemory, fail_nth_fails_one_hit_or_every_hit_from_it)
{
	struct Case {
		const char *name;
		sim::Fault kind;
		long n;
		bool persistent;
		const char *site;
		std::vector<bool> fails; /* which of 6 allocations fail */
	} cases[] = {
		{"third allocation", sim::Fault::Alloc, 3, false, "", {0, 0, 1, 0, 0, 0}},
		{"third and all later", sim::Fault::Alloc, 3, true, "", {0, 0, 1, 1, 1, 1}},
		{"second hit at site_b only", sim::Fault::Alloc, 2, false, site_b, {0, 0, 0, 1, 0, 0}},
		{"other kinds do not count", sim::Fault::Page, 1, true, "", {0, 0, 0, 0, 0, 0}},
		{"Any counts every kind", sim::Fault::Any, 4, false, "", {0, 0, 0, 1, 0, 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Drops the rule of the case before and restarts the counts, so n is counted from the
		// first allocation of each case.
		sim::clear_faults();
		sim::fail_nth(c.kind, c.n, c.persistent, c.site);
		std::vector<bool> got;
		for (int i = 0; i < 6; i++) {
			// Even rounds use site_a and odd rounds site_b, so the second hit at site_b is round
			// 3, the fourth allocation.
			void *p = kapi_kmalloc(8, KAPI_GFP_KERNEL, i % 2 ? site_b : site_a);
			got.push_back(p == nullptr);
			// A failed round passes null here, which kfree accepts, so no branch is needed.
			kapi_kfree(p);
		}
		EXPECT_EQ(got, c.fails);
		EXPECT_EQ(sim::faults_fired(), (long)std::count(c.fails.begin(), c.fails.end(), true));
	}
	// Six and not 36, because the counts cover only the last case.
	EXPECT_EQ(sim::fault_hits(sim::Fault::Alloc), 6);
	// site_a is hit first but listed second, so the list is not in the order of the hits.
	EXPECT_EQ(sim::sites_hit(sim::Fault::Alloc), (std::vector<std::string>{site_b, site_a}));
}

TEST_F(SimMemory, fail_site_fails_every_kind_there_and_nothing_elsewhere)
{
	sim::Process *p = sim::process_of(sim::current());
	unsigned long u = sim::map_user(p, 8);
	// Limited to the copy: the allocation at the same site succeeds, and the function has to undo
	// two allocations.
	sim::fail_site(site_a, sim::Fault::CopyFromUser);
	EXPECT_EQ(make_things(u), -ENOMEM) << "the copy at site_a fails";
	EXPECT_EQ(sim::sites_failed(), (std::vector<std::string>{"copy_from_user@make_thing"}));
	sim::clear_faults();
	// Without a kind the rule covers every kind at the site, and unlike a single fail_nth it stays
	// in force for later calls.
	sim::fail_site(site_b);
	EXPECT_EQ(make_things(u), -ENOMEM);
	EXPECT_EQ(make_things(u), -ENOMEM) << "every time";
	EXPECT_EQ(sim::faults_fired(), 2);
	sim::clear_faults();
	EXPECT_EQ(make_things(u), 0) << "cleared";
	EXPECT_TRUE(sim::nothing_live());
}

/* The sweep a fault test runs: fail the 1st, 2nd, ... fault point until a
 * run meets no fault, checking after each that nothing leaked. */
TEST_F(SimMemory, fault_sweep_ends_at_the_first_run_without_a_fault)
{
	sim::Process *p = sim::process_of(sim::current());
	unsigned long u = sim::map_user(p, 8);
	int trials = 0;
	// The loop has no bound of its own. With n = 1, 2 and 3 it fails the two allocations and the
	// copy; n = 4 is never reached by a fault, so that run succeeds and ends the sweep.
	for (long n = 1;; n++) {
		sim::clear_faults();
		sim::fail_nth(sim::Fault::Any, n);
		int r = make_things(u);
		// Asks whether a fault fired rather than whether the call failed, so a fault that the
		// function wrongly swallowed would show as a failed check instead of ending the sweep.
		if (sim::faults_fired() == 0) {
			EXPECT_EQ(r, 0) << "no fault, success";
			break;
		}
		trials++;
		EXPECT_EQ(r, -ENOMEM) << "fault point " << n << " fails the call";
		EXPECT_TRUE(sim::nothing_live()) << "fault point " << n << " leaks nothing";
	}
	EXPECT_EQ(trials, 3) << "two allocations and a copy";
}

TEST_F(SimMemory, failed_copy_from_user_zeroes_the_destination)
{
	sim::Process *p = sim::process_of(sim::current());
	unsigned long u = sim::map_user(p, 8);
	// The source is mapped and filled, so only the injected fault can make the copy fail; the 'k'
	// in the destination then shows whether it was really zeroed.
	std::memset(sim::user_ptr(p, u, 8), 'u', 8);
	sim::fail_nth(sim::Fault::CopyFromUser, 1);
	char dst[8];
	std::memset(dst, 'k', sizeof(dst));
	EXPECT_EQ(kapi_copy_from_user(dst, (void *)u, 8, "t"), 8u);
	EXPECT_EQ(std::string(dst, 8), std::string(8, '\0'));
}

} // namespace

namespace
{

/* ---- per-CPU storage ---- */

/* Each possible CPU has its own zeroed copy on cache lines of its own; the
 * storage counts as live and fails at its site; a task runs on its pid's
 * CPU until moved, and interrupts on CPU 0. */
TEST_F(SimMemory, percpu_storage_has_a_copy_per_cpu_and_tasks_run_on_one)
{
	// With one CPU, pid and pid + 1 would give the same CPU and the move below could not be seen.
	ASSERT_GT(kapi_nr_cpu_ids(), 1) << "several CPUs, so that migration can be shown";
	void *p = kapi_alloc_percpu(4, 4, "percpu_site");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sim::live().kmalloc, 1);
	for (int cpu = 0; cpu < kapi_nr_cpu_ids(); cpu++) {
		ASSERT_TRUE(kapi_cpu_possible(cpu));
		auto *c = (unsigned int *)kapi_per_cpu_ptr(p, cpu);
		EXPECT_EQ(*c, 0u) << "zeroed";
		EXPECT_EQ((uintptr_t)c % 64, 0u) << "a cache line of its own";
		// CPU 0 has no predecessor to measure the distance from.
		if (cpu)
			EXPECT_GE((char *)c - (char *)kapi_per_cpu_ptr(p, cpu - 1), 64);
	}
	EXPECT_FALSE(kapi_cpu_possible(kapi_nr_cpu_ids()));
	kapi_free_percpu(p);
	EXPECT_TRUE(sim::nothing_live());
	// The same site name as in the allocation above, which now has to return null.
	sim::fail_site("percpu_site", sim::Fault::Alloc);
	EXPECT_EQ(kapi_alloc_percpu(4, 4, "percpu_site"), nullptr);
	sim::clear_faults();

	sim::Task *t = sim::current();
	EXPECT_EQ(kapi_raw_smp_processor_id(), sim::pid(t) % kapi_nr_cpu_ids());
	// Any number may be passed: it is reduced by the CPU count, as the next check expects.
	sim::set_task_cpu(t, sim::pid(t) + 1);
	EXPECT_EQ(kapi_raw_smp_processor_id(), (sim::pid(t) + 1) % kapi_nr_cpu_ids()) << "moved";
	// Starts at -1 so that the 0 checked below must have been stored by the interrupt function.
	int irq_cpu = -1;
	sim::run_in_irq([&] { irq_cpu = kapi_raw_smp_processor_id(); });
	EXPECT_EQ(irq_cpu, 0);
}

} // namespace
