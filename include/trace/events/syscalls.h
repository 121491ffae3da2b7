/* The system-call entry and exit tracepoints, hit for tasks whose
 * syscall work asks for them (every task while one has a probe). The
 * per-call events of system "syscalls" hang on them
 * (kernel/trace/trace_syscalls.cpp). */
#pragma once

#include <korvu/tracepoint.h>

struct pt_regs;

DECLARE_TRACE(sys_enter, TP_PROTO(struct pt_regs *regs, long id), TP_ARGS(regs, id));
DECLARE_TRACE(sys_exit, TP_PROTO(struct pt_regs *regs, long ret), TP_ARGS(regs, ret));
