/* System sleep: what other subsystems see of it. For now only the
 * power-management notifier chain, which tells them that a transition
 * starts and ends. */
#pragma once

#include <korvu/notifier.h>

/* The events of the power-management chain. */
enum {
	PM_NOTIFY_HIBERNATION_PREPARE = 1, /* before the image is made */
	PM_NOTIFY_POST_HIBERNATION = 2, /* afterwards, or on failure */
	PM_NOTIFY_SUSPEND_PREPARE = 3, /* before tasks are frozen */
	PM_NOTIFY_POST_SUSPEND = 4, /* after tasks are thawed, or on failure */
	PM_NOTIFY_RESTORE_PREPARE = 5, /* before an image is restored */
	PM_NOTIFY_POST_RESTORE = 6, /* on failure or release */
};

extern "C" {
/* Adds a block to the chain, ordered by its priority: 0 or the chain's
 * error. */
int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
/* Calls every block with the event: the last block's result. */
int pm_notifier_call_chain(unsigned long val);
/* Whether a wake-up event arrived that should abort a sleep transition. */
bool pm_wakeup_pending(void);
/* An interrupt line reports a wake-up; the first since the last clear is
 * kept in pm_wakeup_irq (0: none). */
void pm_system_irq_wakeup(unsigned int irq_number);
extern unsigned int pm_wakeup_irq;
/* Writes memory to disk and powers off: 0 after the resume, or an error. */
int hibernate(void);
/* Serialises the stop sequences against suspend and hibernation. */
extern struct mutex system_transition_mutex;
}
