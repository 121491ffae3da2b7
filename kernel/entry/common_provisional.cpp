// Stand-ins for services the entry work calls but this kernel does not
// have yet. Each is the honest answer while its feature is missing: with
// no way to install a user probe or a live patch, their work bits are
// never set and these are reached only by mistake.
//
// Replaced by: the user-probe and live-patch cores.
#include <arch/ptrace.h>
#include <korvu/compiler.h>
#include <korvu/sched.h>
#include <korvu/signal.h>

#include "common.h"

extern "C" {

__weak void uprobe_notify_resume(struct pt_regs *regs) {}

__weak void klp_update_patch_state(struct task_struct *task) {}

} // extern "C"
