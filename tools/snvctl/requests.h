/*
 * Programs that other processes have the serving snvctl of a session run
 * as its own children: only the thread that started a session and its
 * descendants may open the snapshot device, so this is how a shell other
 * than the one that started the session mounts or reads it.
 */
#pragma once

#include "os.h"

#include <functional>
#include <string>
#include <vector>

namespace snvtools
{

struct RequestServer;

/* Session id's channel; null (with a message) when none can be opened:
 * the session is served all the same. */
RequestServer *open_requests(Os &os, int id);
/* Serves requests until done() holds, on the calling thread, which must be
 * the one that started the session: the programs are its children. */
void serve_requests(Os &os, RequestServer *rs, const std::function<bool()> &done);
/* Waits for the programs still running and closes the channel. */
void close_requests(Os &os, RequestServer *rs);

/* The requesting side: session id's server runs argv; the exit code. */
int request_program(Os &os, int id, const std::vector<std::string> &argv);

} // namespace snvtools
