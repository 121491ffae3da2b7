// The page allocator: the buddy free lists of each zone, the allocation
// paths (fast and slow) and the freeing paths.
//
// Every free page belongs to exactly one free block, an aligned run of
// 2^order pages whose first page sits on the zone's list for that order and
// for the migrate type of its page block. Frees merge a block with its free
// buddy into ever larger blocks; allocations take the smallest fitting
// block and split it. The per-CPU lists (per_cpu_pages.cpp) sit in front.
//
// Locking: the free lists, nr_free and the high-atomic counts change only
// under the zone's lock, taken with interrupts off. Page-block flags change
// by compare-and-exchange and are read without locks.
#include <arch/page.h>
#include <arch/string.h>
#include <korvu/bitops.h>
#include <korvu/compaction.h>
#include <korvu/cpuset.h>
#include <korvu/bug.h>
#include <korvu/delayacct.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/oom.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/topology.h>
#include <trace/events/oom.h>

#include "filemap_internal.h"
#include "internal.h"

extern "C" {

/* Boot values: see page_alloc_set_defaults(). */
gfp_t gfp_allowed_mask;
static_assert((__GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS)) == 0x1FFF33F);

int page_group_by_mobility_disabled;
atomic_long_t _totalram_pages;
int node_reclaim_mode;
int node_reclaim_distance;

DEFINE_STATIC_KEY_TRUE(init_on_alloc);
DEFINE_STATIC_KEY_FALSE(init_on_free);
DEFINE_STATIC_KEY_FALSE(check_pages_enabled);

/* Rate limits of the reports. */
static unsigned long bad_page_resume;
static unsigned long bad_page_nr_shown;
static unsigned long bad_page_nr_unshown;
static unsigned long warn_alloc_next;
static bool warn_alloc_started;

} // extern "C"

/* At first: no memory managed, requests that may neither start I/O nor
 * reclaim until start-up widens the mask, pages zeroed on allocation, no report
 * sent. */
void page_alloc_set_defaults(void)
{
	gfp_allowed_mask = __GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS);
	page_group_by_mobility_disabled = 0;
	atomic_long_set(&_totalram_pages, 0);
	node_reclaim_mode = 0;
	node_reclaim_distance = 30;
	static_branch_enable(&init_on_alloc);
	static_branch_disable(&init_on_free);
	static_branch_disable(&check_pages_enabled);
	bad_page_resume = bad_page_nr_shown = bad_page_nr_unshown = 0;
	warn_alloc_next = 0;
	warn_alloc_started = false;
}

extern "C" {

const char *const migratetype_names[MIGRATE_TYPES] = {
	"Unmovable", "Movable", "Reclaimable", "HighAtomic", "Isolate",
};

const char *const zone_names[MAX_NR_ZONES] = {"DMA", "DMA32", "Normal", "Movable", "Device"};

/* Where an allocation of each per-CPU type looks when its own lists are
 * empty, in order. */
static const int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
	[MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
	[MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
	[MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
};

/* ---- page-block flags ---- */

/* The usage map of the frame's section, NULL outside present sections. */
static unsigned long *get_pageblock_bitmap(unsigned long pfn)
{
	struct mem_section *ms;

	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return nullptr;
	ms = __pfn_to_section(pfn);
	if (!ms || !READ_ONCE(ms->usage))
		return nullptr;
	return section_to_usemap(ms);
}

static inline unsigned long pfn_to_bitidx(unsigned long pfn)
{
	pfn &= PAGES_PER_SECTION - 1;
	return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn, unsigned long mask)
{
	unsigned long *bitmap = get_pageblock_bitmap(pfn);
	unsigned long bitidx, word_bitidx, word;

	if (!bitmap)
		return 0;
	bitidx = pfn_to_bitidx(pfn);
	word_bitidx = bitidx / BITS_PER_LONG;
	bitidx &= BITS_PER_LONG - 1;
	/* A racing writer is accepted: the caller sees the old or new value. */
	word = READ_ONCE(bitmap[word_bitidx]);
	return (word >> bitidx) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long mask)
{
	unsigned long *bitmap = get_pageblock_bitmap(pfn);
	unsigned long bitidx, word_bitidx, word;

	if (WARN_ON_ONCE(!bitmap))
		return;
	bitidx = pfn_to_bitidx(pfn);
	word_bitidx = bitidx / BITS_PER_LONG;
	bitidx &= BITS_PER_LONG - 1;

	mask <<= bitidx;
	flags <<= bitidx;
	/* Neighbouring blocks share the word: their updates must survive. */
	word = READ_ONCE(bitmap[word_bitidx]);
	while (!try_cmpxchg(&bitmap[word_bitidx], &word, (word & ~mask) | flags))
		;
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), MIGRATETYPE_MASK);
}

static void change_pageblock_range(struct page *pageblock_page, int start_order, int migratetype)
{
	int nr_pageblocks = 1 << (start_order - pageblock_order);

	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

/* ---- small queries ---- */

bool has_managed_dma(void)
{
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		if (managed_zone(&pgdat->node_zones[ZONE_DMA]))
			return true;
	}
	return false;
}

unsigned long nr_free_zone_pages(int offset)
{
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;
	struct zonelist *zonelist = node_zonelist(numa_node_id(), GFP_KERNEL);

	for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)offset) {
		unsigned long size = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);

		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void) { return nr_free_zone_pages(ZONE_NORMAL); }

void adjust_managed_page_count(struct page *page, long count)
{
	atomic_long_add(count, &page_zone(page)->managed_pages);
	totalram_pages_add(count);
}

/* ---- the free lists ---- */

static inline void move_to_free_list(struct page *page, struct zone *zone, unsigned int order, int old_mt,
				     int new_mt)
{
	struct free_area *area = &zone->free_area[order];

	list_move_tail(&page->buddy_list, &area->free_list[new_mt]);
	account_freepages(zone, -(1 << order), old_mt);
	account_freepages(zone, 1 << order, new_mt);
}

/*
 * Whether the block just filed will probably merge soon: then it goes to
 * the tail, where allocations (which take from the head) leave it alone.
 */
static inline bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn, struct page *page,
				      unsigned int order)
{
	unsigned long higher_page_pfn;
	struct page *higher_page;

	if (order >= pageblock_order)
		return false;
	higher_page_pfn = buddy_pfn & pfn;
	higher_page = page + (long)(higher_page_pfn - pfn); /* may step back */
	return find_buddy_page_pfn(higher_page, higher_page_pfn, order + 1, nullptr) != nullptr;
}

/* The capture hook of the running task's direct compaction in this zone,
 * while it still waits for its block. */
static inline struct capture_control *task_capc(struct zone *zone)
{
	struct capture_control *capc = READ_ONCE(current->capture_control);

	return unlikely(capc) && !(current->flags & PF_KTHREAD) && !capc->page && capc->cc->zone == zone ? capc
													   : nullptr;
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype, fpi_t fpi_flags)
{
	unsigned long buddy_pfn = 0;
	unsigned long combined_pfn;
	struct page *buddy;
	bool to_tail;

	struct capture_control *capc = task_capc(zone);

	VM_BUG_ON_PAGE(page_ref_count(page) != 0, page);
	account_freepages(zone, 1 << order, migratetype);

	while (order < BUDDY_MAX_ORDER) {
		int buddy_mt = migratetype;

		/* A direct compactor of this zone waiting for a block of
		 * this order takes it before it reaches a list. */
		if (compaction_capture(capc, page, (int)order, migratetype)) {
			account_freepages(zone, -(1 << order), migratetype);
			return;
		}

		buddy = find_buddy_page_pfn(page, pfn, order, &buddy_pfn);
		if (!buddy)
			break;

		/* Two page blocks of incompatible types stay apart. */
		if (unlikely(order == pageblock_order)) {
			buddy_mt = get_pfnblock_migratetype(buddy, buddy_pfn);
			if (migratetype != buddy_mt &&
			    (!(migratetype < MIGRATE_PCPTYPES) || !(buddy_mt < MIGRATE_PCPTYPES)))
				break;
		}

		/* Its pages were counted when it was freed. */
		__del_page_from_free_list(buddy, zone, order, buddy_mt);
		if (unlikely(buddy_mt != migratetype))
			set_pageblock_migratetype(buddy, migratetype);

		combined_pfn = buddy_pfn & pfn;
		page = page + (long)(combined_pfn - pfn); /* may step back */
		pfn = combined_pfn;
		order++;
	}

	set_buddy_order(page, order);

	if (fpi_flags & FREE_TO_TAIL)
		to_tail = true;
	else
		to_tail = buddy_merge_likely(pfn, buddy_pfn, page, order);

	__add_to_free_list(page, zone, order, migratetype, to_tail);
	/* Free page reporting joins here when it exists. */
}

