/*
 * Runs the agent with this process's arguments on the real system.
 */
#include "cdp_agent.h"

int main(int argc, char **argv)
{
	return snvtools::cdp_agent_main(snvtools::posix_os(), std::vector<std::string>(argv, argv + argc));
}
