// The per-CPU page lists: for each zone and processor a small cache of
// free blocks of orders 0 to 3 and of one page block, refilled from and
// returned to the buddy lists in batches, so that most allocations and
// frees take only a per-CPU lock.
//
// Each set's lock is taken only with pre-emption disabled; the owning
// processor uses a try-lock so that an interrupt arriving while the set is
// held falls back to the zone lock. The zone lock nests inside a set's lock.
// Limit fields are written with single stores and read without the lock.
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/pagevec.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/topology.h>

#include "internal.h"

/* Order-0 refills may grow to batch << PCP_BATCH_SCALE_MAX pages, and runs
 * of frees to as many before they are returned. */
#define PCP_BATCH_SCALE_MAX 5
/* The smallest nonzero high fraction the sysctl accepts. */
#define MIN_PERCPU_PAGELIST_HIGH_FRACTION 8
/* Limits of a set that passes every page straight through. */
#define BOOT_PAGESET_HIGH 0
#define BOOT_PAGESET_BATCH 1

extern "C" {

/* Every zone uses these until start-up gives it its per-CPU lists. */
DEFINE_PER_CPU(struct per_cpu_pages, boot_pageset);
DEFINE_PER_CPU(struct per_cpu_zonestat, boot_zonestats);
DEFINE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

int percpu_pagelist_high_fraction;
/* Serialises limit updates and the disable/enable pair. */
DEFINE_MUTEX(pcp_batch_high_lock);
/* Serialises drains of all processors; cpus_with_pcps is its scratch. */
static DEFINE_MUTEX(pcpu_drain_mutex);
static struct cpumask cpus_with_pcps;

} // extern "C"

/* Every zone of an earlier boot gives its per-CPU lists and statistics
 * back (their pages went with that boot's memory); the boot sets are
 * empty and the high fraction is the automatic one. */
void per_cpu_pages_set_defaults(void)
{
	unsigned int cpu;

	for (struct pglist_data *pgdat : node_data) {
		if (!pgdat)
			continue;
		for (struct zone &zone : pgdat->node_zones) {
			if (zone.per_cpu_pageset && zone.per_cpu_pageset != &boot_pageset)
				free_percpu(zone.per_cpu_pageset);
			if (zone.per_cpu_zonestats && zone.per_cpu_zonestats != &boot_zonestats)
				free_percpu(zone.per_cpu_zonestats);
			zone.per_cpu_pageset = nullptr;
			zone.per_cpu_zonestats = nullptr;
		}
		if (pgdat->per_cpu_nodestats && pgdat->per_cpu_nodestats != &boot_nodestats)
			free_percpu(pgdat->per_cpu_nodestats);
		pgdat->per_cpu_nodestats = nullptr;
	}
	for_each_possible_cpu(cpu) {
		memset(per_cpu_ptr(&boot_pageset, cpu), 0, sizeof(boot_pageset));
		memset(per_cpu_ptr(&boot_zonestats, cpu), 0, sizeof(boot_zonestats));
		memset(per_cpu_ptr(&boot_nodestats, cpu), 0, sizeof(boot_nodestats));
	}
	percpu_pagelist_high_fraction = 0;
	cpumask_clear(&cpus_with_pcps);
}

extern "C" {

/* ---- allocation ---- */

/* How many pages a refill of the set takes. */
static int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, int order)
{
	int high, base_batch, batch, max_nr_alloc;
	int high_max, high_min;

	base_batch = READ_ONCE(pcp->batch);
	high_min = READ_ONCE(pcp->high_min);
	high_max = READ_ONCE(pcp->high_max);
	high = pcp->high = clamp(pcp->high, high_min, high_max);

	/* A disabled or boot set takes one block at a time. */
	if (unlikely(high < base_batch))
		return 1;

	if (order)
		batch = base_batch;
	else
		batch = base_batch << pcp->alloc_factor;

	/* Allocation pressure raises the limit while the zone is well off. */
	if (high_min != high_max && !test_bit(ZONE_BELOW_HIGH, &zone->flags))
		high = pcp->high = min(high + batch, high_max);

	if (!order) {
		max_nr_alloc = max(high - pcp->count - base_batch, base_batch);
		/* Refills that fit grow the next ones. */
		if (batch <= max_nr_alloc && pcp->alloc_factor < PCP_BATCH_SCALE_MAX)
			pcp->alloc_factor++;
		batch = min(batch, max_nr_alloc);
	}

	/* In blocks of the order, at least two. */
	if (batch > 1)
		batch = max(batch >> order, 2);
	return batch;
}

