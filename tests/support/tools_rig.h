/*
 * For the tools' tests: a loaded module over a partitioned simulated disk
 * with a mounted file system on sda1, and the tools run as processes of
 * the simulation.
 */
#pragma once

#include "kapi.h"
#include "snv_entry.h"
#include "snvdriver.h"
#include "sim.h"
#include "sim_scene.h"
#include "sim_os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace snvtools
{

class ToolsRig : public ::testing::Test
{
      protected:
	static constexpr unsigned long long PART1_START = 2048, PART1_SECTORS = 12288;

	void SetUp() override
	{
		sim::reset();
		sim::set_time_scale(1000);
		char tmpl[] = "/tmp/snv-tools.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		ASSERT_EQ(sim::insmod(snv_init, snv_exit), 0);
		sim::SceneLayout layout;
		layout.part1_start = PART1_START;
		layout.part1_sectors = PART1_SECTORS;
		sim::Scene scene = sim::make_scene(layout);
		disk = scene.disk;
		sda1 = scene.part1;
		sda2 = scene.part2;
		world.devices["/dev/sda1"] = {8, 1};
		world.devices["/dev/sda2"] = {8, 2};
		world.out = &out;
		world.err = &err;
		writer = sim::create_process("writer");
	}

	void TearDown() override
	{
		if (sim::module_loaded()) {
			run_sim_tool(world, "snvctl", {"snvctl", "unload"});
			EXPECT_EQ(sim::rmmod(), 0) << "the module goes once the tools are gone";
		}
		sim::umount_fs(sda1);
		EXPECT_TRUE(sim::nothing_live()) << "the tools leave nothing of the module's behind";
		EXPECT_TRUE(sim::violations().empty()) << "no kernel-debug finding";
		std::filesystem::remove_all(dir);
	}

	/* snvctl ARGS... to its end, with fresh output. */
	int snvctl(std::vector<std::string> args)
	{
		out.str("");
		err.str("");
		args.insert(args.begin(), "snvctl");
		return run_sim_tool(world, "snvctl", args);
	}

	/* As the writer process, through the file system where one is
	 * mounted: a pattern of seed. */
	void write_origin(block_device *bdev, unsigned long long offset, size_t len, unsigned char seed)
	{
		std::vector<unsigned char> data(len);
		for (size_t i = 0; i < len; i++)
			data[i] = (unsigned char)(seed * 37 + (offset + i) / 512 * 11 + i % 251);
		sim::IoOpts o;
		o.through_fs = bdev == sda1;
		int r = -1;
		sim::run_as(sim::main_task(writer),
			    [&] { r = sim::blk_write(bdev, offset, data.data(), len, o); });
		EXPECT_EQ(r, 0) << "the origin write goes through";
	}

	std::vector<unsigned char> sda1_bytes()
	{
		return sim::disk_store_bytes(disk, PART1_START * 512, PART1_SECTORS * 512);
	}

	static std::vector<unsigned char> file_bytes(const std::filesystem::path &p)
	{
		std::ifstream f(p, std::ios::binary);
		return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)),
						  std::istreambuf_iterator<char>());
	}

	/* The 4 KiB blocks in which two images differ (all, when the sizes do). */
	static std::vector<size_t> wrong_blocks(const std::vector<unsigned char> &a,
						const std::vector<unsigned char> &b)
	{
		std::vector<size_t> wrong;
		size_t n = std::max(a.size(), b.size());
		for (size_t off = 0; off < n; off += 4096) {
			size_t len = std::min<size_t>(4096, n - off);
			if (a.size() != b.size() || std::memcmp(&a[off], &b[off], len) != 0)
				wrong.push_back(off / 4096);
		}
		return wrong;
	}

	std::string path(const char *name) const { return (dir / name).string(); }

	std::filesystem::path dir;
	gendisk *disk = nullptr;
	block_device *sda1 = nullptr, *sda2 = nullptr;
	sim::Process *writer = nullptr;
	SimWorld world;
	std::ostringstream out, err;
};

} // namespace snvtools
