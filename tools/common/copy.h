/* The copiers: a whole snapshot device into an image (sparse) or onto
 * standard output ("-"), and the changed ranges of a snapshot onto a copy
 * of the previous image or onto that image itself. */
#pragma once

#include "os.h"
#include "ranges.h"

#include <string>

namespace snvtools
{

struct CopyStats {
	unsigned long long bytes = 0; /* read from the snapshot */
	double seconds = 0;
};

/* Exit code; messages go to os.err. */
int copy_full(Os &os, const std::string &snapdev, const std::string &image, CopyStats &stats);
int copy_incremental(Os &os, const std::string &snapdev, const std::string &base, const RangeList &ranges,
		     const std::string &out_image, CopyStats &stats);
int copy_in_place(Os &os, const std::string &snapdev, const std::string &image, const RangeList &ranges,
		  CopyStats &stats);

} // namespace snvtools
