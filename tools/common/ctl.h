/* Control-device commands with their records, for the tools. */
#pragma once

#include "os.h"

#include "snvdriver.h"

#include <cstring>
#include <string>

namespace snvtools
{

/* Moves the record into user memory, issues the command, and copies the
 * record back (whether or not the command wrote it). */
template <class T> long ctl_record(Os &os, int fd, unsigned int cmd, T &record)
{
	UserMem m = os.user_alloc(sizeof(T));
	std::memcpy(m.host, &record, sizeof(T));
	long r = os.ctl_ioctl(fd, cmd, m.addr);
	std::memcpy(&record, m.host, sizeof(T));
	os.user_free(m);
	return r;
}

/* GetDevPath, GetBackingFile, GetSessionError: the string, and whether the
 * session exists (the error query answers for any id). */
inline long ctl_string(Os &os, int fd, unsigned int cmd, int id, std::string &out)
{
	get_string gs{};
	gs.id = id;
	long r = ctl_record(os, fd, cmd, gs);
	out = r == 0 ? std::string(gs.string, strnlen(gs.string, sizeof(gs.string))) : std::string();
	return r;
}

inline std::string snap_device_path(int id)
{
	return "/dev/snv" + std::to_string(id);
}

} // namespace snvtools
