/* Free-page counts the page allocator's tests compare: what the free lists
 * hold, block by block, and what the counters say. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/mmzone.h>
#include <korvu/vmstat.h>

/* Pages on the free lists of a zone. */
static inline unsigned long listed_free(struct zone *z)
{
	unsigned long n = 0;

	for (int o = 0; o < BUDDY_ORDERS; o++)
		for (int t = 0; t < MIGRATE_TYPES; t++)
			n += list_count_nodes(&z->free_area[o].free_list[t]) << o;
	return n;
}

/* Free pages of every zone, per-CPU differentials included. */
static inline unsigned long free_pages_now(void)
{
	struct zone *z;
	unsigned long n = 0;

	for_each_populated_zone(z)
		n += zone_page_state_snapshot(z, NR_FREE_PAGES);
	return n;
}

/* Free pages, those the per-CPU lists hold included. A drain followed by a
 * count of the free lists alone is not steady: any processor's next
 * allocation refills its list with a batch and the count drops by it. */
static inline unsigned long free_and_cached_pages(void)
{
	struct zone *z;
	unsigned long n = free_pages_now();
	unsigned int cpu;

	for_each_populated_zone(z) {
		if (!z->per_cpu_pageset)
			continue;
		for_each_possible_cpu(cpu)
			n += READ_ONCE(per_cpu_ptr(z->per_cpu_pageset, cpu)->count);
	}
	return n;
}
