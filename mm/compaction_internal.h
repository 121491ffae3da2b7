/* What the compaction files share: block arithmetic, the free-list
 * rotations of the fast searches and the walk over offline sections. */
#pragma once

#include <korvu/compaction.h>
#include <korvu/list.h>
#include <korvu/mmzone.h>
#include <korvu/wait.h>
#include "internal.h"

/* The end of the aligned block of 2^order pages holding pfn; -1 (compact
 * everything) works in page blocks. */
static inline unsigned long block_end_pfn(unsigned long pfn, int order)
{
	return ALIGN(pfn + 1, 1UL << (order < 0 ? pageblock_order : order));
}

static inline unsigned long block_start_pfn(unsigned long pfn, int order)
{
	return ALIGN_DOWN(pfn, 1UL << (order < 0 ? pageblock_order : order));
}

/* The start of pfn's page block, but no lower than the zone's start. */
static inline unsigned long zone_pageblock_start_pfn(const struct zone *zone, unsigned long pfn)
{
	return max(pageblock_start_pfn(pfn), zone->zone_start_pfn);
}

/* The migration scanner reached the free scanner's page block. */
static inline bool compact_scanners_met(struct compact_control *cc)
{
	return (cc->free_pfn >> pageblock_order) <= (cc->migrate_pfn >> pageblock_order);
}

/* Both scanners back to the zone's ends. */
static inline void reset_cached_positions(struct zone *zone)
{
	zone->compact_cached_migrate_pfn[0] = zone->zone_start_pfn;
	zone->compact_cached_migrate_pfn[1] = zone->zone_start_pfn;
	zone->compact_cached_free_pfn = pageblock_start_pfn(zone_end_pfn(zone) - 1);
}

extern "C" {
/* Whether the node's kswapd is at work: proactive compaction yields. */
bool kswapd_is_running(struct pglist_data *pgdat);
/* The proactive marks of the fragmentation score. */
int fragmentation_score_wmark(bool low);
}

/* Entries a fast search may look at: fewer after each failure. */
static inline unsigned int freelist_scan_limit(struct compact_control *cc)
{
	unsigned short shift = BITS_PER_LONG - 1;

	return (COMPACT_CLUSTER_MAX >> min(shift, cc->fast_search_fail)) + 1;
}

/* Rotations so that the next search of a list starts with entries not yet
 * examined: freepage becomes the head, or the tail. */
static inline void move_freelist_head(struct list_head *freelist, struct page *freepage)
{
	LIST_HEAD(sublist);

	if (!list_is_first(&freepage->buddy_list, freelist)) {
		list_cut_before(&sublist, freelist, &freepage->buddy_list);
		list_splice_tail(&sublist, freelist);
	}
}

static inline void move_freelist_tail(struct list_head *freelist, struct page *freepage)
{
	LIST_HEAD(sublist);

	if (!list_is_last(&freepage->buddy_list, freelist)) {
		list_cut_position(&sublist, freelist, &freepage->buddy_list);
		list_splice_tail(&sublist, freelist);
	}
}

static inline bool online_section_nr(unsigned long nr) { return online_section(__nr_to_section(nr)); }

/* The first pfn of the next online section when start_pfn's section is
 * offline, else 0. */
static inline unsigned long skip_offline_sections(unsigned long start_pfn)
{
	unsigned long start_nr = pfn_to_section_nr(start_pfn);

	if (online_section_nr(start_nr))
		return 0;
	while (++start_nr <= __highest_present_section_nr) {
		if (online_section_nr(start_nr))
			return section_nr_to_pfn(start_nr);
	}
	return 0;
}

/* The end of the previous online section when start_pfn's section is
 * offline, else 0. */
static inline unsigned long skip_offline_sections_reverse(unsigned long start_pfn)
{
	unsigned long start_nr = pfn_to_section_nr(start_pfn);

	if (!start_nr || online_section_nr(start_nr))
		return 0;
	while (start_nr-- > 0) {
		if (online_section_nr(start_nr))
			return section_nr_to_pfn(start_nr) + PAGES_PER_SECTION;
	}
	return 0;
}

/* A block whose first page heads a page-block-sized compound page never
 * becomes a source, whatever the hints say. */
static inline bool pageblock_skip_persistent(struct page *page)
{
	if (!PageCompound(page))
		return false;
	page = compound_head(page);
	return compound_order(page) >= pageblock_order;
}

/* Isolators that waited for the node's isolated pages to drop go on. */
static inline void wake_throttle_isolated(struct pglist_data *pgdat)
{
	wait_queue_head_t *wqh = &pgdat->reclaim_wait[VMSCAN_THROTTLE_ISOLATED];

	if (waitqueue_active(wqh))
		wake_up(wqh);
}