/* Frees a block of any order, a block larger than a page block as its
 * page-block pieces, each under the type recorded for it. */
void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn, int order, fpi_t fpi)
{
	unsigned long end = pfn + (1UL << order);

	VM_WARN_ON_ONCE(!IS_ALIGNED(pfn, 1UL << order));
	if (order > pageblock_order)
		order = pageblock_order;

	do {
		int mt = get_pfnblock_migratetype(page, pfn);

		__free_one_page(page, pfn, zone, order, mt, fpi);
		pfn += 1UL << order;
		if (pfn == end)
			break;
		page = pfn_to_page(pfn);
	} while (1);
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, fpi_t fpi_flags)
{
	unsigned long flags;

	spin_lock_irqsave(&zone->lock, flags);
	split_large_buddy(zone, page, pfn, order, fpi_flags);
	spin_unlock_irqrestore(&zone->lock, flags);

	__count_vm_events(PGFREE, 1 << order);
}

static inline void page_del_and_expand(struct zone *zone, struct page *page, int low, int high, int migratetype)
{
	int nr_pages = 1 << high;

	__del_page_from_free_list(page, zone, high, migratetype);
	nr_pages -= expand(zone, page, low, high, migratetype);
	account_freepages(zone, -nr_pages, migratetype);
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
	for (unsigned int current_order = order; current_order < BUDDY_ORDERS; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		struct page *page = get_page_from_free_area(area, migratetype);

		if (!page)
			continue;
		page_del_and_expand(zone, page, order, current_order, migratetype);
		return page;
	}
	return nullptr;
}

/* Moves every free block of a page block to another type's lists and
 * records the new type. Returns the pages moved. */
static int __move_freepages_block(struct zone *zone, unsigned long start_pfn, int old_mt, int new_mt)
{
	unsigned long pfn = start_pfn, end_pfn = start_pfn + pageblock_nr_pages;
	int pages_moved = 0;

	VM_WARN_ON(start_pfn & (pageblock_nr_pages - 1));

	while (pfn < end_pfn) {
		struct page *page = pfn_to_page(pfn);
		unsigned int order;

		if (!PageBuddy(page)) {
			pfn++;
			continue;
		}
		order = buddy_order(page);
		move_to_free_list(page, zone, order, old_mt, new_mt);
		pfn += 1UL << order;
		pages_moved += 1 << order;
	}
	set_pageblock_migratetype(pfn_to_page(start_pfn), new_mt);
	return pages_moved;
}

/* The page block around the page, when the zone spans all of it; counts
 * its free and movable pages on request. */
static bool prep_move_freepages_block(struct zone *zone, struct page *page, unsigned long *start_pfn,
				      int *num_free, int *num_movable)
{
	unsigned long pfn, start, end;

	pfn = page_to_pfn(page);
	start = pageblock_start_pfn(pfn);
	end = pageblock_end_pfn(pfn) - 1;

	if (!zone_spans_pfn(zone, start) || !zone_spans_pfn(zone, end))
		return false;

	*start_pfn = start;
	if (num_free) {
		*num_free = 0;
		*num_movable = 0;
		for (pfn = start; pfn <= end;) {
			page = pfn_to_page(pfn);
			if (PageBuddy(page)) {
				int nr = 1 << buddy_order(page);

				*num_free += nr;
				pfn += nr;
				continue;
			}
			/* LRU pages and movable kernel pages can be moved. */
			if (PageLRU(compound_head(page)) || ((unsigned long)page->mapping & 3) == 2)
				(*num_movable)++;
			pfn++;
		}
	}
	return true;
}

int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt)
{
	unsigned long start_pfn;

	if (!prep_move_freepages_block(zone, page, &start_pfn, nullptr, nullptr))
		return -1;
	return __move_freepages_block(zone, start_pfn, old_mt, new_mt);
}

/* A free block larger than a page block that starts before pfn and covers
 * it, or NULL. */
unsigned long find_large_buddy(unsigned long start_pfn)
{
	int order = 0;
	struct page *page;
	unsigned long pfn = start_pfn;

	while (!PageBuddy(page = pfn_to_page(pfn))) {
		if (++order > BUDDY_MAX_ORDER)
			return start_pfn;
		pfn &= ~0UL << order;
	}
	/* Found a buddy head: does it reach as far as start_pfn? */
	if (pfn + (1UL << buddy_order(page)) > start_pfn)
		return pfn;
	return start_pfn;
}

bool move_freepages_block_isolate(struct zone *zone, struct page *page, int migratetype)
{
	unsigned long start_pfn, pfn;

	if (!prep_move_freepages_block(zone, page, &start_pfn, nullptr, nullptr))
		return false;

	/* A larger free block that begins before this one is taken apart and
	 * refreed per page block under the blocks' recorded types. */
	pfn = find_large_buddy(start_pfn);
	if (pfn != start_pfn) {
		struct page *buddy = pfn_to_page(pfn);
		int order = buddy_order(buddy);
		int mt = get_pfnblock_migratetype(buddy, pfn);

		__del_page_from_free_list(buddy, zone, order, mt);
		account_freepages(zone, -(1 << order), mt);
		set_pageblock_migratetype(pfn_to_page(start_pfn), migratetype);
		split_large_buddy(zone, buddy, pfn, order, FPI_NONE);
		return true;
	}

	if (PageBuddy(page) && buddy_order(page) > pageblock_order) {
		int order = buddy_order(page);
		int mt = get_pfnblock_migratetype(page, start_pfn);

		__del_page_from_free_list(page, zone, order, mt);
		account_freepages(zone, -(1 << order), mt);
		set_pageblock_migratetype(page, migratetype);
		split_large_buddy(zone, page, start_pfn, order, FPI_NONE);
		return true;
	}

	__move_freepages_block(zone, start_pfn, get_pfnblock_migratetype(page, start_pfn), migratetype);
	return true;
}

/*
 * A fragmenting fallback raises the zone's watermarks for a while so that
 * kswapd frees more and fragmentation stays bounded.
 */
static bool boost_watermark(struct zone *zone)
{
	unsigned long max_boost;

	if (!watermark_boost_factor)
		return false;
	/* Small zones would have their watermarks raised too far. */
	if ((pageblock_nr_pages * 4) > zone_managed_pages(zone))
		return false;

	max_boost = mult_frac(zone->_watermark[WMARK_HIGH], (unsigned long)watermark_boost_factor, 10000UL);
	if (!max_boost)
		return false;
	max_boost = max(pageblock_nr_pages, max_boost);
	zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
	return true;
}

