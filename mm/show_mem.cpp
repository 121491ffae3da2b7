// The memory report printed when an allocation fails, and the summary
// figures of /proc/meminfo and sysinfo.
//
// Until the full memory report (per-node LRU and reclaim state, per-order
// free lists by type, huge pages, swap): the free pages and watermarks of
// each zone are shown.
#include <korvu/blkdev.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/swap.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/sysinfo.h>

extern "C" {

/* The buffer figure is the pages the block devices' own caches hold. */
void si_meminfo(struct sysinfo *val)
{
	val->totalram = totalram_pages();
	val->sharedram = global_node_page_state(NR_SHMEM);
	val->freeram = global_zone_page_state(NR_FREE_PAGES);
	val->bufferram = (unsigned long)nr_blockdev_pages();
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

/*
 * What could be allocated without swapping: the free pages above the
 * reserves, plus the page cache and reclaimable kernel memory that
 * reclaim would give back, less what it would keep to stay above the low
 * watermarks.
 */
long si_mem_available(void)
{
	unsigned long pagecache, reclaimable, wmark_low = 0;
	struct zone *zone;
	long available;

	for_each_zone(zone)
		wmark_low += low_wmark_pages(zone);

	available = (long)global_zone_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;

	pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
	pagecache -= min(pagecache / 2, wmark_low);
	available += (long)pagecache;

	reclaimable = global_node_page_state_pages(NR_SLAB_RECLAIMABLE_B) +
		      global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
	reclaimable -= min(reclaimable / 2, wmark_low);
	available += (long)reclaimable;

	return available < 0 ? 0 : available;
}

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
