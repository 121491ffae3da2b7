// Host stand-ins for the x86 side of tracing and dispatch that the shared
// entry and dispatch code call: the image has the real ones in
// arch/x86/kernel/ptrace.cpp and the vDSO code; the host has no user mode
// to step through and no vDSO.
#include <arch/regset.h>
#include <arch/vdso.h>
#include <korvu/sched.h>
#include <korvu/signal.h>

extern "C" {

void user_single_step_report(struct pt_regs *regs) { send_sig(SIGTRAP, current, 1); }

bool arch_syscall_is_vdso_sigreturn(struct pt_regs *regs) { return false; }

} // extern "C"
