/* CPU topology: domains of the APIC ID, the system-wide shifts and counts,
 * and the registry of APIC IDs. */
#pragma once

#include <arch/processor.h>
#include <korvu/cpumask.h>
#include <korvu/types.h>

enum x86_topology_domains {
	TOPO_SMT_DOMAIN,
	TOPO_CORE_DOMAIN,
	TOPO_MODULE_DOMAIN,
	TOPO_TILE_DOMAIN,
	TOPO_DIE_DOMAIN,
	TOPO_DIEGRP_DOMAIN,
	TOPO_PKG_DOMAIN,
	TOPO_MAX_DOMAIN,
};

struct x86_topology_system {
	unsigned int dom_shifts[TOPO_MAX_DOMAIN];
	unsigned int dom_size[TOPO_MAX_DOMAIN];
};

/* APIC IDs above this limit are not registered. */
#define MAX_LOCAL_APIC 32768

extern "C" {
extern struct x86_topology_system x86_topo_system;
extern unsigned int __max_logical_packages;
extern unsigned int __max_dies_per_package;
extern unsigned int __max_threads_per_core;
extern unsigned int __num_cores_per_package;
extern unsigned int __num_threads_per_package;
extern unsigned int __amd_nodes_per_pkg;
extern struct cpumask __cpu_primary_thread_mask;
extern unsigned int max_possible_cpus;
extern u32 cpuid_to_apicid[NR_CPUS];

/* Parsing each processor's place (CPUID). */
void cpu_init_topology(struct cpuinfo_x86 *c);
void cpu_parse_topology(struct cpuinfo_x86 *c);

/* The registry. */
void topology_register_boot_apic(u32 apic_id);
void topology_register_apic(u32 apic_id, u32 acpi_id, bool present);
int topology_hotplug_apic(u32 apic_id, u32 acpi_id);
void topology_hotunplug_apic(unsigned int cpu);
int topology_get_logical_id(u32 apicid, enum x86_topology_domains dom);
unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level);
void topology_apply_cmdline_limits_early(void);
void topology_init_possible_cpus(void);
void topology_reset_possible_cpus_up(void);
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);

/* The local APIC's ID register of the running processor. */
u32 read_apic_id(void);
}

static inline unsigned int topology_num_cores_per_package(void) { return __num_cores_per_package; }
static inline unsigned int topology_num_threads_per_package(void) { return __num_threads_per_package; }
static inline unsigned int topology_max_packages(void) { return __max_logical_packages; }
/* The first thread of its core. */
static inline bool topology_is_primary_thread(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, &__cpu_primary_thread_mask);
}

static inline unsigned int topology_get_domain_shift(enum x86_topology_domains dom)
{
	return dom == TOPO_SMT_DOMAIN ? 0 : x86_topo_system.dom_shifts[dom - 1];
}

static inline unsigned int topology_get_domain_size(enum x86_topology_domains dom)
{
	return x86_topo_system.dom_size[dom];
}

/* ITMT: whether the scheduler favours some cores, and each CPU's rank;
 * and the APERF/MPERF set-up of a starting processor. */
extern "C" {
extern int sysctl_sched_itmt_enabled;
/* The platform's packing priority of a CPU: higher is preferred. */
int arch_asym_cpu_priority(int cpu);
int sched_set_itmt_support(void);
void sched_clear_itmt_support(void);
void sched_set_itmt_core_prio(int prio, int cpu);
struct ctl_table;
int sched_itmt_update_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
void ap_init_aperfmperf(void);
}

/* The topology debug view under x86/topo in debugfs. */
struct seq_file;
extern "C" {
int cpu_init_debugfs(void);
int cpu_debug_show(struct seq_file *m, void *p);
int dom_debug_show(struct seq_file *m, void *p);
}

/* The frequency a processor ran at lately, in kHz; 0 when unknown. */
extern "C" {
unsigned int arch_freq_get_on_cpu(int cpu);
}

/* Frequency invariance from APERF/MPERF: the scale of each processor's
 * speed during its last tick (1024 at the maximum ratio), and the
 * capacities of hybrid processors. */
struct static_key_false;
struct work_struct;
extern "C" {
extern struct static_key_false arch_scale_freq_key;
extern struct static_key_false arch_hybrid_cap_scale_key;
extern u64 arch_turbo_freq_ratio;
extern u64 arch_max_freq_ratio;
int bp_init_aperfmperf(void);
void init_counter_refs(void);
void arch_scale_freq_tick(void);
void arch_set_max_freq_ratio(bool turbo_disabled);
void freq_invariance_set_perf_ratio(u64 ratio, bool turbo_disabled);
void freq_invariance_enable(void);
bool arch_enable_hybrid_capacity_scale(void);
void arch_set_cpu_capacity(int cpu, unsigned long cap, unsigned long max_cap, unsigned long cap_freq,
			   unsigned long base_freq);
unsigned long arch_scale_cpu_capacity(int cpu);
/* Switches invariance off for good after a tick the counters cannot scale. */
extern struct work_struct disable_freq_invariance_work;
}

/* The APIC ids the firmware described, usable or not. */
extern "C" {
extern unsigned long phys_cpu_present_map[];
}
