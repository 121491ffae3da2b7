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

struct cpumask;
struct task_struct;

/* How the rest of the kernel reaches the other CPUs: bring-up, the
 * interrupts between CPUs, stopping them. A hypervisor guest replaces
 * members; a member left empty is skipped by its caller. */
struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned int max_cpus);
	void (*smp_cpus_done)(unsigned int max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*crash_stop_other_cpus)(void);
	void (*smp_send_reschedule)(int cpu);
	void (*cleanup_dead_cpu)(unsigned int cpu);
	void (*poll_sync_state)(void);
	int (*kick_ap_alive)(unsigned int cpu, struct task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);
	void (*stop_this_cpu)(void);
	void (*send_call_func_ipi)(const struct cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};

extern "C" {
extern struct smp_ops smp_ops;
/* The CPUs that have not yet confirmed they stopped. */
extern struct cpumask cpus_stop_mask;
extern bool smp_no_nmi_ipi;

void native_stop_other_cpus(int wait);
int smp_stop_nmi_callback(unsigned int type, struct pt_regs *regs);
/* Stops this CPU for good: offline, local APIC off, then halts. */
void __attribute__((noreturn)) stop_this_cpu(void *dummy);
}

/* Bringing processors up and taking them out (smpboot.cpp). */
extern "C" {
void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
int native_kick_ap(unsigned int cpu, struct task_struct *tidle);
int native_cpu_disable(void);
void native_play_dead(void);
void smp_prepare_boot_cpu(void);
void smp_prepare_cpus_common(void);
int common_cpu_up(unsigned int cpu, struct task_struct *idle);
void smp_store_cpu_info(int id);
void set_cpu_sibling_map(int cpu);
void cpu_disable_common(void);
void play_dead_common(void);
void hlt_play_dead(void);
void smp_kick_mwait_play_dead(void);
void setup_cpu_local_masks(void);
int wakeup_secondary_cpu_via_init(u32 phys_apicid, unsigned long start_eip);
int arch_update_cpu_topology(void);
int x86_smt_flags(void);
int x86_cluster_flags(void);
int x86_core_flags(void);
int x86_sched_itmt_flags(void);

/* The relation masks of each processor; each holds the processor itself
 * once it is linked. */
DECLARE_PER_CPU_READ_MOSTLY(struct cpumask *, cpu_sibling_map);
DECLARE_PER_CPU_READ_MOSTLY(struct cpumask *, cpu_core_map);
DECLARE_PER_CPU_READ_MOSTLY(struct cpumask *, cpu_die_map);
DECLARE_PER_CPU_READ_MOSTLY(struct cpumask *, cpu_llc_shared_map);
DECLARE_PER_CPU_READ_MOSTLY(struct cpumask *, cpu_l2c_shared_map);
extern struct cpumask *cpu_sibling_setup_mask;
extern bool x86_has_numa_in_package;
extern int __max_smt_threads;
extern bool x86_topology_update;
extern unsigned int init_udelay;
extern int smpboot_warm_reset_vector_count;
}

/* The dying processor takes itself out; the platform may then finish it. */
static inline int __cpu_disable(void) { return smp_ops.cpu_disable(); }
static inline void __cpu_die(unsigned int cpu)
{
	if (smp_ops.cpu_die)
		smp_ops.cpu_die(cpu);
}

/* Stopping the other CPUs before a reboot (wait 1) or a panic (wait 0). */
static inline void smp_send_stop(void) { smp_ops.stop_other_cpus(0); }
static inline void stop_other_cpus(void) { smp_ops.stop_other_cpus(1); }


/* Stopping the other CPUs for a crash dump, once per boot. */
extern "C" void crash_smp_send_stop(void);

/* Writes back and invalidates the caches of one processor, or of all. */
extern "C" {
int wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);
}
