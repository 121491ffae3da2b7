/* Allocation request flags. */
#pragma once

#include <korvu/types.h>

/* Defines the bits of an allocation request and the usual combinations of them. Each low-level
   flag is a single bit, and the composites build on each other, from the reclaim pair up to
   GFP_HIGHUSER_MOVABLE. Other code uses the bit positions as numbers, so the values are part of
   the interface and assertions pin several composites. */
#define ___GFP_DMA_BIT 0
/* One past the highest flag, bit 24 (0x1000000). A new flag above it must raise this, or
   __GFP_BITS_MASK (now 0x1ffffff) would drop it. */
#define ___GFP_LAST_BIT 25

#define GFP_DMA 0x1u
#define __GFP_HIGHMEM 0x2u
#define GFP_DMA32 0x4u
#define __GFP_MOVABLE 0x8u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE 0x1000u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NOFAIL 0x8000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_COMP 0x40000u
#define __GFP_NOMEMALLOC 0x80000u
#define __GFP_HARDWALL 0x100000u
#define __GFP_THISNODE 0x200000u
#define __GFP_ACCOUNT 0x400000u
#define __GFP_ZEROTAGS 0x800000u
#define __GFP_NO_OBJ_EXT 0x1000000u

/* The flag bits in use; callers keep their own bits above them. */
#define __GFP_BITS_SHIFT ___GFP_LAST_BIT
#define __GFP_BITS_MASK ((gfp_t)((1U << __GFP_BITS_SHIFT) - 1))
/* The bits that choose a zone. */
#define GFP_ZONEMASK (GFP_DMA | __GFP_HIGHMEM | GFP_DMA32 | __GFP_MOVABLE)

#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM | __GFP_NOWARN)
/* May block for reclaim but must not start I/O; GFP_NOFS allows I/O but not filesystem calls, and
   GFP_KERNEL allows both. */
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_USER (GFP_KERNEL | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)

static_assert(GFP_KERNEL == 0xcc0 && GFP_ATOMIC == 0x820 && GFP_NOWAIT == 0x2800);
static_assert(GFP_HIGHUSER_MOVABLE == 0x100cca);

static inline bool gfpflags_allow_blocking(const gfp_t gfp_flags)
{
	/* Only direct reclaim makes the caller wait, so GFP_ATOMIC and GFP_NOWAIT give false although
	   they wake background reclaim. */
	return !!(gfp_flags & __GFP_DIRECT_RECLAIM);
}
