// The system-call tracepoints on the host: the shared entry code calls
// them, while their per-call events live in the image only
// (kernel/trace/trace_syscalls.cpp), so the host defines them bare.
#include <arch/ptrace.h>
#include <trace/events/syscalls.h>

DEFINE_TRACE(sys_enter, TP_PROTO(struct pt_regs *regs, long id), TP_ARGS(regs, id));
DEFINE_TRACE(sys_exit, TP_PROTO(struct pt_regs *regs, long ret), TP_ARGS(regs, ret));
