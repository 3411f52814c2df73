/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Glue-internal declarations: what the module frame needs from the other
 * glue files. The module itself sees only kapi.h.
 */
#ifndef SNV_KAPI_LINUX_H
#define SNV_KAPI_LINUX_H

/* [sleeps] Unregisters, with a warning, any character device the module left behind. */
void snv_chrdev_release_all(void);

/* [sleeps] kapi_intercept.c's unload steps, before and after the module's own. */
void snv_intercept_stop(void);
void snv_intercept_exit(void);

#endif /* SNV_KAPI_LINUX_H */
