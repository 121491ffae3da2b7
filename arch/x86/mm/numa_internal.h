/* NUMA set-up shared between the x86 NUMA and SRAT code. */
#pragma once

#include <arch/topology.h>
#include <korvu/acpi.h>
#include <korvu/acpi/tables.h>
#include <korvu/numa_memblks.h>
#include <korvu/types.h>

/* Boot values of the node records and of NUMA set-up's own state. */
void numa_set_defaults(void);

extern "C" {
extern s16 __apicid_to_node[MAX_LOCAL_APIC];

int numa_init(int (*init_func)(void));
int dummy_numa_init(void);
void x86_numa_init(void);
void initmem_init(void);
void alloc_node_data(int nid);
void alloc_offline_node_data(int nid);
void init_cpu_to_node(void);
void init_gi_nodes(void);
void setup_node_to_cpumask_map(void);
int numa_cpu_node(int cpu);
void numa_set_node(int cpu, int node);
void numa_clear_node(int cpu);
void numa_add_cpu(unsigned int cpu);
void numa_remove_cpu(unsigned int cpu);
}
