// SPDX-License-Identifier: GPL-2.0
#include "sim_scene.h"

namespace sim
{

Scene make_scene(const SceneSpec &spec)
{
	Scene s;
	s.disk = create_disk(spec.disk);
	s.part1 = add_partition(s.disk, 1, spec.part1_start, spec.part1_sectors);
	if (spec.part2_sectors)
		s.part2 = add_partition(s.disk, 2, spec.part2_start, spec.part2_sectors);
	if (s.part1)
		s.fs = mount_fs(s.part1, spec.fs_block);
	return s;
}

} // namespace sim
