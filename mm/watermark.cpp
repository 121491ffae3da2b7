// Watermarks and reserves: the min, low and high marks of every zone that
// the allocation paths test, the lowmem reserves that protect lower zones
// from requests that could use higher ones, the reserve totals, and the
// node-reclaim thresholds. Everything is recomputed at boot, when memory
// comes or goes, and when a tunable changes.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/math.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "internal.h"

extern "C" {

/* Boot values: see watermark_set_defaults(). */
int min_free_kbytes;
/* -1 until the administrator chooses min_free_kbytes. */
int user_min_free_kbytes;
int watermark_boost_factor;
int watermark_scale_factor;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
int sysctl_min_unmapped_ratio;
int sysctl_min_slab_ratio;
unsigned long totalreserve_pages;

} // extern "C"

void watermark_set_defaults(void)
{
	static constexpr int lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 256, 32, 0, 0};

	min_free_kbytes = 1024;
	user_min_free_kbytes = -1;
	watermark_boost_factor = 15000;
	watermark_scale_factor = 10;
	memcpy(sysctl_lowmem_reserve_ratio, lowmem_reserve_ratio, sizeof(lowmem_reserve_ratio));
	sysctl_min_unmapped_ratio = 1;
	sysctl_min_slab_ratio = 5;
	totalreserve_pages = 0;
}

extern "C" {

void calculate_min_free_kbytes(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);

	if (new_min_free_kbytes > user_min_free_kbytes)
		min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
}

void calculate_totalreserve_pages(void)
{
	struct pglist_data *pgdat;
	unsigned long reserve_pages = 0;

	for_each_online_pgdat(pgdat) {
		pgdat->totalreserve_pages = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			long max = 0;
			unsigned long managed_pages = zone_managed_pages(zone);

			/* The largest reserve any request keeps back here, plus
			 * the high watermark, at most the zone. */
			for (int j = i; j < MAX_NR_ZONES; j++)
				max = max(max, zone->lowmem_reserve[j]);
			max += (long)high_wmark_pages(zone);
			if ((unsigned long)max > managed_pages)
				max = (long)managed_pages;

			pgdat->totalreserve_pages += max;
			reserve_pages += max;
		}
	}
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat) {
		for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
			struct zone *zone = &pgdat->node_zones[i];
			int ratio = sysctl_lowmem_reserve_ratio[i];
			bool clear = !ratio || !zone_managed_pages(zone);
			unsigned long managed_pages = 0;

			for (int j = i + 1; j < MAX_NR_ZONES; j++) {
				managed_pages += zone_managed_pages(&pgdat->node_zones[j]);
				zone->lowmem_reserve[j] = clear ? 0 : (long)(managed_pages / ratio);
			}
		}
	}
	calculate_totalreserve_pages();
}

static void __setup_per_zone_wmarks(void)
{
	unsigned long pages_min = min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;
	unsigned long flags;

	for_each_zone(zone) {
		if (zone_idx(zone) != ZONE_MOVABLE)
			lowmem_pages += zone_managed_pages(zone);
	}

	for_each_zone(zone) {
		u64 tmp;

		spin_lock_irqsave(&zone->lock, flags);
		/* The zone's share of min_free_kbytes. */
		tmp = (u64)pages_min * zone_managed_pages(zone);
		tmp = lowmem_pages ? tmp / lowmem_pages : 0;
		if (zone_idx(zone) == ZONE_MOVABLE) {
			/* Movable memory needs no emergency reserve: a small
			 * minimum keeps reclaim going. */
			unsigned long min_pages = zone_managed_pages(zone) / 1024;

			zone->_watermark[WMARK_MIN] = clamp(min_pages, 32UL, 128UL);
		} else {
			zone->_watermark[WMARK_MIN] = tmp;
		}

		/* The distances that pace kswapd use the share, not the clamped
		 * minimum, also for movable zones. */
		tmp = max_t(u64, tmp >> 2,
			    mult_frac(zone_managed_pages(zone), (unsigned long)watermark_scale_factor, 10000UL));

		zone->watermark_boost = 0;
		zone->_watermark[WMARK_LOW] = min_wmark_pages(zone) + tmp;
		zone->_watermark[WMARK_HIGH] = low_wmark_pages(zone) + tmp;
		zone->_watermark[WMARK_PROMO] = high_wmark_pages(zone) + tmp;
		spin_unlock_irqrestore(&zone->lock, flags);
	}

	calculate_totalreserve_pages();
}

void setup_per_zone_wmarks(void)
{
	static DEFINE_SPINLOCK(lock);
	struct zone *zone;

	spin_lock(&lock);
	__setup_per_zone_wmarks();
	spin_unlock(&lock);

	/* The per-CPU limits derive from the low watermark. */
	for_each_zone(zone)
		zone_pcp_update(zone, 0);
}

void setup_min_unmapped_ratio(void)
{
	pg_data_t *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat)
		pgdat->min_unmapped_pages = 0;
	for_each_zone(zone)
		zone->zone_pgdat->min_unmapped_pages += (zone_managed_pages(zone) * sysctl_min_unmapped_ratio) / 100;
}

void setup_min_slab_ratio(void)
{
	pg_data_t *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat)
		pgdat->min_slab_pages = 0;
	for_each_zone(zone)
		zone->zone_pgdat->min_slab_pages += (zone_managed_pages(zone) * sysctl_min_slab_ratio) / 100;
}

int init_per_zone_wmark_min(void)
{
	calculate_min_free_kbytes();
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_min_unmapped_ratio();
	setup_min_slab_ratio();
	/* The huge-page collapser may raise min_free_kbytes here once it
	 * exists. */
	return 0;
}
postcore_initcall(init_per_zone_wmark_min);

