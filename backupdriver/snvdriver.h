/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The control device's binary interface: command codes and the records they
 * carry. Shared by the module and by user space (compiled as C there), so it
 * uses only C's own types and includes nothing. The layouts are the x86-64
 * ones with natural alignment and are part of the interface.
 */
#ifndef SNV_SNVDRIVER_H
#define SNV_SNVDRIVER_H

/* This major and SNV_CLONE_MAJOR fall in the 120-127 range that Linux leaves for local and
   experimental use, so another out-of-tree driver may want the same numbers. */
#define SNV_CONTROL_MAJOR 120
#define SNV_CONTROL_MINORS 256
#define SNV_CONTROL_NAME "snvdriver"
#define SNV_CLONE_MAJOR 121

#define SNV_VERSION_MAJOR 4
#define SNV_VERSION_MINOR 6
#define SNV_VERSION_MAINT 530
#define SNV_VERSION_BUILD 287

/* Mode bits of a start request. */
#define CHANGE_TRACKING 1
/* The mode values are separate bits and may be combined: 5 is CHANGE_TRACKING with
   USER_SPACE_FILE. new_cow_session copies the whole word into the session and itself tests only
   CHANGE_TRACKING, so a new mode needs an unused bit such as 8. */
#define SESSION_STARTED 2
#define USER_SPACE_FILE 4

/* new_cow_session takes major, minor, mode, bfree and the four strings from this record. It
   refuses the request if a string has no terminator within its field, so user space must leave
   room for the zero byte. */
struct snap_shot_request {
	int id;
	int major;
	int minor;
	int mode;
	int active_sessions;
	char device_name[256];
	char device_path[4096];
	/* The driver appends ".cow_snv" and a number to this name, and the result must still fit with
	   its terminator. With the 9-character suffix ".cow_snv7" a name of 4086 characters is
	   accepted and one of 4087 is refused. */
	char backing_file[4096];
	char backing_dev[4096];
	/* The strings end at offset 12564, so 4 bytes of padding come before this field to align it to
	   12568. */
	unsigned long time;
	unsigned long long bfree;
	/* Seconds and nanoseconds form one duration. For the snap_info fields of the same names,
	   start_cow_session measures both durations from just before the freeze: get_freez ends once
	   the device is frozen, froze after the thaw, so the second includes the first. */
	unsigned long sec_get_freez;
	unsigned long nsec_get_freez;
	unsigned long sec_froze;
	unsigned long nsec_froze;
};

struct session_list {
	int id;
	unsigned long time;
	unsigned long long changed_blocks;
	unsigned long block_size;
	unsigned long sec_get_freez;
	unsigned long nsec_get_freez;
	unsigned long sec_froze;
	unsigned long nsec_froze;
	int mode;
	int error;
};

/* The record holds a pointer, so the size in the command code covers these 16 bytes and not the
   entries sl points to. */
struct session_list_request {
	int size;
	struct session_list *sl;
};

struct get_string {
	int id;
	char string[4096];
};

struct version_info {
	unsigned long long major;
	unsigned long long minor;
	unsigned long long maint;
	unsigned long long build;
};

/* Device numbers are 16 bits wide here, while a Linux minor can have 20 bits: minor 65536 does not
   fit. The v2 record widens both to 64 bits and grows from 24 to 32 bytes. */
struct change_record_usr {
	unsigned short major;
	unsigned short minor;
	unsigned long long start_sector;
	unsigned long long num_sectors;
};

struct change_record_usr_v2 {
	unsigned long long major;
	unsigned long long minor;
	unsigned long long start_sector;
	unsigned long long num_sectors;
};

/* The spelling of the tag is part of the source interface: correcting it breaks user programs that
   name the type, though not the binary layout. */
struct change_recrod_request {
	int size;
	int tracking;
	int inqueue;
	struct change_record_usr *cru;
};

struct change_recrod_request_v2 {
	int size;
	int tracking;
	int inqueue;
	struct change_record_usr_v2 *cru;
};

/* Four ints fill the first 16 bytes, so user_addr is aligned without padding. */
struct q2_thread_info {
	int id;
	int session_id;
	int file_fd;
	int buffer_size;
	unsigned long user_addr;
};

struct set_cow_file {
	int id;
	int fd;
	char backing_file[4096];
};

/* Number of session_list entries that GetSNList moves. */
#define SNV_SNLIST_ENTRIES 16

/*
 * Command codes: number in bits 0-7, type '*' in bits 8-15, a size in bits
 * 16-29 and the direction in bits 30-31. Every command is encoded with the
 * write direction, also those that return data.
 */
