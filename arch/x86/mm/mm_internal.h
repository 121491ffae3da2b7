/* State of the direct-mapping code shared between its files. */
#pragma once

#include <arch/pgtable.h>

extern "C" {
extern unsigned int page_size_mask;
extern int direct_gbpages;
extern unsigned long min_pfn_mapped;
extern bool can_use_brk_pgt;
extern unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;

/* Processor state the policy reads and sets. */
void cr4_set_bits(unsigned long mask);
u32 x86_microcode_revision(void);
/* Loads the kernel root into CR3 and flushes the whole TLB. */
void load_kernel_page_tables(void);
}
