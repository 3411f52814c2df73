/*
 * Runs snvctl_main on the POSIX system interface and returns its exit code.
 */
#include "snvctl.h"

int main(int argc, char **argv)
{
	return snvtools::snvctl_main(snvtools::posix_os(), std::vector<std::string>(argv, argv + argc));
}
