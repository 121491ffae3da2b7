/* Until cpusets: every task may run on every possible CPU and allocate
 * from every node that has memory; no fallback widening exists, and any
 * change of the active CPUs rebuilds the one scheduling partition of every
 * active CPU. The cpuset code replaces these by name. */
#include <korvu/cgroup.h>
#include <korvu/compiler.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/cpuset.h>
#include <korvu/nodemask.h>
#include <korvu/sched/topology.h>
#include <korvu/seq_file.h>

extern "C" {

__weak void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
	const nodemask_t *mems = &node_states[N_MEMORY];

	seq_printf(m, "Mems_allowed:\t%*pb\n", (int)nr_node_ids, mems->bits);
	seq_printf(m, "Mems_allowed_list:\t%*pbl\n", (int)nr_node_ids, mems->bits);
}

/* No cpuset file system is mounted: the "cpuset" file is empty. */
__weak int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk)
{
	return 0;
}

__weak bool cpuset_cpus_allowed_fallback(struct task_struct *p) { return false; }

__weak void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask) { cpumask_copy(mask, cpu_possible_mask); }

__weak void cpuset_update_active_cpus(void) { partition_sched_domains(1, nullptr, nullptr); }

__weak void cpuset_force_rebuild(void) {}

__weak void rebuild_sched_domains(void)
{
	cpus_read_lock();
	partition_sched_domains(1, nullptr, nullptr);
	cpus_read_unlock();
}

__weak void cpuset_lock(void) {}

__weak void cpuset_unlock(void) {}

} // extern "C"

/* The cpuset controller holds no masks: every group may use everything. */
extern "C" {
struct cgroup_subsys cpuset_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
	.early_init = true,
	.threaded = true,
};
}
