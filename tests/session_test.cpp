/* The session registry: which sessions a request belongs to, references, flags. */
#include "module_fixture.h"
#include "session.h"

using namespace snvtest;

namespace
{

class RegistryTest : public ModuleTest
{
      protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		ASSERT_EQ(load(), 0);
		sim::DiskSpec disk_spec;
		disk_spec.sectors = 8192;
		disk = sim::create_disk(disk_spec);
		p1 = sim::add_partition(disk, 1, 2048, 2048);
		p2 = sim::add_partition(disk, 2, 4096, 2048);
	}

	void TearDown() override
	{
		down(&session_list_lock);
		for (cow_session *cs : made) {
			list_del(&cs->list);
			kfree(cs->errorMsg);
			kfree(cs);
		}
		for (ct_session *cts : cts_made) {
			list_del(&cts->list);
			kfree(cts);
		}
		up(&session_list_lock);
		ModuleTest::TearDown();
	}

	/* A listed session on the partition, as far as the registry needs one. */
	cow_session *listed_session(block_device *part, int id)
	{
		cow_session *cs = alloc_cow_session();
		cs->bdev = part;
		cs->dev = kapi_bdev_dev(part);
		cs->major = kapi_disk_major(disk);
		cs->first_minor = kapi_disk_first_minor(disk);
		cs->clone_id = id;
		cs->errorMsg = (char *)kzalloc(256, GFP_KERNEL);
		list_add_tail(&cs->list, &session_list_head);
		made.push_back(cs);
		return cs;
	}

	ct_session *listed_cts(block_device *part)
	{
		ct_session *cts = alloc_cts_session();
		cts->major = kapi_disk_major(disk);
		cts->first_minor = kapi_disk_first_minor(disk);
		cts->start_sect = kapi_bdev_start_sect(part);
		cts->nr_sects = (sector_t)(kapi_bdev_size(part) >> 9);
		list_add_tail(&cts->list, &ct_list_head);
		atomic_set(&cts->started, 1);
		cts_made.push_back(cts);
		return cts;
	}

	/* A request as the redirected entry sees it: whole-disk sectors. */
	struct bio *request_at(sector_t disk_sector, unsigned int sectors = 0)
	{
		struct bio *bio = kapi_bio_alloc_bioset(GFP_KERNEL, 1, kapi_fs_bio_set(), "test");
		kapi_bio_set_dev(bio, p1);
		kapi_bio_iter(bio)->bi_sector = disk_sector;
		kapi_bio_iter(bio)->bi_size = sectors * 512;
		return bio;
	}

	std::vector<ct_session *> cts_of(struct bio *bio)
	{
		std::vector<ct_session *> found;
		for (ct_session *cts = get_cts_session_bio(bio, nullptr); cts;
		     cts = get_cts_session_bio(bio, cts))
			found.push_back(cts);
		return found;
	}

	std::vector<int> sessions_of(struct bio *bio)
	{
		list_head nodes = LIST_HEAD_INIT(nodes);
		session_node *node;
		std::vector<int> ids;
		down(&session_list_lock);
		get_cow_sessions(bio, &nodes);
		up(&session_list_lock);
		list_for_each_entry (node, &nodes, list)
			ids.push_back(node->cs->clone_id);
		put_cow_sessions(&nodes);
		return ids;
	}

	gendisk *disk = nullptr;
	block_device *p1 = nullptr, *p2 = nullptr;
	std::vector<cow_session *> made;
	std::vector<ct_session *> cts_made;
};

/* sda1 is [2048, 4096), sda2 [4096, 6144): a request belongs to every
 * session and CTS whose device it overlaps; one of no bytes to the device
 * holding the sector it names. */
