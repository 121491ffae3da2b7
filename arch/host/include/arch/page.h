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
}

#define PAGE_OFFSET page_offset_base

static inline void *__va(unsigned long x) { return (void *)(x + PAGE_OFFSET); }
#define __pa(x) ((unsigned long)(x) - PAGE_OFFSET)
