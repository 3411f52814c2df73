/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The module's frame: load and unload, the control device and its command
 * dispatch, the change-record queue, and the I/O thread.
 */
#ifndef SNV_COW_H
#define SNV_COW_H

/* One header per concern; this one gathers them for a source that wants the whole frame. */
#include "kapi.h"
#include "snvdriver.h"
#include "snv_entry.h"
#include "cow_control.h"
#include "cow_records.h"
#include "cow_request.h"
#include "cow_virt.h"
#include "cow_iothread.h"
#include "cow_util.h"

#endif /* SNV_COW_H */
