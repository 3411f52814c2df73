/* The simulated kernel's block layer: the submission loop, bios, disks,
 * file systems on devices and kernel symbols. */
#include "kapi.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Puts "; " after each entry, the last one too, and returns an empty string for an empty list. The
// tests search the result for a finding's text and also compare it with "" to assert that nothing
// was reported.
std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "; ";
	return s;
}

// Each test starts from a fresh simulation and ends with two checks: nothing still allocated and
// no findings. A test that provokes a finding on purpose has to call sim::clear_violations()
// itself, or TearDown fails it.
class SimBlock : public ::testing::Test
{
      protected:
	void SetUp() override { sim::reset(); }
	void TearDown() override
	{
		// Completions run on the interrupt thread and put their bios there. Waiting for them first
		// keeps the counts below from including bios that are about to go.
		sim::irq_sync();
		sim::MemStats m = sim::live();
		EXPECT_TRUE(sim::nothing_live())
			<< "nothing is left behind: bios " << m.bios << ", bio sets " << m.biosets
			<< ", disks " << m.disks << ", pages " << m.pages;
		EXPECT_TRUE(sim::violations().empty())
			<< "no kernel-debug finding: " << joined(sim::violations());
	}

	// The default of 2048 sectors is 1 MiB. Tests with several disks space first_minor by 16,
	// which leaves room for partition minors after each disk's own.
	static gendisk *disk(const char *name, unsigned int first_minor, bool mq = false,
			     unsigned long long sectors = 2048)
	{
		sim::DiskSpec disk_spec;
		disk_spec.name = name;
		disk_spec.first_minor = first_minor;
		disk_spec.blk_mq = mq;
		disk_spec.sectors = sectors;
		gendisk *d = sim::create_disk(disk_spec);
		EXPECT_NE(d, nullptr);
		return d;
	}
};

/* ---- bios the tests build by hand ---- */

struct Pages {
	// Owns the pages of hand-built bios, in the order get() handed them out, so pages[i] backs
	// segment i of a test's only bio. It must outlive the I/O. As a local it is destroyed when the
	// test body returns, ahead of TearDown's count of live pages.
	std::vector<struct page *> pages;
	~Pages()
	{
		for (struct page *p : pages)
			kapi_free_pages(p, 0);
	}
	struct page *get()
	{
		pages.push_back(kapi_alloc_pages(KAPI_GFP_KERNEL | KAPI___GFP_ZERO, 0, "test"));
		return pages.back();
	}
};

// The default end_io. It gives back the reference the allocation returned, so whoever submits such
// a bio must not touch it after it may have completed.
void put_end(struct bio *b)
{
	kapi_bio_put(b);
}

/* A bio of `npages` whole pages (none: no data) at sector, ending with put;
 * from fs_bio_set without waiting for its pool, so also inside an entry. */
struct bio *make_bio(block_device *bdev, unsigned int op, unsigned long long sector, unsigned int npages,
		     Pages &pages, kapi_bio_end_io_t end = put_end, void *priv = nullptr,
		     kapi_bio_set *set = nullptr)
{
	// npages is also the vector capacity, so each page added below finds a free entry. One page is
	// 8 sectors: npages of 2 at sector 8 covers sectors 8 to 23 and leaves bi_size at 8192. With 0
	// pages bi_size stays 0 unless the caller sets it.
	struct bio *b = kapi_bio_alloc_bioset(KAPI_GFP_NOWAIT, (unsigned short)npages,
					      set ? set : kapi_fs_bio_set(), "test");
	kapi_bio_set_dev(b, bdev);
	kapi_bio_set_opf(b, op);
	kapi_bio_iter(b)->bi_sector = sector;
	for (unsigned int i = 0; i < npages; i++)
		EXPECT_EQ(kapi_bio_add_page(b, pages.get(), 4096, 0), 4096);
	kapi_bio_set_end_io(b, end);
	kapi_bio_set_private(b, priv);
	return b;
}

// Repeatable test data. The i * 7 part repeats every 256 bytes, so without i / 512 every sector
// would be identical and a read of the wrong sector would go unnoticed. With seed 5, byte 0 is 5
// and byte 512 is 5 + 3584 + 1, which is 6 modulo 256.
std::vector<unsigned char> pattern(size_t n, unsigned char seed)
{
	std::vector<unsigned char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)(seed + i * 7 + i / 512);
	return v;
}

/* ---- the submission loop ---- */

/* Entry calls seen, as "disk:bio". */
std::mutex calls_lock;
std::vector<std::string> calls;
// Appends under the lock. The tests clear and read the vector without it, which works because they
// do so only before the outer submit starts or after it has returned, when no entry is running.
void record(const std::string &s)
{
	std::lock_guard<std::mutex> g(calls_lock);
	calls.push_back(s);
}

struct LoopScene {
	gendisk *disks[3];
	// Copies of each disk's own table with submit_bio replaced. Index i ties together the disk,
	// its table and the entry function that records for it.
	kapi_bdops tables[3];
	Pages pages;
};
// Entry functions receive only a bio, so the scene reaches them through this pointer. It points at
// a local of the running test and is valid only during that test.
LoopScene *scene;

// In the submission tests the private field holds the bio's name, a string literal. The entries
// clear the field before passing the bio on, so the name has to be read before that.
const char *name_of(struct bio *b)
{
	return static_cast<const char *>(kapi_bio_private(b));
}

// Follows the list from its head through the bios' next links, which gives the order they will be
// taken in, such as "b2,a1,a2". An empty list gives "".
std::string names(const kapi_bio_list &l)
{
	std::string s;
	for (struct bio *b = l.head; b; b = kapi_bio_next(b))
		s += std::string(s.empty() ? "" : ",") + name_of(b);
	return s;
}

// Called from inside an entry. The child is not run here: it joins current->bio_list[0], and the
// outer loop takes it up once the running entry has returned.
void submit_child(int disk, const char *name)
{
	struct bio *c = make_bio(kapi_disk_part0(scene->disks[disk]), KAPI_REQ_OP_READ, 0, 0, scene->pages);
	// Private data is a plain void pointer, hence the cast. Nothing writes through it, and the
	// literal outlives the bio.
	kapi_bio_set_private(c, const_cast<char *>(name));
	EXPECT_EQ(kapi_submit_bio_noacct(c), KAPI_BLK_QC_T_NONE) << "inside the loop a submit only queues";
	EXPECT_EQ(kapi_current_bio_list()[0].tail, c) << name << " waits at the tail of current->bio_list[0]";
}

/*
 * Inside an entry, with fs_bio_set's bios parked: an allocation that may
 * wait for that set's pool (which has no rescuer) is a finding, and so is
 * one whose reclaim may start block I/O.
 */
