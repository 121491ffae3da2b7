// Memory-core set-up: the page-frame ranges of zones and nodes, the node
// and zone records, the initial contents of every page record, the
// hand-over of boot memory, deferred page initialisation and the start-up
// sequence of the memory core.
//
// Boot set-up runs single-threaded on the boot processor before the other
// processors start.
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/memblock.h>
#include <korvu/kobject.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/topology.h>

#include <arch/sections.h>

#include "internal.h"

extern "C" {

/* Boot values: see mm_init_set_defaults(). */

/* The page-frame range each zone kind may cover; the movable zone's
 * entries stay 0. */
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
/* Per node, the first frame of its movable zone (0: none). */
unsigned long zone_movable_pfn[MAX_NUMNODES];
/* The zone kind movable memory is taken from. */
int movable_zone;
unsigned long required_kernelcore, required_kernelcore_percent;
unsigned long required_movablecore, required_movablecore_percent;
bool mirrored_kernelcore;
unsigned long nr_kernel_pages, nr_all_pages;
unsigned long highest_memmap_pfn;
int hashdist;
/* 1 once the page allocator owns memory. */
int after_bootmem;

nodemask_t node_states[NR_NODE_STATES];
unsigned int nr_node_ids;
unsigned int nr_online_nodes;

bool _init_on_alloc_enabled_early;
bool _init_on_free_enabled_early;
DEFINE_STATIC_KEY_TRUE(deferred_pages);

/* The last range the frame-to-node lookup found. */
struct early_pfnnid_cache early_pfnnid_cache;
static DEFINE_SPINLOCK(early_pfn_lock);

/* State of the boot-time deferral test, reset by free_area_init. */
static unsigned long defer_prev_end_pfn, defer_nr_initialised;
static struct memblock_region *overlap_last_region;
/* Nodes whose deferred pages are still to be initialised. */
static atomic_t pgdat_init_n_undone;

} // extern "C"

/* Before NUMA set-up node 0 exists, is online and has memory, and no
 * boot parameter has chosen zone sizes or page hardening. */
void mm_init_set_defaults(void)
{
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	movable_zone = 0;
	required_kernelcore = required_kernelcore_percent = 0;
	required_movablecore = required_movablecore_percent = 0;
	mirrored_kernelcore = false;
	nr_kernel_pages = nr_all_pages = 0;
	highest_memmap_pfn = 0;
	hashdist = 1;
	after_bootmem = 0;

	for (nodemask_t &state : node_states)
		nodes_clear(state);
	/* Every state but that of generic initiators. */
	for (int state = N_POSSIBLE; state < N_GENERIC_INITIATOR; state++)
		node_set(0, node_states[state]);
	nr_node_ids = MAX_NUMNODES;
	nr_online_nodes = 1;

	_init_on_alloc_enabled_early = true;
	_init_on_free_enabled_early = false;
	static_branch_enable(&deferred_pages);
	early_pfnnid_cache = {};
	defer_prev_end_pfn = defer_nr_initialised = 0;
	overlap_last_region = nullptr;
	atomic_set(&pgdat_init_n_undone, 0);
}

void mm_set_defaults(void)
{
	/* First: the per-CPU lists hang off the node records of an earlier
	 * boot, which the architecture's part forgets. */
	per_cpu_pages_set_defaults();
	memblock_set_defaults();
	arch_mm_set_defaults();
	numa_memblks_set_defaults();
	sparse_set_defaults();
	mm_init_set_defaults();
	zonelist_set_defaults();
	page_alloc_set_defaults();
	watermark_set_defaults();
	vmstat_set_defaults();
	slab_set_defaults();
}

extern "C" {

/* ---- "kernelcore" and "movablecore" ---- */

static int __init cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	unsigned long long coremem;
	char *endptr;

	if (!p)
		return -EINVAL;

	/* A number followed by "%" is a percentage of all memory. */
	coremem = simple_strtoull(p, &endptr, 0);
	if (*endptr == '%') {
		WARN_ON(coremem > 100);
		*percent = (unsigned long)coremem;
	} else {
		coremem = memparse(p, &p);
		*core = (unsigned long)(coremem >> PAGE_SHIFT);
		*percent = 0UL;
	}
	return 0;
}

