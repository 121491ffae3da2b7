// SPDX-License-Identifier: GPL-2.0
// The memory statistics files: /proc/vmstat, zoneinfo, buddyinfo and
// pagetypeinfo, the vm.stat_refresh sysctl, and the two measures of free
// memory fragmentation that compaction decides with.
#include <korvu/compaction.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>
#include <korvu/vmstat.h>
#include <korvu/workqueue.h>
#include <korvu/writeback.h>
#include "internal.h"

/* Where each group of counters starts in the table of names. */
static constexpr int VMSTAT_NUMA_OFF = (int)NR_VM_ZONE_STAT_ITEMS;
static constexpr int VMSTAT_NODE_OFF = VMSTAT_NUMA_OFF + (int)NR_VM_NUMA_EVENT_ITEMS;
static constexpr int NR_VMSTAT_ITEMS =
	VMSTAT_NODE_OFF + (int)NR_VM_NODE_STAT_ITEMS + (int)NR_VM_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS;

/* ---- fragmentation ---- */

/* The free blocks of a zone as seen by a request of one order. */
struct contig_page_info {
	unsigned long free_pages;
	unsigned long free_blocks_total;
	unsigned long free_blocks_suitable;
};

/* Read without the zone lock: callers accept approximate counts. */
static void fill_contig_page_info(struct zone *zone, unsigned int suitable_order, struct contig_page_info *info)
{
	unsigned int order;

	info->free_pages = 0;
	info->free_blocks_total = 0;
	info->free_blocks_suitable = 0;

	for (order = 0; order < BUDDY_ORDERS; order++) {
		unsigned long blocks = READ_ONCE(zone->free_area[order].nr_free);

		info->free_blocks_total += blocks;
		info->free_pages += blocks << order;
		/* How many blocks of the wanted size larger ones give. */
		if (order >= suitable_order)
			info->free_blocks_suitable += blocks << (order - suitable_order);
	}
}

/*
 * In thousandths: -1000 when a block of the order is free; else towards
 * 0 a failure would come from a lack of memory, towards 1000 from
 * fragmentation.
 */
static int __fragmentation_index(unsigned int order, struct contig_page_info *info)
{
	unsigned long requested = 1UL << order;

	if (WARN_ON_ONCE(order > BUDDY_MAX_ORDER))
		return 0;
	if (!info->free_blocks_total)
		return 0;
	if (info->free_blocks_suitable)
		return -1000;
	return (int)(1000 - (1000 + info->free_pages * 1000UL / requested) / (u32)info->free_blocks_total);
}

extern "C" {

int fragmentation_index(struct zone *zone, unsigned int order)
{
	struct contig_page_info info;

	fill_contig_page_info(zone, order, &info);
	return __fragmentation_index(order, &info);
}

unsigned int extfrag_for_order(struct zone *zone, unsigned int order)
{
	struct contig_page_info info;

	fill_contig_page_info(zone, order, &info);
	if (info.free_pages == 0)
		return 0;
	return (unsigned int)((info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages);
}

} // extern "C"

/* ---- the node-walking files ---- */

static void *frag_start(struct seq_file *m, loff_t *pos)
{
	struct pglist_data *pgdat;
	loff_t node = *pos;

	for (pgdat = first_online_pgdat(); pgdat && node; pgdat = next_online_pgdat(pgdat))
		--node;
	return pgdat;
}

static void *frag_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(*pos)++;
	return next_online_pgdat((struct pglist_data *)arg);
}

static void frag_stop(struct seq_file *m, void *arg) {}

/* Calls print for every zone of a node: populated ones only unless
 * asked, under the zone lock when asked. */
static void walk_zones_in_node(struct seq_file *m, struct pglist_data *pgdat, bool assert_populated, bool nolock,
			       void (*print)(struct seq_file *m, struct pglist_data *, struct zone *))
{
	struct zone *zone;
	struct zone *node_zones = pgdat->node_zones;
	unsigned long flags;

	for (zone = node_zones; zone - node_zones < MAX_NR_ZONES; ++zone) {
		if (assert_populated && !populated_zone(zone))
			continue;

		if (!nolock)
			spin_lock_irqsave(&zone->lock, flags);
		print(m, pgdat, zone);
		if (!nolock)
			spin_unlock_irqrestore(&zone->lock, flags);
	}
}