static bool can_steal_fallback(unsigned int order, int start_mt)
{
	if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
	    page_group_by_mobility_disabled)
		return true;
	return false;
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
			   bool *can_steal)
{
	if (area->nr_free == 0)
		return -1;

	*can_steal = false;
	for (int i = 0; i < MIGRATE_PCPTYPES - 1; i++) {
		int fallback_mt = fallbacks[migratetype][i];

		if (free_area_empty(area, fallback_mt))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable)
			return fallback_mt;
		if (*can_steal)
			return fallback_mt;
	}
	return -1;
}

/*
 * Takes over the page block around a free block of another type when
 * enough of it is free or alike, and allocates from it then.
 */
static struct page *try_to_steal_block(struct zone *zone, struct page *page, int current_order, int order,
				       int start_type, unsigned int alloc_flags)
{
	int free_pages, movable_pages, alike_pages;
	unsigned long start_pfn;
	int block_type = get_pageblock_migratetype(page);

	/* High-atomic blocks are never claimed. */
	if (is_migrate_highatomic(block_type))
		return nullptr;

	/* Whole page blocks: retype them all. */
	if (current_order >= pageblock_order) {
		unsigned int nr_added;

		__del_page_from_free_list(page, zone, current_order, block_type);
		account_freepages(zone, -(1 << current_order), block_type);
		change_pageblock_range(page, current_order, start_type);
		nr_added = expand(zone, page, order, current_order, start_type);
		account_freepages(zone, nr_added, start_type);
		return page;
	}

	if (boost_watermark(zone) && (alloc_flags & AF_KSWAPD))
		set_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);

	if (!prep_move_freepages_block(zone, page, &start_pfn, &free_pages, &movable_pages))
		return nullptr;

	if (start_type == MIGRATE_MOVABLE)
		alike_pages = movable_pages;
	else if (block_type == MIGRATE_MOVABLE)
		alike_pages = pageblock_nr_pages - (free_pages + movable_pages);
	else
		alike_pages = 0;

	/* Claim the whole block if over half of it is free or alike. */
	if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled) {
		__move_freepages_block(zone, start_pfn, block_type, start_type);
		return __rmqueue_smallest(zone, order, start_type);
	}
	return nullptr;
}

/* Claims a whole block of another type, searching from the largest
 * order, which approximates the block with the most free pages. */
static struct page *__rmqueue_claim(struct zone *zone, int order, int start_migratetype,
				    unsigned int alloc_flags)
{
	int min_order = order;
	bool can_steal;

	/* Without fragmenting fallbacks, only whole page blocks will do. */
	if (order < pageblock_order && (alloc_flags & AF_NOFRAGMENT))
		min_order = pageblock_order;

	for (int current_order = BUDDY_MAX_ORDER; current_order >= min_order; --current_order) {
		struct free_area *area = &zone->free_area[current_order];
		struct page *page;
		int fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);

		if (fallback_mt == -1)
			continue;
		if (!can_steal)
			break;

		page = get_page_from_free_area(area, fallback_mt);
		page = try_to_steal_block(zone, page, current_order, order, start_migratetype, alloc_flags);
		if (page)
			return page;
	}
	return nullptr;
}

/* Takes one piece of a block of another type without retyping it. */
static struct page *__rmqueue_steal(struct zone *zone, int order, int start_migratetype)
{
	bool can_steal;

	for (int current_order = order; current_order < BUDDY_ORDERS; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);
		struct page *page;

		if (fallback_mt == -1)
			continue;
		page = get_page_from_free_area(area, fallback_mt);
		page_del_and_expand(zone, page, order, current_order, fallback_mt);
		return page;
	}
	return nullptr;
}

struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
		       enum rmqueue_mode *mode)
{
	struct page *page;

	/* A run of removals skips the searches that already failed. */
	switch (*mode) {
	case RMQUEUE_NORMAL:
	case RMQUEUE_CMA:
		page = __rmqueue_smallest(zone, order, migratetype);
		if (page)
			return page;
		[[fallthrough]];
	case RMQUEUE_CLAIM:
		page = __rmqueue_claim(zone, order, migratetype, alloc_flags);
		if (page) {
			/* The start type's lists were replenished. */
			*mode = RMQUEUE_NORMAL;
			return page;
		}
		[[fallthrough]];
	case RMQUEUE_STEAL:
		if (!(alloc_flags & AF_NOFRAGMENT)) {
			page = __rmqueue_steal(zone, order, migratetype);
			if (page) {
				*mode = RMQUEUE_STEAL;
				return page;
			}
		}
	}
	return nullptr;
}

/* ---- the high-atomic reserve ---- */

void reserve_highatomic_pageblock(struct page *page, int order, struct zone *zone)
{
	int mt;
	unsigned long max_managed, flags;

	/* One per cent of the zone at most, in whole page blocks. */
	if ((zone_managed_pages(zone) / 100) < pageblock_nr_pages)
		return;
	max_managed = ALIGN((zone_managed_pages(zone) / 100), pageblock_nr_pages);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;

	spin_lock_irqsave(&zone->lock, flags);

	if (zone->nr_reserved_highatomic >= max_managed)
		goto out_unlock;

	mt = get_pageblock_migratetype(page);
	/* Already reserved, or isolated. */
	if (!(mt < MIGRATE_PCPTYPES))
		goto out_unlock;

	if (order < pageblock_order) {
		if (move_freepages_block(zone, page, mt, MIGRATE_HIGHATOMIC) == -1)
			goto out_unlock;
		zone->nr_reserved_highatomic += pageblock_nr_pages;
	} else {
		change_pageblock_range(page, order, MIGRATE_HIGHATOMIC);
		zone->nr_reserved_highatomic += 1UL << order;
	}

out_unlock:
	spin_unlock_irqrestore(&zone->lock, flags);
}

bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
	struct zonelist *zonelist = ac->zonelist;
	unsigned long flags;
	struct zoneref *z;
	struct zone *zone;
	struct page *page;
	int order;
	int ret;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, ac->highest_zoneidx, ac->nodemask) {
		/* Keep at least one block in reserve unless forced. */
		if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;

		spin_lock_irqsave(&zone->lock, flags);
		for (order = 0; order < BUDDY_ORDERS; order++) {
			struct free_area *area = &zone->free_area[order];
			unsigned long size;
			int mt;

			page = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
			if (!page)
				continue;

			mt = get_pageblock_migratetype(page);
			size = max(pageblock_nr_pages, 1UL << order);
			if (is_migrate_highatomic(mt)) {
				size = min(size, zone->nr_reserved_highatomic);
				zone->nr_reserved_highatomic -= size;
			}

			if (order < pageblock_order) {
				ret = move_freepages_block(zone, page, mt, ac->migratetype);
			} else {
				move_to_free_list(page, zone, order, mt, ac->migratetype);
				change_pageblock_range(page, order, ac->migratetype);
				ret = 1;
			}
			WARN_ON_ONCE(ret == -1);
			if (ret > 0) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return ret;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return false;
}

bool is_free_buddy_page(const struct page *page)
{
	unsigned long pfn = page_to_pfn(page);

	for (unsigned int order = 0; order < BUDDY_ORDERS; order++) {
		const struct page *head = page - (pfn & ((1UL << order) - 1));

		if (PageBuddy(head) && buddy_order_unsafe(head) >= order)
			return true;
	}
	return false;
}

/* ---- page checks and preparation ---- */

static const char *page_bad_reason(struct page *page, unsigned long flags)
{
	const char *bad_reason = nullptr;

	if (unlikely(page->page_type != PAGE_TYPE_NONE))
		bad_reason = "nonzero mapcount";
	if (unlikely(page->mapping != nullptr))
		bad_reason = "non-NULL mapping";
	if (unlikely(page_ref_count(page) != 0))
		bad_reason = "nonzero _refcount";
	if (unlikely(page->flags & flags)) {
		if (flags == PAGE_FLAGS_CHECK_AT_PREP)
			bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
		else
			bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
	}
	if (unlikely(page->memcg_data))
		bad_reason = "page still charged to cgroup";
	if (unlikely((page->pp_magic & PP_MAGIC_MASK) == PP_SIGNATURE))
		bad_reason = "page_pool leak";
	return bad_reason;
}

static inline bool page_expected_state(struct page *page, unsigned long check_flags)
{
	if (unlikely(page->page_type != PAGE_TYPE_NONE))
		return false;
	if (unlikely((unsigned long)page->mapping | (unsigned long)page_ref_count(page) |
		     (page->flags & check_flags) | page->memcg_data))
		return false;
	if (unlikely((page->pp_magic & PP_MAGIC_MASK) == PP_SIGNATURE))
		return false;
	return true;
}

/* The rate of bad-page reports: a burst of 60 per minute. */
void bad_page(struct page *page, const char *reason)
{
	if (bad_page_nr_shown == 60) {
		if (time_before(jiffies, bad_page_resume)) {
			bad_page_nr_unshown++;
			goto out;
		}
		if (bad_page_nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_page_nr_unshown);
			bad_page_nr_unshown = 0;
		}
		bad_page_nr_shown = 0;
	}
	if (bad_page_nr_shown++ == 0)
		bad_page_resume = jiffies + 60 * HZ;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
	dump_page(page, reason);
	/* The loaded modules would be listed here once modules exist. */
	dump_stack();
out:
	/* Leave the rest as found, for debugging; a free-block mark would
	 * let the page back into the lists. */
	if (PageBuddy(page))
		__ClearPageBuddy(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

bool free_page_is_bad(struct page *page)
{
	return !page_expected_state(page, PAGE_FLAGS_CHECK_AT_FREE);
}

void free_page_is_bad_report(struct page *page)
{
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
}

static void check_new_page_bad(struct page *page)
{
	if (unlikely(PageHWPoison(page))) {
		/* Poisoned pages drop out of circulation silently. */
		__ClearPageBuddy(page);
		return;
	}
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP));
}