static int __init cmdline_parse_kernelcore(char *p)
{
	if (p && parse_option_str(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

static int __init early_init_on_alloc(char *buf)
{
	return kstrtobool(buf, &_init_on_alloc_enabled_early);
}
early_param("init_on_alloc", early_init_on_alloc);

static int __init early_init_on_free(char *buf)
{
	return kstrtobool(buf, &_init_on_free_enabled_early);
}
early_param("init_on_free", early_init_on_free);

/* ---- frames of nodes and zones ---- */

int early_pfn_to_nid(unsigned long pfn)
{
	unsigned long start_pfn, end_pfn;
	unsigned long flags;
	int nid;

	spin_lock_irqsave(&early_pfn_lock, flags);
	if (early_pfnnid_cache.last_start <= pfn && pfn < early_pfnnid_cache.last_end) {
		nid = early_pfnnid_cache.last_nid;
	} else {
		nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
		if (nid != NUMA_NO_NODE) {
			early_pfnnid_cache.last_start = start_pfn;
			early_pfnnid_cache.last_end = end_pfn;
			early_pfnnid_cache.last_nid = nid;
		}
	}
	spin_unlock_irqrestore(&early_pfn_lock, flags);

	if (nid < 0)
		nid = first_online_node;
	return nid;
}

void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;

	*start_pfn = -1UL;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, (int)nid, &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = min(*start_pfn, this_start_pfn);
		*end_pfn = max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == -1UL)
		*start_pfn = 0;
}

unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

/* Every page frame of memory, whole pages; nodes owning some are marked. */
static unsigned long __init early_calculate_totalpages(void)
{
	unsigned long totalpages = 0;
	unsigned long start_pfn, end_pfn;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		unsigned long pages = end_pfn - start_pfn;

		totalpages += pages;
		if (pages)
			node_set_state(nid, N_MEMORY);
	}
	return totalpages;
}

/* The highest zone kind below the movable zone that spans any frames. */
static void __init find_usable_zone_for_movable(void)
{
	int zone_index;

	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	VM_BUG_ON(zone_index == -1);
	movable_zone = zone_index;
}

/* Where the movable zone starts on each node, from "kernelcore",
 * "movablecore", "kernelcore=mirror" or "movable_node". */
static void __init find_zone_movable_pfns_for_nodes(void)
{
	int i, nid;
	unsigned long usable_startpfn;
	unsigned long kernelcore_node, kernelcore_remaining;
	nodemask_t saved_node_state = node_states[N_MEMORY];
	unsigned long totalpages = early_calculate_totalpages();
	int usable_nodes = num_node_state(N_MEMORY);
	struct memblock_region *r;

	find_usable_zone_for_movable();

	/* Hot-pluggable memory belongs to the movable zone. */
	if (movable_node_enabled) {
		for_each_mem_region(r) {
			if (!memblock_is_hotpluggable(r))
				continue;
			nid = memblock_get_region_node(r);
			usable_startpfn = PFN_DOWN(r->base);
			zone_movable_pfn[nid] =
				zone_movable_pfn[nid] ? min(usable_startpfn, zone_movable_pfn[nid]) : usable_startpfn;
		}
		goto out2;
	}

	/* Unmirrored memory above 4 GiB is movable. */
	if (mirrored_kernelcore) {
		bool mem_below_4gb_not_mirrored = false;

		if (!memblock_has_mirror()) {
			pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
			goto out;
		}
		/* A crash-dump kernel would ignore the mirror too; crash dumps
		 * join later. */
		for_each_mem_region(r) {
			if (memblock_is_mirror(r))
				continue;
			nid = memblock_get_region_node(r);
			usable_startpfn = memblock_region_memory_base_pfn(r);
			if (usable_startpfn < PHYS_PFN(SZ_4G)) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}
			zone_movable_pfn[nid] =
				zone_movable_pfn[nid] ? min(usable_startpfn, zone_movable_pfn[nid]) : usable_startpfn;
		}
		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.\n");
		goto out2;
	}

	if (required_kernelcore_percent)
		required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
	if (required_movablecore_percent)
		required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;

	/* "movablecore" is the complement of "kernelcore"; the larger kernel
	 * core wins. */
	if (required_movablecore) {
		unsigned long corepages;

		required_movablecore = round_up(required_movablecore, MAX_ORDER_NR_PAGES);
		required_movablecore = min(totalpages, required_movablecore);
		corepages = totalpages - required_movablecore;
		required_kernelcore = max(required_kernelcore, corepages);
	}

	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;

	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];

