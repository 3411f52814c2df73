/* The snapshot tool's commands, on any system interface. */
#pragma once

#include "os.h"

#include <string>
#include <vector>

namespace snvtools
{

/* argv[0] is the program name; returns the exit code. */
int snvctl_main(Os &os, const std::vector<std::string> &argv);

} // namespace snvtools
