/* Emulation of the five instructions that user-mode instruction
 * prevention turns into general-protection faults. */
#pragma once

#include <arch/ptrace.h>
#include <korvu/compiler.h>

extern "C" {
bool fixup_umip_exception(struct pt_regs *regs);
__printf(3, 4) void umip_printk(const struct pt_regs *regs, const char *log_lvl, const char *fmt, ...);
}
