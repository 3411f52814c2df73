/* The request channel of a serving snvctl on a real system (os_posix.cpp). */
#pragma once

#include "os.h"

#include <string>
#include <vector>

namespace snvtools
{

int posix_channel_open(int id);
void posix_channel_close(int ch, int id);
int posix_channel_next(int ch, int timeout_ms, Request &req);
/* The requester's standard input, output and error. */
void posix_request_stdio(const Request &req, int fds[3]);
void posix_channel_reply(Request &req, int status, const std::string &refusal);
int posix_channel_request(int id, const std::vector<std::string> &argv, const std::string &cwd, double wait_s,
			  std::string &refusal);

} // namespace snvtools
