/* Host build: physical addresses are host addresses, so the direct mapping
 * is the identity. */
#pragma once

#include <arch/page_types.h>
#include <korvu/types.h>

extern "C" {
extern unsigned long phys_base;
extern unsigned long page_offset_base;
/* Base of the page-record map: the test's array of records. */
extern unsigned long vmemmap_base;
extern unsigned long vmalloc_base;
extern unsigned int __pgtable_l5_enabled;
}

static inline bool pgtable_l5_enabled(void) { return __pgtable_l5_enabled; }

static inline unsigned long task_size_max(void)
{
	return pgtable_l5_enabled() ? TASK_SIZE_MAX_L5 : TASK_SIZE_MAX_L4;
}

#define PAGE_OFFSET page_offset_base

static inline void *__va(unsigned long x) { return (void *)(x + PAGE_OFFSET); }
#define __pa(x) ((unsigned long)(x) - PAGE_OFFSET)