/*
 * The effects of writing the page-allocator sysctls of the "vm" directory.
 * Each takes the parsed value and applies the limits and recomputation
 * its file has.
 */
int min_free_kbytes_write(int value)
{
	if (value < 0)
		return -EINVAL;
	min_free_kbytes = value;
	/* The administrator's choice: later automatic values only raise it. */
	user_min_free_kbytes = value;
	setup_per_zone_wmarks();
	return 0;
}

int watermark_scale_factor_write(int value)
{
	if (value < 1 || value > 3000)
		return -EINVAL;
	watermark_scale_factor = value;
	setup_per_zone_wmarks();
	return 0;
}

int lowmem_reserve_ratio_write(const int *ratios)
{
	for (int i = 0; i < MAX_NR_ZONES; i++)
		sysctl_lowmem_reserve_ratio[i] = ratios[i] < 1 ? 0 : ratios[i];
	setup_per_zone_lowmem_reserve();
	return 0;
}

int min_unmapped_ratio_write(int value)
{
	if (value < 0 || value > 100)
		return -EINVAL;
	sysctl_min_unmapped_ratio = value;
	setup_min_unmapped_ratio();
	return 0;
}

int min_slab_ratio_write(int value)
{
	if (value < 0 || value > 100)
		return -EINVAL;
	sysctl_min_slab_ratio = value;
	setup_min_slab_ratio();
	return 0;
}

/*
 * The sysctl handlers: each parses the text into a copy of the value with
 * the entry's bounds, then applies it through the write function above,
 * which checks and recomputes.
 */
static int int_sysctl_apply(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
			    int (*apply)(int))
{
	struct ctl_table t = *table;
	int value = *(int *)table->data;
	int ret;

	t.data = &value;
	ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return apply(value);
}

int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	return int_sysctl_apply(table, write, buffer, lenp, ppos, min_free_kbytes_write);
}

int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	return int_sysctl_apply(table, write, buffer, lenp, ppos, watermark_scale_factor_write);
}

int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
						 size_t *lenp, loff_t *ppos)
{
	return int_sysctl_apply(table, write, buffer, lenp, ppos, percpu_pagelist_high_fraction_write);
}

/* Node thresholds are recomputed on reads as well. */
int sysctl_min_unmapped_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					     loff_t *ppos)
{
	int ret = int_sysctl_apply(table, write, buffer, lenp, ppos, min_unmapped_ratio_write);

	if (!ret && !write)
		setup_min_unmapped_ratio();
	return ret;
}

int sysctl_min_slab_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					 loff_t *ppos)
{
	int ret = int_sysctl_apply(table, write, buffer, lenp, ppos, min_slab_ratio_write);

	if (!ret && !write)
		setup_min_slab_ratio();
	return ret;
}

/* Every ratio is taken as given (below 1 means none); the reserves are
 * recomputed on every access. */
int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					loff_t *ppos)
{
	int ratios[MAX_NR_ZONES];
	struct ctl_table t = *table;

	memcpy(ratios, sysctl_lowmem_reserve_ratio, sizeof(ratios));
	t.data = ratios;
	proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	lowmem_reserve_ratio_write(ratios);
	return 0;
}

int numa_zonelist_order_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	if (write)
		return numa_zonelist_order_write((const char *)buffer);
	return proc_dostring(table, write, buffer, lenp, ppos);
}

static const struct ctl_table page_alloc_sysctl_table[] = {
	{.procname = "min_free_kbytes", .data = &min_free_kbytes, .maxlen = sizeof(min_free_kbytes), .mode = 0644,
	 .proc_handler = min_free_kbytes_sysctl_handler, .extra1 = SYSCTL_ZERO},
	{.procname = "watermark_boost_factor", .data = &watermark_boost_factor,
	 .maxlen = sizeof(watermark_boost_factor), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	 .extra1 = SYSCTL_ZERO},
	{.procname = "watermark_scale_factor", .data = &watermark_scale_factor,
	 .maxlen = sizeof(watermark_scale_factor), .mode = 0644, .proc_handler = watermark_scale_factor_sysctl_handler,
	 .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_THREE_THOUSAND},
	{.procname = "percpu_pagelist_high_fraction", .data = &percpu_pagelist_high_fraction,
	 .maxlen = sizeof(percpu_pagelist_high_fraction), .mode = 0644,
	 .proc_handler = percpu_pagelist_high_fraction_sysctl_handler, .extra1 = SYSCTL_ZERO},
	{.procname = "lowmem_reserve_ratio", .data = &sysctl_lowmem_reserve_ratio,
	 .maxlen = sizeof(sysctl_lowmem_reserve_ratio), .mode = 0644,
	 .proc_handler = lowmem_reserve_ratio_sysctl_handler},
	{.procname = "numa_zonelist_order", .data = &numa_zonelist_order, .maxlen = NUMA_ZONELIST_ORDER_LEN,
	 .mode = 0644, .proc_handler = numa_zonelist_order_handler},
	{.procname = "min_unmapped_ratio", .data = &sysctl_min_unmapped_ratio,
	 .maxlen = sizeof(sysctl_min_unmapped_ratio), .mode = 0644,
	 .proc_handler = sysctl_min_unmapped_ratio_sysctl_handler, .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE_HUNDRED},
	{.procname = "min_slab_ratio", .data = &sysctl_min_slab_ratio, .maxlen = sizeof(sysctl_min_slab_ratio),
	 .mode = 0644, .proc_handler = sysctl_min_slab_ratio_sysctl_handler, .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE_HUNDRED},
};

void page_alloc_sysctl_init(void) { register_sysctl_init("vm", page_alloc_sysctl_table); }

} // extern "C"
