/* Shared between the system-call entry and its tests. */
#pragma once

struct pt_regs;

/* Whether a frame may leave through SYSRET: it must restore exactly what
 * the frame holds, and do so safely. */
bool syscall_sysret_allowed(const struct pt_regs *regs);
