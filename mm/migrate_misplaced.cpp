// NUMA-balancing migration of one folio a hinting fault found on the
// wrong node: preparation (refusals, the target's headroom, isolation)
// under the fault's page-table lock, then the move itself after the fault
// dropped that lock. A folio that cannot move stays where it is; the
// fault makes it accessible again either way.
#include <korvu/gfp.h>
#include <korvu/memcontrol.h>
#include <korvu/memory-tiers.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/printk.h>
#include <korvu/sched/numa_balancing.h>
#include <korvu/swap.h>
#include <korvu/vmstat.h>

#include "internal.h"

/* Whether some zone of the node keeps its high watermark after taking
 * nr_pages more. */
static struct zone *migrate_balanced_zone(struct pglist_data *pgdat, unsigned long nr_pages)
{
	for (int z = pgdat->nr_zones - 1; z >= 0; z--) {
		struct zone *zone = pgdat->node_zones + z;

		if (!managed_zone(zone))
			continue;
		if (zone_watermark_ok(zone, 0, high_wmark_pages(zone) + nr_pages, ZONE_MOVABLE, ALLOC_CMA))
			return zone;
	}
	return nullptr;
}

/* The highest zone of the node that has pages at all. */
static struct zone *highest_managed_zone(struct pglist_data *pgdat)
{
	for (int z = pgdat->nr_zones - 1; z >= 0; z--)
		if (managed_zone(pgdat->node_zones + z))
			return pgdat->node_zones + z;
	return nullptr;
}

extern "C" {

struct folio *alloc_misplaced_dst_folio(struct folio *src, unsigned long data)
{
	const int nid = (int)data;
	const unsigned int order = folio_order(src);
	gfp_t gfp;

	/* Only what the node has free now: a hinting fault never reclaims
	 * to move a page. */
	if (order > 0)
		gfp = (GFP_TRANSHUGE_LIGHT | __GFP_THISNODE) & ~__GFP_RECLAIM;
	else
		gfp = (GFP_HIGHUSER_MOVABLE | __GFP_THISNODE | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN) &
		      ~__GFP_RECLAIM;
	if (!node_online(nid)) {
		pr_warn("%pGg allocation from offline node %d\n", &gfp, nid);
		dump_stack();
	}
	return __folio_alloc_noprof(gfp, order, nid, nullptr);
}

int migrate_misplaced_folio_prepare(struct folio *folio, struct vm_area_struct *vma, int node)
{
	const unsigned long nr_pages = folio_nr_pages(folio);
	struct pglist_data *pgdat = NODE_DATA(node);

	if (folio_is_file_lru(folio)) {
		/* Shared libraries stay put: every mapper would pay. */
		if ((vma->vm_flags & VM_EXEC) && folio_likely_mapped_shared(folio))
			return -EACCES;
		/* Moving a dirty file folio would mean writing it first. */
		if (folio_test_dirty(folio))
			return -EAGAIN;
	}

	if (!migrate_balanced_zone(pgdat, nr_pages)) {
		if (sysctl_numa_balancing_mode & NUMA_BALANCING_MEMORY_TIERING) {
			struct zone *zone = highest_managed_zone(pgdat);

			if (zone)
				wakeup_kswapd(zone, 0, (int)folio_order(folio), ZONE_MOVABLE);
		}
		return -EAGAIN;
	}

	if (!folio_isolate_lru(folio))
		return -EAGAIN;
	node_stat_mod_folio(folio, (enum node_stat_item)(NR_ISOLATED_ANON + folio_is_file_lru(folio)), (long)nr_pages);
	return 0;
}

int migrate_misplaced_folio(struct folio *folio, int node)
{
	/* The group is held: the move hands its charge to the new folio. */
	struct mem_cgroup *memcg = get_mem_cgroup_from_folio(folio);
	struct lruvec *lruvec = mem_cgroup_lruvec(memcg, NODE_DATA(node));
	/* A move from a slower tier into the top tier is a promotion. */
	bool promotion = (sysctl_numa_balancing_mode & NUMA_BALANCING_MEMORY_TIERING) &&
			 !node_is_toptier(folio_nid(folio)) && node_is_toptier(node);
	unsigned int nr_succeeded = 0;
	LIST_HEAD(migratepages);
	int nr_remaining;

	list_add(&folio->lru, &migratepages);
	nr_remaining = migrate_pages(&migratepages, alloc_misplaced_dst_folio, nullptr, (unsigned long)node,
				     MIGRATE_ASYNC, MR_NUMA_MISPLACED, &nr_succeeded);
	if (nr_remaining && !list_empty(&migratepages))
		putback_movable_pages(&migratepages);
	if (nr_succeeded) {
		count_vm_events(NUMA_PAGE_MIGRATE, nr_succeeded);
		count_memcg_events(memcg, NUMA_PAGE_MIGRATE, nr_succeeded);
		if (promotion)
			mod_lruvec_state(lruvec, PGPROMOTE_SUCCESS, (int)nr_succeeded);
	}
	mem_cgroup_put(memcg);
	return nr_remaining ? -EAGAIN : 0;
}

} // extern "C"
