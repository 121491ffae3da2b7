/* Until resource control: there are no resource groups, so a process's
 * "cpu_resctrl_groups" file is empty. */
#include <arch/resctrl.h>
#include <korvu/compiler.h>

extern "C" {

__weak int proc_resctrl_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk) { return 0; }

} // extern "C"
