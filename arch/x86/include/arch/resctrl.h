/* Resource control (cache and memory-bandwidth allocation), as /proc asks
 * of it. */
#pragma once

struct pid;
struct pid_namespace;
struct seq_file;
struct task_struct;

extern "C" {
/* The "cpu_resctrl_groups" file of a process: its control and monitoring
 * groups. */
int proc_resctrl_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk);
}
