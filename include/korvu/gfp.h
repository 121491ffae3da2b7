/* The page allocator's entry points and the rules that turn request flags
 * into a zone and a migrate type. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/mmzone.h>
#include <korvu/topology.h>

/* Turns request flags into placement decisions and declares the page allocator's interface.
   gfp_zone picks the highest zone, gfp_migratetype the mobility group, and node_zonelist the list
   of zones to try; all three only decode flag bits, so they depend on the exact values in
   gfp_types.h. Callers use the plain macro names, which forward to the *_noprof functions, with
   the single-page forms fixing the order at 0. The inline node helpers settle the node before
   entering __alloc_pages_noprof. */
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT 3
/* Clears both reclaim bits that GFP_HIGHUSER_MOVABLE brings in, so an attempt neither blocks nor
   wakes background reclaim. GFP_TRANSHUGE puts back direct reclaim only. */
#define GFP_TRANSHUGE_LIGHT \
	((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)
#define GFP_NOWARN_ATOMIC (GFP_ATOMIC | __GFP_NOWARN)

/* Catches a change to any component flag that would alter these composites: 0x100cca plus the
   three added flags is 0x1c2cca, and removing 0xc00 leaves 0x1c20ca. */
static_assert(GFP_TRANSHUGE_LIGHT == 0x1C20CA && GFP_TRANSHUGE == 0x1C24CA);

/* The highest usable zone of each combination of the four zone bits, two
 * bits per entry; invalid combinations give ZONE_DMA. */
#define GFP_ZONE_TABLE 0x1320122UL

static inline enum zone_type gfp_zone(gfp_t flags)
{
	/* The four zone bits are the lowest ones, so the masked value is directly a table index from 0
	   to 15. */
	unsigned int bit = flags & GFP_ZONEMASK;

	/* For GFP_HIGHUSER_MOVABLE the index is 0xa, the shift 20, and 0x13 & 3 gives 3. __GFP_MOVABLE
	   alone (index 8) gives 2, the same as no zone bits, so the top zone needs __GFP_HIGHMEM as
	   well. */
	return (enum zone_type)((GFP_ZONE_TABLE >> (bit * 2)) & 3);
}

static inline int gfp_migratetype(const gfp_t gfp_flags)
{
	/* With grouping off every request shares one type, whatever its mobility flags say. */
	if (unlikely(page_group_by_mobility_disabled))
		return MIGRATE_UNMOVABLE;
	/* The flag bits double as the migrate type number: neither gives 0, __GFP_MOVABLE 1,
	   __GFP_RECLAIMABLE 2. The enum order and the flag values must therefore change together.
	   Setting both gives 3, which is neither flag's type. */
	return (gfp_flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT;
}

static inline int gfp_zonelist(gfp_t flags) { return flags & __GFP_THISNODE ? ZONELIST_NOFALLBACK : ZONELIST_FALLBACK; }

static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
	/* nid indexes the node data directly, so it must be a real node and not NUMA_NO_NODE. */
	return NODE_DATA(nid)->node_zonelists + gfp_zonelist(flags);
}

extern "C" {
/* Every request's flags are masked with this; start-up widens it. */
extern gfp_t gfp_allowed_mask;

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
/* The memory-policy-aware entry (mm/mempolicy.cpp). */
struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order);
struct folio *folio_alloc_noprof(gfp_t gfp, unsigned int order);
unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page_noprof(gfp_t gfp_mask);
void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp_mask);
/* size must be the one passed to alloc_pages_exact, as the address alone does not tell the length. */
void free_pages_exact(void *virt, size_t size);
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
				      struct list_head *page_list, struct page **page_array);

void __free_pages(struct page *page, unsigned int order);
/* Takes the virtual address that __get_free_pages returned, whereas __free_pages takes the struct
   page. The order must match the allocation's. */
void free_pages(unsigned long addr, unsigned int order);
void free_unref_page(struct page *page, unsigned int order);
void free_unref_folios(struct folio_batch *folios);

void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
			      unsigned int align_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);
void page_frag_cache_drain(struct page_frag_cache *nc);

/* Exactly the frames [start, end), or any nr_pages contiguous frames
 * aligned to nr_pages; freed page by page with free_contig_range. */
int alloc_contig_range_noprof(unsigned long start, unsigned long end, int migratetype, gfp_t gfp_mask);
struct page *alloc_contig_pages_noprof(unsigned long nr_pages, gfp_t gfp_mask, int nid, nodemask_t *nodemask);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);

void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);
void zone_pcp_disable(struct zone *zone);
void zone_pcp_enable(struct zone *zone);
void zone_pcp_reset(struct zone *zone);

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
void page_alloc_init_cpuhp(void);
void page_alloc_init_late(void);
void setup_per_cpu_pageset(void);
}

static inline struct page *__alloc_pages_node_noprof(int nid, gfp_t gfp_mask, unsigned int order)
{
	return __alloc_pages_noprof(gfp_mask, order, nid, nullptr);
}

static inline struct page *alloc_pages_node_noprof(int nid, gfp_t gfp_mask, unsigned int order)
{
	/* NUMA_NO_NODE means no preference, so the nearest node with memory is used;
	   __alloc_pages_node_noprof skips this step and needs a real node. */
	if (nid == NUMA_NO_NODE)
		nid = numa_mem_id();
	return __alloc_pages_node_noprof(nid, gfp_mask, order);
}

#define alloc_pages(...) alloc_pages_noprof(__VA_ARGS__)
#define alloc_pages_node(...) alloc_pages_node_noprof(__VA_ARGS__)
#define __alloc_pages(...) __alloc_pages_noprof(__VA_ARGS__)
#define folio_alloc(...) folio_alloc_noprof(__VA_ARGS__)
#define __folio_alloc(...) __folio_alloc_noprof(__VA_ARGS__)
#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
#define __get_free_pages(...) get_free_pages_noprof(__VA_ARGS__)
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
#define get_zeroed_page(...) get_zeroed_page_noprof(__VA_ARGS__)
#define alloc_pages_exact(...) alloc_pages_exact_noprof(__VA_ARGS__)
#define alloc_pages_exact_nid(...) alloc_pages_exact_nid_noprof(__VA_ARGS__)
#define alloc_contig_range(...) alloc_contig_range_noprof(__VA_ARGS__)
#define alloc_contig_pages(...) alloc_contig_pages_noprof(__VA_ARGS__)
/* Results go into page_array; the list variant below passes a list head instead, and each leaves
   the other destination null. */
#define alloc_pages_bulk(gfp, nr_pages, page_array) \
	alloc_pages_bulk_noprof((gfp), numa_mem_id(), nullptr, (nr_pages), nullptr, (page_array))
#define alloc_pages_bulk_list(gfp, nr_pages, list) \
	alloc_pages_bulk_noprof((gfp), numa_mem_id(), nullptr, (nr_pages), (list), nullptr)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)

static inline void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask)
{
	/* A mask of all ones clears no offset bits, so the fragment gets no extra alignment. */
	return __page_frag_alloc_align(nc, fragsz, gfp_mask, ~0U);
}
