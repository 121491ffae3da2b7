/* Until process-event connector: nobody can listen, so an identity change
 * is told to nobody. */
#include <korvu/cn_proc.h>
#include <korvu/compiler.h>

extern "C" {

/* Until the process-event connector: nobody listens. */
__weak void proc_id_connector(struct task_struct *task, int which_id) {}

} // extern "C"
