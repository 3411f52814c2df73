/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The module's allocation and slab flags (kapi.h: the 5.15 and 6.1 values)
 * as this kernel's. Each known bit maps to the kernel's bit of that name,
 * so a kernel that renumbers them still gets what the module asked for;
 * kapi_checks.c holds at compile time that every constant the module uses
 * comes out as the kernel's. Constant expressions, for those checks.
 *
 * - __GFP_ATOMIC: 6.3 folded it away; GFP_ATOMIC is __GFP_HIGH with
 *   kswapd reclaim since, so the bit is dropped.
 * - GFP_NOWAIT: 6.1 is kswapd reclaim alone; later kernels add __GFP_NOWARN
 *   (6.12). A request that may neither sleep nor dip into reserves is
 *   given the kernel's GFP_NOWAIT.
 * - Slab flags: 6.8 made them bits of an enum whose numbering follows the
 *   configuration (KASAN, memory cgroups, ...).
 */
#ifndef SNV_KAPI_FLAGS_H
#define SNV_KAPI_FLAGS_H

#include <linux/gfp.h>
#include <linux/slab.h>
#include <linux/version.h>

#define SNV_FLAG(v, kapi, real) (((v) & (kapi)) ? (real) : 0)

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 3, 0)
#define SNV_GFP_ATOMIC_BIT(v) SNV_FLAG(v, KAPI___GFP_ATOMIC, __GFP_ATOMIC)
#else
#define SNV_GFP_ATOMIC_BIT(v) ((__force gfp_t)0)
#endif

#define SNV_GFP_IS_NOWAIT(v) \
	(((v) & (KAPI___GFP_HIGH | KAPI___GFP_ATOMIC | KAPI___GFP_RECLAIM)) == KAPI_GFP_NOWAIT)

#define SNV_GFP(v)                                                                                     \
	((__force gfp_t)(                                                                              \
		SNV_FLAG(v, KAPI___GFP_HIGH, __GFP_HIGH) | SNV_FLAG(v, KAPI___GFP_IO, __GFP_IO) |      \
		SNV_FLAG(v, KAPI___GFP_FS, __GFP_FS) | SNV_FLAG(v, KAPI___GFP_ZERO, __GFP_ZERO) |      \
		SNV_GFP_ATOMIC_BIT(v) | SNV_FLAG(v, KAPI___GFP_DIRECT_RECLAIM, __GFP_DIRECT_RECLAIM) | \
		SNV_FLAG(v, KAPI___GFP_KSWAPD_RECLAIM, __GFP_KSWAPD_RECLAIM) |                         \
		SNV_FLAG(v, KAPI___GFP_NOWARN, __GFP_NOWARN) | (SNV_GFP_IS_NOWAIT(v) ? GFP_NOWAIT : 0)))

/* The slab flags the module knows; kapi_kmem_cache_create refuses others. */
#define SNV_SLAB_KNOWN (KAPI_SLAB_HWCACHE_ALIGN | KAPI_SLAB_RECLAIM_ACCOUNT)
#define SNV_SLAB(v)                                                                        \
	((__force slab_flags_t)(SNV_FLAG(v, KAPI_SLAB_HWCACHE_ALIGN, SLAB_HWCACHE_ALIGN) | \
				SNV_FLAG(v, KAPI_SLAB_RECLAIM_ACCOUNT, SLAB_RECLAIM_ACCOUNT)))

#endif /* SNV_KAPI_FLAGS_H */
