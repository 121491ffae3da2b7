// The memory nodes a task may allocate from, as /proc/PID/status shows
// them.
//
// Provisional: there are no cpusets yet, so every task may use every node
// that has memory. The cpuset code replaces this file with the task's own
// set.
#include <korvu/cpuset.h>
#include <korvu/nodemask.h>
#include <korvu/seq_file.h>

extern "C" void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
	const nodemask_t *mems = &node_states[N_MEMORY];

	seq_printf(m, "Mems_allowed:\t%*pb\n", (int)nr_node_ids, mems->bits);
	seq_printf(m, "Mems_allowed_list:\t%*pbl\n", (int)nr_node_ids, mems->bits);
}
