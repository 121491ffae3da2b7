// The timer migration hierarchy's set-up at boot and its hot-plug steps:
// sizing the tree, attaching each CPU before it first comes up, and moving
// a CPU into and out of the hierarchy as it goes online and offline.
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/nodemask.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/timer.h>
#include <korvu/tmigr.h>
#include <korvu/topology.h>
#include <korvu/workqueue.h>

#include "timer_migration.h"

extern "C" {

int tmigr_cpu_prepare(unsigned int cpu) { return tmigr_prepare_on_node(cpu, cpu_to_node((int)cpu)); }

int tmigr_cpu_online(unsigned int cpu)
{
	struct tmigr_cpu *tmc = this_cpu_ptr(&tmigr_cpu);

	if (WARN_ON_ONCE(!tmc->tmgroup))
		return -EINVAL;
	tmigr_online_cpu(tmc, timer_base_is_idle());
	return 0;
}

long tmigr_trigger_active(void *unused)
{
	struct tmigr_cpu *tmc = this_cpu_ptr(&tmigr_cpu);

	/* Running this made the CPU active, and so the migrator. */
	WARN_ON_ONCE(!tmc->online || tmc->idle);
	return 0;
}

int tmigr_cpu_offline(unsigned int cpu)
{
	unsigned int other;

	if (tmigr_offline_cpu(this_cpu_ptr(&tmigr_cpu)) == (u64)KTIME_MAX)
		return 0;
	/* This was the last active CPU: another must become the migrator
	 * for the events left in the tree. */
	for_each_online_cpu(other) {
		if (other == cpu)
			continue;
		work_on_cpu((int)other, tmigr_trigger_active, nullptr);
		break;
	}
	return 0;
}

int tmigr_init(void)
{
	unsigned int ncpus = num_possible_cpus();
	int ret;

	/* With one CPU there is nobody to hand timers to. */
	if (ncpus == 1)
		return 0;

	ret = tmigr_size_hierarchy(ncpus, num_possible_nodes());
	if (ret)
		goto err;
	pr_info("Timer migration: %d hierarchy levels; %d children per group; %d crossnode level\n",
		tmigr_hierarchy_levels, TMIGR_CHILDREN_PER_GROUP, tmigr_crossnode_level);

	ret = cpuhp_setup_state(CPUHP_TMIGR_PREPARE, "tmigr:prepare", tmigr_cpu_prepare, nullptr);
	if (ret)
		goto err;
	ret = cpuhp_setup_state(CPUHP_AP_TMIGR_ONLINE, "tmigr:online", tmigr_cpu_online, tmigr_cpu_offline);
	if (ret)
		goto err;
	return 0;
err:
	pr_err("Timer migration setup failed\n");
	return ret;
}

} // extern "C"

early_initcall(tmigr_init);