/* Takes up to count blocks from the buddy lists under one zone-lock hold;
 * one removal mode serves the whole run. */
static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count, struct list_head *list,
			int migratetype, unsigned int alloc_flags)
{
	enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
	unsigned long flags;
	unsigned long i;

	spin_lock_irqsave(&zone->lock, flags);
	for (i = 0; i < count; ++i) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);

		if (unlikely(!page))
			break;
		list_add_tail(&page->pcp_list, list);
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return (int)i;
}

struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
			       struct per_cpu_pages *pcp, struct list_head *list)
{
	struct page *page;

	do {
		if (list_empty(list)) {
			int batch = nr_pcp_alloc(pcp, zone, order);
			int alloced = rmqueue_bulk(zone, order, batch, list, migratetype, alloc_flags);

			pcp->count += alloced << order;
			if (unlikely(list_empty(list)))
				return nullptr;
		}

		page = list_first_entry(list, struct page, pcp_list);
		list_del(&page->pcp_list);
		pcp->count -= 1 << order;
	} while (check_new_pages(page, order));

	return page;
}

struct page *rmqueue_pcplist(struct zone *preferred_zone, struct zone *zone, unsigned int order, int migratetype,
			     unsigned int alloc_flags)
{
	struct per_cpu_pages *pcp = this_cpu_ptr(zone->per_cpu_pageset);
	struct list_head *list;
	struct page *page;

	/* Held by the code this interrupt interrupted: use the zone lock. */
	if (!spin_trylock(&pcp->lock))
		return nullptr;

	/* An allocation ends a run of frees. */
	pcp->free_count >>= 1;
	list = &pcp->lists[order_to_pindex(migratetype, order)];
	page = __rmqueue_pcplist(zone, order, migratetype, alloc_flags, pcp, list);
	spin_unlock(&pcp->lock);
	if (page) {
		__count_zid_vm_events(PGALLOC, zone_idx(zone), 1 << order);
		zone_statistics(preferred_zone, zone, 1);
	}
	return page;
}