restart:
	/* Spread the kernel core evenly among the nodes. */
	kernelcore_node = required_kernelcore / usable_nodes;
	for_each_node_state(nid, N_MEMORY) {
		unsigned long start_pfn, end_pfn;

		if (required_kernelcore < kernelcore_node)
			kernelcore_node = required_kernelcore / usable_nodes;

		kernelcore_remaining = kernelcore_node;

		for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
			unsigned long size_pages;

			start_pfn = max(start_pfn, zone_movable_pfn[nid]);
			if (start_pfn >= end_pfn)
				continue;

			/* Memory below the movable zone's kind is kernel core. */
			if (start_pfn < usable_startpfn) {
				unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;

				kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
				required_kernelcore -= min(kernel_pages, required_kernelcore);

				if (end_pfn <= usable_startpfn) {
					zone_movable_pfn[nid] = end_pfn;
					continue;
				}
				start_pfn = usable_startpfn;
			}

			size_pages = end_pfn - start_pfn;
			if (size_pages > kernelcore_remaining)
				size_pages = kernelcore_remaining;
			zone_movable_pfn[nid] = start_pfn + size_pages;

			required_kernelcore -= min(required_kernelcore, size_pages);
			kernelcore_remaining -= size_pages;
			if (!kernelcore_remaining)
				break;
		}
	}

	/* Nodes too small for their share leave more for the others. */
	usable_nodes--;
	if (usable_nodes && required_kernelcore > (unsigned long)usable_nodes)
		goto restart;

out2:
	/* Movable zones start on a boundary of the largest block. */
	for (nid = 0; nid < MAX_NUMNODES; nid++) {
		unsigned long start_pfn, end_pfn;

		zone_movable_pfn[nid] = round_up(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
		get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
		if (zone_movable_pfn[nid] >= end_pfn)
			zone_movable_pfn[nid] = 0;
	}
out:
	node_states[N_MEMORY] = saved_node_state;
}

static void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type, unsigned long node_end_pfn,
					       unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[nid];
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
		   *zone_end_pfn > zone_movable_pfn[nid]) {
		*zone_end_pfn = zone_movable_pfn[nid];
	} else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

static unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
						unsigned long node_end_pfn, unsigned long *zone_start_pfn,
						unsigned long *zone_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];

	*zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	*zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, zone_start_pfn, zone_end_pfn);

	/* Wholly outside the node. */
	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;
	*zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
	return *zone_end_pfn - *zone_start_pfn;
}

static unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type, unsigned long zone_start_pfn,
					       unsigned long zone_end_pfn)
{
	unsigned long nr_absent;
	struct memblock_region *r;

	if (zone_start_pfn == zone_end_pfn)
		return 0;
	nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

	/* Mirrored memory belongs to the normal zone, the rest to the
	 * movable one. */
	if (mirrored_kernelcore && zone_movable_pfn[nid]) {
		for_each_mem_region(r) {
			unsigned long start_pfn = clamp(memblock_region_memory_base_pfn(r), zone_start_pfn, zone_end_pfn);
			unsigned long end_pfn = clamp(memblock_region_memory_end_pfn(r), zone_start_pfn, zone_end_pfn);

			if (zone_type == ZONE_MOVABLE && memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
			if (zone_type == ZONE_NORMAL && !memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

static void __init calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
					     unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
		unsigned long spanned, absent;

		spanned = zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn, &zone_start_pfn,
						     &zone_end_pfn);
		absent = spanned ? zone_absent_pages_in_node(pgdat->node_id, i, zone_start_pfn, zone_end_pfn) : 0;

		zone->zone_start_pfn = spanned ? zone_start_pfn : 0;
		zone->spanned_pages = spanned;
		zone->present_pages = spanned - absent;
		zone->present_early_pages = spanned - absent;
		realtotalpages += spanned - absent;
	}
	pgdat->node_spanned_pages = node_end_pfn - node_start_pfn;
	pgdat->node_present_pages = realtotalpages;
	pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

static void __init reset_memoryless_node_totalpages(struct pglist_data *pgdat)
{
	for (struct zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++) {
		z->zone_start_pfn = 0;
		z->spanned_pages = 0;
		z->present_pages = 0;
		z->present_early_pages = 0;
	}
	pgdat->node_spanned_pages = 0;
	pgdat->node_present_pages = 0;
	pr_debug("On node %d totalpages: 0\n", pgdat->node_id);
}

static void pgdat_init_internals(struct pglist_data *pgdat)
{
	spin_lock_init(&pgdat->node_size_lock);
	mutex_init(&pgdat->kswapd_lock);
	/* The deferred-split queue joins with huge pages. */
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	for (int i = 0; i < NR_VMSCAN_THROTTLE; i++)
		init_waitqueue_head(&pgdat->reclaim_wait[i]);
	init_waitqueue_head(&pgdat->kcompactd_wait);
	lruvec_init(&pgdat->__lruvec);
	pgdat->__lruvec.pgdat = pgdat;
	lru_gen_init_pgdat(pgdat);
}

static void zone_init_internals(struct zone *zone, enum zone_type idx, int nid, unsigned long remaining_pages)
{
	atomic_long_set(&zone->managed_pages, remaining_pages);
	zone->node = nid;
	zone->name = zone_names[idx];
	zone->zone_pgdat = NODE_DATA(nid);
	spin_lock_init(&zone->lock);
	seqlock_init(&zone->span_seqlock);
	zone_pcp_init(zone);
}

static void zone_init_free_lists(struct zone *zone)
{
	unsigned int order, t;

	for_each_migratetype_order(order, t) {
		INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
	INIT_LIST_HEAD(&zone->unaccepted_pages);
}

void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int zone_idx = zone_idx(zone) + 1;

	if (zone_idx > pgdat->nr_zones)
		pgdat->nr_zones = zone_idx;
	zone->zone_start_pfn = zone_start_pfn;
	zone_init_free_lists(zone);
	zone->initialized = 1;
}

static void __init free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;

	pgdat_init_internals(pgdat);
	pgdat->per_cpu_nodestats = &boot_nodestats;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone->spanned_pages;

		/* Until the boot memory is released, the present pages stand
		 * for the managed ones. */
		zone_init_internals(zone, (enum zone_type)j, nid, zone->present_pages);
		if (!size)
			continue;
		init_currently_empty_zone(zone, zone->zone_start_pfn, size);
	}
}

static void __init free_area_init_node(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0;
	unsigned long end_pfn = 0;

	/* A record in use already: say so and go on. */
	WARN_ON(pgdat->nr_zones || pgdat->kswapd_highest_zoneidx);

	get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);

	pgdat->node_id = nid;
	pgdat->node_start_pfn = start_pfn;
	pgdat->per_cpu_nodestats = nullptr;

	if (start_pfn != end_pfn) {
		pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
			end_pfn ? ((u64)end_pfn << PAGE_SHIFT) - 1 : 0);
		calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	} else {
		pr_info("Initmem setup node %d as memoryless\n", nid);
		reset_memoryless_node_totalpages(pgdat);
	}

	pgdat->first_deferred_pfn = ULONG_MAX;
	free_area_init_core(pgdat);
	/* The multi-generation LRU state of the node joins with reclaim. */
}

