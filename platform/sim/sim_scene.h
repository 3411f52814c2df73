/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The scene most runs of the module need: a partitioned simulated disk with
 * a file system mounted on its first partition (namespace sim). The
 * defaults are the tests' disk: sda (major 8) of 16 MiB, sda1 at 1 MiB of
 * 6 MiB holding a file system of 4096-byte blocks, sda2 at 8 MiB of 8 MiB.
 */
#ifndef SNV_SIM_SCENE_H
#define SNV_SIM_SCENE_H

#include "sim.h"

namespace sim
{

struct SceneLayout {
	DiskSpec disk = [] {
		DiskSpec d;
		d.sectors = 32768;
		return d;
	}();
	unsigned long long part1_start = 2048, part1_sectors = 12288;
	/* No second partition when part2_sectors is 0. */
	unsigned long long part2_start = 16384, part2_sectors = 16384;
	unsigned long fs_block = 4096;
};

struct Scene {
	gendisk *disk = nullptr;
	block_device *part1 = nullptr; /* nullptr when it could not be added */
	block_device *part2 = nullptr;
	super_block *fs = nullptr; /* the file system on part1; nullptr when the mount failed */
};

/* Creates the disk, adds the partitions and mounts part1's file system;
 * umount_fs(part1) undoes the mount. */
Scene make_scene(const SceneLayout &layout = {});

} // namespace sim

#endif
