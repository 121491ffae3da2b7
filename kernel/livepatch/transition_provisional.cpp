/* Until live patching: no patch is ever in transition, so a task has no
 * state to update. */
#include <korvu/compiler.h>
#include <korvu/livepatch.h>

extern "C" {

__weak void klp_update_patch_state(struct task_struct *task) {}

} // extern "C"
