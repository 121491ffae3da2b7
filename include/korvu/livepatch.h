/* Live patching: a task's move to the patched state. */
#pragma once

#include <korvu/types.h>

struct task_struct;

extern "C" {
void klp_update_patch_state(struct task_struct *task);
}
