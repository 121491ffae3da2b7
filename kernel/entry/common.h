/* Steps of the generic entry code shared by its callers in this directory
 * and by the architecture's system-call entry. */
#pragma once

#include <korvu/context_tracking.h>
#include <arch/ptrace.h>
#include <korvu/livepatch.h>
#include <korvu/seccomp.h>
#include <korvu/uprobes.h>

struct pt_regs;

/* Leaves the user context for the kernel's; interrupts are still off.
 * Inline: every entry from user mode runs it. */
inline void enter_from_user_mode(struct pt_regs *regs)
{
	if (context_tracking_enabled())
		__ct_user_exit(CT_STATE_USER);
}

void exit_to_user_mode_prepare(struct pt_regs *regs);
void exit_to_user_mode(void);
void resume_user_mode_work(struct pt_regs *regs);
