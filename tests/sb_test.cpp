/* Redirecting a disk's operations table to a module entry and back. */
#include "module_fixture.h"
#include "sb.h"

#include <atomic>

using namespace snvtest;

namespace
{

// Counts the requests that pass counting_entry. SetUp clears it, so each test starts from zero and
// can tell from the count whether the redirection is in force.
std::atomic<int> entry_calls;

/* A module entry that passes every request on to the disk's own. */
blk_qc_t counting_entry(struct bio *bio)
{
	entry_calls++;
	// The disk's own function is looked up again for each request, so a change of
	// default_request_fn takes effect with the next one.
	submit_bio_fn fn = get_orig_sb(kapi_bdev_disk(kapi_bio_bdev(bio)));
	// Nothing can serve the request here, but it still has to be completed, or its submitter would
	// wait forever. The status goes in before bio_endio because the completion reads it.
	if (!fn) {
		kapi_bio_set_status(bio, BLK_STS_IOERR);
		bio_endio(bio);
		return BLK_QC_T_NONE;
	}
	return kapi_call_submit_bio(fn, bio);
}

// Behaves like counting_entry under another address, which lets a test map a second entry that
// set_sb sees as different.
blk_qc_t other_entry(struct bio *bio)
{
	return counting_entry(bio);
}

TEST(SbHash, bucket_is_the_top_12_bits_of_the_golden_ratio_product)
{
	// The device number is major << 20 | minor, multiplied by the kernel's 64-bit constant
	// 0x61C8864680B583EB. For 8:0 that is 2^23 and the top 12 bits give 564; minor 16 adds 456,
	// hence 1020 for 8:16. The last row is the largest number, 2^32 - 1.
	struct {
		int major, minor;
		u32 bucket;
	} cases[] = {{8, 0, 564},    {8, 16, 1020},  {253, 0, 941},
		     {259, 0, 2388}, {121, 5, 1505}, {4095, 1048575, 494}};
	for (auto &c : cases)
		EXPECT_EQ(sb_hash_index(c.major, c.minor), c.bucket) << c.major << ":" << c.minor;
}

class SbTest : public ModuleTest
{
      protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		// A fatal failure in SetUp keeps the test body from running, so no test works on a module
		// that did not load.
		ASSERT_EQ(load(), 0);
		entry_calls = 0;
	}

	// Partition 1 covers sectors 2048 to 4095 and partition 2 sectors 4096 to 8191, the end of the
	// disk.
	void make_disk(bool blk_mq)
	{
		sim::DiskSpec disk_spec;
		disk_spec.blk_mq = blk_mq;
		disk_spec.sectors = 8192;
		disk = sim::create_disk(disk_spec);
		p1 = sim::add_partition(disk, 1, 2048, 2048);
		p2 = sim::add_partition(disk, 2, 4096, 4096);
		// Taken by value before any redirection, so tests can compare contents even when the
		// disk's table pointer has changed.
		orig = sim::bdops_view(kapi_disk_fops(disk));
	}

	void TearDown() override
	{
		// A test has to undo its mappings before this point, because put_ssb refuses to free a
		// record that is still mapped.
		if (ssb)
			put_ssb(ssb);
		ModuleTest::TearDown();
	}

	/* One write to p1 through the block layer. */
	int write_p1()
	{
		// One 512-byte sector makes a single request, which is why the tests expect exactly one
		// more call and one log entry.
		char buf[512] = {1};
		return sim::blk_write(p1, 0, buf, sizeof(buf));
	}

	gendisk *disk = nullptr;
	block_device *p1 = nullptr, *p2 = nullptr;
	sim::BdopsView orig{};
	saved_sb *ssb = nullptr;
};

TEST_F(SbTest, redirecting_a_partition_redirects_its_whole_disk_and_back)
{
	make_disk(false);
	ssb = get_ssb(disk);
	ASSERT_NE(ssb, nullptr);
	EXPECT_EQ(find_ssb(disk), nullptr) << "a new record is not in the table before it maps";

	ASSERT_EQ(set_sb(ssb, p1, counting_entry), 0);
	EXPECT_TRUE(sim::klog_contains("snv: INFO: using parent block device for mapping"));
	EXPECT_TRUE(sim::klog_contains("snv: INFO: no earlier mapping found. starting mapping"));
	EXPECT_EQ(find_ssb(disk), ssb);
	EXPECT_EQ(kapi_disk_fops(disk), ssb->fops) << "the disk uses the record's copy";
	sim::BdopsView copy = sim::bdops_view(ssb->fops);
	EXPECT_EQ(copy.submit_bio, (unsigned long)counting_entry);
	// With the one changed field set back, comparing the whole view proves that no other operation
	// differs.
	copy.submit_bio = orig.submit_bio;
	EXPECT_EQ(copy, orig) << "every other entry is the disk's own";

	EXPECT_EQ(write_p1(), 0);
	EXPECT_EQ(entry_calls, 1) << "a request passes the module's entry";
	EXPECT_EQ(sim::disk_io_log(disk).size(), 1u) << "and reaches the disk";

	/* A second partition of a redirected disk: the mapping is unchanged. */
	sim::klog_clear();
	ASSERT_EQ(set_sb(ssb, p2, counting_entry), 0);
	EXPECT_TRUE(sim::klog_contains("snv: INFO: mapping unchanged"));
	EXPECT_EQ(atomic_read(&ssb->mapped), 2);

	/* Two holders: only the last unset gives the table back and flushes every partition. */
	long fsyncs = sim::fsync_calls(p2);
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(kapi_disk_fops(disk), ssb->fops) << "another holder keeps the redirection";
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(sim::bdops_view(kapi_disk_fops(disk)), orig) << "the disk has its own table back";
	EXPECT_TRUE(sim::klog_contains("snv: INFO: Flushing devices (8,0)->(15)"));
	EXPECT_TRUE(sim::klog_contains("snv: INFO: Done flushing devices."));
	EXPECT_EQ(sim::fsync_calls(p2), fsyncs + 1) << "each partition is flushed";
	EXPECT_EQ(find_ssb(disk), nullptr) << "the record left the table";
	EXPECT_EQ(write_p1(), 0);
	EXPECT_EQ(entry_calls, 1) << "requests no longer pass the module";
}

