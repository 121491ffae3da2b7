/* The running processor's number. */
#pragma once

#include <arch/smp.h>
#include <korvu/preempt.h>

#define smp_processor_id() raw_smp_processor_id()
/* The running processor, kept until put_cpu(): pre-emption is off. */
#define get_cpu()                          \
	({                                 \
		preempt_disable();         \
		smp_processor_id();        \
	})
#define put_cpu() preempt_enable()

struct cpumask;

extern "C" {
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, void (*func)(void *info), void *info,
			    bool wait);
void on_each_cpu(void (*func)(void *info), void *info, int wait);

/* The CPUs start-up may bring up ("maxcpus="), and the platform's
 * preparation for bringing them up, run once by kernel_init. */
extern unsigned int setup_max_cpus;
void smp_prepare_cpus(unsigned int max_cpus);
}
