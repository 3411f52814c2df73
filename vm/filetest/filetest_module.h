/* SPDX-License-Identifier: GPL-2.0 */
/* The self-test module's entry points, for its module frame. */
#ifndef SNV_FILETEST_MODULE_H
#define SNV_FILETEST_MODULE_H

int snvft_init(void);  /* [sleeps] registers the device */
void snvft_exit(void); /* [sleeps] */

#endif /* SNV_FILETEST_MODULE_H */
