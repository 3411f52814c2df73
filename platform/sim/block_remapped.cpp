// SPDX-License-Identifier: GPL-2.0
/*
 * A remapped read sent on from inside an entry. The simulated submission
 * makes the same checks and the same partition remap as the kernel's, and
 * has no cgroup count or issue stamp for the real kernel's variant to
 * leave out: the two end alike, the bio on the loop's list.
 */
#include "block_internal.h"

extern "C" kapi_blk_qc_t kapi_submit_bio_remapped(struct bio *bio)
{
	return kapi_submit_bio_noacct(bio);
}
