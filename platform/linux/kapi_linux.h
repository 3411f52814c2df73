/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Glue-internal declarations: what the module frame needs from the other
 * glue files. The module itself sees only kapi.h.
 */
#ifndef SNV_KAPI_LINUX_H
#define SNV_KAPI_LINUX_H

/* The module's entry points (backupdriver/cow.h declares them for C++). */
int snv_init(void);
void snv_exit(void);

/* [sleeps] Unregisters, with a warning, any character device the module left behind. */
void snv_chrdev_release_all(void);

#endif /* SNV_KAPI_LINUX_H */