static void __init check_for_memory(pg_data_t *pgdat)
{
	for (int zone_type = 0; zone_type <= ZONE_NORMAL; zone_type++) {
		struct zone *zone = &pgdat->node_zones[zone_type];

		if (populated_zone(zone)) {
			node_set_state(pgdat->node_id, N_NORMAL_MEMORY);
			break;
		}
	}
}

void __init setup_nr_node_ids(void)
{
	unsigned int highest = last_node(node_states[N_POSSIBLE]);

	nr_node_ids = highest == MAX_NUMNODES ? 1 : highest + 1;
}

static void __init calc_nr_kernel_pages(void)
{
	unsigned long start_pfn, end_pfn;
	phys_addr_t start_addr, end_addr;
	u64 u;

	for_each_free_mem_range(u, NUMA_NO_NODE, MEMBLOCK_NONE, &start_addr, &end_addr, nullptr) {
		start_pfn = PFN_UP(start_addr);
		end_pfn = PFN_DOWN(end_addr);
		if (start_pfn < end_pfn) {
			nr_all_pages += end_pfn - start_pfn;
			nr_kernel_pages += end_pfn - start_pfn;
		}
	}
}

/* ---- page records ---- */

void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid)
{
	memset(page, 0, sizeof(*page));
	set_page_links(page, (enum zone_type)zone, nid, pfn);
	init_page_count(page);
	page->page_type = PAGE_TYPE_NONE;
	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
	INIT_LIST_HEAD(&page->lru);
}

/* Only a little more than one section of a node's highest zone is
 * initialised at boot; the rest waits for deferred initialisation. */
static bool __init defer_init(int nid, unsigned long pfn, unsigned long end_pfn)
{
	/* Lower zones are always complete. */
	if (end_pfn < pgdat_end_pfn(NODE_DATA(nid)))
		return false;
	if (NODE_DATA(nid)->first_deferred_pfn != ULONG_MAX)
		return true;
	if (defer_prev_end_pfn != end_pfn) {
		defer_prev_end_pfn = end_pfn;
		defer_nr_initialised = 1;
		return false;
	}
	defer_nr_initialised++;
	if (defer_nr_initialised > PAGES_PER_SECTION && (pfn & (PAGES_PER_SECTION - 1)) == 0) {
		NODE_DATA(nid)->first_deferred_pfn = pfn;
		return true;
	}
	return false;
}

/* Mirrored memory of the movable zone's range belongs to the normal zone:
 * its frames are skipped here. */