#define SNV_IOC_TYPE 0x2a
#define SNV_IOC_WRITE 1U
/* Nothing masks the arguments: a record above 16383 bytes would spill into the direction bits, and
   a number above 255 into the type. For StartSN, 12616 bytes is 0x3148 and number 21 is 0x15,
   which gives 0x71482a15. */
#define SNV_IOC(nr, size) ((SNV_IOC_WRITE << 30) | ((unsigned int)(size) << 16) | (SNV_IOC_TYPE << 8) | (nr))

#define IOCTL_StartSN SNV_IOC(21, sizeof(struct snap_shot_request))
#define IOCTL_StopSN SNV_IOC(22, sizeof(struct snap_shot_request))
/* The size is that of one 72-byte entry, although the command moves SNV_SNLIST_ENTRIES of them,
   1152 bytes. */
#define IOCTL_GetSNList SNV_IOC(23, sizeof(struct session_list))
#define IOCTL_GetSNDev SNV_IOC(25, sizeof(struct snap_shot_request))
#define IOCTL_GetDevPath SNV_IOC(26, sizeof(struct get_string))
#define IOCTL_GetBackingFile SNV_IOC(27, sizeof(struct get_string))
#define IOCTL_GetSessionError SNV_IOC(28, sizeof(struct get_string))
#define IOCTL_GetChangedRecords SNV_IOC(29, sizeof(struct change_recrod_request))
#define IOCTL_UnblockChangeRecords SNV_IOC(30, sizeof(int))
#define IOCTL_ListLocks SNV_IOC(31, sizeof(int))
/* The encoded size is that of a pointer, 8, and not the 32 bytes of version_info. */
#define IOCTL_GetVersion SNV_IOC(32, sizeof(void *))
#define IOCTL_GetSNList2 SNV_IOC(33, sizeof(struct session_list_request))
#define IOCTL_GetSNListCount SNV_IOC(34, sizeof(int))
#define IOCTL_Unload SNV_IOC(35, sizeof(int))
#define IOCTL_ErrorCTS SNV_IOC(36, sizeof(int))
#define IOCTL_SetCowFile SNV_IOC(37, sizeof(struct set_cow_file))
#define IOCTL_StartSN2 SNV_IOC(38, sizeof(struct snap_shot_request))
#define IOCTL_RunIOThread SNV_IOC(39, sizeof(struct q2_thread_info))
#define IOCTL_ThreadWaitTimeout SNV_IOC(40, sizeof(struct snap_shot_request))
#define IOCTL_NoThreadShutdown SNV_IOC(41, sizeof(struct snap_shot_request))
/* Both change-record requests are 24 bytes, so only the number, 42 against 29, tells which record
   format cru points to. */
#define IOCTL_GetChangedRecordsV2 SNV_IOC(42, sizeof(struct change_recrod_request_v2))
#define IOCTL_SetDefaultRequestFnAbs SNV_IOC(44, sizeof(unsigned long))

/* The layout is the interface: hold it in every compiler that reads this. */
#ifdef __cplusplus
#define SNV_STATIC_ASSERT static_assert
#else
#define SNV_STATIC_ASSERT _Static_assert
#endif
/* The compiler builtin stands in for offsetof, which would need stddef.h in a header that includes
   nothing. */
#define SNV_OFFSET(type, field) __builtin_offsetof(struct type, field)

