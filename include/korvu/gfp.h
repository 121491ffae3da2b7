/* Allocating page blocks. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/mm_types.h>

extern "C" {
/* A block of 2^order pages, or NULL. With __GFP_COMP it is one folio. */
struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order);
void __free_pages(struct page *page, unsigned int order);
unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
}

#define alloc_pages(gfp, order) alloc_pages_noprof(gfp, order)
#define alloc_page(gfp) alloc_pages_noprof(gfp, 0)
#define __get_free_pages(gfp, order) get_free_pages_noprof(gfp, order)
#define __get_free_page(gfp) get_free_pages_noprof(gfp, 0)
#define get_zeroed_page(gfp) get_free_pages_noprof((gfp) | __GFP_ZERO, 0)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)
