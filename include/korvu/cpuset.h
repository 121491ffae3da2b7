/* Processor and memory-node sets of control groups: what other
 * subsystems read of them. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/gfp_types.h>
#include <korvu/nodemask.h>

struct pid;
struct pid_namespace;
struct seq_file;
struct task_struct;

extern "C" {
/* The "Mems_allowed" lines of /proc/PID/status. */
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);
/* The "cpuset" file of a process: the path of its cpuset. */
int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk);
/* Cpusets: widen p's mask to its set's when nothing it allows can run it
 * (true if widened); p's set's CPUs; the active CPUs changed; rebuild the
 * domains at the next update. */
bool cpuset_cpus_allowed_fallback(struct task_struct *p);
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask);
void cpuset_update_active_cpus(void);
void cpuset_force_rebuild(void);
/* Rebuilds the partitions from the cpuset hierarchy. */
void rebuild_sched_domains(void);
/* Serialises policy changes against cpuset changes of deadline tasks. */
void cpuset_lock(void);
void cpuset_unlock(void);
void cpuset_callback_lock_irq(void);
void cpuset_callback_unlock_irq(void);
/* Start-up: the root's masks before the other processors run, then the
 * active processors and the migration queue once they are up. */
int cpuset_init(void);
void cpuset_init_smp(void);
/* The nodes p's set may use now; whether a processor is isolated; whether
 * the current task's set is having its memory policies rebound. */
nodemask_t cpuset_mems_allowed(struct task_struct *p);
/* Whether an allocation for the current task may take memory of node
 * under these flags; asked only while cpusets are in use. */
bool cpuset_node_allowed(int node, gfp_t gfp_mask);
/* 1 when the two tasks' cpusets share a memory node. */
int cpuset_mems_allowed_intersects(struct task_struct *tsk1, struct task_struct *tsk2);
bool cpuset_cpu_is_isolated(int cpu);
/* Cpusets online besides the root. */
extern int nr_cpusets_online;
bool current_cpuset_is_being_rebound(void);
}

/* While only the root exists no task's memory is limited. */
static inline bool cpusets_enabled(void) { return READ_ONCE(nr_cpusets_online) > 0; }