TEST_F(RegistryTest, a_request_belongs_to_the_sessions_and_cts_whose_device_it_overlaps)
{
	cow_session *a = listed_session(p1, 1);
	listed_session(p2, 2);
	ct_session *t1 = listed_cts(p1), *t2 = listed_cts(p2);
	struct {
		sector_t sector;
		unsigned int sectors;
		std::vector<int> ids;
	} cases[] = {
		{2040, 8, {}},      /* ends right before sda1 */
		{2040, 9, {1}},     /* runs one sector into sda1 */
		{0, 8192, {1, 2}},  /* the whole disk */
		{2048, 8, {1}},     /* inside sda1 */
		{4088, 8, {1}},     /* ends at sda1's end */
		{4088, 16, {1, 2}}, /* from sda1 into sda2 */
		{4096, 8, {2}},     /* the first sector after sda1 is sda2's only */
		{6143, 1, {2}},     {6144, 8, {}},  {2047, 0, {}}, /* no bytes: the sector it names */
		{2048, 0, {1}},     {4096, 0, {2}},
	};
	for (auto &c : cases) {
		struct bio *bio = request_at(c.sector, c.sectors);
		EXPECT_EQ(sessions_of(bio), c.ids) << c.sectors << " sectors at " << c.sector;
		std::vector<ct_session *> expect;
		for (int id : c.ids)
			expect.push_back(id == 1 ? t1 : t2);
		down(&session_list_lock);
		EXPECT_EQ(cts_of(bio), expect) << c.sectors << " sectors at " << c.sector;
		up(&session_list_lock);
		bio_put(bio);
	}

	/* Stopping or failed sessions are not handed out; get_cow_session still
	 * finds a stopping one while it has no error. */
	struct bio *bio = request_at(3000);
	atomic_inc(&a->sd);
	EXPECT_TRUE(sessions_of(bio).empty());
	EXPECT_EQ(get_cow_session(bio), a);
	invalidate_session(a, "COW_REQ COPYING SET BIT");
	EXPECT_EQ(get_cow_session(bio), nullptr);
	bio_put(bio);
	EXPECT_EQ(get_users(a), 0u) << "every node's reference was given back";
}

/* Every matching CTS is found, a disabled one too: it hides no other. */
TEST_F(RegistryTest, every_matching_cts_is_found_even_past_a_disabled_one)
{
	ct_session *first = listed_cts(p1);
	ct_session *second = listed_cts(p1);
	listed_cts(p2);
	atomic_set(&first->missed_write, 1);
	struct bio *bio = request_at(3000, 8);
	down(&session_list_lock);
	EXPECT_EQ(cts_of(bio), (std::vector{first, second}));
	up(&session_list_lock);
	EXPECT_EQ(any_cts_has_error(), 1);
	bio_put(bio);
}

TEST_F(RegistryTest, references_never_go_below_zero_and_the_first_error_stays)
{
	cow_session *cs = listed_session(p1, 3);
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u);
	inc_users(cs);
	EXPECT_EQ(get_users(cs), 1u);
	dec_users(cs);
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u);

	EXPECT_TRUE(is_valid_session(cs));
	invalidate_session(cs, "FILE IO ERROR");
	invalidate_session(cs, "NO THREADS");
	EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR") << "the first failure's text stays";
	EXPECT_FALSE(is_valid_session(cs));
	invalidate_session(nullptr, "NOTHING");

	cow_session *long_text = listed_session(p2, 4);
	std::string text(300, 'X');
	invalidate_session(long_text, text.c_str());
	EXPECT_EQ(std::string(long_text->errorMsg, 256), text.substr(0, 256)) << "cut to the 256-byte buffer";
}

TEST_F(RegistryTest, cdp_processes_are_told_by_their_name)
{
	struct {
		const char *comm;
		int cdp;
	} cases[] = {{"cdp", 1}, {"cdp-agent", 1}, {"cd", 0}, {"xcdp", 0}, {"snvctl", 0}};
	for (auto &c : cases) {
		sim::Process *p = sim::create_process(c.comm);
		sim::run_as(sim::main_task(p), [&] { EXPECT_EQ(is_cdp_process(), c.cdp) << c.comm; });
	}
}

TEST(Session, calc_time_diff_borrows_a_second_for_negative_nanoseconds)
{
	timespec64 from = {1, 900000000}, to = {2, 100000000}, out;
	calcTimeDiff(&from, &to, &out);
	EXPECT_EQ(out.tv_sec, 0);
	EXPECT_EQ(out.tv_nsec, 200000000);
}

TEST_F(RegistryTest, error_all_cts_disables_every_started_tracking_session)
{
	ct_session *a = listed_cts(p1);
	ct_session *b = listed_cts(p2);
	atomic_set(&b->started, 0);
	sim::klog_clear();
	int fd = open_control();
	EXPECT_EQ(sim::sys_ioctl(fd, IOCTL_ErrorCTS, 0), 0);
	EXPECT_EQ(atomic_read(&a->missed_write), 1);
	EXPECT_EQ(atomic_read(&b->missed_write), 0) << "a CTS that is not started is left alone";
	EXPECT_TRUE(sim::klog_contains("snv: INFO: CTS has been disabled 8.0[2048+2048]"));
}

} // namespace
