// SPDX-License-Identifier: GPL-2.0
/* The control device: its file operations and the command dispatcher. */
#include "cow_control.h"
#include "cow_records.h"
#include "session.h"
#include "snv_log.h"

// Serves the control device: opens and closes are counted in users, and commands go through
// cow_ioctl_unlocked to cow_ioctl. That answers two codes for every caller and demands
// CAP_SYS_ADMIN for the ones is_admin_command lists, before cow_ioctl_admin runs their handlers.
// Read, write, poll and mmap are stubs that return 0.
int cow_open(struct inode *inode, struct file *file)
{
	atomic_inc(&users);
	return 0;
}

/* The last close means the agent is gone: change tracking can no longer be trusted. */
int cow_release(struct inode *inode, struct file *file)
{
	// Release runs once per open file, not per descriptor, so a dup or fork does not change the
	// count. With two opens, the first release leaves users at 1 and does nothing more; the second
	// reaches 0 and takes this branch.
	if (atomic_dec_return(&users) == 0) {
		clear_all_cts();
		safe_flush_changed_records();
	}
	return 0;
}

ssize_t cow_read(struct file *file, char *buf, size_t len, loff_t *pos)
{
	// A reader sees end of file at once.
	return 0;
}

ssize_t cow_write(struct file *file, const char *buf, size_t len, loff_t *pos)
{
	return 0;
}

unsigned int cow_poll(struct file *file, void *wait)
{
	// No event is ready and no wait queue is registered, so a poller sleeps until its timeout or a
	// signal.
	return 0;
}

int cow_mmap(struct file *file, void *vma)
{
	return 0;
}

long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg)
{
	// cow_ioctl does not use its inode, so null will do.
	return cow_ioctl(nullptr, file, cmd, arg);
}

const kapi_chrdev_ops cow_file_opts = {
	.open = cow_open,
	.release = cow_release,
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.mmap = cow_mmap,
	.unlocked_ioctl = cow_ioctl_unlocked,
};

static int handle_ioctlStartSN(unsigned long arg)
{
	snv_err("The snavix or cdp-agent making this snapshot request is out of date. "
		"Please update to the latest version.\n");
	// Fails without reading arg. The C library turns the value into a return of -1 with errno 255.
	return -255;
}

static int handle_ioctlGetVersion(unsigned long arg)
{
	version_info info = {SNV_VERSION_MAJOR, SNV_VERSION_MINOR, SNV_VERSION_MAINT, SNV_VERSION_BUILD};

	// copy_to_user returns the number of bytes left uncopied, so a partial copy fails too.
	if (copy_to_user((void *)arg, &info, sizeof(info))) {
		snv_err("Could not copy version info to user space.\n");
		return -1;
	}
	return 0;
}

static int handle_ioctlGetSNListCount(unsigned long arg)
{
	int count;

	// The count is taken under the lock but copied out after it, since the copy may fault and
	// sleep. The caller may thus get a number that has already changed.
	down(&session_list_lock);
	count = get_cow_session_count();
	up(&session_list_lock);
	if (copy_to_user((void *)arg, &count, sizeof(count)))
		return -1;
	return 0;
}

static int handle_ioctlUnload(unsigned long arg)
{
	return snv_unload() == 0 ? 0 : -1;
}

static int handle_ioctlErrorCTS(unsigned long arg)
{
	error_all_cts();
	return 0;
}

static int handle_ioctlListLokcs(unsigned long arg)
{
	ioctl_list_locks();
	return 0;
}

/* Commands that change state or expose data: for CAP_SYS_ADMIN only. */
static int cow_ioctl_admin(unsigned int cmd, unsigned long arg)
{
	// No privilege is tested here; cow_ioctl must have done so before the call.
	switch (cmd) {
	case IOCTL_UnblockChangeRecords:
		return handle_ioctlUnblockChangeRecords(arg);
	case IOCTL_ListLocks:
		return handle_ioctlListLokcs(arg);
	case IOCTL_GetSNListCount:
		return handle_ioctlGetSNListCount(arg);
	case IOCTL_Unload:
		return handle_ioctlUnload(arg);
	case IOCTL_ErrorCTS:
		return handle_ioctlErrorCTS(arg);
	case IOCTL_RunIOThread:
		return handel_RunIOThread(arg);
	case IOCTL_SetCowFile:
		return handle_SetCowFile(arg);
	case IOCTL_GetChangedRecords:
		return handle_ioctlGetChangedRecords(arg);
	case IOCTL_GetChangedRecordsV2:
		return handle_ioctlGetChangedRecordsV2(arg);
	case IOCTL_StopSN:
		return handle_ioctlStopSN(arg);
	case IOCTL_GetSNList:
		return handle_ioctlGetSNList(arg);
	case IOCTL_GetSNDev:
		return handle_ioctlGetSNDev(arg);
	case IOCTL_GetDevPath:
		return handle_ioctlGetDevPath(arg);
	case IOCTL_GetBackingFile:
		return handle_ioctlGetBackingFile(arg);
	case IOCTL_GetSessionError:
		return handle_ioctlGetSessionError(arg);
	case IOCTL_GetSNList2:
		return handle_ioctlGetSNList2(arg);
	case IOCTL_StartSN2:
		return handle_ioctlStartSN2(arg);
	case IOCTL_ThreadWaitTimeout:
		return handle_ioctlThreadWaitTimeout(arg);
	case IOCTL_NoThreadShutdown:
		return handle_ioctlNoThreadShutdown(arg);
	case IOCTL_SetDefaultRequestFnAbs:
		return handle_ioctlSetDefaultRequestFnAbs(arg);
	default:
		snv_err("ioctl command not found.\n");
		return -1;
	}
}

/* The codes of the table that the capability check stands before. */
static bool is_admin_command(unsigned int cmd)
{
	// Keep this list in step with the switch in cow_ioctl_admin: a code handled there but absent
	// here would run for callers without the capability.
	switch (cmd) {
	case IOCTL_UnblockChangeRecords:
	case IOCTL_ListLocks:
	case IOCTL_GetSNListCount:
	case IOCTL_Unload:
	case IOCTL_ErrorCTS:
	case IOCTL_RunIOThread:
	case IOCTL_SetCowFile:
	case IOCTL_GetChangedRecords:
	case IOCTL_GetChangedRecordsV2:
	case IOCTL_StopSN:
	case IOCTL_GetSNList:
	case IOCTL_GetSNDev:
	case IOCTL_GetDevPath:
	case IOCTL_GetBackingFile:
	case IOCTL_GetSessionError:
	case IOCTL_GetSNList2:
	case IOCTL_StartSN2:
	case IOCTL_ThreadWaitTimeout:
	case IOCTL_NoThreadShutdown:
	case IOCTL_SetDefaultRequestFnAbs:
		return true;
	default:
		return false;
	}
}

/* Dispatch is on the full 32-bit code: another size or direction is no command. */
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case IOCTL_StartSN:
		return handle_ioctlStartSN(arg);
	case IOCTL_GetVersion:
		return handle_ioctlGetVersion(arg);
	default:
		/* A code outside the table is no command, for any caller. */
		if (is_admin_command(cmd) && !capable(CAP_SYS_ADMIN)) {
			snv_err("ioctl 0x%x refused: CAP_SYS_ADMIN required.\n", cmd);
			return -EPERM;
		}
		// An unknown code arrives here without the capability test and falls to the default case,
		// so it gets -1 and a log line rather than -EPERM.
		return cow_ioctl_admin(cmd, arg);
	}
}