void allocations_beside_parked_bios()
{
	// KAPI_GFP_NOIO may still sleep, so it can wait for the bio pool, while KAPI_GFP_NOWAIT
	// cannot. For kmalloc the line is drawn elsewhere: KAPI_GFP_NOFS still permits reclaim to
	// start I/O and KAPI_GFP_NOIO does not.
	struct {
		std::function<void()> alloc;
		const char *finding; /* null: none */
	} cases[] = {
		{[] { kapi_bio_put(kapi_bio_alloc_bioset(KAPI_GFP_NOIO, 0, kapi_fs_bio_set(), "test")); },
		 "block: bio_alloc_bioset may wait for a bio parked on current->bio_list"},
		{[] { kapi_bio_put(kapi_bio_alloc_bioset(KAPI_GFP_NOWAIT, 0, kapi_fs_bio_set(), "test")); },
		 nullptr},
		{[] { kapi_kfree(kapi_kmalloc(64, KAPI_GFP_NOFS, "test")); },
		 "memory: kmalloc with __GFP_IO inside submit_bio"},
		{[] { kapi_kfree(kapi_kmalloc(64, KAPI_GFP_NOIO, "test")); }, nullptr},
	};
	// Findings are cleared after each case, so one case's report cannot satisfy or spoil the next.
	// The first case relies on none being recorded beforehand only for its message; the null cases
	// need an empty list to compare with "".
	for (auto &c : cases) {
		c.alloc();
		std::string found = joined(sim::violations());
		if (c.finding)
			EXPECT_NE(found.find(c.finding), std::string::npos) << found;
		else
			EXPECT_EQ(found, "");
		sim::clear_violations();
	}
}

/* The entries submit children by plan, then hand the bio to the disk. */
kapi_blk_qc_t loop_entry(int disk, struct bio *b)
{
	// Copied before the private field is cleared further down, since the comparisons and the
	// record need the name.
	std::string n = name_of(b);
	record(std::string(1, (char)('A' + disk)) + ":" + n);
	kapi_bio_list *l = kapi_current_bio_list();
	EXPECT_NE(l, nullptr) << "an entry runs with current->bio_list set";
	// The children go in mixed order, a1, b1, a2, b2, so that the expected result can only come
	// from sorting by queue. The loop puts b1 and b2 ahead of a1 and a2, and b1 is the next to
	// run.
	if (n == "a0") {
		EXPECT_EQ(names(l[1]), "") << "nothing was pending before the first entry";
		submit_child(0, "a1");
		submit_child(1, "b1");
		submit_child(0, "a2");
		submit_child(1, "b2");
	} else if (n == "b1") {
		// Bio b1 itself has already been taken off, so three of the four children are left. They
		// moved to bio_list[1] so that bio_list[0] collects only what this entry submits.
		EXPECT_EQ(names(l[1]), "b2,a1,a2") << "what was pending waits in current->bio_list[1]";
		submit_child(1, "b3");
		submit_child(2, "c1");
		allocations_beside_parked_bios();
	}
	kapi_bio_set_private(b, nullptr);
	// Hands the bio to the simulated disk's own entry, as the replaced table would have done. The
	// address comes as a number and is cast back to the entry's type. Without this step the bio
	// would never complete.
	return kapi_call_submit_bio(reinterpret_cast<kapi_submit_bio_fn>(sim::simdisk_submit_bio_addr()), b);
}
// The bio alone does not tell loop_entry which table it came through, so each disk gets a function
// of its own that passes its index.
kapi_blk_qc_t entry_a(struct bio *b)
{
	return loop_entry(0, b);
}
kapi_blk_qc_t entry_b(struct bio *b)
{
	return loop_entry(1, b);
}
kapi_blk_qc_t entry_c(struct bio *b)
{
	return loop_entry(2, b);
}

TEST_F(SimBlock, submit_loop_orders_lower_queues_then_same_queue_then_pending)
{
	LoopScene s;
	scene = &s;
	calls.clear();
	kapi_submit_bio_fn entries[3] = {entry_a, entry_b, entry_c};
	const char *names3[3] = {"sda", "sdb", "sdc"};
	for (int i = 0; i < 3; i++) {
		s.disks[i] = disk(names3[i], 16 * i);
		// Copying first keeps the driver's other entries. The table goes live on the disk only
		// after submit_bio is set, so no bio can meet a half-prepared one.
		kapi_bdops_copy(&s.tables[i], kapi_disk_fops(s.disks[i]));
		kapi_bdops_set_submit_bio(&s.tables[i], entries[i]);
		kapi_disk_set_fops(s.disks[i], &s.tables[i]);
	}
	struct bio *top = make_bio(kapi_disk_part0(s.disks[0]), KAPI_REQ_OP_READ, 0, 0, s.pages);
	kapi_bio_set_private(top, const_cast<char *>("a0"));
	EXPECT_EQ(kapi_current_bio_list(), nullptr) << "no list outside the loop";
	// This outermost call runs the whole loop before it returns, so every entry call is already
	// recorded when the order is compared.
	kapi_submit_bio_noacct(top);
	EXPECT_EQ(kapi_current_bio_list(), nullptr) << "the loop takes its lists down when it ends";
	// After a0 the queue is b1, b2, a1, a2. b1 then submits b3 to its own queue and c1 to another:
	// c1 goes first, b3 next, and the pending b2, a1, a2 follow.
	std::vector<std::string> want = {"A:a0", "B:b1", "C:c1", "B:b3", "B:b2", "A:a1", "A:a2"};
	EXPECT_EQ(calls, want) << "other queues first, then the same queue, then what was pending";
	sim::irq_sync();
}

int replaced_calls;
// At file scope because the disk still points at it when the test body has returned.
kapi_bdops second_table;
gendisk *replaced_disk;
Pages *replaced_pages;

kapi_blk_qc_t second_entry(struct bio *b)
{
	record(std::string("second:") + name_of(b));
	kapi_bio_set_private(b, nullptr);
	return kapi_call_submit_bio(reinterpret_cast<kapi_submit_bio_fn>(sim::simdisk_submit_bio_addr()), b);
}

// Replaces the table while a call through the old one is still running. That call carries on
// undisturbed, and x2 is only queued here; the loop looks up the disk's table when it takes x2 up,
// and by then finds second_table.
kapi_blk_qc_t first_entry(struct bio *b)
{
	record(std::string("first:") + name_of(b));
	kapi_disk_set_fops(replaced_disk, &second_table);
	struct bio *next = make_bio(kapi_disk_part0(replaced_disk), KAPI_REQ_OP_READ, 0, 0, *replaced_pages);
	kapi_bio_set_private(next, const_cast<char *>("x2"));
	kapi_submit_bio_noacct(next);
	kapi_bio_set_private(b, nullptr);
	return kapi_call_submit_bio(reinterpret_cast<kapi_submit_bio_fn>(sim::simdisk_submit_bio_addr()), b);
}

TEST_F(SimBlock, replaced_table_takes_effect_for_the_next_bio_and_copies_carry_every_entry)
{
	Pages pages;
	replaced_pages = &pages;
	calls.clear();
	replaced_disk = disk("sda", 0);
	// The driver's own table is never written to. It stays the reference for both copies and for
	// the expected view built below.
	const kapi_bdops *own = kapi_disk_fops(replaced_disk);
	static kapi_bdops first;
	kapi_bdops_copy(&first, own);
	EXPECT_EQ(sim::bdops_view(&first), sim::bdops_view(own)) << "a copy holds every entry of the table";
	EXPECT_NE(sim::bdops_view(own).getgeo, 0UL) << "the driver's table has more than the entries we set";
	kapi_bdops_set_submit_bio(&first, first_entry);
	// The expected view is the original with one field exchanged, so the comparison also fails if
	// the setter disturbs another entry.
	sim::BdopsView changed = sim::bdops_view(own);
	changed.submit_bio = reinterpret_cast<unsigned long>(first_entry);
	EXPECT_EQ(sim::bdops_view(&first), changed) << "setting submit_bio changes that entry alone";
	kapi_bdops_copy(&second_table, own);
	kapi_bdops_set_submit_bio(&second_table, second_entry);
	kapi_disk_set_fops(replaced_disk, &first);

	struct bio *b = make_bio(kapi_disk_part0(replaced_disk), KAPI_REQ_OP_READ, 0, 0, pages);
	kapi_bio_set_private(b, const_cast<char *>("x1"));
	kapi_submit_bio_noacct(b);
	EXPECT_EQ(calls, (std::vector<std::string>{"first:x1", "second:x2"}))
		<< "a bio queued after the table was replaced goes to the new table";
	EXPECT_EQ(kapi_disk_fops(replaced_disk), &second_table);
	sim::irq_sync();
}

