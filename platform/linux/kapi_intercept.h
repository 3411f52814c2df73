/* SPDX-License-Identifier: GPL-2.0 */
/* kapi_intercept.c's passing on to blk_mq_submit_bio, for kapi_call_submit_bio. Include after kapi.h. */
#ifndef SNV_KAPI_INTERCEPT_H
#define SNV_KAPI_INTERCEPT_H

/* Whether fn is the blk-mq submit function user space named and the glue confirmed. */
bool snv_is_mq_submit_bio(kapi_submit_bio_fn fn);
/* A direct call to it, with the queue reference it expects on this kernel. */
kapi_blk_qc_t snv_pass_to_mq(struct bio *bio);

#endif /* SNV_KAPI_INTERCEPT_H */
