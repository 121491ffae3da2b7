/* State of the direct-mapping code shared between its files. */
#pragma once

#include <arch/pgtable.h>
#include <korvu/range.h>

/* Boot values of the direct mapping's record and policy. */
void direct_mapping_set_defaults(void);

extern "C" {
extern unsigned int page_size_mask;
extern int direct_gbpages;
extern unsigned long min_pfn_mapped;
/* The ranges of page frames the direct mapping covers. */
extern struct range pfn_mapped[];
extern int nr_pfn_mapped;
extern bool can_use_brk_pgt;
extern unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;

/* Device memory at its direct-mapping address once the boot page tables
 * are live: blocks without a translation are mapped uncached, 2 MiB at a
 * time (the early mappings' form, until fixed-map slots). */
void *direct_map_device(unsigned long phys, unsigned long size);
/* Firmware memory outside the direct mapping (the reserved ranges that
 * hold boot tables), once the boot page tables are live: its missing pages
 * are mapped cacheable, like RAM, and stay mapped. */
void *direct_map_ram(unsigned long phys, unsigned long size);
/* Loads the kernel root into CR3 and flushes the whole TLB. */
void load_kernel_page_tables(void);
}

/* Allocates the upper page tables of the vmalloc area once, so that every
 * address space shares them. */
extern "C" {
void preallocate_vmalloc_pages(void);
}
