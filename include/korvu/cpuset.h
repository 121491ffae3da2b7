/* Processor and memory-node sets of control groups: what other
 * subsystems read of them. */
#pragma once

struct seq_file;
struct task_struct;

extern "C" {
/* The "Mems_allowed" lines of /proc/PID/status. */
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);
}