/* ---- the disks' own I/O ---- */

struct IterSeen {
	// The fields are atomic because the interrupt thread writes them and the test thread reads
	// them. The -1 starting values tell "never ran" apart from pid 0 and from may_sleep 0, which
	// are both expected results.
	std::atomic<int> ends{0};
	std::atomic<unsigned int> size{0};
	std::atomic<int> pid{-1};
	std::atomic<int> may_sleep{-1};
};

// Everything is read from the bio before the put, which may free it. The count goes up last, so a
// reader who sees ends at 1 also sees the other fields filled.
void iter_end(struct bio *b)
{
	auto *seen = static_cast<IterSeen *>(kapi_bio_private(b));
	seen->size = kapi_bio_iter(b)->bi_size;
	seen->pid = kapi_task_pid(kapi_get_current());
	seen->may_sleep = kapi_may_sleep();
	seen->ends++;
	kapi_bio_put(b);
}

TEST_F(SimBlock, blk_mq_and_bio_based_disks_move_data_and_complete_in_interrupt_context)
{
	char path[] = "/tmp/simblock-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	struct Case {
		const char *name;
		bool mq;
		bool file;
		bool sparse;
	};
	unsigned int minor = 0;
	for (Case c :
	     {Case{"bio-based disk", false, false, false}, Case{"blk-mq disk", true, false, false},
	      Case{"disk in a host file", false, true, false}, Case{"sparse disk", false, false, true}}) {
		SCOPED_TRACE(c.name);
		bool mq = c.mq;
		sim::DiskSpec disk_spec;
		// The disks of earlier rounds stay registered, so each round needs its own range of
		// minors: 0, 16, 32 and 48. The extra disk after the loop takes 64.
		disk_spec.first_minor = minor;
		minor += 16;
		disk_spec.blk_mq = mq;
		disk_spec.physical_block_size = 4096;
		if (c.file)
			disk_spec.backing_file = path;
		disk_spec.sparse = c.sparse;
		gendisk *d = sim::create_disk(disk_spec);
		ASSERT_NE(d, nullptr);
		block_device *bdev = kapi_disk_part0(d);
		EXPECT_EQ(kapi_queue_physical_block_size(kapi_disk_queue(d)), 4096u);
		const kapi_bdops *ops = kapi_disk_fops(d);
		EXPECT_EQ(kapi_bdops_submit_bio(ops) == nullptr, mq)
			<< "only a blk-mq disk's table lacks submit_bio";

		/* Segments that are not whole pages and run over page ends. */
		sim::IoOpts odd;
		// A segment of 1536 bytes starting at page offset 3584 ends at 5120, so its last 1024
		// bytes lie in the next page. The 12288 bytes make eight such segments.
		odd.segment = 1536;
		odd.page_offset = 3584;
		std::vector<unsigned char> data = pattern(12288, mq ? 3 : 5);
		ASSERT_EQ(sim::blk_write(bdev, 4096, data.data(), data.size(), odd), 0);
		EXPECT_EQ(sim::disk_store_bytes(d, 4096, data.size()), data) << "writes reach the contents";
		if (c.file) {
			// Read through the descriptor from mkstemp, not through the simulation, so the check
			// shows what is really in the host file.
			std::vector<unsigned char> host(data.size());
			ASSERT_EQ(pread(fd, host.data(), host.size(), 4096), (ssize_t)host.size());
			EXPECT_EQ(host, data) << "a file-backed disk keeps its contents in the host file";
		}
		std::vector<unsigned char> back(data.size());
		ASSERT_EQ(sim::blk_read(bdev, 4096, back.data(), back.size(), odd), 0);
		EXPECT_EQ(back, data) << "reads return the contents";
		for (const sim::DiskIo &io : sim::disk_io_log(d))
			EXPECT_EQ(io.blk_mq, mq)
				<< "requests of a table without submit_bio reach blk_mq_submit_bio";

		Pages pages;
		IterSeen seen;
		// Sector 8 is byte 4096, where the data above was written, so the first page must match
		// the start of data. The second page is needed only for the 8192-byte iterator check.
		struct bio *b = make_bio(bdev, KAPI_REQ_OP_READ, 8, 2, pages, iter_end, &seen);
		kapi_submit_bio_noacct(b);
		// Besides making the results readable, this keeps seen and pages alive until the
		// completion has finished with them; both go out of scope at the end of the round.
		sim::irq_sync();
		EXPECT_EQ(seen.ends.load(), 1);
		EXPECT_EQ(seen.size.load(), mq ? 0u : 8192u) << "a blk-mq completion advances the iterator "
								"over the bio, a bio-based one leaves it";
		EXPECT_EQ(seen.pid.load(), 0) << "completions run on the interrupt thread";
		EXPECT_EQ(seen.may_sleep.load(), 0) << "completion context may not sleep";
		EXPECT_EQ(std::memcmp(kapi_page_address(pages.pages[0]), data.data() + 4096 - 4096, 4096), 0)
			<< "the hand-made read got sectors 8..15";
	}
	close(fd);
	unlink(path);
	/* blk_mq_submit_bio is a real entry: calling it for a bio-based disk is
	 * a finding, and the bio fails. */
	gendisk *plain = disk("sdd", 64);
	Pages pages;
	IterSeen seen;
	struct bio *b = make_bio(kapi_disk_part0(plain), KAPI_REQ_OP_READ, 0, 1, pages, iter_end, &seen);
	// Calls the entry directly, past the submission loop and the disk's table, because the table
	// of a bio-based disk would never lead there.
	kapi_call_submit_bio(reinterpret_cast<kapi_submit_bio_fn>(sim::blk_mq_submit_bio_addr()), b);
	sim::irq_sync();
	EXPECT_EQ(seen.ends.load(), 1);
	EXPECT_NE(joined(sim::violations()).find("block: blk_mq_submit_bio"), std::string::npos);
	sim::clear_violations();
}

/* A bio of no data (discard, write-zeroes) over bytes [offset, offset + len). */
void zero_range(block_device *bdev, unsigned int op, unsigned long long offset, unsigned int len)
{
	Pages none;
	IterSeen seen;
	struct bio *b = make_bio(bdev, op, offset / 512, 0, none, iter_end, &seen);
	kapi_bio_iter(b)->bi_size = len;
	kapi_submit_bio_noacct(b);
	sim::irq_sync();
	EXPECT_EQ(seen.ends.load(), 1);
}

