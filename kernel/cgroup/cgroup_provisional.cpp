/* Until control groups: no hierarchy is mounted, so a process's "cgroup"
 * file has no lines. */
#include <korvu/cgroup.h>
#include <korvu/compiler.h>

extern "C" {

__weak int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk) { return 0; }

} // extern "C"
