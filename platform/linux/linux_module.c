// SPDX-License-Identifier: GPL-2.0
/* The module frame: load and removal call into the module's own entry points. */
#include <linux/init.h>
#include <linux/module.h>

#include "kapi_linux.h"
#include "snv_entry.h"

static int __init snv_linux_init(void)
{
	return snv_init();
}

static void __exit snv_linux_exit(void)
{
	snv_intercept_stop();
	snv_exit();
	snv_intercept_exit();
	snv_chrdev_release_all();
}

module_init(snv_linux_init);
module_exit(snv_linux_exit);

MODULE_LICENSE("GPL");
MODULE_VERSION("4.6.530 build 287");
MODULE_DESCRIPTION("Linux Snavix Driver");