TEST_F(SimBlock, sparse_disk_of_16_tib_keeps_what_was_written_and_zeroes_the_rest)
{
	/* The same writes and zeroings on a memory disk and on a sparse one
	 * must leave the same contents; a 16 TiB one shows its far end too. */
	const unsigned long long tib16 = 16ULL << 40;
	// 64 sectors are 32768 bytes, exactly the window that is compared after each step.
	gendisk *dense = disk("sdb", 0, false, 64);
	sim::DiskSpec desc;
	desc.name = "sdc";
	desc.first_minor = 16;
	desc.sectors = tib16 / 512;
	desc.sparse = true;
	gendisk *big = sim::create_disk(desc);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(kapi_bdev_size(kapi_disk_part0(big)), (long long)tib16);

	// In bytes, the steps write [3584, 12800), discard page 1 [4096, 8192), zero [7680, 8704)
	// across pages 1 and 2, write [5120, 5632) back into page 1, and discard the untouched pages 4
	// and 5. Their order matters: later steps depend on what earlier ones left in a page.
	struct Step {
		const char *name;
		unsigned int op;
		unsigned long long offset;
		unsigned int len;
	} steps[] = {
		{"a write across page ends", KAPI_REQ_OP_WRITE, 3584, 9216},
		{"a discard of one whole page among written ones", KAPI_REQ_OP_DISCARD, 4096, 4096},
		{"write-zeroes of parts of two pages", KAPI_REQ_OP_WRITE_ZEROES, 7680, 1024},
		{"a write into a discarded page", KAPI_REQ_OP_WRITE, 5120, 512},
		{"a discard of pages never written", KAPI_REQ_OP_DISCARD, 16384, 8192},
	};
	unsigned char seed = 1;
	// The second base is the last 32 KiB of the big disk. No step reaches past offset 24576, so
	// both bases stay inside the device.
	for (unsigned long long base : {0ULL, tib16 - 32768}) {
		for (const Step &st : steps) {
			SCOPED_TRACE(st.name);
			for (gendisk *d : {dense, big}) {
				block_device *bdev = kapi_disk_part0(d);
				// Only the big disk is shifted by base. The small one replays the same steps from
				// offset 0 and serves as the model for either window.
				unsigned long long at = (d == big ? base : 0) + st.offset;
				if (st.op == KAPI_REQ_OP_WRITE) {
					std::vector<unsigned char> data = pattern(st.len, seed);
					ASSERT_EQ(sim::blk_write(bdev, at, data.data(), data.size()), 0);
				} else {
					zero_range(bdev, st.op, at, st.len);
				}
			}
			// A new seed for each step makes stale data from an earlier write differ from what the
			// current step wrote.
			seed++;
			std::vector<unsigned char> back(32768);
			ASSERT_EQ(sim::blk_read(kapi_disk_part0(big), base, back.data(), back.size()), 0);
			EXPECT_EQ(back, sim::disk_store_bytes(dense, 0, 32768))
				<< "at " << base << ": the sparse disk holds what a memory disk holds";
		}
		/* The dense disk starts over for the far end. */
		std::vector<unsigned char> zeroes(32768);
		// The far window of the big disk has never been written and reads as zeroes, so the model
		// has to return to zeroes as well. This writes the contents directly, without a bio.
		sim::disk_store_write(dense, 0, zeroes.data(), zeroes.size());
	}
	EXPECT_EQ(sim::disk_store_bytes(big, tib16 / 2, 4096), std::vector<unsigned char>(4096))
		<< "never-written blocks read as zeroes";
}

// Sleeps on purpose where sleeping is forbidden, then still puts the bio, so that the finding is
// the only thing the test leaves behind.
void sleeping_end(struct bio *b)
{
	kapi_msleep(1);
	kapi_bio_put(b);
}

TEST_F(SimBlock, sleeping_in_a_completion_is_reported)
{
	gendisk *d = disk("sda", 0);
	Pages pages;
	kapi_submit_bio_noacct(make_bio(kapi_disk_part0(d), KAPI_REQ_OP_READ, 0, 1, pages, sleeping_end));
	// The finding is recorded while the completion runs on the interrupt thread, so it can be
	// looked for only after this wait.
	sim::irq_sync();
	EXPECT_NE(joined(sim::violations()).find("sleep-in-atomic: msleep"), std::string::npos)
		<< "a completion that sleeps is a finding";
	sim::clear_violations();
}

/* ---- split, chain and the completion count ---- */

struct ParentSeen {
	std::atomic<int> ends{0};
	std::atomic<int> status{-1};
};

// The status is stored before the count is raised, so a reader who sees the end also sees its
// status.
void parent_end(struct bio *b)
{
	auto *seen = static_cast<ParentSeen *>(kapi_bio_private(b));
	seen->status = kapi_bio_status(b);
	seen->ends++;
	kapi_bio_put(b);
}

TEST_F(SimBlock, split_pieces_complete_the_parent_once_and_pass_on_their_error)
{
	struct Case {
		const char *name;
		long long failing_sector; /* -1: none */
	};
	// The four pages cover sectors 0 to 31 in parts of eight. Sector 9 falls in the second piece,
	// 8 to 15, and sector 30 in the rest, 24 to 31, which the parent carries itself.
	for (Case c : {Case{"all pieces good", -1}, Case{"second piece fails", 9}, Case{"rest fails", 30}}) {
		SCOPED_TRACE(c.name);
		// Drops the previous round's disk, so the same name and minor can be used again and no
		// earlier fault remains set.
		sim::reset();
		gendisk *d = disk("sda", 0);
		std::vector<unsigned char> data = pattern(16384, 11);
		sim::disk_store_write(d, 0, data.data(), data.size());
		if (c.failing_sector >= 0)
			sim::fail_disk_io(d, (unsigned long long)c.failing_sector, 1, true, false);
		// With completions held, all four parts are outstanding together, and the test decides
		// when each one ends.
		sim::hold_completions(d);

		Pages pages;
		ParentSeen seen;
		struct bio *parent =
			make_bio(kapi_disk_part0(d), KAPI_REQ_OP_READ, 0, 4, pages, parent_end, &seen);
		int pieces = 0;
		// Every split takes 8 sectors, or 4096 bytes, off the front: 16384 shrinks to 12288, 8192
		// and 4096. The loop stops there, with three pieces split off and the last page left in
		// the parent.
		while (kapi_bio_iter(parent)->bi_size > 4096) {
			struct bio *piece =
				kapi_bio_split(parent, 8, KAPI_GFP_NOIO, kapi_fs_bio_set(), "test");
			ASSERT_NE(piece, nullptr);
			EXPECT_EQ(kapi_bio_io_vec(piece), kapi_bio_io_vec(parent))
				<< "a piece shares the vector";
			EXPECT_EQ(kapi_bio_iter(piece)->bi_sector, (kapi_sector_t)(8 * pieces));
			// Chaining comes before the piece is submitted, so the parent's count already includes
			// it when it completes. Otherwise the parent could end without waiting for it.
			kapi_bio_chain(piece, parent);
			kapi_submit_bio_noacct(piece);
			pieces++;
		}
		EXPECT_EQ(kapi_bio_iter(parent)->bi_sector, 24u) << "the parent is advanced past its pieces";
		EXPECT_EQ(kapi_bio_iter(parent)->bi_idx, 3u);
		EXPECT_EQ(sim::bio_remaining(parent), 4) << "one count per piece and one of its own";
		kapi_submit_bio_noacct(parent);
		ASSERT_EQ(sim::held_completions(d), 4u);

		/* The parent's own completion first, then the pieces one by one. */
		std::vector<sim::DiskIo> log = sim::disk_io_log(d);
		// The count is checked before each release, also before the fourth, so an early end after
		// any of the first three is caught.
		for (int left = 4; left > 0; left--) {
			EXPECT_EQ(seen.ends.load(), 0) << "the parent waits for every piece and itself";
			ASSERT_TRUE(sim::release_completion(d));
		}
		EXPECT_FALSE(sim::release_completion(d)) << "nothing more is held";
		EXPECT_EQ(seen.ends.load(), 1) << "the parent completes exactly once";
		EXPECT_EQ(seen.status.load(), c.failing_sector >= 0 ? KAPI_BLK_STS_IOERR : KAPI_BLK_STS_OK)
			<< "a piece's error becomes the parent's";
		// Contents are compared only in the round without a fault, since a failed read promises
		// nothing about its pages.
		if (c.failing_sector < 0)
			for (int i = 0; i < 4; i++)
				EXPECT_EQ(std::memcmp(kapi_page_address(pages.pages[i]),
						      data.data() + 4096 * i, 4096),
					  0)
					<< "piece " << i << " filled its part of the shared pages";
		EXPECT_FALSE(sim::bio_chained(parent) && seen.ends.load() == 0);
		sim::hold_completions(d, false);
	}
}

