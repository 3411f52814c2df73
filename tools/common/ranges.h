/*
 * Changed-range lists: what the change-tracking agent writes and the
 * incremental copier reads. Text, one range a line, sectors of 512 bytes
 * counted from the start of the device:
 *
 *   # snv-ranges 1
 *   device MAJOR:MINOR
 *   tracking 1|0
 *   START COUNT
 *   ...
 *
 * Ranges are sorted and neither overlap nor touch. "tracking 0" says that
 * writes were missed: the list is incomplete and no incremental may use it.
 */
#pragma once

#include <string>
#include <vector>

namespace snvtools
{

struct Range {
	unsigned long long start;
	unsigned long long count;
	bool operator==(const Range &) const = default;
};

struct RangeList {
	unsigned int major = 0, minor = 0;
	bool tracking = true;
	std::vector<Range> ranges;
};

/* Sorts and merges overlapping and adjacent ranges; empty ones go. */
std::vector<Range> merge_ranges(std::vector<Range> ranges);

bool write_range_list(const std::string &path, const RangeList &list, std::string &error);
bool read_range_list(const std::string &path, RangeList &list, std::string &error);

} // namespace snvtools
