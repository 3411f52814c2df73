// SPDX-License-Identifier: GPL-2.0
#include "sim_scene.h"

namespace sim
{

Scene make_scene(const SceneLayout &layout)
{
	Scene s;
	s.disk = create_disk(layout.disk);
	s.part1 = add_partition(s.disk, 1, layout.part1_start, layout.part1_sectors);
	if (layout.part2_sectors)
		s.part2 = add_partition(s.disk, 2, layout.part2_start, layout.part2_sectors);
	// The file system goes on partition 1 only; without that partition nothing is mounted and s.fs
	// keeps its initial value.
	if (s.part1)
		s.fs = mount_fs(s.part1, layout.fs_block);
	return s;
}

} // namespace sim
