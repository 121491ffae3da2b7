/* The system-call wrapper of the tracepoint benchmark, which the patching
 * tests also run with a probe attached. */
#pragma once

#include <arch/ptrace.h>
#include <korvu/tracepoint.h>

/* Traced as a system-call entry event is: the caller's registers and the
 * call's number. */
DECLARE_TRACE(tracepoint_kbench_sys_enter, TP_PROTO(const struct pt_regs *regs, long id), TP_ARGS(regs, id));

/* getppid: no arguments, no lock, the same work every time. */
static constexpr unsigned int tracepoint_kbench_nr_getppid = 110;

/* getppid through the 64-bit call table after the entry event; regs must
 * be the calling task's own (task_pt_regs(current)), as at system-call
 * entry. */
long tracepoint_kbench_syscall_traced(const struct pt_regs *regs);