/* An end_io that takes a bio on a detour and completes it again, as a
 * stacking driver's forwarded read does. */
struct Detour {
	// The end_io and private data that the bio had before the detour. Each detoured bio owns one
	// Detour, which its completion deletes.
	kapi_bio_end_io_t end;
	void *priv;
};
std::atomic<int> detours;

// Puts the original end_io and private data back before ending the bio again; otherwise the second
// kapi_bio_endio would come straight back here with a deleted Detour.
void detour_end(struct bio *b)
{
	auto *d = static_cast<Detour *>(kapi_bio_private(b));
	kapi_bio_set_end_io(b, d->end);
	kapi_bio_set_private(b, d->priv);
	delete d;
	detours++;
	// A chained parent's count has reached zero by the time its end_io runs. One is added for the
	// kapi_bio_endio below to take off again, so it ends once more and the count does not drop
	// below zero.
	kapi_bio_inc_remaining(b);
	kapi_bio_endio(b);
}

// Saves whatever end_io is set at this moment. For a piece it must therefore come after
// kapi_bio_chain, which sets the piece's end_io and private data itself.
void take_detour(struct bio *b)
{
	auto *d = new Detour{kapi_bio_end_io(b), kapi_bio_private(b)};
	kapi_bio_set_end_io(b, detour_end);
	kapi_bio_set_private(b, d);
}

TEST_F(SimBlock, completing_a_bio_again_after_raising_remaining_ends_it_once)
{
	gendisk *d = disk("sda", 0);
	block_device *bdev = kapi_disk_part0(d);
	Pages pages;
	detours = 0;

	ParentSeen single;
	struct bio *b = make_bio(bdev, KAPI_REQ_OP_READ, 0, 1, pages, parent_end, &single);
	take_detour(b);
	kapi_submit_bio_noacct(b);
	sim::irq_sync();
	EXPECT_EQ(single.ends.load(), 1) << "an unchained bio completed twice ends once";

	/* Both the piece (whose end_io is the chain's) and the rest take the
	 * detour; the parent still ends once, after both. */
	ParentSeen parent_seen;
	struct bio *parent = make_bio(bdev, KAPI_REQ_OP_READ, 0, 2, pages, parent_end, &parent_seen);
	struct bio *piece = kapi_bio_split(parent, 8, KAPI_GFP_NOIO, kapi_fs_bio_set(), "test");
	kapi_bio_chain(piece, parent);
	take_detour(piece);
	take_detour(parent);
	sim::hold_completions(d);
	kapi_submit_bio_noacct(piece);
	kapi_submit_bio_noacct(parent);
	ASSERT_TRUE(sim::release_completion(d));
	EXPECT_EQ(parent_seen.ends.load(), 0) << "the parent waits for its own part";
	ASSERT_TRUE(sim::release_completion(d));
	EXPECT_EQ(parent_seen.ends.load(), 1) << "the parent ends exactly once";
	// One detour each for the single bio, the piece and the parent. The parent's runs only once
	// because its end_io is not called until both parts are done.
	EXPECT_EQ(detours.load(), 3);
	sim::hold_completions(d, false);
}

/* ---- partitions ---- */

struct RemapSeen {
	std::atomic<int> ends{0};
	block_device *bdev = nullptr;
	bool remapped = false;
	int status = -1;
};

// Does not put the bio, unlike the other end functions here: the test submits the same bio several
// times and puts it itself at the end. The plain fields are filled before the atomic count goes
// up.
void remap_end(struct bio *b)
{
	auto *s = static_cast<RemapSeen *>(kapi_bio_private(b));
	s->bdev = kapi_bio_bdev(b);
	s->remapped = sim::bio_remapped(b);
	s->status = kapi_bio_status(b);
	s->ends++;
}

TEST_F(SimBlock, partition_bios_are_remapped_once_until_pointed_at_the_partition_again)
{
	gendisk *d = disk("sda", 0, false, 8192);
	block_device *part = sim::add_partition(d, 1, 2048, 4096);
	ASSERT_NE(part, nullptr);
	// Device numbers carry the major above bit 20. This is major 8 with minor 1, the disk's first
	// minor 0 plus the partition number.
	EXPECT_EQ(kapi_bdev_dev(part), (kapi_u32)((8u << 20) | 1));
	EXPECT_EQ(kapi_bdev_disk(part), d);
	EXPECT_EQ(kapi_bdev_start_sect(part), 2048u);
	EXPECT_EQ(kapi_bdev_size(part), 4096LL * 512);
	EXPECT_EQ(sim::lookup_bdev((8u << 20) | 1), part);

	std::vector<unsigned char> data = pattern(4096, 1);
	ASSERT_EQ(sim::blk_write(part, 512, data.data(), data.size()), 0);
	EXPECT_EQ(sim::disk_store_bytes(d, (2048 + 1) * 512, data.size()), data)
		<< "partition sector 1 is disk sector 2049";

	Pages pages;
	RemapSeen seen;
	struct bio *b = make_bio(part, KAPI_REQ_OP_READ, 8, 1, pages, remap_end, &seen);
	// Removes the earlier write from the log, so that it holds just the three reads made through
	// resubmit.
	sim::clear_disk_io_log(d);
	auto resubmit = [&](bool repoint) {
		seen.ends = 0;
		// The first submission turned sector 8 into 2056, so pointing the bio at the partition
		// again also requires the partition-relative sector to be restored.
		if (repoint) {
			kapi_bio_set_dev(b, part);
			kapi_bio_iter(b)->bi_sector = 8;
			EXPECT_FALSE(sim::bio_remapped(b)) << "bio_set_dev clears BIO_REMAPPED";
		}
		// Rewinds the iterator for another full page but leaves bi_sector alone, because the
		// second submission is meant to go out with the sector the first one left.
		kapi_bvec_iter *it = kapi_bio_iter(b);
		it->bi_size = 4096;
		it->bi_idx = 0;
		it->bi_bvec_done = 0;
		kapi_submit_bio_noacct(b);
		sim::irq_sync();
		EXPECT_EQ(seen.ends.load(), 1);
	};
	resubmit(false);
	EXPECT_EQ(seen.bdev, part) << "bi_bdev stays the partition";
	EXPECT_TRUE(seen.remapped);
	EXPECT_EQ(kapi_bio_iter(b)->bi_sector, 2056u) << "the sector became the disk's";
	// The sector is already 2056 here. A second remapping would add 2048 again and show up in the
	// log as 4104.
	resubmit(false);
	resubmit(true);
	std::vector<unsigned long long> sectors;
	for (const sim::DiskIo &io : sim::disk_io_log(d))
		sectors.push_back(io.sector);
	EXPECT_EQ(sectors, (std::vector<unsigned long long>{2056, 2056, 2056}))
		<< "a remapped bio is not remapped again; one pointed at the partition anew is";

	/* Beyond the partition's end: ended at submission with an error. */
	seen.ends = 0;
	kapi_bio_set_dev(b, part);
	// The partition has sectors 0 to 4095. Eight sectors from 4095 would reach 4103, so just the
	// first one fits.
	kapi_bio_iter(b)->bi_sector = 4095;
	kapi_bio_iter(b)->bi_size = 4096;
	kapi_bio_iter(b)->bi_idx = 0;
	kapi_submit_bio_noacct(b);
	// Checked without waiting for interrupts, since the bio is ended inside the submit call and
	// never reaches the disk.
	EXPECT_EQ(seen.ends.load(), 1);
	EXPECT_EQ(seen.status, KAPI_BLK_STS_IOERR) << "a bio beyond the device's end fails";
	kapi_bio_put(b);
}

