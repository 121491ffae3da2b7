// Provisional stand-ins for the names of provisional.h, each weak so that
// the real service wins once linked.
//
// Tasklets: one list for the whole machine, run from the tasklet soft
// interrupt; scheduling a scheduled tasklet again does nothing. No
// asynchronous initcalls exist yet, so there is nothing to wait for.
// System-core operations are only listed: nothing suspends the machine
// yet. The wake-up report is kept: the first line that woke the system
// since the last clear.
#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/compiler.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>

#include "provisional.h"

namespace {

/* Touched with interrupts off on the one CPU that schedules tasklets. */
struct tasklet_struct *tasklet_head;
struct tasklet_struct **tasklet_tail = &tasklet_head;
LIST_HEAD(syscore_ops_list);

void tasklet_action(void)
{
	struct tasklet_struct *list;
	unsigned long flags;

	local_irq_save(flags);
	list = tasklet_head;
	tasklet_head = nullptr;
	tasklet_tail = &tasklet_head;
	local_irq_restore(flags);

	while (list) {
		struct tasklet_struct *t = list;

		list = list->next;
		clear_bit(0, &t->state);
		t->callback(t);
	}
}

} // namespace

extern "C" {

__weak void tasklet_schedule(struct tasklet_struct *t)
{
	unsigned long flags;

	if (test_and_set_bit(0, &t->state))
		return;
	local_irq_save(flags);
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	t->next = nullptr;
	*tasklet_tail = t;
	tasklet_tail = &t->next;
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
	local_irq_restore(flags);
}

__weak void async_synchronize_full(void) {}

__weak void register_syscore_ops(struct syscore_ops *ops) { list_add_tail(&ops->node, &syscore_ops_list); }

unsigned int pm_wakeup_irq;

__weak void pm_system_irq_wakeup(unsigned int irq_number)
{
	if (!pm_wakeup_irq)
		pm_wakeup_irq = irq_number;
}

} // extern "C"