/* ---- returning pages to the buddy lists ---- */

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex)
{
	unsigned long flags;

	/* Never more than the set holds: the lists cannot run dry below. */
	count = min(pcp->count, count);
	pindex = pindex - 1;

	spin_lock_irqsave(&zone->lock, flags);
	while (count > 0) {
		struct list_head *list;
		int nr_pages;

		/* Cycle through the lists, skipping empty ones. */
		do {
			if (++pindex > NR_PCP_LISTS - 1)
				pindex = 0;
			list = &pcp->lists[pindex];
		} while (list_empty(list));

		int order = pindex_to_order(pindex);

		nr_pages = 1 << order;
		do {
			/* The least recently freed first. */
			struct page *page = list_last_entry(list, struct page, pcp_list);
			unsigned long pfn = page_to_pfn(page);
			int mt = get_pfnblock_migratetype(page, pfn);

			list_del(&page->pcp_list);
			count -= nr_pages;
			pcp->count -= nr_pages;
			__free_one_page(page, pfn, zone, order, mt, FPI_NONE);
		} while (count > 0 && !list_empty(list));
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

static int nr_pcp_free(struct per_cpu_pages *pcp, int batch, int high, bool free_high)
{
	int min_nr_free, max_nr_free;

	/* A run of high-order frees drains the set hard. */
	if (unlikely(free_high))
		return min(pcp->count, batch << PCP_BATCH_SCALE_MAX);

	/* A disabled or boot set passes pages straight back. */
	if (unlikely(high < batch))
		return 1;

	/* Long runs of frees return more at a time. */
	min_nr_free = batch;
	max_nr_free = high - batch;
	return clamp_t(int, pcp->free_count, min_nr_free, max_nr_free);
}

/* The limit above which the set is trimmed; adjusts high on the way. */
static int nr_pcp_high(struct per_cpu_pages *pcp, struct zone *zone, int batch, bool free_high)
{
	int high, high_min, high_max;

	high_min = READ_ONCE(pcp->high_min);
	high_max = READ_ONCE(pcp->high_max);
	high = pcp->high = clamp(pcp->high, high_min, high_max);

	if (unlikely(!high))
		return 0;

	if (unlikely(free_high)) {
		pcp->high = max(high - (batch << PCP_BATCH_SCALE_MAX), high_min);
		return 0;
	}

	/* Reclaim wants the pages: keep little. */
	if (test_bit(ZONE_RECLAIM_ACTIVE, &zone->flags)) {
		int free_count = max_t(int, pcp->free_count, batch);

		pcp->high = max(high - free_count, high_min);
		return min(batch << 2, pcp->high);
	}

	if (high_min == high_max)
		return high;

	if (test_bit(ZONE_BELOW_HIGH, &zone->flags)) {
		int free_count = max_t(int, pcp->free_count, batch);

		pcp->high = max(high - free_count, high_min);
		high = max(pcp->count, high_min);
	} else if (pcp->count >= high) {
		int need_high = pcp->free_count + batch;

		/* Long runs of frees may keep more. */
		if (pcp->high < need_high)
			pcp->high = clamp(need_high, high_min, high_max);
	}
	return high;
}

void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int migratetype,
			    unsigned int order)
{
	int high, batch;
	int pindex;
	bool free_high = false;

	/* A free ends a run of allocations. */
	pcp->alloc_factor >>= 1;
	__count_vm_events(PGFREE, 1 << order);
	pindex = order_to_pindex(migratetype, order);
	list_add(&page->pcp_list, &pcp->lists[pindex]);
	pcp->count += 1 << order;

	batch = READ_ONCE(pcp->batch);
	/* High-order blocks freed in a run without allocations are returned
	 * at once unless the processor's cache slice can hold them. */
	if (order && order <= PAGE_ALLOC_COSTLY_ORDER) {
		free_high = (pcp->free_count >= batch && (pcp->flags & PCP_RECENT_HIGH_ORDER_FREE) &&
			     (!(pcp->flags & PCP_LARGE_CACHE_SLICE) || pcp->count >= batch));
		pcp->flags |= PCP_RECENT_HIGH_ORDER_FREE;
	} else if (pcp->flags & PCP_RECENT_HIGH_ORDER_FREE) {
		pcp->flags &= ~PCP_RECENT_HIGH_ORDER_FREE;
	}
	if (pcp->free_count < (batch << PCP_BATCH_SCALE_MAX))
		pcp->free_count += (1 << order);

	high = nr_pcp_high(pcp, zone, batch, free_high);
	if (pcp->count >= high) {
		free_pcppages_bulk(zone, nr_pcp_free(pcp, batch, high, free_high), pcp, pindex);
		if (test_bit(ZONE_BELOW_HIGH, &zone->flags) &&
		    zone_watermark_ok(zone, 0, high_wmark_pages(zone), ZONE_MOVABLE, 0))
			clear_bit(ZONE_BELOW_HIGH, &zone->flags);
	}
}

void free_unref_page(struct page *page, unsigned int order)
{
	unsigned long pfn = page_to_pfn(page);
	struct per_cpu_pages *pcp;
	struct zone *zone;
	int migratetype;

	if (!pcp_allowed_order(order)) {
		__free_pages_ok(page, order, FPI_NONE);
		return;
	}
	if (!free_pages_prepare(page, order))
		return;

	/* Isolated blocks bypass the lists; high-atomic blocks are filed as
	 * movable, and the type is checked again when they leave. */
	migratetype = get_pfnblock_migratetype(page, pfn);
	if (unlikely(migratetype > MIGRATE_RECLAIMABLE)) {
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(page_zone(page), page, pfn, order, FPI_NONE);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}

	zone = page_zone(page);
	pcp = this_cpu_ptr(zone->per_cpu_pageset);
	if (spin_trylock(&pcp->lock)) {
		free_unref_page_commit(zone, pcp, page, migratetype, order);
		spin_unlock(&pcp->lock);
	} else {
		free_one_page(zone, page, pfn, order, FPI_NONE);
	}
}

void free_unref_folios(struct folio_batch *folios)
{
	struct per_cpu_pages *pcp = nullptr;
	struct zone *locked_zone = nullptr;
	int i, j;

	/* First pass: prepare, and send what the lists do not keep straight
	 * to the buddy lists. */
	for (i = 0, j = 0; i < (int)folios->nr; i++) {
		struct folio *folio = folios->folios[i];
		unsigned long pfn = folio_pfn(folio);
		unsigned int order = folio_order(folio);

		if (!free_pages_prepare(&folio->page, order))
			continue;
		if (!pcp_allowed_order(order)) {
			free_one_page(folio_zone(folio), &folio->page, pfn, order, FPI_NONE);
			continue;
		}
		folio->private_ = order;
		if (j != i)
			folios->folios[j] = folio;
		j++;
	}
	folios->nr = j;

	/* Second pass: one per-CPU lock hold per run of the same zone. */
	for (i = 0; i < (int)folios->nr; i++) {
		struct folio *folio = folios->folios[i];
		struct zone *zone = folio_zone(folio);
		unsigned long pfn = folio_pfn(folio);
		unsigned int order = (unsigned int)folio->private_;
		int migratetype;

		folio->private_ = 0;
		migratetype = get_pfnblock_migratetype(&folio->page, pfn);

		if (zone != locked_zone || is_migrate_isolate(migratetype)) {
			if (pcp) {
				spin_unlock(&pcp->lock);
				locked_zone = nullptr;
				pcp = nullptr;
			}
			if (unlikely(is_migrate_isolate(migratetype))) {
				free_one_page(zone, &folio->page, pfn, order, FPI_NONE);
				continue;
			}
			pcp = this_cpu_ptr(zone->per_cpu_pageset);
			if (unlikely(!spin_trylock(&pcp->lock))) {
				pcp = nullptr;
				free_one_page(zone, &folio->page, pfn, order, FPI_NONE);
				continue;
			}
			locked_zone = zone;
		}

		if (unlikely(migratetype > MIGRATE_RECLAIMABLE))
			migratetype = MIGRATE_MOVABLE;
		free_unref_page_commit(zone, pcp, &folio->page, migratetype, order);
	}

	if (pcp)
		spin_unlock(&pcp->lock);
	folio_batch_init(folios);
}

/* ---- shrinking and draining ---- */

int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp)
{
	int high_min, to_drain, batch;
	int todo = 0;

	high_min = READ_ONCE(pcp->high_min);
	batch = READ_ONCE(pcp->batch);
	/* An idle set shrinks by an eighth per pass. */
	if (pcp->high > high_min) {
		pcp->high = max(max(pcp->count - (batch << PCP_BATCH_SCALE_MAX), pcp->high - (pcp->high >> 3)),
				high_min);
		if (pcp->high > high_min)
			todo++;
	}

	to_drain = pcp->count - pcp->high;
	while (to_drain > 0) {
		to_drain = min(to_drain, batch);
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, to_drain, pcp, 0);
		spin_unlock(&pcp->lock);
		todo++;
		to_drain = pcp->count - pcp->high;
	}
	return todo;
}

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp)
{
	int batch = READ_ONCE(pcp->batch);
	int to_drain = min(pcp->count, batch);

	if (to_drain > 0) {
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, to_drain, pcp, 0);
		spin_unlock(&pcp->lock);
	}
}