static bool check_new_page(struct page *page)
{
	/* Poisoned pages fail too, and leave circulation silently. */
	if (likely(page_expected_state(page, PAGE_FLAGS_CHECK_AT_PREP | (1UL << PG_hwpoison))))
		return false;
	check_new_page_bad(page);
	return true;
}

bool check_new_pages(struct page *page, unsigned int order)
{
	if (!static_branch_unlikely(&check_pages_enabled))
		return false;
	for (int i = 0; i < (1 << order); i++)
		if (unlikely(check_new_page(page + i)))
			return true;
	return false;
}

int free_tail_page_prepare(struct page *head_page, struct page *page)
{
	struct folio *folio = (struct folio *)head_page;
	int ret = 1;

	if (!static_branch_unlikely(&check_pages_enabled)) {
		ret = 0;
		goto out;
	}
	switch (page - head_page) {
	case 1:
		if (unlikely(atomic_read(&folio->_entire_mapcount) != -1)) {
			bad_page(page, "nonzero entire_mapcount");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_large_mapcount) != -1)) {
			bad_page(page, "nonzero large_mapcount");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_nr_pages_mapped))) {
			bad_page(page, "nonzero nr_pages_mapped");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_pincount))) {
			bad_page(page, "nonzero pincount");
			goto out;
		}
		break;
	case 2:
		if (unlikely(!list_empty(&folio->_deferred_list))) {
			bad_page(page, "on deferred list");
			goto out;
		}
		break;
	case 3:
		/* The huge-page fields live here. */
		break;
	default:
		if (page->mapping != TAIL_MAPPING) {
			bad_page(page, "corrupted mapping in tail page");
			goto out;
		}
		break;
	}
	if (unlikely(!PageTail(page))) {
		bad_page(page, "PageTail not set");
		goto out;
	}
	if (unlikely(compound_head(page) != head_page)) {
		bad_page(page, "compound_head not consistent");
		goto out;
	}
	ret = 0;
out:
	page->mapping = nullptr;
	clear_compound_head(page);
	return ret;
}

static void clear_highpages(struct page *page, int numpages)
{
	for (int i = 0; i < numpages; i++)
		clear_page(page_address(page + i));
}

static inline void reset_last_cpupid(struct page *page)
{
	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
}

bool free_pages_prepare(struct page *page, unsigned int order)
{
	int bad = 0;
	bool compound = PageCompound(page);
	struct folio *folio = page_folio(page);

	VM_BUG_ON_PAGE(PageTail(page), page);
	/* Locks that lay in the pages are forgotten (test builds). */
	lockdep_free_range(page_address(page), PAGE_SIZE << order);

	memcg_kmem_uncharge_page(page, (int)order);

	if (unlikely(PageMlocked(page))) {
		long nr_pages = folio_nr_pages(folio);

		__ClearPageMlocked(page);
		mod_zone_page_state(page_zone(page), NR_MLOCK, -nr_pages);
		count_vm_events(UNEVICTABLE_PGCLEARED, nr_pages);
	}

	/* Poisoned pages must never reach the free lists. */
	if (unlikely(PageHWPoison(page)) && !order)
		return false;

	if (unlikely(order)) {
		if (compound)
			folio->_flags_1 &= ~PAGE_FLAGS_SECOND;
		for (int i = 1; i < (1 << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(page, page + i);
			if (static_branch_unlikely(&check_pages_enabled)) {
				if (free_page_is_bad(page + i)) {
					bad++;
					continue;
				}
			}
			(page + i)->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	if (((unsigned long)page->mapping & 3) != 0) {
		/* Anonymous large-folio counts join with anonymous memory. */
		page->mapping = nullptr;
	}
	if (static_branch_unlikely(&check_pages_enabled)) {
		if (free_page_is_bad(page)) {
			free_page_is_bad_report(page);
			bad++;
		}
		if (bad)
			return false;
	}

	reset_last_cpupid(page);
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	set_page_private(page, 0);

	if (want_init_on_free())
		clear_highpages(page, 1 << order);
	return true;
}

void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	unsigned long pfn = page_to_pfn(page);
	struct zone *zone = page_zone(page);

	if (free_pages_prepare(page, order))
		free_one_page(zone, page, pfn, order, fpi_flags);
}

void __free_pages_core(struct page *page, unsigned int order, int context)
{
	unsigned int nr_pages = 1U << order;
	struct page *p = page;

	if (context == MEMINIT_HOTPLUG) {
		for (unsigned int loop = 0; loop < nr_pages; loop++, p++) {
			VM_WARN_ON_ONCE(PageReserved(p));
			__ClearPageOffline(p);
			set_page_count(p, 0);
		}
		adjust_managed_page_count(page, nr_pages);
	} else {
		for (unsigned int loop = 0; loop < nr_pages; loop++, p++) {
			__ClearPageReserved(p);
			set_page_count(p, 0);
		}
		/* Total RAM is counted by the boot release. */
		atomic_long_add(nr_pages, &page_zone(page)->managed_pages);
	}

	/* Memory not yet accepted from the hypervisor would be parked or
	 * accepted here; this system has none. Fresh memory goes to the
	 * tail, bypassing the per-CPU lists. */
	__free_pages_ok(page, order, FREE_TO_TAIL);
}

/* ---- freeing ---- */

void __free_pages(struct page *page, unsigned int order)
{
	/* get_page_unless_zero() would be racy here: read the head first. */
	int head = PageHead(page);

	if (put_page_testzero(page)) {
		free_unref_page(page, order);
	} else if (!head) {
		/* The other holder keeps the first page; the rest of the block
		 * goes back. */
		while (order-- > 0)
			free_unref_page(page + (1 << order), order);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0) {
		VM_BUG_ON(!virt_addr_valid((void *)addr));
		__free_pages(virt_to_page((void *)addr), order);
	}
}

/* The last reference to a folio frees all of it, off its LRU list first
 * (mm/swap.cpp). */
void folio_put(struct folio *folio)
{
	if (folio_put_testzero(folio))
		__folio_put(folio);
}

void put_page(struct page *page) { folio_put(page_folio(page)); }

void split_page(struct page *page, unsigned int order)
{
	VM_BUG_ON_PAGE(PageCompound(page), page);
	VM_BUG_ON_PAGE(!page_count(page), page);

	for (int i = 1; i < (1 << order); i++)
		set_page_count(page + i, 1);
	/* Each page carries the memory-group charge on its own. The page-owner
	 * record splits with its subsystem. */
	split_page_memcg(page, (int)order, 0);
}

void free_reserved_page(struct page *page)
{
	__ClearPageReserved(page);
	init_page_count(page);
	__free_pages(page, 0);
	adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	void *pos;
	unsigned long pages = 0;

	start = (void *)PAGE_ALIGN((unsigned long)start);
	end = (void *)((unsigned long)end & PAGE_MASK);
	for (pos = start; pos < end; pos = (char *)pos + PAGE_SIZE, pages++) {
		struct page *page = virt_to_page(pos);
		void *direct_map_addr = page_address(page);

		if ((unsigned int)poison <= 0xFF)
			memset(direct_map_addr, poison, PAGE_SIZE);
		free_reserved_page(page);
	}

	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, pages * (PAGE_SIZE >> 10));
	return pages;
}

/* ---- preparing allocated blocks ---- */

void prep_compound_page(struct page *page, unsigned int order)
{
	struct folio *folio = (struct folio *)page;
	int nr_pages = 1 << order;

	if (WARN_ONCE(!order, "compound page of order 0\n"))
		return;
	__SetPageHead(page);
	for (int i = 1; i < nr_pages; i++) {
		struct page *p = page + i;

		p->mapping = TAIL_MAPPING;
		set_compound_head(p, page);
		set_page_private(p, 0);
	}
	/* The folio fields overlay the first tails' fields: written last. */
	folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | order;
	folio->_folio_nr_pages = nr_pages;
	atomic_set(&folio->_large_mapcount, -1);
	atomic_set(&folio->_entire_mapcount, -1);
	atomic_set(&folio->_nr_pages_mapped, 0);
	atomic_set(&folio->_pincount, 0);
	if (order > 1)
		INIT_LIST_HEAD(&folio->_deferred_list);
}

void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	set_page_private(page, 0);
	if (want_init_on_alloc(gfp_flags))
		clear_highpages(page, 1 << order);
}

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags)
{
	post_alloc_hook(page, order, gfp_flags);
	set_page_count(page, 1);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	if (alloc_flags & AF_NO_WATERMARKS)
		set_page_pfmemalloc(page);
	else
		clear_page_pfmemalloc(page);
}

