/* Virtually contiguous kernel memory.
 *
 * Provisional: there is no vmalloc area yet, so no address lies in it and
 * no page is found behind one. */
#pragma once

#include <korvu/mm_types.h>

static inline bool is_vmalloc_or_module_addr(const void *x) { return false; }
static inline struct page *vmalloc_to_page(const void *addr) { return nullptr; }
