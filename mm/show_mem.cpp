// The memory report printed when an allocation fails.
//
// Provisional: the full report (per-node LRU and reclaim state, per-order
// free lists by type, huge pages, swap) comes with the memory statistics
// files; until then the free pages and watermarks of each zone are shown.
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/vmstat.h>

extern "C" {

void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
	struct zone *zone;

	pr_info("Mem-Info:\n");
	for_each_populated_zone(zone) {
		if (zone_idx(zone) > max_zone_idx)
			continue;
		if (nodemask && !node_isset(zone_to_nid(zone), *nodemask))
			continue;
		pr_info("Node %d %s free:%lukB min:%lukB low:%lukB high:%lukB managed:%lukB\n", zone_to_nid(zone),
			zone->name, zone_page_state(zone, NR_FREE_PAGES) << (PAGE_SHIFT - 10),
			min_wmark_pages(zone) << (PAGE_SHIFT - 10), low_wmark_pages(zone) << (PAGE_SHIFT - 10),
			high_wmark_pages(zone) << (PAGE_SHIFT - 10), zone_managed_pages(zone) << (PAGE_SHIFT - 10));
	}
	pr_info("%lu pages RAM\n", totalram_pages());
}

} // extern "C"
