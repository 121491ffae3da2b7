// Provisional stand-ins for the names of provisional.h, each weak so that
// the real service wins once linked.
//
// The wake-up report is kept: the first line that woke the system since
// the last clear.
#include <korvu/compiler.h>

#include "provisional.h"

extern "C" {

unsigned int pm_wakeup_irq;

__weak void pm_system_irq_wakeup(unsigned int irq_number)
{
	if (!pm_wakeup_irq)
		pm_wakeup_irq = irq_number;
}

} // extern "C"
