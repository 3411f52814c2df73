/*
 * A loaded module over a partitioned simulated disk with a mounted file
 * system, driven as the snapshot tool drives it: StartSN2, an I/O thread
 * lent through RunIOThread, snapshot reads by the tool's own process,
 * StopSN.
 */
#pragma once

#include "module_fixture.h"
#include "sim_scene.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace snvtest
{

constexpr unsigned int ORIGIN_MAJOR = 8;

struct IoThread {
	int id = 0;
	sim::Task *task = nullptr;
	int backing_fd = -1;
	unsigned long buffer = 0;
	int buffer_size = 0;
	std::thread thread;
	std::atomic<long> result{-100}; /* RunIOThread's answer once it returned */
};

class SnapRig : public ModuleTest
{
      protected:
	void SetUp() override;
	void TearDown() override;

	/* The disk: sda with sda1 at 1 MiB (6 MiB) and sda2 at 8 MiB (8 MiB),
	 * a 4096-byte file system on sda1. */
	void make_disk(bool blk_mq = false, unsigned long fs_block = 4096);
	/* Another scene as the rig's disk and partitions (unmounted at the end). */
	void use_scene(const sim::Scene &scene);

	/* As the tool: StartSN2 for the device; the reply is kept in last_req. */
	long start(block_device *bdev, int mode = USER_SPACE_FILE | CHANGE_TRACKING,
		   const std::string &backing = "/backup/img");
	/* An I/O thread of the tool's process serving session id. */
	IoThread *run_io_thread(int id, const sim::FileOps &ops = sim::RW_OPS,
				const sim::FileFaults &faults = {}, int buffer_size = 1 << 16);
	long thread_wait(int id);
	/* StopSN as the tool, then the I/O thread of the session is joined. */
	long stop(int id);
	/* start + run_io_thread + thread_wait; the new id. */
	int start_session(block_device *bdev, int mode = USER_SPACE_FILE | CHANGE_TRACKING,
			  const std::string &backing = "/backup/img");

	long tool_ioctl(unsigned int cmd, unsigned long arg);
	template <class T> long tool_ioctl_record(unsigned int cmd, T &record)
	{
		long r;
		sim::run_as(sim::main_task(tool), [&] {
			unsigned long a = put_user_record(record);
			r = sim::sys_ioctl(ctl, cmd, a);
			record = get_user_record<T>(a);
		});
		return r;
	}

	/* Snapshot device reads and writes by the tool's process (its owner). */
	long snap_read(int id, unsigned long long offset, void *buf, size_t len, const sim::IoOpts &o = {});
	long snap_write(int id, unsigned long long offset, const void *buf, size_t len,
			const sim::IoOpts &o = {});

	/* Origin I/O through the file system, by a writer process. */
	int origin_write(block_device *bdev, unsigned long long offset, const void *buf, size_t len,
			 const sim::IoOpts &o = {});
	std::vector<unsigned char> origin_bytes(block_device *bdev, unsigned long long offset, size_t len);
	/* Fills the device through the block layer with a pattern of its own per 512-byte sector. */
	std::vector<unsigned char> fill_pattern(block_device *bdev, unsigned long long offset, size_t len,
						unsigned char seed);

	std::string session_error(int id);
	int session_count_now();

	gendisk *disk = nullptr;
	block_device *part1 = nullptr;
	block_device *part2 = nullptr;
	sim::Process *tool = nullptr;
	sim::Process *writer = nullptr;
	int ctl = -1;
	snap_shot_request last_req{};
	std::vector<std::unique_ptr<IoThread>> threads;
};

unsigned int dev_of(block_device *bdev);

} // namespace snvtest