static bool __init overlap_memmap_init(unsigned long zone, unsigned long *pfn)
{
	struct memblock_region *r = overlap_last_region;

	if (mirrored_kernelcore && zone == ZONE_MOVABLE) {
		if (!r || *pfn >= memblock_region_memory_end_pfn(r)) {
			for_each_mem_region(r) {
				if (*pfn < memblock_region_memory_end_pfn(r))
					break;
			}
			overlap_last_region = r;
		}
		if (r < memblock.memory.regions + memblock.memory.cnt &&
		    *pfn >= memblock_region_memory_base_pfn(r) && memblock_is_mirror(r)) {
			*pfn = memblock_region_memory_end_pfn(r);
			return true;
		}
	}
	return false;
}

void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, enum meminit_context context, void *altmap, int migratetype)
{
	unsigned long pfn, end_pfn = start_pfn + size;
	struct page *page;

	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	/* Device records without an altmap are initialised by device
	 * memory's own set-up. */
	if (zone == ZONE_DEVICE && !altmap)
		return;

	for (pfn = start_pfn; pfn < end_pfn;) {
		if (context == MEMINIT_EARLY) {
			if (overlap_memmap_init(zone, &pfn))
				continue;
			if (defer_init(nid, pfn, zone_end_pfn))
				break;
		}

		page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zone, nid);
		if (context == MEMINIT_HOTPLUG) {
			/* Device pages wait for their driver; other memory for
			 * onlining. */
			if (zone == ZONE_DEVICE)
				__SetPageReserved(page);
			else
				__SetPageOffline(page);
		}

		if (pageblock_aligned(pfn))
			set_pageblock_migratetype(page, migratetype);
		pfn++;
	}
}

void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int node)
{
	unsigned long pfn;
	u64 pgcnt = 0;

	for (pfn = spfn; pfn < epfn; pfn++) {
		/* Page blocks without records are skipped whole, and sections
		 * without records at once. */
		if (!pfn_valid(pageblock_start_pfn(pfn))) {
			if (!valid_section(__pfn_to_section(pfn)))
				pfn = round_up(pfn + 1, PAGES_PER_SECTION) - 1;
			else
				pfn = pageblock_end_pfn(pfn) - 1;
			continue;
		}
		__init_single_page(pfn_to_page(pfn), pfn, zone, node);
		__SetPageReserved(pfn_to_page(pfn));
		pgcnt++;
	}
	if (pgcnt)
		pr_info("On node %d, zone %s: %lld pages in unavailable ranges\n", node, zone_names[zone],
			(long long)pgcnt);
}

static void __init memmap_init_zone_range(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn,
					  unsigned long *hole_pfn)
{
	unsigned long zone_start_pfn = zone->zone_start_pfn;
	unsigned long zone_end_pfn = zone_start_pfn + zone->spanned_pages;
	int nid = zone_to_nid(zone), zone_id = zone_idx(zone);

	start_pfn = clamp(start_pfn, zone_start_pfn, zone_end_pfn);
	end_pfn = clamp(end_pfn, zone_start_pfn, zone_end_pfn);
	if (start_pfn >= end_pfn)
		return;

	memmap_init_range(end_pfn - start_pfn, nid, zone_id, start_pfn, zone_end_pfn, MEMINIT_EARLY, nullptr,
			  MIGRATE_MOVABLE);
	if (*hole_pfn < start_pfn)
		init_unavailable_range(*hole_pfn, start_pfn, zone_id, nid);
	*hole_pfn = end_pfn;
}

static void __init memmap_init(void)
{
	unsigned long start_pfn = 0, end_pfn = 0;
	unsigned long hole_pfn = 0;
	int i, j, zone_id = 0, nid = 0;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		struct pglist_data *node = NODE_DATA(nid);

		for (j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = node->node_zones + j;

			if (!populated_zone(zone))
				continue;
			memmap_init_zone_range(zone, start_pfn, end_pfn, &hole_pfn);
			zone_id = j;
		}
	}

	/* The rest of the last section has records too. */
	end_pfn = round_up(end_pfn, PAGES_PER_SECTION);
	if (hole_pfn < end_pfn)
		init_unavailable_range(hole_pfn, end_pfn, zone_id, nid);
}

/* The zone has no holes when every page block is valid and in it. */
void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	unsigned long block_end_pfn = pageblock_end_pfn(block_start_pfn);

	for (; block_start_pfn < zone_end_pfn(zone); block_start_pfn = block_end_pfn,
						     block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
			return;
	}
	zone->contiguous = true;
}

/* ---- zone set-up ---- */

