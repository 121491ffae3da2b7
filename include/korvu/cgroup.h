/* Control groups, as the rest of the system asks of them. */
#pragma once

struct pid;
struct pid_namespace;
struct seq_file;
struct task_struct;

extern "C" {
/* The "cgroup" file of a process: one line per hierarchy it belongs to. */
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk);
}