/* ---- file systems ---- */

TEST_F(SimBlock, freeze_holds_file_system_writes_until_thaw_but_not_raw_writes)
{
	gendisk *d = disk("sda", 0, false, 8192);
	block_device *part = sim::add_partition(d, 1, 2048, 4096);
	EXPECT_EQ(kapi_bdev_super(part), nullptr) << "nothing mounted yet";
	super_block *sb = sim::mount_fs(part, 1024);
	EXPECT_EQ(kapi_bdev_super(part), sb);
	EXPECT_EQ(kapi_sb_blocksize(sb), 1024u);

	ASSERT_EQ(kapi_freeze_bdev(part), 0);
	ASSERT_EQ(kapi_freeze_bdev(part), 0);
	EXPECT_EQ(sim::freeze_count(part), 2) << "freezes nest";
	EXPECT_EQ(kapi_thaw_bdev(part), 0);
	EXPECT_TRUE(sim::fs_frozen(part)) << "one thaw of two leaves it frozen";

	std::vector<unsigned char> fs_data = pattern(4096, 7), raw_data = pattern(4096, 9);
	sim::Process *writer = sim::create_process("writer");
	sim::IoOpts fs;
	fs.through_fs = true;
	// Starts at -1 so that it cannot be mistaken for the success value 0.
	int fs_result = -1;
	std::thread t = sim::spawn(sim::main_task(writer), [&] {
		fs_result = sim::blk_write(part, 0, fs_data.data(), fs_data.size(), fs);
	});
	// Makes sure the writer has really reached the frozen file system. Without this wait, the
	// check that its data is not on the disk could pass just because the thread had not started
	// yet.
	ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(writer)))
		<< "a file-system write waits while frozen";
	EXPECT_EQ(sim::blk_write(part, 8192, raw_data.data(), raw_data.size()), 0)
		<< "a raw block write is not held";
	EXPECT_EQ(sim::disk_store_bytes(d, 2048 * 512 + 8192, 4096), raw_data);
	EXPECT_NE(sim::disk_store_bytes(d, 2048 * 512, 4096), fs_data)
		<< "no file-system write reached the disk";

	EXPECT_EQ(kapi_thaw_bdev(part), 0);
	// fs_result is a plain int written by the other thread, so it is read only after the join.
	t.join();
	EXPECT_EQ(fs_result, 0);
	EXPECT_EQ(sim::disk_store_bytes(d, 2048 * 512, 4096), fs_data)
		<< "the held write goes on after the thaw";
	EXPECT_EQ(kapi_thaw_bdev(part), -KAPI_EINVAL) << "thawing a device that is not frozen";

	/* A freeze waits for a file-system write in progress. */
	sim::hold_completions(d);
	// Starts the write without waiting for it. With completions held it stays in flight, which is
	// the state the freeze has to wait out.
	sim::BlockIo *io = sim::blk_start(part, true, 0, fs_data.data(), fs_data.size(), fs);
	sim::Process *freezer = sim::create_process("freezer");
	int frozen = -1;
	std::thread f = sim::spawn(sim::main_task(freezer), [&] { frozen = kapi_freeze_bdev(part); });
	ASSERT_TRUE(sim::wait_until_sleeping(sim::main_task(freezer)));
	EXPECT_EQ(frozen, -1) << "the freeze waits for the write in flight";
	// Lets the held completion go, which ends the write and in turn the freeze. Joining the
	// freezer before this point would wait forever.
	sim::hold_completions(d, false);
	EXPECT_EQ(sim::blk_wait(io), 0);
	f.join();
	EXPECT_EQ(frozen, 0);
	EXPECT_EQ(kapi_thaw_bdev(part), 0);
	sim::umount_fs(part);
}

TEST_F(SimBlock, freeze_thaw_and_fsync_fail_on_request)
{
	gendisk *d = disk("sda", 0);
	block_device *bdev = kapi_disk_part0(d);
	sim::mount_fs(bdev);

	sim::fail_freeze(bdev, -KAPI_EBUSY);
	EXPECT_EQ(kapi_freeze_bdev(bdev), -KAPI_EBUSY);
	EXPECT_EQ(sim::freeze_count(bdev), 0) << "a failed freeze changes nothing";
	EXPECT_FALSE(sim::fs_frozen(bdev));
	EXPECT_EQ(kapi_freeze_bdev(bdev), 0) << "a one-time failure fires once";

	// The last argument makes the failure permanent, so it takes clear_fs_faults before the real
	// thaw below can succeed. The failed attempts leave the freeze count in place for that thaw.
	sim::fail_thaw(bdev, -KAPI_EIO, true);
	EXPECT_EQ(kapi_thaw_bdev(bdev), -KAPI_EIO);
	EXPECT_EQ(kapi_thaw_bdev(bdev), -KAPI_EIO) << "a lasting failure fires every time";
	EXPECT_TRUE(sim::fs_frozen(bdev)) << "a failed thaw leaves the file system frozen";
	sim::clear_fs_faults(bdev);
	EXPECT_EQ(kapi_thaw_bdev(bdev), 0);

	sim::fail_fsync(bdev, -KAPI_EIO);
	EXPECT_EQ(kapi_fsync_bdev(bdev), -KAPI_EIO);
	EXPECT_EQ(kapi_fsync_bdev(bdev), 0);
	// The failed call counts as well as the successful one.
	EXPECT_EQ(sim::fsync_calls(bdev), 2);
	sim::umount_fs(bdev);
}

/* ---- disks of the module ---- */

struct OpenSeen {
	// opens and releases are counted by the entries, while result goes the other way: the test
	// sets it and mod_open returns it.
	int opens, releases, result;
	int pid;
	block_device *bdev;
};
OpenSeen open_seen;

// Records the call before answering, so a refused open is counted in opens too.
int mod_open(struct block_device *bdev, unsigned int)
{
	open_seen.opens++;
	open_seen.pid = kapi_task_pid(kapi_get_current());
	open_seen.bdev = bdev;
	return open_seen.result;
}

void mod_release(struct gendisk *, unsigned int)
{
	open_seen.releases++;
}

// Completes the bio at once with success and never touches its pages. Reads from this disk
// therefore succeed without bringing any data.
kapi_blk_qc_t mod_submit(struct bio *b)
{
	kapi_bio_set_status(b, KAPI_BLK_STS_OK);
	kapi_bio_endio(b);
	return KAPI_BLK_QC_T_NONE;
}

kapi_bdops mod_table;
gendisk *mod_disk;

