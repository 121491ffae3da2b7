/* NUMA set-up shared between the x86 NUMA and SRAT code. */
#pragma once

#include <arch/topology.h>
#include <korvu/acpi/tables.h>
#include <korvu/types.h>

/* The firmware's processor affinity records (SRAT). */
struct acpi_srat_cpu_affinity {
	struct acpi_subtable_header header;
	u8 proximity_domain_lo;
	u8 apic_id;
	u32 flags;
	u8 local_sapic_eid;
	u8 proximity_domain_hi[3];
	u32 clock_domain;
} __packed;

struct acpi_srat_x2apic_cpu_affinity {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 proximity_domain;
	u32 apic_id;
	u32 flags;
	u32 clock_domain;
	u32 reserved2;
} __packed;

static_assert(sizeof(struct acpi_srat_cpu_affinity) == 16);
static_assert(sizeof(struct acpi_srat_x2apic_cpu_affinity) == 24);

#define ACPI_SRAT_CPU_ENABLED 1

/* Boot values of the node records and of NUMA set-up's own state. */
void numa_set_defaults(void);

extern "C" {
extern s16 __apicid_to_node[MAX_LOCAL_APIC];
extern int numa_off;
extern int acpi_disabled;
/* The revision of the firmware's SRAT. */
extern int acpi_srat_revision;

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

int acpi_numa_init(void);
bool srat_disabled(void);
void bad_srat(void);
void disable_srat(void);
void disable_hmat(void);
int acpi_map_pxm_to_node(int pxm);
void acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa);
void acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa);
}
