/* SPDX-License-Identifier: GPL-2.0 */
#ifndef SNV_LOG_H
#define SNV_LOG_H
#include "kapi.h"
/* Every message of the module carries this prefix as its first argument. */
#define SNV_PREFIX "snv"

/*
 * The module's messages, as they have always read: "snv: ERROR: text" at
 * error level, "snv: INFO: text" at info level, and at warning level too
 * (a warning keeps its INFO label).
 */
#define snv_err(fmt, ...) printk(KERN_ERR "%s: ERROR: " fmt, SNV_PREFIX, ##__VA_ARGS__)
#define snv_err_ratelimited(fmt, ...) \
	printk_ratelimited(KERN_ERR "%s: ERROR: " fmt, SNV_PREFIX, ##__VA_ARGS__)
#define snv_warn(fmt, ...) printk(KERN_WARNING "%s: INFO: " fmt, SNV_PREFIX, ##__VA_ARGS__)
#define snv_info(fmt, ...) printk(KERN_INFO "%s: INFO: " fmt, SNV_PREFIX, ##__VA_ARGS__)

#endif /* SNV_LOG_H */
