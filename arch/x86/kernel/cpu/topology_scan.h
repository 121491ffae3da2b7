/* One parse of a processor's CPUID topology. */
#pragma once

#include <arch/processor.h>
#include <arch/topology.h>
#include <korvu/bitops.h>

struct topo_scan {
	struct cpuinfo_x86 *c;
	unsigned int dom_shifts[TOPO_MAX_DOMAIN];
	unsigned int dom_ncpus[TOPO_MAX_DOMAIN];
	/* The order of CPUID(1).EBX[23:16], -1 when that field is 0. */
	int ebx1_nproc_shift;
	u16 amd_nodes_per_pkg;
	u16 amd_node_id;
};

extern "C" {
void topology_set_dom(struct topo_scan *tscan, enum x86_topology_domains dom, unsigned int shift,
		      unsigned int ncpus);
void topology_update_dom(struct topo_scan *tscan, enum x86_topology_domains dom,
			 unsigned int shift, unsigned int ncpus);
bool cpu_parse_topology_ext(struct topo_scan *tscan);
void cpu_parse_topology_amd(struct topo_scan *tscan);
void parse_topology(struct topo_scan *tscan, bool early);
}
