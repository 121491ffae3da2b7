// The CPU timers' share of every tick, in guest instructions: the check of
// a task with nothing armed, which is what almost every tick finds.
#include <korvu/irqflags.h>
#include <korvu/kbench.h>
#include <korvu/posix-timers.h>

KBENCH(run_posix_cpu_timers_nothing_armed, 10000)
{
	unsigned long flags;

	local_irq_save(flags);
	for (unsigned long i = 0; i < b->ops; i++)
		run_posix_cpu_timers();
	local_irq_restore(flags);
}