static void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
	int count;

	/* In chunks, so that the lock is not held too long. */
	do {
		spin_lock(&pcp->lock);
		count = pcp->count;
		if (count) {
			int to_drain = min(count, pcp->batch << PCP_BATCH_SCALE_MAX);

			free_pcppages_bulk(zone, to_drain, pcp, 0);
			count -= to_drain;
		}
		spin_unlock(&pcp->lock);
	} while (count);
}

static void drain_pages(unsigned int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
	int cpu = smp_processor_id();

	if (zone)
		drain_pages_zone(cpu, zone);
	else
		drain_pages(cpu);
}

static void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
	unsigned int cpu;

	/* A drain of everything in progress does what this one would. */
	if (!mutex_trylock(&pcpu_drain_mutex)) {
		if (!zone)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}

	for_each_online_cpu(cpu) {
		struct per_cpu_pages *pcp;
		struct zone *z;
		bool has_pcps = false;

		if (force_all_cpus) {
			has_pcps = true;
		} else if (zone) {
			pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
			if (pcp->count)
				has_pcps = true;
		} else {
			for_each_populated_zone(z) {
				pcp = per_cpu_ptr(z->per_cpu_pageset, cpu);
				if (pcp->count) {
					has_pcps = true;
					break;
				}
			}
		}

		if (has_pcps)
			cpumask_set_cpu(cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu(cpu, &cpus_with_pcps);
	}

	/* Each remote set is drained under its own lock from here. */
	for_each_cpu(cpu, &cpus_with_pcps) {
		if (zone)
			drain_pages_zone(cpu, zone);
		else
			drain_pages(cpu);
	}
	mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(struct zone *zone) { __drain_all_pages(zone, false); }

/* ---- sizes ---- */

int zone_batchsize(struct zone *zone)
{
	int batch;

	/* About a quarter per cent of the zone, at most a quarter MiB, then
	 * the largest power of two not above one and a half times that,
	 * minus one. */
	batch = (int)min(zone_managed_pages(zone) >> 10, SZ_1M / PAGE_SIZE);
	batch /= 4;
	if (batch < 1)
		batch = 1;
	batch = (int)(1UL << __fls((unsigned long)(batch + batch / 2))) - 1;
	return batch;
}

static int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction)
{
	unsigned long total_pages;
	int nr_split_cpus;
	int high;

	if (!high_fraction)
		total_pages = low_wmark_pages(zone);
	else
		total_pages = zone_managed_pages(zone) / high_fraction;

	/* Split among the node's processors; one coming online counts. */
	nr_split_cpus = cpumask_weight(cpumask_of_node(zone_to_nid(zone))) + cpu_online;
	if (!nr_split_cpus)
		nr_split_cpus = num_online_cpus();
	high = (int)(total_pages / nr_split_cpus);
	return max(high, batch << 2);
}

