/*
 * Drives the module the way the snapshot tool and an ordinary writer would, by running each call
 * as a task of one of two simulated processes. A session starts with an ioctl whose reply carries
 * its id; a thread of the tool process is then lent to the module under that id, and snapshot I/O
 * opens a device number built from it. Requests go through user memory and are copied back, so
 * replies land in the caller's record. The control descriptor, the lent threads and the last start
 * or stop reply are shared state that teardown and later calls rely on.
 */
#include "snap_rig.h"

#include <chrono>
#include <cstring>

namespace snvtest
{

unsigned int dev_of(block_device *bdev)
{
	return kapi_bdev_dev(bdev);
}

// The base set-up resets the simulation, so it must run before any process is created. The control
// device is opened as the tool, because the descriptor is later used and closed as that process.
void SnapRig::SetUp()
{
	ModuleTest::SetUp();
	ASSERT_EQ(load(), 0);
	tool = sim::create_process("snvctl");
	writer = sim::create_process("writer");
	sim::run_as(sim::main_task(tool), [&] { ctl = sim::sys_open(SNV_CONTROL_MAJOR, 0); });
	ASSERT_GE(ctl, 0);
}

void SnapRig::TearDown()
{
	// A thread that stop() did not join may still be inside its ioctl, and join() blocks until
	// that returns, so the unload request goes first.
	for (auto &t : threads)
		if (t->thread.joinable()) {
			tool_ioctl(IOCTL_Unload, 0);
			t->thread.join();
		}
	sim::run_as(sim::main_task(tool), [&] { sim::sys_close(ctl); });
	if (sim::module_loaded())
		EXPECT_EQ(sim::rmmod(), 0) << "removal stops everything";
	// Unmounting comes before the base teardown, which checks that nothing is left live.
	if (part1)
		sim::umount_fs(part1);
	ModuleTest::TearDown();
}

void SnapRig::make_disk(bool blk_mq, unsigned long fs_block)
{
	sim::SceneLayout layout;
	layout.disk.major = ORIGIN_MAJOR;
	layout.disk.blk_mq = blk_mq;
	layout.fs_block = fs_block;
	use_scene(sim::make_scene(layout));
	if (blk_mq) {
		unsigned long addr = sim::blk_mq_submit_bio_addr();
		ASSERT_EQ(tool_ioctl_record(IOCTL_SetDefaultRequestFnAbs, addr), 0);
	}
}

void SnapRig::use_scene(const sim::Scene &scene)
{
	disk = scene.disk;
	part1 = scene.part1;
	part2 = scene.part2;
}

long SnapRig::tool_ioctl(unsigned int cmd, unsigned long arg)
{
	long r;
	sim::run_as(sim::main_task(tool), [&] { r = sim::sys_ioctl(ctl, cmd, arg); });
	return r;
}

long SnapRig::start(block_device *bdev, int mode, const std::string &backing)
{
	snap_shot_request req{};
	unsigned int dev = dev_of(bdev);
	// The low 20 bits are the minor: 0x800001 splits into major 8 and minor 1, giving the name
	// sda1.
	req.major = (int)(dev >> 20);
	req.minor = (int)(dev & 0xfffff);
	req.mode = mode;
	std::snprintf(req.device_name, sizeof(req.device_name), "sda%u", dev & 0xfffff);
	std::snprintf(req.device_path, sizeof(req.device_path), "/dev/sda%u", dev & 0xfffff);
	std::snprintf(req.backing_file, sizeof(req.backing_file), "%s", backing.c_str());
	std::snprintf(req.backing_dev, sizeof(req.backing_dev), "/dev/sdb1");
	long r = tool_ioctl_record(IOCTL_StartSN2, req);
	last_req = req;
	return r;
}

IoThread *SnapRig::run_io_thread(int id, const sim::FileOps &ops, const sim::FileFaults &faults,
				 int buffer_size)
{
	auto t = std::make_unique<IoThread>();
	t->id = id;
	t->task = sim::create_thread(tool, "snvctl-io");
	t->backing_fd = sim::install_file(tool, {}, ops, faults);
	t->buffer = sim::map_user(tool, (size_t)buffer_size);
	t->buffer_size = buffer_size;
	// The raw pointer stays valid after the move into the vector, since only the owning pointer
	// moves, not the IoThread.
	IoThread *raw = t.get();
	int control = ctl;
	t->thread = sim::spawn(t->task, [raw, control] {
		q2_thread_info ti{};
		ti.id = 1;
		ti.session_id = raw->id;
		ti.file_fd = raw->backing_fd;
		ti.buffer_size = raw->buffer_size;
		ti.user_addr = raw->buffer;
		unsigned long a = put_user_record(ti);
		raw->result = sim::sys_ioctl(control, IOCTL_RunIOThread, a);
	});
	threads.push_back(std::move(t));
	return raw;
}

long SnapRig::thread_wait(int id)
{
	/* ThreadWaitTimeout gives the thread 30 s of simulated time, a few ms of a
	 * loaded host's: first let a thread this rig started get that far. */
	for (auto &t : threads) {
		if (t->id != id || !t->thread.joinable())
			continue;
		for (int ms = 0; ms < 20000; ms++) {
			// Either the ioctl has already returned, replacing -100, or the task's name now begins
			// with snv_io/. If neither happens in time, the wait request is sent anyway.
			if (t->result != -100 || sim::comm(t->task).rfind("snv_io/", 0) == 0)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
	snap_shot_request req{};
	req.id = id;
	return tool_ioctl_record(IOCTL_ThreadWaitTimeout, req);
}

long SnapRig::stop(int id)
{
	snap_shot_request req{};
	req.id = id;
	long r = tool_ioctl_record(IOCTL_StopSN, req);
	last_req = req;
	// After a failed stop the thread may still be serving, so joining could hang; it is left to
	// TearDown.
	for (auto &t : threads)
		if (t->id == id && t->thread.joinable() && r == 0)
			t->thread.join();
	return r;
}

int SnapRig::start_session(block_device *bdev, int mode, const std::string &backing)
{
	long r = start(bdev, mode, backing);
	EXPECT_EQ(r, 0) << "the session starts";
	if (r != 0)
		return -1;
	int id = last_req.id;
	run_io_thread(id);
	EXPECT_EQ(thread_wait(id), 0) << "its I/O thread comes up";
	return id;
}

long SnapRig::snap_read(int id, unsigned long long offset, void *buf, size_t len, const sim::IoOpts &o)
{
	long r = -1;
	sim::run_as(sim::main_task(tool), [&] {
		int h = sim::blk_open((SNV_CLONE_MAJOR << 20) | (unsigned)id, 1);
		if (h < 0) {
			r = h;
			return;
		}
		r = sim::blk_pread(h, offset, buf, len, o);
		sim::blk_close(h);
	});
	return r;
}

long SnapRig::snap_write(int id, unsigned long long offset, const void *buf, size_t len, const sim::IoOpts &o)
{
	long r = -1;
	sim::run_as(sim::main_task(tool), [&] {
		int h = sim::blk_open((SNV_CLONE_MAJOR << 20) | (unsigned)id, 3);
		if (h < 0) {
			r = h;
			return;
		}
		r = sim::blk_pwrite(h, offset, buf, len, o);
		sim::blk_close(h);
	});
	return r;
}

int SnapRig::origin_write(block_device *bdev, unsigned long long offset, const void *buf, size_t len,
			  const sim::IoOpts &o)
{
	int r;
	sim::IoOpts opts = o;
	// A frozen device forces the file system path, even if the caller asked for a direct write.
	opts.through_fs = sim::fs_frozen(bdev) || opts.through_fs;
	sim::run_as(sim::main_task(writer), [&] { r = sim::blk_write(bdev, offset, buf, len, opts); });
	return r;
}

std::vector<unsigned char> SnapRig::origin_bytes(block_device *bdev, unsigned long long offset, size_t len)
{
	// The offset is relative to the partition: with a start at sector 2048, offset 4096 reads the
	// disk from byte 1052672.
	return sim::disk_store_bytes(disk, kapi_bdev_start_sect(bdev) * 512 + offset, len);
}

std::vector<unsigned char> SnapRig::fill_pattern(block_device *bdev, unsigned long long offset, size_t len,
						 unsigned char seed)
{
	std::vector<unsigned char> data(len);
	// The sector number is part of each value, so equal offsets in neighbouring sectors differ by
	// 7: seed 1 at offset 1024 begins with 31 + 14 = 45, and the next sector with 52.
	for (size_t i = 0; i < len; i++)
		data[i] = (unsigned char)(seed * 31 + (offset + i) / 512 * 7 + i % 512);
	EXPECT_EQ(origin_write(bdev, offset, data.data(), len), 0);
	return data;
}

std::string SnapRig::session_error(int id)
{
	get_string gs{};
	gs.id = id;
	EXPECT_EQ(tool_ioctl_record(IOCTL_GetSessionError, gs), 0);
	// The length is capped at 256, so a reply without a terminator is not read past that.
	return std::string(gs.string, strnlen(gs.string, 256));
}

int SnapRig::session_count_now()
{
	int n = -1;
	EXPECT_EQ(tool_ioctl_record(IOCTL_GetSNListCount, n), 0);
	return n;
}

} // namespace snvtest
