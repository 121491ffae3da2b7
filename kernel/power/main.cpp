// System sleep control. So far only the power-management notifier chain:
// subsystems register on it from start-up on; the sleep transitions that
// call it come with suspend and hibernation.
#include <korvu/notifier.h>
#include <korvu/suspend.h>

static BLOCKING_NOTIFIER_HEAD(pm_chain_head);

extern "C" {

int register_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&pm_chain_head, nb);
}

int unregister_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}

int pm_notifier_call_chain(unsigned long val)
{
	return blocking_notifier_call_chain(&pm_chain_head, val, nullptr);
}

} // extern "C"