static void frag_show_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone)
{
	seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	for (int order = 0; order < BUDDY_ORDERS; ++order)
		/* Counts read under the lock, written out with it held: the
		 * buffer is already allocated. */
		seq_printf(m, "%6lu ", READ_ONCE(zone->free_area[order].nr_free));
	seq_putc(m, '\n');
}

/* /proc/buddyinfo: free blocks per order. */
static int frag_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, (struct pglist_data *)arg, true, false, frag_show_print);
	return 0;
}

/* Lists longer than this are shown as capped. */
#define PAGETYPE_COUNT_CAP 100000UL

static void pagetypeinfo_showfree_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone)
{
	int order, mtype;

	for (mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
		seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name, migratetype_names[mtype]);
		for (order = 0; order < BUDDY_ORDERS; ++order) {
			struct free_area *area = &zone->free_area[order];
			struct list_head *curr;
			bool overflow = false;
			unsigned long freecount = 0;

			list_for_each(curr, &area->free_list[mtype]) {
				/* A huge list must not hold the zone lock for
				 * long. */
				if (++freecount >= PAGETYPE_COUNT_CAP) {
					overflow = true;
					break;
				}
			}
			seq_printf(m, "%s%6lu ", overflow ? ">" : "", freecount);
			spin_unlock_irq(&zone->lock);
			cond_resched();
			spin_lock_irq(&zone->lock);
		}
		seq_putc(m, '\n');
	}
}

static void pagetypeinfo_showfree(struct seq_file *m, void *arg)
{
	struct pglist_data *pgdat = (struct pglist_data *)arg;

	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (int order = 0; order < BUDDY_ORDERS; ++order)
		seq_printf(m, "%6d ", order);
	seq_putc(m, '\n');

	walk_zones_in_node(m, pgdat, true, false, pagetypeinfo_showfree_print);
}

static void pagetypeinfo_showblockcount_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone)
{
	int mtype;
	unsigned long pfn;
	unsigned long start_pfn = zone->zone_start_pfn;
	unsigned long end_pfn = zone_end_pfn(zone);
	unsigned long count[MIGRATE_TYPES] = {};

	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page;

		page = pfn_to_online_page(pfn);
		if (!page)
			continue;
		if (page_zone(page) != zone)
			continue;

		mtype = (int)get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_MASK);
		if (mtype < MIGRATE_TYPES)
			count[mtype]++;
	}

	seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	for (mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		seq_printf(m, "%12lu ", count[mtype]);
	seq_putc(m, '\n');
}

static void pagetypeinfo_showblockcount(struct seq_file *m, void *arg)
{
	int mtype;
	struct pglist_data *pgdat = (struct pglist_data *)arg;

	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		seq_printf(m, "%12s ", migratetype_names[mtype]);
	seq_putc(m, '\n');
	walk_zones_in_node(m, pgdat, true, false, pagetypeinfo_showblockcount_print);
}

/* /proc/pagetypeinfo: free blocks per order and migrate type, and page
 * blocks per type. */
static int pagetypeinfo_show(struct seq_file *m, void *arg)
{
	struct pglist_data *pgdat = (struct pglist_data *)arg;

	if (!node_state(pgdat->node_id, N_MEMORY))
		return 0;

	seq_printf(m, "Page block order: %d\n", pageblock_order);
	seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_putc(m, '\n');
	pagetypeinfo_showfree(m, pgdat);
	pagetypeinfo_showblockcount(m, pgdat);
	return 0;
}

/* Node counts of huge pages are kept in pages and shown in huge pages. */
static bool vmstat_item_print_in_thp(enum node_stat_item item)
{
	return item == NR_SHMEM_THPS || item == NR_SHMEM_PMDMAPPED || item == NR_FILE_THPS ||
	       item == NR_FILE_PMDMAPPED || item == NR_ANON_THPS;
}