TEST_F(SbTest, a_table_replaced_by_someone_else_is_left_alone)
{
	make_disk(false);
	ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, kapi_disk_part0(disk), counting_entry), 0);
	block_device_operations theirs;
	// The copy still holds counting_entry; only its address differs from the record's table, and
	// that is enough to count as a replacement.
	kapi_bdops_copy(&theirs, ssb->fops);
	kapi_disk_set_fops(disk, &theirs);

	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(kapi_disk_fops(disk), &theirs) << "the other table stays";
	EXPECT_TRUE(sim::klog_contains(
		"snv: INFO: not resetting mapping because mapping has changed on device (8,0)!"));
	EXPECT_TRUE(sim::klog_contains("snv: INFO: Done flushing devices."));
	EXPECT_EQ(find_ssb(disk), nullptr);
	// The replacement table lives on this function's stack, so the disk must stop using it before
	// the test returns.
	kapi_disk_set_fops(disk, ssb->fops_orig);
}

TEST_F(SbTest, blk_mq_disks_pass_on_to_the_default_request_function)
{
	make_disk(true);
	ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, p1, counting_entry), 0);
	EXPECT_EQ(get_orig_sb(disk), nullptr) << "no entry before user space supplies one";
	default_request_fn = (submit_bio_fn)sim::blk_mq_submit_bio_addr();
	EXPECT_EQ(get_orig_sb(disk), default_request_fn);
	EXPECT_EQ(write_p1(), 0);
	ASSERT_EQ(sim::disk_io_log(disk).size(), 1u);
	EXPECT_TRUE(sim::disk_io_log(disk)[0].blk_mq) << "through the simulated blk_mq_submit_bio";
	// This is a global of the module and not part of the disk, so it is cleared again once the
	// request is done.
	default_request_fn = nullptr;
	EXPECT_EQ(unset_sb(ssb), 0);
}

TEST_F(SbTest, set_sb_after_the_fallback_cleared_the_entry_restores_it)
{
	make_disk(false);
	ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, p1, counting_entry), 0);
	const block_device_operations *own = ssb->fops_orig;
	kapi_bdops_set_submit_bio(ssb->fops, nullptr); /* what the request path does without an entry */
	sim::klog_clear();

	ASSERT_EQ(set_sb(ssb, p1, other_entry), 0);
	EXPECT_TRUE(sim::klog_contains("snv: INFO: new mapping differs from old"));
	EXPECT_TRUE(sim::klog_contains("snv: INFO: restarting mapping"));
	EXPECT_EQ(kapi_bdops_submit_bio(ssb->fops), other_entry);
	// If the record's own copy were saved as the original here, the last unset would leave the
	// disk on the module's table.
	EXPECT_EQ(ssb->fops_orig, own) << "the disk's own table stays the original";
	EXPECT_EQ(unset_sb(ssb), 0);
	EXPECT_EQ(unset_sb(ssb), 0);
}

TEST_F(SbTest, a_record_with_a_mapping_left_is_never_freed)
{
	make_disk(false);
	// Kept in a local so that TearDown does not put the record if an assertion ends the test
	// early.
	saved_sb *rec = get_ssb(disk);
	ASSERT_EQ(set_sb(rec, p1, counting_entry), 0);
	put_ssb(rec);
	EXPECT_TRUE(sim::klog_contains(
		"snv: ERROR: Freeing of saved submit_bio while mapped present is not allowed!"));
	EXPECT_EQ(find_ssb(disk), rec) << "the record is kept";
	EXPECT_EQ(unset_sb(rec), 0);
	// The refused put has used up the reference from get_ssb, so a new one is taken for TearDown
	// to give back.
	grab_ssb(rec);
	ssb = rec; /* the fixture's put frees it now */
}

TEST_F(SbTest, set_sb_refuses_missing_arguments)
{
	make_disk(false);
	ssb = get_ssb(disk);
	// Each row leaves out one argument and keeps the other two valid, so the message shows which
	// check refused it.
	struct {
		saved_sb *ssb;
		submit_bio_fn fn;
		block_device *bdev;
		const char *line;
	} cases[] = {
		{nullptr, counting_entry, p1,
		 "snv: ERROR: can not start mapping: no container allocated for saving submit_bio!"},
		{ssb, nullptr, p1,
		 "snv: ERROR: can not start mapping: no submit_bio provided for handling cow data"},
		{ssb, counting_entry, nullptr, "snv: ERROR: can not start mapping: no block device"},
	};
	for (auto &c : cases) {
		// Without this, a line logged for an earlier row could satisfy the check of a later one.
		sim::klog_clear();
		EXPECT_EQ(set_sb(c.ssb, c.bdev, c.fn), 1) << c.line;
		EXPECT_TRUE(sim::klog_contains(c.line));
	}
	EXPECT_EQ(sim::bdops_view(kapi_disk_fops(disk)), orig) << "a refusal leaves the disk's table";
	EXPECT_EQ(atomic_read(&ssb->mapped), 0) << "and the record's mappings";
}

} // namespace
