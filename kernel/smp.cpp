// The number of processor IDs and the "maxcpus=" limit.
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/threads.h>

extern "C" {

unsigned int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;

/* One above the highest possible processor. */
void setup_nr_cpu_ids(void)
{
	unsigned int last = 0;

	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			last = cpu;
	nr_cpu_ids = last + 1;
}

} // extern "C"

static int __init maxcpus(char *str)
{
	unsigned int n;

	if (str && !kstrtouint(str, 0, &n))
		setup_max_cpus = n;
	return 0;
}
early_param("maxcpus", maxcpus);

/*
 * Cross-CPU function calls.
 *
 * Provisional: only the boot processor runs, so a call for it runs here
 * with interrupts off and a call for any other processor finds it offline.
 * The cross-call code replaces these.
 */
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/smp.h>

extern "C" {

int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
	unsigned long flags;

	if (cpu != smp_processor_id())
		return -ENXIO;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}

/* The processors of the mask other than this one. */
void smp_call_function_many(const struct cpumask *mask, void (*func)(void *info), void *info,
			    bool wait)
{
}

void on_each_cpu(void (*func)(void *info), void *info, int wait)
{
	unsigned long flags;

	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

} // extern "C"
