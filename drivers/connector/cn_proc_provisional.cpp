/* Until process-event connector: nobody can listen, so an identity change
 * is told to nobody. */
#include <korvu/cn_proc.h>
#include <korvu/compiler.h>

extern "C" {

/* Stand-in until the process-event connector exists: nobody listens. */
__weak void proc_id_connector(struct task_struct *task, int which_id) {}

} // extern "C"
