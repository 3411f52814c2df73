/* The change-tracking agent, on any system interface. */
#pragma once

#include "os.h"

#include <string>
#include <vector>

namespace snvtools
{

/* argv[0] is the program name; returns the exit code. */
int cdp_agent_main(Os &os, const std::vector<std::string> &argv);

} // namespace snvtools
