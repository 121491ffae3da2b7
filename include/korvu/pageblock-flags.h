/* The four flag bits of every page block: its migrate type and the
 * compaction skip hint. */
#pragma once

#include <korvu/mmzone.h>

enum pageblock_bits {
	PB_migrate,
	PB_migrate_end = PB_migrate + 3 - 1, /* three bits of migrate type */
	PB_migrate_skip,
	NR_PAGEBLOCK_BITS_ENUM
};

static_assert(NR_PAGEBLOCK_BITS_ENUM == NR_PAGEBLOCK_BITS);

#define MIGRATETYPE_MASK ((1UL << (PB_migrate_end + 1)) - 1)

extern "C" {
unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn, unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);
}

static inline int get_pfnblock_migratetype(const struct page *page, unsigned long pfn)
{
	return (int)get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_MASK);
}

static inline int get_pageblock_migratetype(const struct page *page)
{
	return get_pfnblock_migratetype(page, page_to_pfn(page));
}

static inline bool get_pageblock_skip(struct page *page)
{
	return get_pfnblock_flags_mask(page, page_to_pfn(page), 1UL << PB_migrate_skip);
}

static inline void set_pageblock_skip(struct page *page)
{
	set_pfnblock_flags_mask(page, 1UL << PB_migrate_skip, page_to_pfn(page), 1UL << PB_migrate_skip);
}

static inline void clear_pageblock_skip(struct page *page)
{
	set_pfnblock_flags_mask(page, 0, page_to_pfn(page), 1UL << PB_migrate_skip);
}
