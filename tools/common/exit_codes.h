/* Exit codes of snvctl and cdp-agent (documented in their manual pages). */
#pragma once

namespace snvtools
{

enum Exit {
	EXIT_OK = 0,
	EXIT_FAILED = 1,         /* the module refused or the command failed */
	EXIT_USAGE = 2,          /* bad arguments */
	EXIT_NO_DEVICE = 3,      /* no such block device */
	EXIT_NO_SESSION = 4,     /* no session with that id */
	EXIT_BACKING_IN_USE = 5, /* the backing file belongs to a running session */
	EXIT_NO_CONTROL = 6,     /* the control device cannot be opened */
	EXIT_IO = 7,             /* reading a device or writing an image failed */
	EXIT_UNSAFE = 8,         /* an incremental refused: its range list cannot be trusted */
	EXIT_TRACKING_LOST = 9,  /* the agent saw tracking 0: writes were missed */
};

} // namespace snvtools