static bool is_zone_first_populated(struct pglist_data *pgdat, struct zone *zone)
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *compare = &pgdat->node_zones[i];

		if (populated_zone(compare))
			return zone == compare;
	}
	return false;
}

static void zoneinfo_show_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone)
{
	int i;

	seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
	if (is_zone_first_populated(pgdat, zone)) {
		seq_printf(m, "\n  per-node stats");
		for (i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			unsigned long pages = node_page_state_pages(pgdat, (enum node_stat_item)i);

			if (vmstat_item_print_in_thp((enum node_stat_item)i))
				pages /= HPAGE_PMD_NR;
			seq_printf(m, "\n      %-12s %lu",
				   vmstat_text[VMSTAT_NODE_OFF + i], pages);
		}
	}
	seq_printf(m,
		   "\n  pages free     %lu"
		   "\n        boost    %lu"
		   "\n        min      %lu"
		   "\n        low      %lu"
		   "\n        high     %lu"
		   "\n        promo    %lu"
		   "\n        spanned  %lu"
		   "\n        present  %lu"
		   "\n        managed  %lu"
		   "\n        cma      %lu",
		   zone_page_state(zone, NR_FREE_PAGES), zone->watermark_boost, min_wmark_pages(zone),
		   low_wmark_pages(zone), high_wmark_pages(zone), promo_wmark_pages(zone), zone->spanned_pages,
		   zone->present_pages, zone_managed_pages(zone), 0UL);

	seq_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
	for (i = 1; i < MAX_NR_ZONES; i++)
		seq_printf(m, ", %ld", zone->lowmem_reserve[i]);
	seq_putc(m, ')');

	/* A zone without pages has nothing more to say. */
	if (!populated_zone(zone)) {
		seq_putc(m, '\n');
		return;
	}

	for (i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		seq_printf(m, "\n      %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));

	fold_vm_zone_numa_events(zone);
	for (i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
		seq_printf(m, "\n      %-12s %lu", vmstat_text[VMSTAT_NUMA_OFF + i],
			   (unsigned long)atomic_long_read(&zone->vm_numa_event[i]));

	seq_printf(m, "\n  pagesets");
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		struct per_cpu_pages *pcp;
		struct per_cpu_zonestat __maybe_unused *pzstats;

		pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
		seq_printf(m,
			   "\n    cpu: %u"
			   "\n              count: %i"
			   "\n              high:  %i"
			   "\n              batch: %i",
			   cpu, pcp->count, pcp->high, pcp->batch);
		pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
		seq_printf(m, "\n  vm stats threshold: %d", pzstats->stat_threshold);
	}
	seq_printf(m,
		   "\n  node_unreclaimable:  %u"
		   "\n  start_pfn:           %lu",
		   pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES, zone->zone_start_pfn);
	seq_putc(m, '\n');
}

/* /proc/zoneinfo: every zone of every online node, populated or not. */
static int zoneinfo_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, (struct pglist_data *)arg, false, false, zoneinfo_show_print);
	return 0;
}

static const struct seq_operations fragmentation_op = {
	.start = frag_start,
	.stop = frag_stop,
	.next = frag_next,
	.show = frag_show,
};

static const struct seq_operations pagetypeinfo_op = {
	.start = frag_start,
	.stop = frag_stop,
	.next = frag_next,
	.show = pagetypeinfo_show,
};

static const struct seq_operations zoneinfo_op = {
	.start = frag_start,
	.stop = frag_stop,
	.next = frag_next,
	.show = zoneinfo_show,
};

/* ---- /proc/vmstat ---- */



