/* Page-block isolation: taking ranges of page blocks away from allocation
 * while their pages are migrated out (mm/page_isolation.cpp). */
#pragma once

#include <korvu/mmzone.h>
#include <korvu/pageblock-flags.h>

/* Isolation flags: memory offline counts poisoned and offline pages as
 * movable; report the first unmovable page found. */
#define MEMORY_OFFLINE 0x1
#define REPORT_FAILURE 0x2

static inline bool is_migrate_isolate_page(struct page *page)
{
	return get_pageblock_migratetype(page) == MIGRATE_ISOLATE;
}

extern "C" {
int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype, int flags);
void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype);
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, int isol_flags);
}
