/* Virtually contiguous kernel memory.
 *
 * Provisional: there is no vmalloc area yet, so no address lies in it and
 * no page is found behind one. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/mm_types.h>

static inline bool is_vmalloc_addr(const void *x) { return false; }
static inline bool is_vmalloc_or_module_addr(const void *x) { return false; }
static inline struct page *vmalloc_to_page(const void *addr) { return nullptr; }

extern "C" {
void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
			    const void *caller);
void vfree(const void *addr);
void *vrealloc_noprof(const void *p, size_t size, gfp_t flags);
}
