/* SPDX-License-Identifier: GPL-2.0 */
#ifndef SNV_LOG_H
#define SNV_LOG_H
#include "kapi.h"
/* Every message of the module carries this prefix as its first argument. */
#define SNV_PREFIX "snv"
#endif
