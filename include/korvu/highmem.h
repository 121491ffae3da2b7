/* Temporary kernel mappings of pages: every page is directly mapped on
 * 64-bit x86, so a mapping is just the page's address. */
#pragma once

#include <korvu/mm.h>
#include <korvu/preempt.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

static inline void *kmap_local_page(const struct page *page) { return page_address(page); }
static inline void kunmap_local(const void *addr) {}
static inline void *kmap_local_folio(struct folio *folio, size_t offset)
{
	return (char *)folio_address(folio) + offset;
}

/* Zeroes bytes [start, end) of a folio; an empty range is left alone. */
static inline void folio_zero_segment(struct folio *folio, size_t start, size_t end)
{
	if (end > start)
		memset(kmap_local_folio(folio, start), 0, end - start);
}

static inline void *kmap_atomic(const struct page *page)
{
	preempt_disable();
	pagefault_disable();
	return page_address(page);
}

static inline void kunmap_atomic(const void *addr)
{
	pagefault_enable();
	preempt_enable();
}

static inline void flush_dcache_page(struct page *page) {}
