// Provisional stand-ins for the names of provisional.h, each weak so that
// the real service wins once linked.
//
// System-core operations are only listed: nothing suspends the machine
// yet. The wake-up report is kept: the first line that woke the system
// since the last clear.
#include <korvu/compiler.h>
#include <korvu/list.h>

#include "provisional.h"

namespace {

LIST_HEAD(syscore_ops_list);

} // namespace

extern "C" {

__weak void register_syscore_ops(struct syscore_ops *ops) { list_add_tail(&ops->node, &syscore_ops_list); }

unsigned int pm_wakeup_irq;

__weak void pm_system_irq_wakeup(unsigned int irq_number)
{
	if (!pm_wakeup_irq)
		pm_wakeup_irq = irq_number;
}

} // extern "C"
