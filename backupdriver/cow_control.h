/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The control device: its file operations, the command handlers its ioctl
 * dispatches to, and the locks that serialise commands and the unload.
 */
#ifndef SNV_COW_CONTROL_H
#define SNV_COW_CONTROL_H

#include "kapi.h"
#include "snvdriver.h"

struct cow_session;

/*
 * workLock serialises session start, stop and lasting look-ups, and the
 * unload sequence. It is the outermost lock: session_list_lock nests inside.
 */
extern semaphore workLock;
/* Set by the unload sequence (under workLock); never cleared while loaded. */
extern int shutdown_requested;
/* Open handles of the control device. */
extern atomic_t users;

/* Control device. */
extern const kapi_chrdev_ops cow_file_opts;
int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char *buf, size_t len, loff_t *pos);
ssize_t cow_write(struct file *file, const char *buf, size_t len, loff_t *pos);
unsigned int cow_poll(struct file *file, void *wait);
int cow_mmap(struct file *file, void *vma);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

/* The unload sequence, shared by the Unload command and removal. */
int snv_unload(void);

/* Command handlers: each takes the ioctl's user-space argument. */
int handle_ioctlUnblockChangeRecords(unsigned long arg);
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
int handel_RunIOThread(unsigned long arg);
int handle_SetCowFile(unsigned long arg);

/* Session start and stop commands. */
int handle_ioctlStartSN2(unsigned long arg);
int handle_ioctlStopSN(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg);
cow_session *ioctl_start_snv_session(struct snap_shot_request *req);
int ioctl_stop_snv_session(struct snap_shot_request *req);
int stop_all_snv_sessions(void);
int bdev_stop_wait_flush(int major, int minor);

/* Session queries. */
int handle_ioctlGetSNList(unsigned long arg);
int handle_ioctlGetSNList2(unsigned long arg);
int handle_ioctlGetSNDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int ioctl_get_session_list(struct session_list *entries, int size);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);
int ioctl_list_locks(void);

#endif /* SNV_COW_CONTROL_H */
