// The statistics workers: each CPU's vmstat_work folds its differentials
// while it keeps finding some, the shepherd wakes the idle ones that have
// leftovers, and processor hot-plug keeps the thresholds and the nodes'
// CPU state current.
#include <korvu/cpuhotplug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/topology.h>
#include <korvu/vmstat.h>
#include <korvu/workqueue.h>

#include "internal.h"

extern "C" {

struct workqueue_struct *mm_percpu_wq;
static DEFINE_PER_CPU(struct delayed_work, vmstat_work);

static void vmstat_update(struct work_struct *w)
{
	if (refresh_cpu_vm_stats(true))
		queue_delayed_work_on((int)smp_processor_id(), mm_percpu_wq, this_cpu_ptr(&vmstat_work),
				      round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

static void vmstat_shepherd(struct work_struct *w);
static DECLARE_DEFERRABLE_WORK(shepherd, vmstat_shepherd);

/* Until isolated-CPU skipping: every online CPU is seen, isolated or not. */
static void vmstat_shepherd(struct work_struct *w)
{
	unsigned int cpu;

	cpus_read_lock();
	for_each_online_cpu(cpu) {
		struct delayed_work *dw = &per_cpu(vmstat_work, cpu);

		if (!delayed_work_pending(dw) && need_update((int)cpu))
			queue_delayed_work_on((int)cpu, mm_percpu_wq, dw, 0);
		cond_resched();
	}
	cpus_read_unlock();
	schedule_delayed_work(&shepherd, round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

static int vmstat_cpu_down_prep(unsigned int cpu)
{
	cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
	return 0;
}

static int vmstat_cpu_online(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	if (!node_state(cpu_to_node(cpu), N_CPU))
		node_set_state(cpu_to_node(cpu), N_CPU);
	return 0;
}

static int vmstat_cpu_dead(unsigned int cpu)
{
	const struct cpumask *node_cpus;
	int node = cpu_to_node(cpu);

	refresh_zone_stat_thresholds();
	node_cpus = cpumask_of_node(node);
	if (!cpumask_empty(node_cpus))
		return 0;
	node_clear_state(node, N_CPU);
	return 0;
}

bool vmstat_work_pending(void) { return delayed_work_pending(this_cpu_ptr(&vmstat_work)); }

void __init vmstat_work_init(void)
{
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
	cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead);
	cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online, vmstat_cpu_down_prep);
}

void __init vmstat_work_start(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		INIT_DEFERRABLE_WORK(per_cpu_ptr(&vmstat_work, cpu), vmstat_update);
	schedule_delayed_work(&shepherd, round_jiffies_relative((unsigned long)sysctl_stat_interval));
	/* The counters are kept from here on: their /proc files can open. */
	vmstat_files_init();
}

} // extern "C"
