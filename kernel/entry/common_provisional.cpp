// Stand-ins for services the entry work calls but this kernel does not
// have yet. Each is the honest answer while its feature is missing: with
// no way to install a seccomp filter, a user probe or a live patch, their
// work bits are never set and these are reached only by mistake.
//
// Replaced by: secure computing's filter runner, the single-step report
// of the x86 debug code, and the user-probe and live-patch cores.
#include <arch/ptrace.h>
#include <korvu/compiler.h>
#include <korvu/sched.h>
#include <korvu/signal.h>

#include "common.h"

extern "C" {

/* No filters exist: every call is allowed. */
__weak long __secure_computing(const void *sd) { return 0; }

/* A step over a system call ends in a trap signal, as any step does. */
__weak void user_single_step_report(struct pt_regs *regs) { send_sig(SIGTRAP, current, 1); }

__weak void uprobe_notify_resume(struct pt_regs *regs) {}

__weak void klp_update_patch_state(struct task_struct *task) {}

} // extern "C"
