/* Fixed virtual slots at the top of the kernel's address space: slot i
 * maps the page at FIXADDR_TOP - i pages. The boot-time window of early
 * remapping is 512 slots inside one second-level entry. */
#pragma once

#include <arch/page_types.h>
#include <korvu/types.h>

#define FIXADDR_TOP 0xffffffffff7ff000UL

/* Early remapping: 8 slots of 64 pages. */
#define NR_FIX_BTMAPS 64
#define FIX_BTMAPS_SLOTS 8
#define TOTAL_FIX_BTMAPS (NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS)

enum fixed_addresses {
	FIX_BTMAP_END = 1024,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + TOTAL_FIX_BTMAPS - 1,
	__end_of_permanent_fixed_addresses = FIX_BTMAP_BEGIN + 1,
	__end_of_fixed_addresses = 0x601,
};

static_assert(FIX_BTMAP_BEGIN == 0x5ff);

#define __fix_to_virt(x) (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define __virt_to_fix(x) ((FIXADDR_TOP - ((x) & PAGE_MASK)) >> PAGE_SHIFT)

static inline unsigned long fix_to_virt(unsigned int idx) { return __fix_to_virt(idx); }

/* Protections of fixmap entries: I/O (no encryption), normal memory and
 * read-only memory, each global and non-executable. */
#define __FIXMAP_PAGE_IO 0x8000000000000163UL
#define __FIXMAP_PAGE_RO 0x8000000000000121UL
#define FIXMAP_PAGE_IO __pgprot(__FIXMAP_PAGE_IO & __default_kernel_pte_mask)
#define FIXMAP_PAGE_NORMAL __pgprot((__FIXMAP_PAGE_IO | sme_me_mask) & __default_kernel_pte_mask)
#define FIXMAP_PAGE_RO __pgprot((__FIXMAP_PAGE_RO | sme_me_mask) & __default_kernel_pte_mask)