void __init free_area_init(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid, zone;
	bool descending = false;

	defer_prev_end_pfn = 0;
	defer_nr_initialised = 0;
	overlap_last_region = nullptr;

	/* The range of each zone kind, one after the other. */
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

	start_pfn = PHYS_PFN(memblock_start_of_DRAM());
	for (i = 0; i < MAX_NR_ZONES; i++) {
		unsigned long end_pfn_zone;

		zone = descending ? MAX_NR_ZONES - i - 1 : i;
		if (zone == ZONE_MOVABLE)
			continue;
		end_pfn_zone = max(max_zone_pfn[zone], start_pfn);
		arch_zone_lowest_possible_pfn[zone] = start_pfn;
		arch_zone_highest_possible_pfn[zone] = end_pfn_zone;
		start_pfn = end_pfn_zone;
	}

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n", (u64)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
				((u64)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
	}

	pr_info("Movable zone start for each node\n");
	for (i = 0; i < MAX_NUMNODES; i++) {
		if (zone_movable_pfn[i])
			pr_info("  Node %d: %#018Lx\n", i, (u64)zone_movable_pfn[i] << PAGE_SHIFT);
	}

	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
			((u64)end_pfn << PAGE_SHIFT) - 1);
		sparse_init_subsection_map(start_pfn, end_pfn - start_pfn);
	}

	setup_nr_node_ids();
	for_each_node(nid) {
		pg_data_t *pgdat;

		if (!node_online(nid))
			alloc_offline_node_data(nid);

		pgdat = NODE_DATA(nid);
		free_area_init_node(nid);

		/* Nodes with memory get the memory states. */
		if (pgdat->node_present_pages) {
			node_set_state(nid, N_MEMORY);
			check_for_memory(pgdat);
		}
	}

	calc_nr_kernel_pages();
	memmap_init();

	/* One node with memory: large hashes need not spread. */
	if (num_node_state(N_MEMORY) == 1)
		hashdist = 0;
}

void *memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid, bool exact_nid)
{
	if (exact_nid)
		return memblock_alloc_exact_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	return memblock_alloc_try_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

/* ---- boot memory release ---- */

bool early_page_initialised(unsigned long pfn, int nid)
{
	if (node_online(nid) && pfn >= NODE_DATA(nid)->first_deferred_pfn)
		return false;
	return true;
}

void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order)
{
	/* Deferred initialisation frees it later. */
	if (!early_page_initialised(pfn, early_pfn_to_nid(pfn)))
		return;
	__free_pages_core(page, order, MEMINIT_EARLY);
}

static void __init init_reserved_page(unsigned long pfn, int nid)
{
	pg_data_t *pgdat;
	int zid;

	if (early_page_initialised(pfn, nid))
		return;

	pgdat = NODE_DATA(nid);
	for (zid = 0; zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &pgdat->node_zones[zid];

		if (zone_spans_pfn(zone, pfn))
			break;
	}
	/* No zone spans it: the zone field names none (MAX_NR_ZONES). */
	__init_single_page(pfn_to_page(pfn), pfn, zid, nid);
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
	unsigned long pfn;

	for (pfn = PFN_DOWN(start); pfn < PFN_UP(end); pfn++) {
		if (!pfn_valid(pfn))
			continue;
		init_reserved_page(pfn, nid);
		/* Plain write: nobody else sees the record yet. */
		__SetPageReserved(pfn_to_page(pfn));
	}
}

/* ---- deferred initialisation ---- */

static inline void pgdat_init_report_one_done(void) { atomic_dec(&pgdat_init_n_undone); }

static unsigned long deferred_init_pages(struct zone *zone, unsigned long pfn, unsigned long end_pfn)
{
	int nid = zone_to_nid(zone);
	unsigned long nr_pages = end_pfn - pfn;
	int zid = zone_idx(zone);
	struct page *page = pfn_to_page(pfn);

	for (; pfn < end_pfn; pfn++, page++)
		__init_single_page(page, pfn, zid, nid);
	return nr_pages;
}

static void deferred_free_pages(unsigned long pfn, unsigned long nr_pages)
{
	struct page *page;

	if (!nr_pages)
		return;
	page = pfn_to_page(pfn);

	/* A whole aligned largest block goes in one piece. */
	if (nr_pages == MAX_ORDER_NR_PAGES && IS_ALIGNED(pfn, MAX_ORDER_NR_PAGES)) {
		for (unsigned long i = 0; i < nr_pages; i += pageblock_nr_pages)
			set_pageblock_migratetype(page + i, MIGRATE_MOVABLE);
		__free_pages_core(page, BUDDY_MAX_ORDER, MEMINIT_EARLY);
		return;
	}

	for (unsigned long i = 0; i < nr_pages; i++, page++, pfn++) {
		if (pageblock_aligned(pfn))
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		__free_pages_core(page, 0, MEMINIT_EARLY);
	}
}

/* The next free range of the zone ending above first_init_pfn, its start
 * raised to it. */