SNV_STATIC_ASSERT(sizeof(struct snap_shot_request) == 12616, "snap_shot_request size");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, device_name) == 20, "device_name");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, device_path) == 276, "device_path");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, backing_file) == 4372, "backing_file");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, backing_dev) == 8468, "backing_dev");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, time) == 12568, "time");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, bfree) == 12576, "bfree");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, sec_get_freez) == 12584, "sec_get_freez");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, nsec_get_freez) == 12592, "nsec_get_freez");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, sec_froze) == 12600, "sec_froze");
SNV_STATIC_ASSERT(SNV_OFFSET(snap_shot_request, nsec_froze) == 12608, "nsec_froze");
SNV_STATIC_ASSERT(sizeof(struct session_list) == 72, "session_list size");
SNV_STATIC_ASSERT(SNV_OFFSET(session_list, time) == 8, "session_list time");
SNV_STATIC_ASSERT(SNV_OFFSET(session_list, block_size) == 24, "session_list block_size");
SNV_STATIC_ASSERT(SNV_OFFSET(session_list, mode) == 64, "session_list mode");
SNV_STATIC_ASSERT(SNV_OFFSET(session_list, error) == 68, "session_list error");
SNV_STATIC_ASSERT(sizeof(struct session_list_request) == 16, "session_list_request size");
SNV_STATIC_ASSERT(SNV_OFFSET(session_list_request, sl) == 8, "session_list_request sl");
SNV_STATIC_ASSERT(sizeof(struct get_string) == 4100, "get_string size");
SNV_STATIC_ASSERT(sizeof(struct version_info) == 32, "version_info size");
SNV_STATIC_ASSERT(sizeof(struct change_recrod_request) == 24, "change_recrod_request size");
SNV_STATIC_ASSERT(SNV_OFFSET(change_recrod_request, cru) == 16, "change_recrod_request cru");
SNV_STATIC_ASSERT(sizeof(struct change_recrod_request_v2) == 24, "change_recrod_request_v2 size");
SNV_STATIC_ASSERT(sizeof(struct change_record_usr) == 24, "change_record_usr size");
SNV_STATIC_ASSERT(SNV_OFFSET(change_record_usr, start_sector) == 8, "change_record_usr start_sector");
SNV_STATIC_ASSERT(sizeof(struct change_record_usr_v2) == 32, "change_record_usr_v2 size");
SNV_STATIC_ASSERT(sizeof(struct q2_thread_info) == 24, "q2_thread_info size");
SNV_STATIC_ASSERT(SNV_OFFSET(q2_thread_info, user_addr) == 16, "q2_thread_info user_addr");
SNV_STATIC_ASSERT(sizeof(struct set_cow_file) == 4104, "set_cow_file size");

/* A code contains its record's size, so resizing a record also changes its command code, and
   programs built with the old header would send a different one. These checks stop the build when
   that happens. */
SNV_STATIC_ASSERT(IOCTL_StartSN == 0x71482a15, "StartSN");
SNV_STATIC_ASSERT(IOCTL_StopSN == 0x71482a16, "StopSN");
SNV_STATIC_ASSERT(IOCTL_GetSNList == 0x40482a17, "GetSNList");
SNV_STATIC_ASSERT(IOCTL_GetSNDev == 0x71482a19, "GetSNDev");
SNV_STATIC_ASSERT(IOCTL_GetDevPath == 0x50042a1a, "GetDevPath");
SNV_STATIC_ASSERT(IOCTL_GetBackingFile == 0x50042a1b, "GetBackingFile");
SNV_STATIC_ASSERT(IOCTL_GetSessionError == 0x50042a1c, "GetSessionError");
SNV_STATIC_ASSERT(IOCTL_GetChangedRecords == 0x40182a1d, "GetChangedRecords");
SNV_STATIC_ASSERT(IOCTL_UnblockChangeRecords == 0x40042a1e, "UnblockChangeRecords");
SNV_STATIC_ASSERT(IOCTL_ListLocks == 0x40042a1f, "ListLocks");
SNV_STATIC_ASSERT(IOCTL_GetVersion == 0x40082a20, "GetVersion");
SNV_STATIC_ASSERT(IOCTL_GetSNList2 == 0x40102a21, "GetSNList2");
SNV_STATIC_ASSERT(IOCTL_GetSNListCount == 0x40042a22, "GetSNListCount");
SNV_STATIC_ASSERT(IOCTL_Unload == 0x40042a23, "Unload");
SNV_STATIC_ASSERT(IOCTL_ErrorCTS == 0x40042a24, "ErrorCTS");
SNV_STATIC_ASSERT(IOCTL_SetCowFile == 0x50082a25, "SetCowFile");
SNV_STATIC_ASSERT(IOCTL_StartSN2 == 0x71482a26, "StartSN2");
SNV_STATIC_ASSERT(IOCTL_RunIOThread == 0x40182a27, "RunIOThread");
SNV_STATIC_ASSERT(IOCTL_ThreadWaitTimeout == 0x71482a28, "ThreadWaitTimeout");
SNV_STATIC_ASSERT(IOCTL_NoThreadShutdown == 0x71482a29, "NoThreadShutdown");
SNV_STATIC_ASSERT(IOCTL_GetChangedRecordsV2 == 0x40182a2a, "GetChangedRecordsV2");
SNV_STATIC_ASSERT(IOCTL_SetDefaultRequestFnAbs == 0x40082a2c, "SetDefaultRequestFnAbs");

#undef SNV_OFFSET
#undef SNV_STATIC_ASSERT

#endif /* SNV_SNVDRIVER_H */