// Sets up in the order major, disk, limits, registration. Each failure undoes just what has been
// done so far and returns the error, which is what lets the fault cases below expect nothing left
// over.
int mod_init()
{
	kapi_blockdev_ops mine{mod_submit, mod_open, mod_release, nullptr};
	kapi_bdops_init(&mod_table, &mine);
	if (int r = kapi_register_blkdev(121, "clone", "mod_init"))
		return r;
	mod_disk = kapi_blk_alloc_disk(KAPI_NUMA_NO_NODE, "mod_init");
	if (!mod_disk) {
		kapi_unregister_blkdev(121, "clone");
		return -KAPI_ENOMEM;
	}
	// The disk must be complete before kapi_device_add_disk makes it available for opening. Major
	// 121 and first minor 1 give the device number the test looks up, (121 << 20) | 1.
	kapi_disk_setup(mod_disk, 121, 1, 1, "snv1", &mod_table, &open_seen);
	kapi_set_capacity(mod_disk, 64);
	kapi_blk_queue_limit(kapi_disk_queue(mod_disk), KAPI_QL_MAX_SECTORS, 8);
	int r = kapi_device_add_disk(mod_disk, "mod_init");
	// The disk was never added, so there is nothing for kapi_del_gendisk to remove; cleaning up
	// the allocated disk and the major is enough.
	if (r) {
		kapi_blk_cleanup_disk(mod_disk);
		kapi_unregister_blkdev(121, "clone");
	}
	return r;
}

void mod_exit()
{
	kapi_del_gendisk(mod_disk);
	kapi_blk_cleanup_queue(kapi_disk_queue(mod_disk));
	kapi_put_disk(mod_disk);
	kapi_unregister_blkdev(121, "clone");
}

TEST_F(SimBlock, module_disks_register_open_and_go_with_their_faults)
{
	struct Case {
		sim::Fault kind;
		int result;
	};
	// The three faults stop mod_init at each of its three failure points in turn, so every undo
	// path is run once.
	for (Case c : {Case{sim::Fault::BlkdevRegister, -KAPI_EBUSY},
		       Case{sim::Fault::DiskAlloc, -KAPI_ENOMEM}, Case{sim::Fault::DiskAdd, -KAPI_ENOMEM}}) {
		SCOPED_TRACE(sim::fault_name(c.kind));
		sim::fail_nth(c.kind, 1);
		EXPECT_EQ(sim::insmod(mod_init, mod_exit), c.result);
		EXPECT_EQ(sim::faults_fired(), 1);
		EXPECT_TRUE(sim::nothing_live()) << "a failed setup leaves no disk";
		EXPECT_EQ(sim::lookup_bdev((121u << 20) | 1), nullptr);
		sim::clear_faults();
	}
	EXPECT_TRUE(sim::violations().empty()) << joined(sim::violations());

	open_seen = {};
	ASSERT_EQ(sim::insmod(mod_init, mod_exit), 0);
	EXPECT_EQ(sim::live().disks, 1);
	EXPECT_EQ(kapi_register_blkdev(121, "other", "test"), -KAPI_EBUSY) << "a taken major";
	int dynamic = kapi_register_blkdev(0, "dyn", "test");
	EXPECT_EQ(dynamic, 254) << "dynamic majors count down from 254";
	kapi_unregister_blkdev(254, "dyn");
	EXPECT_NE(sim::bdops_view(&mod_table).owner, 0ULL) << "the module's table is owned by the module";
	EXPECT_EQ(kapi_queue_get_limit(kapi_disk_queue(mod_disk), KAPI_QL_MAX_SECTORS), 8u);

	sim::Process *backup = sim::create_process("backup");
	int h = -1;
	sim::run_as(sim::main_task(backup), [&] { h = sim::blk_open((121u << 20) | 1, KAPI_FMODE_READ); });
	ASSERT_GT(h, 0);
	EXPECT_EQ(open_seen.opens, 1);
	EXPECT_EQ(open_seen.pid, sim::pid(sim::main_task(backup))) << "open runs as the opening task";
	block_device *bdev = open_seen.bdev;
	EXPECT_EQ(sim::bdev_open_count(bdev), 1);
	EXPECT_EQ(kapi_bdev_size(bdev), 64 * 512);
	EXPECT_EQ(sim::rmmod(), -KAPI_EBUSY) << "an open device holds the module";

	std::vector<unsigned char> buf(4096);
	sim::run_as(sim::main_task(backup), [&] {
		EXPECT_EQ(sim::blk_pread(h, 0, buf.data(), buf.size()), 4096);
		// The capacity is 64 sectors, so offset 32768 is the first byte past the end, and a read
		// there returns 0 like an end of file.
		EXPECT_EQ(sim::blk_pread(h, 64 * 512, buf.data(), 512), 0) << "end of the device";
		EXPECT_EQ(sim::blk_pwrite(h, 0, buf.data(), 512), -EBADF) << "opened for reading only";
	});

	open_seen.result = -KAPI_EACCES;
	struct block_device *denied = kapi_blkdev_get_by_dev((121u << 20) | 1, KAPI_FMODE_READ, nullptr);
	EXPECT_EQ(reinterpret_cast<long>(denied), -KAPI_EACCES) << "the open entry's result is the open's";
	// The remaining count belongs to the handle h, which is still open.
	EXPECT_EQ(sim::module_refcount(), 1) << "a refused open holds nothing";
	// Back to success, so that the missing minor below fails for its own reason and the later open
	// is let through.
	open_seen.result = 0;
	EXPECT_EQ(reinterpret_cast<long>(kapi_blkdev_get_by_dev((121u << 20) | 7, KAPI_FMODE_READ, nullptr)),
		  -6L)
		<< "no such device: -ENXIO";

	sim::run_as(sim::main_task(backup), [&] { EXPECT_EQ(sim::blk_close(h), 0); });
	EXPECT_EQ(open_seen.releases, 1);
	EXPECT_EQ(sim::bdev_open_count(bdev), 0);

	/* A holder across the disk's removal: no new opens or I/O, and the
	 * disk goes with the last put. */
	struct block_device *held = kapi_blkdev_get_by_dev((121u << 20) | 1, KAPI_FMODE_READ, nullptr);
	ASSERT_EQ(held, bdev);
	// Does the steps of mod_exit by hand from here on, so that the state can be checked between
	// them while a holder still has the device open.
	kapi_del_gendisk(mod_disk);
	EXPECT_EQ(reinterpret_cast<long>(kapi_blkdev_get_by_dev((121u << 20) | 1, KAPI_FMODE_READ, nullptr)),
		  -6L)
		<< "a deleted disk opens no more";
	EXPECT_NE(sim::blk_read(held, 0, buf.data(), 512), 0) << "a deleted disk takes no I/O";
	kapi_blk_cleanup_queue(kapi_disk_queue(mod_disk));
	kapi_put_disk(mod_disk);
	EXPECT_EQ(sim::live().disks, 1) << "the open device keeps its disk";
	kapi_blkdev_put(held, KAPI_FMODE_READ);
	EXPECT_EQ(sim::live().disks, 0);
	kapi_unregister_blkdev(121, "clone");
	EXPECT_EQ(sim::module_refcount(), 0);
}

/* ---- bios and bio sets ---- */