/* ---- watermark checks ---- */

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, long free_pages)
{
	long min = (long)mark;

	/* The request's own pages do not count. */
	free_pages -= (1L << order) - 1;

	if (likely(!(alloc_flags & AF_RESERVES))) {
		/* High-atomic pages are only for those with reserve rights. */
		free_pages -= (long)READ_ONCE(z->nr_free_highatomic);
	} else {
		if (alloc_flags & AF_MIN_RESERVE) {
			min -= min / 2;
			if (alloc_flags & AF_NON_BLOCK)
				min -= min / 4;
		}
		if (alloc_flags & AF_OOM)
			min -= min / 2;
	}

	if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
		return false;
	if (!order)
		return true;

	/* Some block of the order or larger must be on a usable list. */
	for (unsigned int o = order; o < BUDDY_ORDERS; o++) {
		struct free_area *area = &z->free_area[o];

		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!free_area_empty(area, mt))
				return true;
		if ((alloc_flags & (AF_HIGHATOMIC | AF_OOM)) && !free_area_empty(area, MIGRATE_HIGHATOMIC))
			return true;
	}
	return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
		       unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
				   (long)zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, gfp_t gfp_mask)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);

	/* Clearly above the mark: no per-order scan. */
	if (!order) {
		long usable_free = free_pages;
		long reserved = 0;

		if (likely(!(alloc_flags & AF_RESERVES)))
			reserved = (long)READ_ONCE(z->nr_free_highatomic);
		usable_free -= min(usable_free, reserved);
		if (usable_free > (long)mark + z->lowmem_reserve[highest_zoneidx])
			return true;
	}

	if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
		return true;

	/* A boost is ignored for high-priority order-0 requests at min. */
	if (unlikely(!order && (alloc_flags & AF_MIN_RESERVE) && z->watermark_boost &&
		     ((alloc_flags & AF_WMARK_MASK) == WMARK_MIN))) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages);
	}
	return false;
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx)
{
	long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);

	if (z->percpu_drift_mark && (unsigned long)free_pages < z->percpu_drift_mark)
		free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

/* ---- taking a block from a zone ---- */

void zone_statistics(struct zone *preferred_zone, struct zone *z, long nr_account)
{
	struct per_cpu_zonestat *pzstats;
	int local_nid = numa_node_id();

	if (!static_branch_likely(&vm_numa_stat_key))
		return;

	/* NUMA outcomes are counted on the zones concerned. */
	if (z->zone_pgdat == preferred_zone->zone_pgdat) {
		pzstats = this_cpu_ptr(z->per_cpu_zonestats);
		pzstats->vm_numa_event[NUMA_HIT] += nr_account;
	} else {
		pzstats = this_cpu_ptr(z->per_cpu_zonestats);
		pzstats->vm_numa_event[NUMA_MISS] += nr_account;
		this_cpu_ptr(preferred_zone->per_cpu_zonestats)->vm_numa_event[NUMA_FOREIGN] += nr_account;
	}
	pzstats = this_cpu_ptr(z->per_cpu_zonestats);
	if (zone_to_nid(z) == local_nid)
		pzstats->vm_numa_event[NUMA_LOCAL] += nr_account;
	else
		pzstats->vm_numa_event[NUMA_OTHER] += nr_account;
}

static struct page *rmqueue_buddy(struct zone *preferred_zone, struct zone *zone, unsigned int order,
				  unsigned int alloc_flags, int migratetype)
{
	struct page *page;
	unsigned long flags;

	do {
		page = nullptr;
		spin_lock_irqsave(&zone->lock, flags);
		if (alloc_flags & AF_HIGHATOMIC)
			page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
		if (!page) {
			enum rmqueue_mode rmqm = RMQUEUE_NORMAL;

			page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
			/* Failing now is worse than failing a future high-order
			 * atomic request. */
			if (!page && (alloc_flags & (AF_OOM | AF_NON_BLOCK)))
				page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
			if (!page) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return nullptr;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	} while (check_new_pages(page, order));

	__count_zid_vm_events(PGALLOC, zone_idx(zone), 1 << order);
	zone_statistics(preferred_zone, zone, 1);
	return page;
}

static inline struct page *rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order,
				   gfp_t gfp_flags, unsigned int alloc_flags, int migratetype)
{
	struct page *page = nullptr;

	if (likely(pcp_allowed_order(order)))
		page = rmqueue_pcplist(preferred_zone, zone, order, migratetype, alloc_flags);
	if (!page)
		page = rmqueue_buddy(preferred_zone, zone, order, alloc_flags, migratetype);

	/* A fallback boosted the watermark: kswapd is woken for it. */
	if ((alloc_flags & AF_KSWAPD) && unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &zone->flags))) {
		clear_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
		wakeup_kswapd(zone, 0, 0, (enum zone_type)zone_idx(zone));
	}
	return page;
}

static bool node_reclaim_enabled(void)
{
	return node_reclaim_mode & (RECLAIM_ZONE | RECLAIM_WRITE | RECLAIM_UNMAP);
}

