/* Until wake-up sources: nothing suspends, so no wake-up is ever pending;
 * the first interrupt line that reports one is kept. */
#include <korvu/compiler.h>
#include <korvu/suspend.h>

extern "C" {

__weak unsigned int pm_wakeup_irq;

__weak bool pm_wakeup_pending(void) { return false; }

__weak void pm_system_irq_wakeup(unsigned int irq_number)
{
	if (!pm_wakeup_irq)
		pm_wakeup_irq = irq_number;
}

} // extern "C"
