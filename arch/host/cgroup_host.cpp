// The controllers that reach into the scheduler and the task freezer,
// which host programs do not have: the cpuset and the version-1 freezer
// controllers keep an empty state, every task may run on every possible
// processor and use every node with memory, any change of the active
// processors rebuilds the one scheduling partition, and no task freezes.
#include <korvu/cgroup.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/cpuset.h>
#include <korvu/nodemask.h>
#include <korvu/sched/topology.h>
#include <korvu/seq_file.h>

extern "C" {

struct cgroup_subsys cpuset_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
	.early_init = true,
	.threaded = true,
};

struct cgroup_subsys freezer_cgrp_subsys = {
	.css_alloc = cgroup_plain_css_alloc,
	.css_free = cgroup_plain_css_free,
};

bool cgroup_freezing(struct task_struct *task) { return false; }

int cpuset_init(void) { return 0; }
void cpuset_init_smp(void) {}

void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
	const nodemask_t *mems = &node_states[N_MEMORY];

	seq_printf(m, "Mems_allowed:\t%*pb\n", (int)nr_node_ids, mems->bits);
	seq_printf(m, "Mems_allowed_list:\t%*pbl\n", (int)nr_node_ids, mems->bits);
}

int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk)
{
	seq_puts(m, "/\n");
	return 0;
}

bool cpuset_cpus_allowed_fallback(struct task_struct *p) { return false; }
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask) { cpumask_copy(mask, cpu_possible_mask); }
void cpuset_update_active_cpus(void) { partition_sched_domains(1, nullptr, nullptr); }
void cpuset_force_rebuild(void) {}

void rebuild_sched_domains(void)
{
	cpus_read_lock();
	partition_sched_domains(1, nullptr, nullptr);
	cpus_read_unlock();
}

void cpuset_lock(void) {}
void cpuset_unlock(void) {}
void cpuset_callback_lock_irq(void) {}
void cpuset_callback_unlock_irq(void) {}
nodemask_t cpuset_mems_allowed(struct task_struct *p) { return node_states[N_MEMORY]; }
/* Host programs have the root cpuset alone. */
int nr_cpusets_online;
bool cpuset_node_allowed(int node, gfp_t gfp_mask) { return true; }
int cpuset_mems_allowed_intersects(struct task_struct *tsk1, struct task_struct *tsk2) { return 1; }
bool cpuset_cpu_is_isolated(int cpu) { return false; }
bool current_cpuset_is_being_rebound(void) { return false; }

} // extern "C"