static void pageset_update(struct per_cpu_pages *pcp, unsigned long high_min, unsigned long high_max,
			   unsigned long batch)
{
	WRITE_ONCE(pcp->batch, (int)batch);
	WRITE_ONCE(pcp->high_min, (int)high_min);
	WRITE_ONCE(pcp->high_max, (int)high_max);
}

static void __zone_set_pageset_high_and_batch(struct zone *zone, unsigned long high_min, unsigned long high_max,
					      unsigned long batch)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		pageset_update(per_cpu_ptr(zone->per_cpu_pageset, cpu), high_min, high_max, batch);
}

void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
	int new_high_min, new_high_max, new_batch;

	new_batch = max(1, zone_batchsize(zone));
	if (percpu_pagelist_high_fraction) {
		new_high_min = zone_highsize(zone, new_batch, cpu_online, percpu_pagelist_high_fraction);
		new_high_max = new_high_min;
	} else {
		new_high_min = zone_highsize(zone, new_batch, cpu_online, 0);
		new_high_max = zone_highsize(zone, new_batch, cpu_online, MIN_PERCPU_PAGELIST_HIGH_FRACTION);
	}

	if (zone->pageset_high_min == new_high_min && zone->pageset_high_max == new_high_max &&
	    zone->pageset_batch == new_batch)
		return;

	zone->pageset_high_min = new_high_min;
	zone->pageset_high_max = new_high_max;
	zone->pageset_batch = new_batch;
	__zone_set_pageset_high_and_batch(zone, new_high_min, new_high_max, new_batch);
}

void zone_pcp_update(struct zone *zone, int cpu_online)
{
	mutex_lock(&pcp_batch_high_lock);
	zone_set_pageset_high_and_batch(zone, cpu_online);
	mutex_unlock(&pcp_batch_high_lock);
}

/*
 * The effect of writing the "percpu_pagelist_high_fraction" sysctl: 0
 * restores the watermark-based limits; nonzero values below 8 are refused
 * and leave the old value.
 */
int percpu_pagelist_high_fraction_write(int value)
{
	struct zone *zone;
	int old_percpu_pagelist_high_fraction;

	if (value < 0)
		return -EINVAL;

	mutex_lock(&pcp_batch_high_lock);
	old_percpu_pagelist_high_fraction = percpu_pagelist_high_fraction;
	if (value && value < MIN_PERCPU_PAGELIST_HIGH_FRACTION) {
		mutex_unlock(&pcp_batch_high_lock);
		return -EINVAL;
	}
	percpu_pagelist_high_fraction = value;
	if (percpu_pagelist_high_fraction != old_percpu_pagelist_high_fraction) {
		for_each_populated_zone(zone)
			zone_set_pageset_high_and_batch(zone, 0);
	}
	mutex_unlock(&pcp_batch_high_lock);
	return 0;
}

/* ---- life cycle ---- */

