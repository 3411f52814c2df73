/*
 * Reads, writes and normalises changed-range lists as text files. The writer streams a list as it
 * is given, while the reader parses line by line and passes what it collected through the merge
 * step, so a list that was read is sorted and disjoint whatever order the file had. Failures come
 * back as false plus a message in the error string.
 */
#include "ranges.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace snvtools
{

std::vector<Range> merge_ranges(std::vector<Range> ranges)
{
	// Empty ranges go first: otherwise {50,0} would survive as an entry that covers nothing.
	std::erase_if(ranges, [](const Range &r) { return r.count == 0; });
	std::sort(ranges.begin(), ranges.end(),
		  [](const Range &a, const Range &b) { return a.start < b.start; });
	std::vector<Range> out;
	for (const Range &r : ranges) {
		// The <= also joins ranges that only touch: {0,8} and {8,8} give {0,16}, while {20,4}
		// after them starts a new entry.
		if (!out.empty() && r.start <= out.back().start + out.back().count) {
			// The max keeps a range nested in the previous one from shortening it: {0,100} then
			// {10,5} stays {0,100}.
			unsigned long long end =
				std::max(out.back().start + out.back().count, r.start + r.count);
			out.back().count = end - out.back().start;
		} else {
			out.push_back(r);
		}
	}
	return out;
}

bool write_range_list(const std::string &path, const RangeList &list, std::string &error)
{
	std::string tmp = path + ".tmp";
	{
		std::ofstream f(tmp, std::ios::trunc);
		if (!f) {
			error = "cannot create " + tmp + ": " + std::strerror(errno);
			return false;
		}
		f << "# snv-ranges 1\n"
		  << "device " << list.major << ":" << list.minor << "\n"
		  << "tracking " << (list.tracking ? 1 : 0) << "\n";
		for (const Range &r : list.ranges)
			f << r.start << " " << r.count << "\n";
		// Buffered data may fail only when it is pushed out, so the flush comes before the check,
		// and the stream closes before the rename.
		f.flush();
		if (!f) {
			error = "cannot write " + tmp;
			return false;
		}
	}
	/* Readers never see half a list. */
	if (std::rename(tmp.c_str(), path.c_str()) != 0) {
		error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
		return false;
	}
	return true;
}

bool read_range_list(const std::string &path, RangeList &list, std::string &error)
{
	std::ifstream f(path);
	if (!f) {
		error = "cannot open " + path + ": " + std::strerror(errno);
		return false;
	}
	std::string line;
	int lineno = 0;
	bool header = false, device = false, tracking = false;
	list = {};
	while (std::getline(f, line)) {
		lineno++;
		if (lineno == 1) {
			header = line == "# snv-ranges 1";
			if (!header)
				break;
			continue;
		}
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream in(line);
		std::string word;
		in >> word;
		char colon = 0;
		if (word == "device" && (in >> list.major >> colon >> list.minor) && colon == ':') {
			device = true;
		} else if (word == "tracking") {
			int t = -1;
			in >> t;
			if (t != 0 && t != 1)
				break;
			list.tracking = t == 1;
			tracking = true;
		} else {
			std::istringstream nums(line);
			Range r{};
			std::string rest;
			// A third word on the line makes it an error too, as does a device line that did not
			// parse and fell through to here.
			if (!(nums >> r.start >> r.count) || (nums >> rest)) {
				error = path + ":" + std::to_string(lineno) + ": not a range: " + line;
				return false;
			}
			list.ranges.push_back(r);
		}
	}
	if (!header || !device || !tracking) {
		error = path + ": not a changed-range list (header, device and tracking lines are required)";
		return false;
	}
	list.ranges = merge_ranges(std::move(list.ranges));
	return true;
}

} // namespace snvtools