static bool deferred_init_mem_pfn_range_in_zone(u64 *i, struct zone *zone, unsigned long *spfn,
						unsigned long *epfn, unsigned long first_init_pfn)
{
	u64 j = *i;

	if (j == 0)
		__next_mem_pfn_range_in_zone(&j, zone, spfn, epfn);
	for_each_free_mem_pfn_range_in_zone_from(j, zone, spfn, epfn) {
		if (*epfn <= first_init_pfn)
			continue;
		if (*spfn < first_init_pfn)
			*spfn = first_init_pfn;
		*i = j;
		return true;
	}
	return false;
}

/* Initialises and frees up to one aligned largest block, first all the
 * records, then the pages, so that blocks merge. */
static unsigned long deferred_init_maxorder(u64 *i, struct zone *zone, unsigned long *start_pfn,
					    unsigned long *end_pfn)
{
	unsigned long mo_pfn = ALIGN(*start_pfn + 1, MAX_ORDER_NR_PAGES);
	unsigned long spfn = *start_pfn, epfn = *end_pfn;
	unsigned long nr_pages = 0;
	u64 j = *i;

	for_each_free_mem_pfn_range_in_zone_from(j, zone, start_pfn, end_pfn) {
		unsigned long t;

		if (mo_pfn <= *start_pfn)
			break;
		t = min(mo_pfn, *end_pfn);
		nr_pages += deferred_init_pages(zone, *start_pfn, t);
		if (mo_pfn < *end_pfn) {
			*start_pfn = mo_pfn;
			break;
		}
	}

	/* The same ranges again from the saved cursor, freeing. */
	u64 saved = j;
	j = *i;
	*i = saved;
	for_each_free_mem_pfn_range_in_zone_from(j, zone, &spfn, &epfn) {
		unsigned long t;

		if (mo_pfn <= spfn)
			break;
		t = min(mo_pfn, epfn);
		deferred_free_pages(spfn, t - spfn);
		if (mo_pfn <= epfn)
			break;
	}
	return nr_pages;
}

static void deferred_init_memmap_chunk(unsigned long start_pfn, unsigned long end_pfn, void *arg)
{
	struct zone *zone = (struct zone *)arg;
	unsigned long spfn, epfn;
	u64 i = 0;

	deferred_init_mem_pfn_range_in_zone(&i, zone, &spfn, &epfn, start_pfn);
	while (spfn < end_pfn)
		deferred_init_maxorder(&i, zone, &spfn, &epfn);
}

static int deferred_init_memmap(void *data)
{
	pg_data_t *pgdat = (pg_data_t *)data;
	unsigned long spfn = 0, epfn = 0;
	unsigned long first_init_pfn, flags;
	unsigned long start = jiffies;
	struct zone *zone;
	u64 i = 0;

	/* From here on the zone cannot be grown on demand. */
	spin_lock_irqsave(&pgdat->node_size_lock, flags);
	first_init_pfn = pgdat->first_deferred_pfn;
	if (first_init_pfn == ULONG_MAX) {
		spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
		pgdat_init_report_one_done();
		return 0;
	}
	BUG_ON(pgdat->first_deferred_pfn < pgdat->node_start_pfn);
	BUG_ON(pgdat->first_deferred_pfn > pgdat_end_pfn(pgdat));
	pgdat->first_deferred_pfn = ULONG_MAX;
	spin_unlock_irqrestore(&pgdat->node_size_lock, flags);

	/* Only the highest zone is deferred. */
	zone = pgdat->node_zones + pgdat->nr_zones - 1;

	/* Parallel chunks of whole sections join with padata; one thread
	 * walks them here. */
	while (deferred_init_mem_pfn_range_in_zone(&i, zone, &spfn, &epfn, first_init_pfn)) {
		first_init_pfn = ALIGN(epfn, PAGES_PER_SECTION);
		deferred_init_memmap_chunk(spfn, first_init_pfn, zone);
	}

	WARN_ON(pgdat->nr_zones < MAX_NR_ZONES && populated_zone(++zone));

	pr_info("node %d deferred pages initialised in %ums\n", pgdat->node_id,
		(unsigned int)((jiffies - start) * 1000 / HZ));
	pgdat_init_report_one_done();
	return 0;
}

