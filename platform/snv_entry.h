/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The other side of the platform boundary: the module's entry points, which
 * each platform's module frame calls (the Linux glue's module_init and
 * module_exit, the simulated kernel's insmod and rmmod). C, so that the glue
 * and the hosted tools include it alike.
 */
#ifndef SNV_PLATFORM_SNV_ENTRY_H
#define SNV_PLATFORM_SNV_ENTRY_H

#ifdef __cplusplus
extern "C" {
#endif

/* [sleeps] Loads the module: 0, or -1 with nothing left behind. */
int snv_init(void);
/* [sleeps] Removes the module; cannot be refused, so it waits until it can. */
void snv_exit(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SNV_PLATFORM_SNV_ENTRY_H */