void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats)
{
	memset(pcp, 0, sizeof(*pcp));
	memset(pzstats, 0, sizeof(*pzstats));

	spin_lock_init(&pcp->lock);
	for (int pindex = 0; pindex < NR_PCP_LISTS; pindex++)
		INIT_LIST_HEAD(&pcp->lists[pindex]);

	/* Until the zone's limits are computed, every page freed goes
	 * straight back. */
	pcp->high = BOOT_PAGESET_HIGH;
	pcp->high_min = BOOT_PAGESET_HIGH;
	pcp->high_max = BOOT_PAGESET_HIGH;
	pcp->batch = BOOT_PAGESET_BATCH;
}

void zone_pcp_init(struct zone *zone)
{
	zone->per_cpu_pageset = &boot_pageset;
	zone->per_cpu_zonestats = &boot_zonestats;
	zone->pageset_high_min = BOOT_PAGESET_HIGH;
	zone->pageset_high_max = BOOT_PAGESET_HIGH;
	zone->pageset_batch = BOOT_PAGESET_BATCH;
}

void setup_zone_pageset(struct zone *zone)
{
	struct per_cpu_zonestat *zonestats = alloc_percpu(struct per_cpu_zonestat);
	struct per_cpu_pages *pageset = alloc_percpu(struct per_cpu_pages);
	unsigned int cpu;

	/* Without per-CPU memory the zone keeps passing pages straight
	 * through the boot set. */
	if (!zonestats || !pageset) {
		pr_warn("Failed to allocate per-CPU page lists for zone %s\n", zone->name);
		free_percpu(zonestats);
		free_percpu(pageset);
		return;
	}
	zone->per_cpu_zonestats = zonestats;
	zone->per_cpu_pageset = pageset;

	for_each_possible_cpu(cpu) {
		struct per_cpu_pages *pcp = per_cpu_ptr(zone->per_cpu_pageset, cpu);
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);

		per_cpu_pages_init(pcp, pzstats);
	}
	zone_set_pageset_high_and_batch(zone, 0);
}

void setup_per_cpu_pageset(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	unsigned int cpu;

	for_each_populated_zone(zone)
		setup_zone_pageset(zone);

	/* The boot statistics' NUMA counts were never folded anywhere. */
	for_each_possible_cpu(cpu) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(&boot_zonestats, cpu);

		memset(pzstats->vm_numa_event, 0, sizeof(pzstats->vm_numa_event));
	}

	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *nodestats = alloc_percpu(struct per_cpu_nodestat);

		if (nodestats)
			pgdat->per_cpu_nodestats = nodestats;
		else
			pr_warn("Failed to allocate per-CPU statistics for node %d\n", pgdat->node_id);
	}
}

void zone_pcp_disable(struct zone *zone)
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(zone, 0, 0, 1);
	__drain_all_pages(zone, true);
}

void zone_pcp_enable(struct zone *zone)
{
	__zone_set_pageset_high_and_batch(zone, zone->pageset_high_min, zone->pageset_high_max,
					  zone->pageset_batch);
	mutex_unlock(&pcp_batch_high_lock);
}

void zone_pcp_reset(struct zone *zone)
{
	unsigned int cpu;

	if (zone->per_cpu_pageset != &boot_pageset) {
		for_each_online_cpu(cpu) {
			struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);

			drain_zonestat(zone, pzstats);
		}
		free_percpu(zone->per_cpu_pageset);
		zone->per_cpu_pageset = &boot_pageset;
		if (zone->per_cpu_zonestats != &boot_zonestats) {
			free_percpu(zone->per_cpu_zonestats);
			zone->per_cpu_zonestats = &boot_zonestats;
		}
	}
}

/* CPU hot-plug: limits follow the number of processors of each node, and
 * a dead processor's sets and counts are folded. */
int page_alloc_cpu_online(unsigned int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		zone_pcp_update(zone, 1);
	return 0;
}

int page_alloc_cpu_dead(unsigned int cpu)
{
	struct zone *zone;

	/* The LRU-addition cache of the processor is drained here by its
	 * owner once it exists. */
	mlock_drain_remote((int)cpu);
	drain_pages(cpu);
	vm_events_fold_cpu(cpu);
	cpu_vm_stats_fold(cpu);
	for_each_populated_zone(zone)
		zone_pcp_update(zone, 0);
	return 0;
}

void page_alloc_init_cpuhp(void)
{
	/* The CPUs already up got their sets at start-up. */
	int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:pcp", page_alloc_cpu_online,
					    page_alloc_cpu_dead);

	WARN_ON(ret < 0);
}

} // extern "C"