/* Node reclaim is worth it only on nodes near the preferred one. */
static bool zone_allows_reclaim(struct zone *local_zone, struct zone *zone)
{
	return node_distance(zone_to_nid(local_zone), zone_to_nid(zone)) <= node_reclaim_distance;
}

unsigned int alloc_flags_nofragment(struct zone *zone, gfp_t gfp_mask)
{
	unsigned int alloc_flags = gfp_mask & __GFP_KSWAPD_RECLAIM;

	if (!zone)
		return alloc_flags;
	if (zone_idx(zone) != ZONE_NORMAL)
		return alloc_flags;
	/* Fragmenting the local node beats using a remote node only when
	 * there is a lower zone to fall back to. */
	if (nr_online_nodes > 1 && !populated_zone(--zone))
		return alloc_flags;
	return alloc_flags | AF_NOFRAGMENT;
}

/* A request that keeps to its cpuset may not take this zone. */
static inline bool cpuset_denies_zone(struct zone *zone, unsigned int alloc_flags, gfp_t gfp_mask)
{
	return cpusets_enabled() && (alloc_flags & AF_CPUSET) && !cpuset_node_allowed(zone_to_nid(zone), gfp_mask);
}

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
				    const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	bool no_fallback;

retry:
	no_fallback = alloc_flags & AF_NOFRAGMENT;
	z = ac->preferred_zoneref;
	for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask) {
		struct page *page;
		unsigned long mark;

		if (cpuset_denies_zone(zone, alloc_flags, gfp_mask))
			continue;
		/* Until dirty-page spreading: dirty pages do not limit the
		 * zones. */

		/* A remote node is worse than fragmenting the local one. */
		if (no_fallback && nr_online_nodes > 1 && zone != ac->preferred_zoneref->zone) {
			int local_nid = zone_to_nid(ac->preferred_zoneref->zone);

			if (zone_to_nid(zone) != local_nid) {
				alloc_flags &= ~AF_NOFRAGMENT;
				goto retry;
			}
		}

		/* Above the high watermark nothing else needs checking. */
		if (!test_bit(ZONE_BELOW_HIGH, &zone->flags)) {
			mark = high_wmark_pages(zone);
			if (zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags, gfp_mask))
				goto try_this_zone;
			set_bit(ZONE_BELOW_HIGH, &zone->flags);
		}

		mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & AF_WMARK_MASK));
		if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags, gfp_mask)) {
			/* The zone may still grow by deferred initialisation. */
			if (deferred_pages_enabled()) {
				if (deferred_grow_zone(zone, order))
					goto try_this_zone;
			}
			if (alloc_flags & AF_NO_WATERMARKS)
				goto try_this_zone;
			if (!node_reclaim_enabled() || !zone_allows_reclaim(ac->preferred_zoneref->zone, zone))
				continue;
			switch (node_reclaim(zone->zone_pgdat, gfp_mask, order)) {
			case NODE_RECLAIM_NOSCAN:
			case NODE_RECLAIM_FULL:
				continue;
			default:
				if (zone_watermark_ok(zone, order, mark, ac->highest_zoneidx, alloc_flags))
					goto try_this_zone;
				continue;
			}
		}

try_this_zone:
		page = rmqueue(ac->preferred_zoneref->zone, zone, order, gfp_mask, alloc_flags, ac->migratetype);
		if (page) {
			prep_new_page(page, order, gfp_mask, alloc_flags);
			if (unlikely(alloc_flags & AF_HIGHATOMIC))
				reserve_highatomic_pageblock(page, order, zone);
			return page;
		}
		if (deferred_pages_enabled()) {
			if (deferred_grow_zone(zone, order))
				goto try_this_zone;
		}
	}

	/* Every zone refused to fragment: allow it now. */
	if (no_fallback) {
		alloc_flags &= ~AF_NOFRAGMENT;
		goto retry;
	}
	return nullptr;
}

bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid, nodemask_t *nodemask,
			 struct alloc_context *ac, gfp_t *alloc_gfp, unsigned int *alloc_flags)
{
	ac->highest_zoneidx = gfp_zone(gfp_mask);
	ac->zonelist = node_zonelist(preferred_nid, gfp_mask);
	ac->nodemask = nodemask;
	ac->migratetype = gfp_migratetype(gfp_mask);
	/* The first try keeps to the task's cpuset. Tasks keep no node set
	 * of their own to narrow the mask with, so each zone is checked. */
	if (cpusets_enabled()) {
		*alloc_gfp |= __GFP_HARDWALL;
		*alloc_flags |= AF_CPUSET;
	}
	ac->spread_dirty_pages = (gfp_mask & __GFP_WRITE);
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	return true;
}

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
	struct page *page;
	unsigned int alloc_flags = AF_WMARK_LOW;
	gfp_t alloc_gfp;
	struct alloc_context ac = {};

	if (WARN_ON_ONCE_GFP(order > BUDDY_MAX_ORDER, gfp))
		return nullptr;

	gfp &= gfp_allowed_mask;
	gfp = current_gfp_context(gfp);
	alloc_gfp = gfp;
	if (!prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags))
		return nullptr;

	alloc_flags |= alloc_flags_nofragment(zonelist_zone(ac.preferred_zoneref), gfp);

	page = get_page_from_freelist(alloc_gfp, order, alloc_flags, &ac);
	if (likely(page))
		goto out;

	alloc_gfp = gfp;
	ac.spread_dirty_pages = false;
	ac.nodemask = nodemask;
	page = __alloc_pages_slowpath(alloc_gfp, order, &ac);

out:
	if (page && (gfp & __GFP_ACCOUNT) && unlikely(memcg_kmem_charge_page(page, gfp, (int)order))) {
		__free_pages(page, order);
		page = nullptr;
	}
	return page;
}

struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
	struct page *page = __alloc_pages_noprof(gfp | __GFP_COMP, order, preferred_nid, nodemask);
	struct folio *folio = (struct folio *)page;

	if (folio && order > 1)
		folio_set_large_rmappable(folio);
	return folio;
}

unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = alloc_pages_noprof(gfp_mask & ~__GFP_HIGHMEM, order);

	if (!page)
		return 0;
	return (unsigned long)page_address(page);
}

unsigned long get_zeroed_page_noprof(gfp_t gfp_mask)
{
	return get_free_pages_noprof(gfp_mask | __GFP_ZERO, 0);
}

/* ---- exact-size and bulk allocation ---- */

static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (addr) {
		unsigned long nr = DIV_ROUND_UP(size, PAGE_SIZE);
		struct page *page = virt_to_page((void *)addr);
		struct page *last = page + nr;

		/* The memory-group charge splits with the memory controller. */
		for (unsigned long i = 1; i < nr; i++)
			set_page_count(page + i, 1);
		while (page < --last)
			set_page_count(last, 1);
		last = page + (1UL << order);
		for (page += nr; page < last; page++)
			__free_pages_ok(page, 0, FREE_TO_TAIL);
	}
	return (void *)addr;
}

void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	unsigned long addr;

	if (WARN_ON_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);

	addr = get_free_pages_noprof(gfp_mask, order);
	return make_alloc_exact(addr, order, size);
}

void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	struct page *p;

	if (WARN_ON_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);

	p = alloc_pages_node_noprof(nid, gfp_mask, order);
	if (!p)
		return nullptr;
	return make_alloc_exact((unsigned long)page_address(p), order, size);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + PAGE_ALIGN(size);

	while (addr < end) {
		free_page(addr);
		addr += PAGE_SIZE;
	}
}

unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
				      struct list_head *page_list, struct page **page_array)
{
	struct page *page;
	struct zone *zone;
	struct zoneref *z;
	struct per_cpu_pages *pcp;
	struct list_head *pcp_list;
	struct alloc_context ac;
	gfp_t alloc_gfp;
	unsigned int alloc_flags = AF_WMARK_LOW;
	int nr_populated = 0, nr_account = 0;

