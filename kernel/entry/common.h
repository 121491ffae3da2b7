/* Steps of the generic entry code shared by its callers in this directory
 * and by the architecture's system-call entry. */
#pragma once

#include <korvu/context_tracking.h>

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

/* Stand-ins for services this kernel does not have yet (see
 * common_provisional.cpp). */
extern "C" {
void uprobe_notify_resume(struct pt_regs *regs);
void klp_update_patch_state(struct task_struct *task);
}