/* The snapshot is taken when iteration starts, so one read is coherent. */
static void *vmstat_start(struct seq_file *m, loff_t *pos)
{
	unsigned long *v;
	int i;

	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;

	fold_vm_numa_events();
	v = (unsigned long *)kmalloc_array(NR_VMSTAT_ITEMS, sizeof(unsigned long), GFP_KERNEL);
	m->private_ = v;
	if (!v)
		return ERR_PTR(-ENOMEM);
	for (i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = global_zone_page_state((enum zone_stat_item)i);
	v += NR_VM_ZONE_STAT_ITEMS;

	for (i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
		v[i] = (unsigned long)atomic_long_read(&vm_numa_event[i]);
	v += NR_VM_NUMA_EVENT_ITEMS;

	for (i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		v[i] = global_node_page_state_pages((enum node_stat_item)i);
		if (vmstat_item_print_in_thp((enum node_stat_item)i))
			v[i] /= HPAGE_PMD_NR;
	}
	v += NR_VM_NODE_STAT_ITEMS;

	global_dirty_limits(v + NR_DIRTY_BG_THRESHOLD, v + NR_DIRTY_THRESHOLD);
	v[NR_MEMMAP_PAGES] = (unsigned long)atomic_long_read(&nr_memmap_pages);
	v[NR_MEMMAP_BOOT_PAGES] = (unsigned long)atomic_long_read(&nr_memmap_boot_pages);
	v += NR_VM_STAT_ITEMS;

	cpus_read_lock();
	all_vm_events(v);
	cpus_read_unlock();
	/* Counted in sectors of 512 bytes; shown in KiB. */
	v[PGPGIN] /= 2;
	v[PGPGOUT] /= 2;

	return (unsigned long *)m->private_ + *pos;
}

static void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(*pos)++;
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	return (unsigned long *)m->private_ + *pos;
}

static int vmstat_show(struct seq_file *m, void *arg)
{
	unsigned long *l = (unsigned long *)arg;
	unsigned long off = (unsigned long)(l - (unsigned long *)m->private_);

	seq_puts(m, vmstat_text[off]);
	seq_put_decimal_ull(m, " ", *l);
	seq_putc(m, '\n');

	/* Tools still look for this line. */
	if (off == NR_VMSTAT_ITEMS - 1)
		seq_puts(m, "nr_unstable 0\n");
	return 0;
}

static void vmstat_stop(struct seq_file *m, void *arg)
{
	kfree(m->private_);
	m->private_ = nullptr;
}

static const struct seq_operations vmstat_op = {
	.start = vmstat_start,
	.stop = vmstat_stop,
	.next = vmstat_next,
	.show = vmstat_show,
};

/* ---- vm.stat_refresh ---- */

static void refresh_vm_stats(struct work_struct *work) { refresh_cpu_vm_stats(true); }

static int vmstat_refresh(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	long val;
	int err;
	int i;

	/* Every CPU folds its differentials now, so the totals are exact
	 * for this moment. */
	err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;
	for (i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		/* Write-pending may go below zero for a moment. */
		if (i == NR_ZONE_WRITE_PENDING || i == NR_FREE_CMA_PAGES)
			continue;
		val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", __func__, vmstat_text[i], val);
	}
	for (i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (i == NR_WRITEBACK)
			continue;
		val = atomic_long_read(&vm_node_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", __func__,
				vmstat_text[VMSTAT_NODE_OFF + i], val);
	}
	if (write)
		*ppos += (loff_t)*lenp;
	else
		*lenp = 0;
	return 0;
}

static const struct ctl_table vmstat_refresh_table[] = {
	{
		.procname = "stat_refresh",
		.data = nullptr,
		.maxlen = 0,
		.mode = 0600,
		.proc_handler = vmstat_refresh,
	},
};

extern "C" {

/* The files of this file, made at the end of the statistics set-up. */
void __init vmstat_files_init(void)
{
	proc_create_seq("buddyinfo", 0444, nullptr, &fragmentation_op);
	proc_create_seq("pagetypeinfo", 0400, nullptr, &pagetypeinfo_op);
	proc_create_seq("vmstat", 0444, nullptr, &vmstat_op);
	proc_create_seq("zoneinfo", 0444, nullptr, &zoneinfo_op);
	register_sysctl_init("vm", vmstat_refresh_table);
}

} // extern "C"
