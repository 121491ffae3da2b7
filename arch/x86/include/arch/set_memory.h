/* Changing the attributes of the kernel's own mappings of pages: their
 * protection and memory type. Each takes a page-aligned kernel address and
 * a page count, and returns 0 or a negative error. */
#pragma once

#include <arch/pgtable_types.h>

extern "C" {
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_rox(unsigned long addr, int numpages);
/* The global bit of the pages at addr only; aliases keep theirs. */
int set_memory_global(unsigned long addr, int numpages);
int set_memory_nonglobal(unsigned long addr, int numpages);
/* Unmaps the pages at addr only; the direct-mapping alias stays. */
int set_memory_np_noalias(unsigned long addr, int numpages);
int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wt(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);
/* The encryption state of kernel pages; 0 or an error, after which the
 * pages' state is undefined. */
int set_memory_encrypted(unsigned long addr, int numpages);
int set_memory_decrypted(unsigned long addr, int numpages);
/* The entry mapping a kernel address, with *level 1 (4 KiB), 2 (2 MiB)
 * or 3 (1 GiB); NULL when nothing maps it. */
pte_t *lookup_address(unsigned long address, unsigned int *level);
/* Set once the kernel's text and read-only data are read-only. */
extern int kernel_set_to_readonly;

/* Returns kernel pages to the allocator, writable, non-executable and
 * poisoned; begin and end are page-aligned kernel addresses. */
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_kernel_image_pages(const char *what, void *begin, void *end);
}
