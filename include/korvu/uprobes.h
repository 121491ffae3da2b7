/* User-space probes: the work they leave for the return to user mode. */
#pragma once

#include <korvu/types.h>

struct pt_regs;

extern "C" {
void uprobe_notify_resume(struct pt_regs *regs);
}
