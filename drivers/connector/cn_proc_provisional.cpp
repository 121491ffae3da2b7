/* Until process-event connector: nobody can listen, so identity and name
 * changes, tracer attaches and detaches and core dumps are told to nobody. */
#include <korvu/cn_proc.h>
#include <korvu/compiler.h>

extern "C" {

__weak void proc_id_connector(struct task_struct *task, int which_id) {}

__weak void proc_comm_connector(struct task_struct *task) {}

__weak void proc_ptrace_connector(struct task_struct *task, int which_id) {}

__weak void proc_coredump_connector(struct task_struct *task) {}

} // extern "C"
