// SPDX-License-Identifier: GPL-2.0
/* The self-test module's frame. */
#include <linux/init.h>
#include <linux/module.h>

#include "filetest_module.h"
#include "kapi_linux.h"

// A negative errno from snvft_init fails the module load, and the exit function below then never
// runs.
static int __init snvft_linux_init(void)
{
	return snvft_init();
}

static void __exit snvft_linux_exit(void)
{
	snvft_exit();
	// Runs only once snvft_exit has returned.
	snv_chrdev_release_all();
}

module_init(snvft_linux_init);
module_exit(snvft_linux_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Self-test of the file and task glue");
