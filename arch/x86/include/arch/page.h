/* Translation between physical addresses and the kernel's mappings. */
#pragma once

#include <arch/page_types.h>

#ifndef __ASSEMBLY__
#include <korvu/types.h>

extern "C" {
/* Load address minus link address of the image; a multiple of 2 MiB. */
extern unsigned long phys_base;
/* Base of the direct mapping of all physical memory. */
extern unsigned long page_offset_base;
extern unsigned long vmalloc_base;
extern unsigned long vmemmap_base;
/* 1 when the processor runs with 5-level paging. */
extern unsigned int __pgtable_l5_enabled;
}

static inline bool pgtable_l5_enabled(void) { return __pgtable_l5_enabled; }

/* The first address above the user half, less the guard page. */
static inline unsigned long task_size_max(void)
{
	return pgtable_l5_enabled() ? TASK_SIZE_MAX_L5 : TASK_SIZE_MAX_L4;
}

#define PAGE_OFFSET page_offset_base

static inline void *__va(unsigned long x) { return (void *)(x + PAGE_OFFSET); }

static inline unsigned long __phys_addr(unsigned long x)
{
	/* Image addresses lie above the kernel map base; the rest is direct map. */
	if (x >= __START_KERNEL_map)
		return x - __START_KERNEL_map + phys_base;
	return x - PAGE_OFFSET;
}
#define __pa(x) __phys_addr((unsigned long)(x))
#define __pa_symbol(x) ((unsigned long)(x) - __START_KERNEL_map + phys_base)
#endif
