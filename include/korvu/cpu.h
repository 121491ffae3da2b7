/* Processors as the rest of the kernel sees them: the boot processor's
 * set-up, simultaneous multithreading (SMT) control and the
 * "mitigations=" setting (kernel/cpu.cpp). */
#pragma once

#include <korvu/cpuhotplug.h>
#include <korvu/cpuhplock.h>
#include <korvu/types.h>

struct cpumask;
struct notifier_block;

/* Whether sibling threads may run. */
enum cpuhp_smt_control {
	CPU_SMT_ENABLED = 0,
	CPU_SMT_DISABLED = 1,
	CPU_SMT_FORCE_DISABLED = 2, /* for good ("nosmt=force") */
	CPU_SMT_NOT_SUPPORTED = 3,  /* one thread per core */
	CPU_SMT_NOT_IMPLEMENTED = 4,
};

enum cpu_mitigations {
	CPU_MITIGATIONS_OFF = 0,
	CPU_MITIGATIONS_AUTO = 1,
	CPU_MITIGATIONS_AUTO_NOSMT = 2,
};

extern "C" {
/* Changed only under the maps lock once other processors can run. */
extern enum cpuhp_smt_control cpu_smt_control;
/* Hardware threads per core, set once at boot by the architecture. */
extern unsigned int cpu_smt_max_threads;
/* Threads per core that may be online. */
extern unsigned int cpu_smt_num_threads;
extern struct cpumask cpus_booted_once_mask;
extern int __boot_cpu_id;

void boot_cpu_init(void);
/* The boot processor starts at CPUHP_ONLINE. */
void boot_cpu_hotplug_init(void);
/* Starts each CPU's hot-plug thread ("cpuhp/%u"), which runs the states
 * its CPU must run itself. */
void cpuhp_threads_init(void);
void setup_nr_cpu_ids(void);

/* False once SMT is off for good or the machine has none. */
bool cpu_smt_possible(void);
/* Boot-time SMT set-up: "nosmt" and the architecture's thread count. */
void cpu_smt_disable(bool force);
void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads);
/* Run-time SMT switching: takes the secondary threads down (control set
 * only when all went), or brings the offline present processors up. The
 * first error is returned. */
int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval);
int cpuhp_smt_enable(void);

bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);

/* The walks that move one processor; callers hold the maps lock. */
int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target);

/* Bringing processors up and taking them down (the maps lock is taken
 * here). cpu_up moves a processor to target: 0, -EINVAL (not possible),
 * -EBUSY (hot-plug disabled), -EPERM (a secondary thread while SMT is off)
 * or the error of the state that failed, after the walk was undone.
 * cpu_down: 0, -EBUSY (the last online processor, or hot-plug disabled),
 * -EOPNOTSUPP (offlining disabled) or the failure. */
int cpu_up(unsigned int cpu, enum cpuhp_state target);
int cpu_down(unsigned int cpu, enum cpuhp_state target);
int add_cpu(unsigned int cpu);
int remove_cpu(unsigned int cpu);
int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
/* Start-up: brings up to max_cpus processors online (the boot one
 * counts). */
void bringup_nonboot_cpus(unsigned int max_cpus);
/* Before a restart: everything but primary_cpu goes down for good. */
void smp_shutdown_nonboot_cpus(unsigned int primary_cpu);
/* System sleep: every processor but primary (-1: a timer housekeeping
 * one) goes down, and hot-plug stays disabled until the thaw brings them
 * back. */
int freeze_secondary_cpus(int primary);
void thaw_secondary_cpus(void);
int bringup_hibernate_cpu(unsigned int sleep_cpu);
/* After cpu went offline: no address space lists it any more. */
void clear_tasks_mm_cpumask(int cpu);
extern bool cpuhp_tasks_frozen;

/* Called by a starting or stopping processor on itself. */
void cpuhp_ap_sync_alive(void);
void notify_cpu_starting(unsigned int cpu);
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_report_idle_dead(void);
void cpuhp_ap_report_dead(void);

struct task_struct;
/* The architecture's side of the walks. */
bool arch_cpuhp_init_parallel_bringup(void);
int arch_cpuhp_kick_ap_alive(unsigned int cpu, struct task_struct *tidle);
void arch_cpuhp_sync_state_poll(void);
void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu);
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu);
void arch_thaw_secondary_cpus_begin(void);
void arch_thaw_secondary_cpus_end(void);
int arch_update_cpu_topology(void);
/* The idle loop of a processor that went offline: never returns. */
void arch_cpu_idle_dead(void);

/* For the power-management chain: no hot-plug between the prepare and the
 * post events of a suspend or hibernation. */
int cpu_hotplug_pm_callback(struct notifier_block *nb, unsigned long action, void *ptr);
/* The "cpu" system subsystem and its start-up from driver_init. */
struct bus_type;
struct device;
struct cpu;
struct attribute_group;
extern const struct bus_type cpu_subsys;
void cpu_dev_init(void);
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
int arch_register_cpu(int num);
void arch_unregister_cpu(int num);
bool arch_cpu_is_hotpluggable(int cpu);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
__printf(4, 5) struct device *cpu_device_create(struct device *parent, void *drvdata,
						const struct attribute_group **groups,
						const char *fmt, ...);

/* The platform's hook before each idle period, interrupts off. */
void arch_cpu_idle_enter(void);
}

/* The idle loop: the architecture's idle routine (entered with interrupts
 * off, returning with them on), polling instead of idling while some
 * user needs it, and whether pc is in the idle code. */
extern "C" {
void arch_cpu_idle(void);
void cpu_idle_poll_ctrl(bool enable);
bool cpu_in_idle(unsigned long pc);
}

/* Processors the firmware described, usable or not (0: not known); the
 * idle loop polls instead of idling while cpu_idle_force_poll is set. */
extern "C" {
extern unsigned int total_cpus;
extern int cpu_idle_force_poll;
}
