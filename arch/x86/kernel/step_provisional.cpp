/* Until ptrace: a step over a system call ends in a trap signal, as any
 * step does. */
#include <arch/ptrace.h>
#include <korvu/compiler.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>

extern "C" {

/* A step over a system call ends in a trap signal, as any step does. */
__weak void user_single_step_report(struct pt_regs *regs) { send_sig(SIGTRAP, current, 1); }

} // extern "C"