TEST_F(SimBlock, bios_and_bio_sets_are_counted_merge_contiguous_pages_and_fail_on_request)
{
	kapi_bio_set set{};
	kapi_bioset_exit(&set); /* harmless on a set never initialised */
	ASSERT_EQ(kapi_bioset_init(&set, 256, 0, 0, "test"), 0);
	// Returns null although no fault is set: the request for two segments is what a set without
	// vectors cannot meet. A bio without segments would not need the flag.
	EXPECT_EQ(kapi_bio_alloc_bioset(KAPI_GFP_NOIO, 2, &set, "test"), nullptr)
		<< "no segments from a set without a vector pool";
	EXPECT_NE(joined(sim::violations()).find("without BIOSET_NEED_BVECS"), std::string::npos);
	sim::clear_violations();
	kapi_bioset_exit(&set);
	ASSERT_EQ(kapi_bioset_init(&set, 256, 0, KAPI_BIOSET_NEED_BVECS, "test"), 0);
	struct bio *b = kapi_bio_alloc_bioset(KAPI_GFP_NOIO, 2, &set, "test");
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(sim::live().bios, 1);
	EXPECT_EQ(sim::live().biosets, 1);

	// Order 1 gives two adjacent pages, which is what allows data in the first and second page to
	// merge.
	struct page *two = kapi_alloc_pages(KAPI_GFP_KERNEL, 1, "test");
	struct page *other = kapi_alloc_pages(KAPI_GFP_KERNEL, 0, "test");
	EXPECT_EQ(kapi_bio_add_page(b, two, 2048, 0), 2048);
	EXPECT_EQ(kapi_bio_add_page(b, two, 2048, 2048), 2048);
	// 2048 + 2048 + 4096 bytes run on without a gap, so a single vector holds 8192 bytes. The 512
	// bytes from the other allocation take the second and last vector, for a total of 8704.
	EXPECT_EQ(kapi_bio_add_page(b, kapi_nth_page(two, 1), 4096, 0), 4096);
	EXPECT_EQ(kapi_bio_vcnt(b), 1) << "contiguous pages of one allocation merge into one segment";
	EXPECT_EQ(kapi_bio_add_page(b, other, 512, 0), 512);
	EXPECT_EQ(kapi_bio_add_page(b, two, 512, 0), 0) << "a full bio takes no more";
	EXPECT_EQ(kapi_bio_vcnt(b), 2);
	EXPECT_EQ(kapi_bio_iter(b)->bi_size, 8704u);

	struct bio *each = kapi_bio_alloc_bioset(KAPI_GFP_NOIO, 2, &set, "test");
	ASSERT_NE(each, nullptr);
	struct page *const pages[] = {two, kapi_nth_page(two, 1), other};
	EXPECT_EQ(kapi_bio_add_pages(each, pages, 3, 4096), 2u) << "stops at the bio's last vector";
	EXPECT_EQ(kapi_bio_vcnt(each), 2) << "a vector per page, contiguous or not";
	EXPECT_EQ(kapi_bio_iter(each)->bi_size, 8192u);
	kapi_bio_put(each);

	struct Case {
		sim::Fault kind;
		std::function<bool()> fails;
	};
	kapi_bio_set spare{};
	for (const Case &c :
	     std::vector<Case>{{sim::Fault::BioAlloc,
				[&] { return !kapi_bio_alloc_bioset(KAPI_GFP_NOIO, 1, &set, "site"); }},
			       {sim::Fault::BioSplit,
				[&] { return !kapi_bio_split(b, 8, KAPI_GFP_NOIO, &set, "site"); }},
			       {sim::Fault::BiosetInit,
				[&] { return kapi_bioset_init(&spare, 4, 0, 0, "site") == -KAPI_ENOMEM; }}}) {
		SCOPED_TRACE(sim::fault_name(c.kind));
		// The fault is tied to the allocation site name that the calls in the table pass, so calls
		// under another name such as "test" are not affected.
		sim::fail_site("site", c.kind);
		EXPECT_TRUE(c.fails()) << "the fault point fails the call";
		sim::clear_faults();
	}
	EXPECT_EQ(kapi_bio_iter(b)->bi_size, 8704u) << "a failed split leaves the bio as it was";
	EXPECT_EQ(sim::live().bios, 1);

	// Done while b is still out, on purpose. The bio is put afterwards, so the leak check at the
	// end of the test still holds.
	kapi_bioset_exit(&set);
	EXPECT_NE(joined(sim::violations()).find("block: bioset_exit with 1 bios"), std::string::npos)
		<< "exiting a set with a bio out is a finding";
	sim::clear_violations();
	kapi_bio_put(b);
	kapi_bio_put(b);
	EXPECT_NE(joined(sim::violations()).find("put already"), std::string::npos)
		<< "a second put is a finding";
	sim::clear_violations();
	// The order given back must match the one allocated: 1 for the pair, 0 for the single page.
	kapi_free_pages(two, 1);
	kapi_free_pages(other, 0);
}

/* ---- kernel symbols ---- */

TEST_F(SimBlock, kallsyms_names_the_simulated_entries_and_registered_symbols)
{
	char buf[256];
	// Starts at a value no lookup here returns, so the 0 expected below must have been written by
	// the call.
	unsigned long off = 99;
	unsigned long mq = sim::blk_mq_submit_bio_addr();
	kapi_symbol_name(mq, buf, sizeof(buf));
	EXPECT_STREQ(buf, "blk_mq_submit_bio");
	EXPECT_EQ(kapi_symbol_offset(mq, &off), 0);
	EXPECT_EQ(off, 0u);
	kapi_symbol_name(mq + 4, buf, sizeof(buf));
	EXPECT_STREQ(buf, "blk_mq_submit_bio") << "the name has no offset";
	EXPECT_EQ(kapi_symbol_offset(mq + 4, &off), 0);
	EXPECT_EQ(off, 4u);

	gendisk *d = disk("sda", 0);
	kapi_symbol_name((unsigned long)kapi_bdops_submit_bio(kapi_disk_fops(d)), buf, sizeof(buf));
	EXPECT_STREQ(buf, "simdisk_submit_bio") << "a bio-based disk's entry has a name";

	// Static data is at an address the simulation has no symbol for until the test registers one.
	static char area[64];
	unsigned long a = reinterpret_cast<unsigned long>(area);
	kapi_symbol_name(a + 8, buf, sizeof(buf));
	char hex[32];
	std::snprintf(hex, sizeof(hex), "0x%lx", a + 8);
	EXPECT_STREQ(buf, hex) << "an unknown address prints as hex";
	EXPECT_EQ(kapi_symbol_offset(a + 8, &off), -KAPI_ENOENT);
	// The symbol covers 32 bytes from a, so a + 8 is inside at offset 8 and a + 32 is the first
	// address outside.
	sim::register_symbol("cow_request", a, 32);
	kapi_symbol_name(a + 8, buf, sizeof(buf));
	EXPECT_STREQ(buf, "cow_request");
	EXPECT_EQ(kapi_symbol_offset(a + 8, &off), 0);
	EXPECT_EQ(off, 8u);
	EXPECT_EQ(kapi_symbol_offset(a + 32, &off), -KAPI_ENOENT) << "past the symbol's size";
	// Four bytes hold three characters and the terminating null.
	kapi_symbol_name(a, buf, 4);
	EXPECT_STREQ(buf, "cow") << "the name is cut to the buffer";

	sim::reset();
	EXPECT_EQ(kapi_symbol_offset(a + 8, &off), -KAPI_ENOENT) << "reset forgets registered symbols";
	EXPECT_EQ(kapi_symbol_offset(mq, &off), 0) << "and keeps the simulation's own";
}

} // namespace