	/* Populated slots are skipped, not replaced. */
	while (page_array && nr_populated < nr_pages && page_array[nr_populated])
		nr_populated++;

	if (unlikely(nr_pages <= 0))
		goto out;
	if (unlikely(page_array && nr_pages - nr_populated == 0))
		goto out;

	/* One page missing: the ordinary path is as good. Pages charged to a
	 * memory group take it too, since the batch charges nobody. */
	if (nr_pages - nr_populated == 1 || ((gfp & __GFP_ACCOUNT) && READ_ONCE(memcg_kmem_online_key)))
		goto failed;

	gfp &= gfp_allowed_mask;
	alloc_gfp = gfp;
	if (!prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags))
		goto out;
	gfp = alloc_gfp;

	/* The first zone that passes the low watermark with room for all of
	 * them; the bulk path never leaves the local node. */
	z = ac.preferred_zoneref;
	for_next_zone_zonelist_nodemask(zone, z, ac.highest_zoneidx, ac.nodemask) {
		unsigned long mark;

		if (cpuset_denies_zone(zone, alloc_flags, gfp))
			continue;
		if (nr_online_nodes > 1 && zone != ac.preferred_zoneref->zone &&
		    zone_to_nid(zone) != zone_to_nid(ac.preferred_zoneref->zone))
			goto failed;

		mark = wmark_pages(zone, WMARK_LOW) + nr_pages;
		if (zone_watermark_fast(zone, 0, mark, zonelist_zone_idx(ac.preferred_zoneref), alloc_flags, gfp))
			break;
		if (deferred_pages_enabled() && deferred_grow_zone(zone, 0)) {
			z--;
			continue;
		}
	}

	if (unlikely(!zone))
		goto failed;

	/* The whole batch under one per-CPU lock hold. */
	pcp = this_cpu_ptr(zone->per_cpu_pageset);
	if (!spin_trylock(&pcp->lock))
		goto failed;

	pcp_list = &pcp->lists[order_to_pindex(ac.migratetype, 0)];
	while (nr_populated < nr_pages) {
		if (page_array && page_array[nr_populated]) {
			nr_populated++;
			continue;
		}

		page = __rmqueue_pcplist(zone, 0, ac.migratetype, alloc_flags, pcp, pcp_list);
		if (unlikely(!page)) {
			/* Nothing taken yet: the ordinary path may still find
			 * memory. */
			if (!nr_account) {
				spin_unlock(&pcp->lock);
				goto failed;
			}
			break;
		}
		nr_account++;

		prep_new_page(page, 0, gfp, 0);
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[nr_populated] = page;
		nr_populated++;
	}

	spin_unlock(&pcp->lock);

	__count_zid_vm_events(PGALLOC, zone_idx(zone), nr_account);
	zone_statistics(ac.preferred_zoneref->zone, zone, nr_account);

out:
	return nr_populated;

failed:
	page = __alloc_pages_noprof(gfp, 0, preferred_nid, nodemask);
	if (page) {
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[nr_populated] = page;
		nr_populated++;
	}
	goto out;
}

/* ---- the slow path ---- */

#define MAX_COMPACT_RETRIES 16

static inline unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order)
{
	unsigned int alloc_flags = AF_WMARK_MIN | AF_CPUSET;

	/* __GFP_HIGH and __GFP_KSWAPD_RECLAIM are AF_MIN_RESERVE and
	 * AF_KSWAPD. */
	alloc_flags |= (gfp_mask & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM));

	if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
		if (!(gfp_mask & __GFP_NOMEMALLOC)) {
			alloc_flags |= AF_NON_BLOCK;
			if (order > 0)
				alloc_flags |= AF_HIGHATOMIC;
		}
		/* An atomic high-priority request may leave the cpuset rather
		 * than fail. */
		if (alloc_flags & AF_MIN_RESERVE)
			alloc_flags &= ~AF_CPUSET;
	}
	/* Real-time tasks gain AF_MIN_RESERVE once tasks exist. */
	return alloc_flags;
}

static bool oom_reserves_allowed(struct task_struct *tsk)
{
	if (!tsk_is_oom_victim(tsk))
		return false;
	/* An interrupt taken while the victim runs is not the victim. */
	return !in_interrupt();
}

static inline unsigned int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return AF_NO_WATERMARKS;
	if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
		return AF_NO_WATERMARKS;
	if (!in_interrupt()) {
		if (current->flags & PF_MEMALLOC)
			return AF_NO_WATERMARKS;
		if (oom_reserves_allowed(current))
			return AF_OOM;
	}
	return 0;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return !!__gfp_pfmemalloc_flags(gfp_mask); }

/* Once per node of the zone list. */
static void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	struct pglist_data *last_pgdat = nullptr;
	enum zone_type highest_zoneidx = ac->highest_zoneidx;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, highest_zoneidx, ac->nodemask) {
		if (!managed_zone(zone))
			continue;
		if (last_pgdat == zone->zone_pgdat)
			continue;
		wakeup_kswapd(zone, gfp_mask, (int)order, highest_zoneidx);
		last_pgdat = zone->zone_pgdat;
	}
}

static struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						 const struct alloc_context *ac, enum compact_priority prio,
						 enum compact_result *compact_result)
{
	struct page *page = nullptr;
	unsigned long pflags;
	unsigned int noreclaim_flag;

	if (!order)
		return nullptr;

	psi_memstall_enter(&pflags);
	delayacct_compact_start();
	noreclaim_flag = memalloc_noreclaim_save();
	*compact_result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio, &page);
	memalloc_noreclaim_restore(noreclaim_flag);
	delayacct_compact_end();
	psi_memstall_leave(&pflags);

	if (*compact_result == COMPACT_SKIPPED)
		return nullptr;

	count_vm_event(COMPACTSTALL);

	/* A block the free path handed over during compaction. */
	if (page)
		prep_new_page(page, order, gfp_mask, alloc_flags);
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, (int)alloc_flags, ac);

	if (page) {
		struct zone *zone = page_zone(page);

		zone->compact_blockskip_flush = false;
		compaction_defer_reset(zone, (int)order, true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}

	count_vm_event(COMPACTFAIL);
	cond_resched();
	return nullptr;
}

static bool should_compact_retry(struct alloc_context *ac, int order, unsigned int alloc_flags,
				 enum compact_result compact_result, enum compact_priority *compact_priority,
				 int *compaction_retries)
{
	int max_retries = MAX_COMPACT_RETRIES;
	int min_priority;
	bool ret = false;
	int retries = *compaction_retries;
	enum compact_priority priority = *compact_priority;

	if (!order)
		return false;
	if (fatal_signal_pending(current))
		return false;

	/* Skipped for lack of free pages: would more reclaim let it run? */
	if (compact_result == COMPACT_SKIPPED) {
		ret = compaction_zonelist_suitable(ac, order, (int)alloc_flags);
		goto out;
	}

	if (compact_result == COMPACT_SUCCESS) {
		/* Costly orders retry less: the block was taken meanwhile. */
		if (order > PAGE_ALLOC_COSTLY_ORDER)
			max_retries /= 4;
		if (++(*compaction_retries) <= max_retries) {
			ret = true;
			goto out;
		}
	}

	min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY : MIN_COMPACT_PRIORITY;
	if (*compact_priority > min_priority) {
		(*compact_priority) = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		ret = true;
	}
out:
	trace_compact_retry(order, priority, compact_result, retries, max_retries, ret);
	return ret;
}