bool deferred_grow_zone(struct zone *zone, unsigned int order)
{
	unsigned long nr_pages_needed = ALIGN(1UL << order, PAGES_PER_SECTION);
	pg_data_t *pgdat = zone->zone_pgdat;
	unsigned long first_deferred_pfn = pgdat->first_deferred_pfn;
	unsigned long spfn, epfn, flags;
	unsigned long nr_pages = 0;
	u64 i = 0;

	/* Only the last zone of a node is deferred. */
	if (zone_end_pfn(zone) != pgdat_end_pfn(pgdat))
		return false;

	spin_lock_irqsave(&pgdat->node_size_lock, flags);

	/* Somebody grew it meanwhile. */
	if (first_deferred_pfn != pgdat->first_deferred_pfn) {
		spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
		return true;
	}

	if (!deferred_init_mem_pfn_range_in_zone(&i, zone, &spfn, &epfn, first_deferred_pfn)) {
		pgdat->first_deferred_pfn = ULONG_MAX;
		spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
		return first_deferred_pfn != ULONG_MAX;
	}

	/* Whole sections, until the request is covered. */
	while (spfn < epfn) {
		first_deferred_pfn = spfn;
		nr_pages += deferred_init_maxorder(&i, zone, &spfn, &epfn);
		if ((first_deferred_pfn ^ spfn) < PAGES_PER_SECTION)
			continue;
		if (nr_pages >= nr_pages_needed)
			break;
	}

	pgdat->first_deferred_pfn = spfn;
	spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
	return nr_pages > 0;
}

/* ---- start-up ---- */

void mem_debugging_and_hardening_init(void)
{
	if (_init_on_alloc_enabled_early)
		static_branch_enable(&init_on_alloc);
	else
		static_branch_disable(&init_on_alloc);

	if (_init_on_free_enabled_early)
		static_branch_enable(&init_on_free);
	else
		static_branch_disable(&init_on_free);

	/* Any hardening also checks the state of pages as they come and go. */
	if (_init_on_alloc_enabled_early || _init_on_free_enabled_early)
		static_branch_enable(&check_pages_enabled);
}

static void __init report_meminit(void)
{
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "all(zero)",
		want_init_on_alloc(GFP_KERNEL) ? "on" : "off", want_init_on_free() ? "on" : "off");
	if (want_init_on_free())
		pr_info("mem auto-init: clearing system memory may take some time...\n");
}

void __init mm_core_init(void)
{
	build_all_zonelists(nullptr);
	page_alloc_init_cpuhp();
	mem_debugging_and_hardening_init();
	/* The sampling checker's pool is set up here with its allocator. */
	report_meminit();
	mem_init();
	kmem_cache_init();
	/* Page-table caches, the process caches and executable memory start
	 * here as they arrive. The page-table isolation and the vmalloc area
	 * follow at once (start_kernel): host programs have neither unless a
	 * test sets one up. */
}

void mem_init_print_info(void)
{
	unsigned long physpages = 0;
	struct pglist_data *pgdat;
	struct image_sizes s = kernel_image_sizes();

	for_each_online_pgdat(pgdat)
		physpages += pgdat->node_present_pages;

#define K(x) ((unsigned long)(x) << (PAGE_SHIFT - 10))
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
		"%luK reserved, %luK cma-reserved)\n",
		K(global_zone_page_state(NR_FREE_PAGES)), K(physpages), s.code >> 10, s.data >> 10, s.ro >> 10,
		(s.init_data + s.init_code) >> 10, s.bss >> 10, K(physpages - totalram_pages()), K(0));
#undef K
}

void __init page_alloc_init_late(void)
{
	struct zone *zone;
	int nid;

	/* One "pgdatinit%d" thread per node with memory joins with kernel
	 * threads; until then each node is done in turn here. */
	atomic_set(&pgdat_init_n_undone, num_node_state(N_MEMORY));
	for_each_node_state(nid, N_MEMORY)
		deferred_init_memmap(NODE_DATA(nid));
	WARN_ON(atomic_read(&pgdat_init_n_undone));

	/* Nothing is deferred any more: no zone grows on demand. */
	static_branch_disable(&deferred_pages);

	mem_init_print_info();
	memblock_discard();

	/* Free-list shuffling is off in this build. */
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);

	page_alloc_sysctl_init();
}


/* The commit-charge batch: large enough to keep CPUs off the shared count,
 * small enough that the strict policy's reading stays close. */
void mm_compute_batch(int overcommit_policy)
{
	unsigned int nr = max(num_present_cpus(), 1U);
	s32 batch = max_t(s32, nr * 2, 32);
	u64 memsized_batch = totalram_pages() / nr / (overcommit_policy == OVERCOMMIT_NEVER ? 256 : 4);

	memsized_batch = min_t(u64, memsized_batch, INT_MAX);
	vm_committed_as_batch = max_t(s32, memsized_batch, batch);
}

/* Memory hot-plug will recompute the batch through a notifier once
 * memory can come and go. */
static int __init mm_compute_batch_init(void)
{
	mm_compute_batch(sysctl_overcommit_memory);
	return 0;
}
device_initcall(mm_compute_batch_init);

} // extern "C"

/* /sys/kernel/mm, where memory management hangs its directories. */
struct kobject *mm_kobj;

static int __init mm_sysfs_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);
