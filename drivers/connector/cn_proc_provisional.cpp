/* Until the netlink connector: there is no connector to carry process
 * events and no listener for them, so name changes, tracer attaches and
 * detaches and core dumps are not reported anywhere. */
#include <korvu/cn_proc.h>

extern "C" {

void proc_comm_connector(struct task_struct *task) {}

void proc_ptrace_connector(struct task_struct *task, int which_id) {}

void proc_coredump_connector(struct task_struct *task) {}

} // extern "C"