static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						 const struct alloc_context *ac, unsigned long *did_some_progress)
{
	struct page *page = nullptr;
	unsigned long pflags;
	unsigned int noreclaim_flag;
	bool drained = false;

	psi_memstall_enter(&pflags);
	cond_resched();
	noreclaim_flag = memalloc_noreclaim_save();
	*did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
	memalloc_noreclaim_restore(noreclaim_flag);
	cond_resched();
	psi_memstall_leave(&pflags);
	if (unlikely(!(*did_some_progress)))
		return nullptr;

retry:
	page = get_page_from_freelist(gfp_mask, order, (int)alloc_flags, ac);
	/* The pages may sit in a high-atomic reserve or on per-CPU lists. */
	if (!page && !drained) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		drained = true;
		goto retry;
	}
	return page;
}

static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac, int alloc_flags,
				 bool did_some_progress, int *no_progress_loops)
{
	struct zone *zone;
	struct zoneref *z;
	bool ret = false;

	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;

	/* Out of patience: a forced release of a high-atomic block is the last
	 * hope. */
	if (*no_progress_loops > MAX_RECLAIM_RETRIES)
		return unreserve_highatomic_pageblock(ac, true);

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		unsigned long available;
		unsigned long reclaimable;
		unsigned long min_wmark = min_wmark_pages(zone);
		bool wmark;

		available = reclaimable = zone_reclaimable_pages(zone);
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
		/* Would the request pass if everything reclaimable were
		 * freed? */
		wmark = __zone_watermark_ok(zone, order, min_wmark, ac->highest_zoneidx, alloc_flags, (long)available);
		trace_reclaim_retry_zone(zone_to_nid(zone), zone_idx(zone), (int)order, reclaimable, available,
					 min_wmark, *no_progress_loops, wmark);
		if (wmark) {
			ret = true;
			break;
		}
	}

	/* A work-queue worker must let other work items run. */
	if (current->flags & PF_WQ_WORKER)
		schedule_timeout_uninterruptible(1);
	else
		cond_resched();
	return ret;
}

static struct page *__alloc_pages_cpuset_fallback(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						  const struct alloc_context *ac)
{
	struct page *page = get_page_from_freelist(gfp_mask, order, (int)(alloc_flags | AF_CPUSET), ac);

	if (!page)
		page = get_page_from_freelist(gfp_mask, order, (int)alloc_flags, ac);
	return page;
}

static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	struct oom_control oc = {};
	struct page *page;

	oc.zonelist = ac->zonelist;
	oc.nodemask = ac->nodemask;
	oc.memcg = nullptr;
	oc.gfp_mask = gfp_mask;
	oc.order = (int)order;

	*did_some_progress = 0;

	/* Somebody else runs the killer: that counts as progress. */
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return nullptr;
	}

	/* Only to catch a parallel kill: the high watermark. */
	page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				      AF_WMARK_HIGH | AF_CPUSET, ac);
	if (page)
		goto out;

	/* A core dump may sleep long: killing does not help it. */
	if (current->flags & PF_DUMPCORE)
		goto out;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		goto out;
	if (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
		goto out;
	if (ac->highest_zoneidx < ZONE_NORMAL)
		goto out;
	/* Storage is suspended for system sleep. */
	if (!(gfp_allowed_mask & __GFP_IO) || !(gfp_allowed_mask & __GFP_FS))
		goto out;

	if (out_of_memory(&oc) || WARN_ON_ONCE_GFP(gfp_mask & __GFP_NOFAIL, gfp_mask)) {
		*did_some_progress = 1;
		if (gfp_mask & __GFP_NOFAIL)
			page = __alloc_pages_cpuset_fallback(gfp_mask, order, AF_NO_WATERMARKS, ac);
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

static inline unsigned int zonelist_iter_begin(void) { return read_seqbegin(&zonelist_update_seq); }

static inline bool check_retry_zonelist(unsigned int seq) { return read_seqretry(&zonelist_update_seq, seq); }

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	bool can_compact = gfp_compaction_allowed(gfp_mask);
	bool nofail = gfp_mask & __GFP_NOFAIL;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress;
	enum compact_priority compact_priority;
	enum compact_result compact_result;
	int compaction_retries;
	int no_progress_loops;
	unsigned int zonelist_iter_cookie;
	unsigned int reserve_flags;

	if (unlikely(nofail)) {
		/* Such requests should be small and able to wait. */
		WARN_ON_ONCE(order > 1);
		WARN_ON_ONCE(!can_direct_reclaim);
		WARN_ON_ONCE(current->flags & PF_MEMALLOC);
	}

restart:
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_result = COMPACT_SKIPPED;
	compact_priority = DEF_COMPACT_PRIORITY;
	zonelist_iter_cookie = zonelist_iter_begin();

	alloc_flags = gfp_to_alloc_flags(gfp_mask, order);

	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto nopage;

	if (alloc_flags & AF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	page = get_page_from_freelist(gfp_mask, order, (int)alloc_flags, ac);
	if (page)
		goto got_pg;

	/* Compacting first is cheaper for costly and unmovable high-order
	 * requests. */
	if (can_direct_reclaim && can_compact && (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, INIT_COMPACT_PRIORITY,
						    &compact_result);
		if (page)
			goto got_pg;

		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			if (gfp_mask & __GFP_THISNODE)
				goto nopage;
			compact_priority = INIT_COMPACT_PRIORITY;
		}
	}

retry:
	if (check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	/* kswapd must not sleep while this request loops. */
	if (alloc_flags & AF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = reserve_flags | (alloc_flags & AF_KSWAPD);

	if (!(alloc_flags & AF_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	}

	page = get_page_from_freelist(gfp_mask, order, (int)alloc_flags, ac);
	if (page)
		goto got_pg;

	if (!can_direct_reclaim)
		goto nopage;
	/* No recursion into reclaim. */
	if (current->flags & PF_MEMALLOC)
		goto nopage;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		goto got_pg;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority, &compact_result);
	if (page)
		goto got_pg;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	if (costly_order && (!can_compact || !(gfp_mask & __GFP_RETRY_MAYFAIL)))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, (int)alloc_flags, did_some_progress > 0, &no_progress_loops))
		goto retry;

	if (did_some_progress > 0 && can_compact &&
	    should_compact_retry(ac, (int)order, alloc_flags, compact_result, &compact_priority, &compaction_retries))
		goto retry;

	if (check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		goto got_pg;

	/* A victim does not loop on the reserves for ever. */
	if (tsk_is_oom_victim(current) && (alloc_flags & AF_OOM || (gfp_mask & __GFP_NOMEMALLOC)))
		goto nopage;

	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	if (nofail) {
		/* Without direct reclaim nothing can be done but fail. */
		if (!can_direct_reclaim)
			goto fail;
		page = __alloc_pages_cpuset_fallback(gfp_mask, order, AF_MIN_RESERVE, ac);
		if (page)
			goto got_pg;
		cond_resched();
		goto retry;
	}
fail:
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

/* One failure report per 10 seconds. */
static bool warn_alloc_ratelimit(void)
{
	unsigned long now = jiffies;

	if (warn_alloc_started && time_before(now, warn_alloc_next))
		return false;
	warn_alloc_started = true;
	warn_alloc_next = now + 10 * HZ;
	return true;
}

void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	char msg[128];
	va_list args;

	if ((gfp_mask & __GFP_NOWARN) || !warn_alloc_ratelimit() || ((gfp_mask & GFP_DMA) && !has_managed_dma()))
		return;

	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);

	pr_warn("%s: %s, mode:%#x(%pGg), nodemask=%*pbl", current->comm, msg, gfp_mask, &gfp_mask,
		nodemask ? MAX_NUMNODES : 0, nodemask ? nodemask->bits : nullptr);
	/* The task's allowed memory nodes are printed once cpusets exist. */
	pr_cont("\n");
	dump_stack();
	__show_mem(0, nodemask, gfp_zone(gfp_mask));
}

} // extern "C"
