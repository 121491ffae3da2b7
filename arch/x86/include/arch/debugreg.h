/* The debug registers: the bits of DR6 and DR7 and the per-CPU copy of the
 * enables the breakpoint code programmed. */
#pragma once

#include <arch/special_insns.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

#define DR_TRAP0 0x1
#define DR_TRAP_BITS 0xfUL
#define DR_BUS_LOCK (1UL << 11)
#define DR_STEP (1UL << 14)
/* The value DR6 holds with no condition present; set bits read as 1. */
#define DR6_RESERVED 0xFFFF0FF0UL
#define DR7_RESET_VALUE 0x400UL
#define DR_GLOBAL_ENABLE_MASK 0xAAUL
#define DR_GLOBAL_SLOWDOWN 0x200UL /* the global-exact bit */
#define DR_CONTROL_SHIFT 16
#define DR_CONTROL_SIZE 4
#define DR_ENABLE_SIZE 2
/* The reserved control bits 10-15 of DR7. */
#define DR_CONTROL_RESERVED 0xFC00UL

#define HBP_NUM 4

/* The DEBUGCTL bit that turns single-step into branch-step. */
#define DEBUGCTLMSR_BTF (1UL << 1)

extern "C" {
DECLARE_PER_CPU(unsigned long, cpu_dr7);
}

static inline bool hw_breakpoint_active(void) { return __this_cpu_read(cpu_dr7) & DR_GLOBAL_ENABLE_MASK; }

static inline void set_debugreg(unsigned long val, int reg) { native_set_debugreg(reg, val); }
static inline unsigned long get_debugreg(int reg) { return native_get_debugreg(reg); }
