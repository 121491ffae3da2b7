/* Processor numbers and the per-CPU copies of the firmware IDs. */
#pragma once

#include <arch/current.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

#define BAD_APICID 0xFFFFu

#define raw_smp_processor_id() this_cpu_read(pcpu_hot.cpu_number)

extern "C" {
DECLARE_PER_CPU_READ_MOSTLY(u32, x86_cpu_to_apicid);
DECLARE_PER_CPU_READ_MOSTLY(u32, x86_cpu_to_acpiid);
DECLARE_PER_CPU_READ_MOSTLY(int, x86_cpu_to_node_map);

/* Early copies, filled before per-CPU areas exist; the pointers are cleared
 * once the per-CPU copies take over. */
extern u32 x86_cpu_to_apicid_early_map[NR_CPUS];
extern u32 x86_cpu_to_acpiid_early_map[NR_CPUS];
extern int x86_cpu_to_node_map_early_map[NR_CPUS];
extern u32 *x86_cpu_to_apicid_early_ptr;
extern u32 *x86_cpu_to_acpiid_early_ptr;
extern int *x86_cpu_to_node_map_early_ptr;

int early_cpu_to_node(int cpu);
void set_cpu_early_apicid(unsigned int cpu, u32 apicid, u32 acpiid);
}
