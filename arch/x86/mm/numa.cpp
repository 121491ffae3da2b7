// NUMA set-up on x86: which nodes exist, which memory and processors
// belong to each, and the node records. Without usable firmware affinity
// tables one fake node covers all memory.
#include <arch/numa.h>
#include <arch/smp.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/numa_memblks.h>
#include <korvu/percpu.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/topology.h>

#include "numa_internal.h"

extern "C" {

struct pglist_data *node_data[MAX_NUMNODES];
int numa_off;

/* Local APIC ID to node, filled from the firmware's affinity records. */
s16 __apicid_to_node[MAX_LOCAL_APIC];

/* The processors of each node, allocated with the per-CPU areas. */
cpumask_var_t node_to_cpumask_map[MAX_NUMNODES];

} // extern "C"

/* No node record, NUMA not turned off, no affinity known. */
void numa_set_defaults(void)
{
	memset(node_data, 0, sizeof(node_data));
	numa_off = 0;
	memset(__apicid_to_node, 0, sizeof(__apicid_to_node));
	memset(node_to_cpumask_map, 0, sizeof(node_to_cpumask_map));
}

extern "C" {

/* ---- processors and nodes ---- */

/* The node of every processor: the early map until the per-CPU copies
 * take over with the per-CPU areas. */
int cpu_to_node(int cpu) { return early_cpu_to_node(cpu); }

void numa_set_node(int cpu, int node)
{
	if (x86_cpu_to_node_map_early_ptr) {
		x86_cpu_to_node_map_early_ptr[cpu] = node;
		return;
	}
	per_cpu(x86_cpu_to_node_map, cpu) = node;
}

void numa_clear_node(int cpu) { numa_set_node(cpu, NUMA_NO_NODE); }

const struct cpumask *cpumask_of_node(int node)
{
	static struct cpumask no_cpus;

	/* Before the masks exist no node has a processor. */
	if (node < 0 || node >= MAX_NUMNODES || !node_to_cpumask_map[node])
		return &no_cpus;
	return node_to_cpumask_map[node];
}

/* The firmware's node of a processor, through its local APIC ID. */
int numa_cpu_node(int cpu)
{
	u32 apicid = x86_cpu_to_apicid_early_ptr ? x86_cpu_to_apicid_early_ptr[cpu] : per_cpu(x86_cpu_to_apicid, cpu);

	if (apicid != BAD_APICID && apicid < MAX_LOCAL_APIC)
		return __apicid_to_node[apicid];
	return NUMA_NO_NODE;
}

void numa_add_cpu(unsigned int cpu)
{
	int nid = early_cpu_to_node(cpu);

	if (nid >= 0 && node_to_cpumask_map[nid])
		cpumask_set_cpu(cpu, node_to_cpumask_map[nid]);
}

void numa_remove_cpu(unsigned int cpu)
{
	int nid = early_cpu_to_node(cpu);

	if (nid >= 0 && node_to_cpumask_map[nid])
		cpumask_clear_cpu(cpu, node_to_cpumask_map[nid]);
}

void __init setup_node_to_cpumask_map(void)
{
	if (nr_node_ids == MAX_NUMNODES)
		setup_nr_node_ids();
	for (unsigned int node = 0; node < nr_node_ids; node++)
		alloc_bootmem_cpumask_var(&node_to_cpumask_map[node]);
	pr_debug("Node to cpumask map for %u nodes\n", nr_node_ids);
}

/* ---- node records ---- */

void __init alloc_node_data(int nid)
{
	const size_t nd_size = ALIGN(sizeof(pg_data_t), SMP_CACHE_BYTES);
	phys_addr_t nd_pa;
	u64 nd_end;
	void *nd;
	int tnid;

	nd_pa = memblock_phys_alloc_try_nid(nd_size, SMP_CACHE_BYTES, nid);
	if (!nd_pa)
		panic("Cannot allocate %zu bytes for node %d data\n", nd_size, nid);
	nd = __va(nd_pa);
	nd_end = nd_pa + nd_size - 1;

	pr_info("NODE_DATA(%d) allocated [mem %#010Lx-%#010Lx]\n", nid, (u64)nd_pa, nd_end);
	tnid = early_pfn_to_nid(nd_pa >> PAGE_SHIFT);
	if (tnid != nid)
		pr_info("    NODE_DATA(%d) on node %d\n", nid, tnid);

	node_data[nid] = (pg_data_t *)nd;
	memset(NODE_DATA(nid), 0, sizeof(pg_data_t));
}

void __init alloc_offline_node_data(int nid)
{
	pg_data_t *pgdat = (pg_data_t *)memblock_alloc(sizeof(*pgdat), SMP_CACHE_BYTES);

	if (!pgdat)
		panic("Cannot allocate %zuB for node %d.\n", sizeof(*pgdat), nid);
	node_data[nid] = pgdat;
}

/* ---- set-up ---- */

/* Processors without a node get one, round-robin over the online nodes. */
static void __init numa_init_array(void)
{
	int rr = first_node(node_states[N_ONLINE]);

	for (int i = 0; i < (int)nr_cpu_ids; i++) {
		if (early_cpu_to_node(i) != NUMA_NO_NODE)
			continue;
		numa_set_node(i, rr);
		rr = next_node(rr, node_states[N_ONLINE]);
		if (rr == MAX_NUMNODES)
			rr = first_node(node_states[N_ONLINE]);
	}
}

static int __init numa_register_nodes(void)
{
	int nid;

	/* More than 1 MiB of memory without a node: not usable. */
	if (!memblock_validate_numa_coverage(SZ_1M))
		return -EINVAL;

	for_each_node_mask(nid, node_states[N_POSSIBLE]) {
		unsigned long start_pfn, end_pfn;

		get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
		if (start_pfn >= end_pfn)
			continue;
		alloc_node_data(nid);
		node_set_online(nid);
	}
	memblock_dump_all();
	return 0;
}

int __init numa_init(int (*init_func)(void))
{
	int ret;

	for (int i = 0; i < MAX_LOCAL_APIC; i++)
		__apicid_to_node[i] = NUMA_NO_NODE;

	ret = numa_memblks_init(init_func, true);
	if (ret < 0)
		return ret;

	ret = numa_register_nodes();
	if (ret < 0)
		return ret;

	for (int i = 0; i < (int)nr_cpu_ids; i++) {
		int nid = early_cpu_to_node(i);

		if (nid == NUMA_NO_NODE)
			continue;
		if (!node_online(nid))
			numa_clear_node(i);
	}
	numa_init_array();
	return 0;
}

int __init dummy_numa_init(void)
{
	pr_info("%s\n", numa_off ? "NUMA turned off" : "No NUMA configuration found");
	pr_info("Faking a node at [mem %#018Lx-%#018Lx]\n", 0LLU, PFN_PHYS(max_pfn) - 1);

	node_set(0, numa_nodes_parsed);
	numa_add_memblk(0, 0, PFN_PHYS(max_pfn));
	return 0;
}

/* The firmware's affinity tables. Until SRAT parsing: acpi_numa_init
 * finds none. */
static int __init x86_acpi_numa_init(void)
{
	int ret = acpi_numa_init();

	if (ret < 0)
		return ret;
	return srat_disabled() ? -EINVAL : 0;
}

/* Device-tree NUMA descriptions do not exist on this platform. */
static int __init of_numa_init(void) { return -ENOSYS; }

void __init x86_numa_init(void)
{
	if (!numa_off) {
		if (!numa_init(x86_acpi_numa_init))
			return;
		if (acpi_disabled && !numa_init(of_numa_init))
			return;
	}
	numa_init(dummy_numa_init);
}

void __init initmem_init(void) { x86_numa_init(); }

static int __init numa_setup(char *opt)
{
	if (!opt)
		return -EINVAL;
	if (!strncmp(opt, "off", 3))
		numa_off = 1;
	/* Node emulation is not available. */
	if (!strncmp(opt, "fake=", 5))
		return -EINVAL;
	if (!strncmp(opt, "noacpi", 6))
		disable_srat();
	if (!strncmp(opt, "nohmat", 6))
		disable_hmat();
	return 0;
}
early_param("numa", numa_setup);

void __init init_cpu_to_node(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		int node = numa_cpu_node(cpu);

		if (node == NUMA_NO_NODE)
			continue;
		if (!node_online(node))
			node_set_online(node);
		numa_set_node(cpu, node);
	}
}

void __init init_gi_nodes(void)
{
	int nid;

	for_each_node_state(nid, N_GENERIC_INITIATOR)
		if (!node_online(nid))
			node_set_online(nid);
}

} // extern "C"
