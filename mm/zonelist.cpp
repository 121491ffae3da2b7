// Zone lists: for every node, the zones an allocation preferring it tries,
// in order: its own populated zones from the highest to the lowest, then
// those of the other nodes by distance. Rebuilds are published through a
// sequence count that allocations in flight compare before giving up.
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/nodemask.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/seqlock.h>
#include <korvu/string.h>
#include <korvu/topology.h>

#include "internal.h"

extern "C" {

/* Odd while a rebuild is in progress. */
DEFINE_SEQLOCK(zonelist_update_seq);
/* The highest populated zone below the movable zone on any node, for
 * memory policies; it only ever rises. */
enum zone_type policy_zone;
/* Kept for compatibility: the order is always by node. */
char numa_zonelist_order[NUMA_ZONELIST_ORDER_LEN] = "Node";

/* Scratch of one rebuild, used only under the write side. */
static int node_load[MAX_NUMNODES];
static int node_order[MAX_NUMNODES];

} // extern "C"

/* Policies start from the lowest zone; no node has been placed. The
 * order stays the node order, which nothing changes. */
void zonelist_set_defaults(void)
{
	policy_zone = ZONE_DMA;
	memset(node_load, 0, sizeof(node_load));
	memset(node_order, 0, sizeof(node_order));
}

extern "C" {

static void zoneref_set_zone(struct zone *zone, struct zoneref *zoneref)
{
	zoneref->zone = zone;
	zoneref->zone_idx = zone_idx(zone);
}

static inline void check_highest_zone(enum zone_type k)
{
	if (k > policy_zone && k != ZONE_MOVABLE)
		policy_zone = k;
}

/* A node's populated zones, highest index first. */
static int build_zonerefs_node(pg_data_t *pgdat, struct zoneref *zonerefs)
{
	int nr_zones = 0;

	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		struct zone *zone = pgdat->node_zones + zone_type;

		if (populated_zone(zone)) {
			zoneref_set_zone(zone, &zonerefs[nr_zones++]);
			check_highest_zone((enum zone_type)zone_type);
		}
	}
	return nr_zones;
}

int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	int n, val;
	int min_val = INT_MAX;
	int best_node = NUMA_NO_NODE;

	/* The node itself first, if it has memory. */
	if (!node_isset(node, *used_node_mask) && node_state(node, N_MEMORY)) {
		node_set(node, *used_node_mask);
		return node;
	}

	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, *used_node_mask))
			continue;

		val = node_distance(node, n);
		/* Prefer the nodes after this one, and nodes without processors. */
		val += (n < node);
		if (!cpumask_empty(cpumask_of_node(n)))
			val += 1;
		/* Spread the load among nodes of equal distance. */
		val *= MAX_NUMNODES;
		val += node_load[n];

		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}

	if (best_node >= 0)
		node_set(best_node, *used_node_mask);
	return best_node;
}

static void build_zonelists_in_node_order(pg_data_t *pgdat, int *order, int nr_nodes)
{
	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;

	for (int i = 0; i < nr_nodes; i++)
		zonerefs += build_zonerefs_node(NODE_DATA(order[i]), zonerefs);
	zonerefs->zone = nullptr;
	zonerefs->zone_idx = 0;
}

static void build_thisnode_zonelists(pg_data_t *pgdat)
{
	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;

	zonerefs += build_zonerefs_node(pgdat, zonerefs);
	zonerefs->zone = nullptr;
	zonerefs->zone_idx = 0;
}

static void build_zonelists(pg_data_t *pgdat)
{
	int node, local_node, prev_node;
	int nr_nodes = 0;
	nodemask_t used_mask;

	nodes_clear(used_mask);
	local_node = pgdat->node_id;
	prev_node = local_node;

	memset(node_order, 0, sizeof(node_order));
	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		/* The first node of each new distance group is penalised, so
		 * that other nodes' orders start elsewhere in that group. */
		if (node_distance(local_node, node) != node_distance(local_node, prev_node))
			node_load[node] += 1;
		node_order[nr_nodes++] = node;
		prev_node = node;
	}

	build_zonelists_in_node_order(pgdat, node_order, nr_nodes);
	build_thisnode_zonelists(pgdat);
	pr_info("Fallback order for Node %d: ", local_node);
	for (node = 0; node < nr_nodes; node++)
		pr_cont("%d ", node_order[node]);
	pr_cont("\n");
}

static void __build_all_zonelists(void *data)
{
	pg_data_t *self = (pg_data_t *)data;
	unsigned long flags;
	int nid;

	/* Readers may run in interrupts with atomic requests. */
	write_seqlock_irqsave(&zonelist_update_seq, flags);
	__printk_deferred_enter();

	memset(node_load, 0, sizeof(node_load));

	/* A node being hot-added without memory rebuilds only its own lists. */
	if (self && !node_online(self->node_id)) {
		build_zonelists(self);
	} else {
		for_each_node(nid) {
			if (NODE_DATA(nid))
				build_zonelists(NODE_DATA(nid));
		}
	}

	__printk_deferred_exit();
	write_sequnlock_irqrestore(&zonelist_update_seq, flags);
}

void __init build_all_zonelists_init(void)
{
	unsigned int cpu;

	__build_all_zonelists(nullptr);

	/* Processors brought up later need their boot sets before per-CPU
	 * memory exists. */
	for_each_possible_cpu(cpu)
		per_cpu_pages_init(&per_cpu(boot_pageset, cpu), &per_cpu(boot_zonestats, cpu));
	/* The boot task's allowed memory nodes are set up with cpusets. */
}

void build_all_zonelists(pg_data_t *pgdat)
{
	unsigned long vm_total_pages;

	if (system_state == SYSTEM_BOOTING)
		build_all_zonelists_init();
	else
		__build_all_zonelists(pgdat);

	/* Too little memory above the watermarks to group pages by mobility:
	 * one page block per migrate type at least. */
	vm_total_pages = nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE));
	page_group_by_mobility_disabled = vm_total_pages < (pageblock_nr_pages * MIGRATE_TYPES);

	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", nr_online_nodes,
		page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}

/* The effect of writing the "numa_zonelist_order" sysctl: node order is
 * the only order, so "Node" and "default" are accepted and change
 * nothing. */
int numa_zonelist_order_write(const char *value)
{
	if (value[0] == 'd' || value[0] == 'D' || value[0] == 'n' || value[0] == 'N')
		return 0;
	pr_warn("Ignoring unsupported numa_zonelist_order value:  %s\n", value);
	return -EINVAL;
}

} // extern "C"
