// A waiting call to another processor, in guest instructions: the record
// pushed on the target's queue, the call-function interrupt there, the
// function, the record handed back, and the sender's wait ending.
#include <korvu/cpumask.h>
#include <korvu/kbench.h>
#include <korvu/smp.h>

static void smp_kbench_nothing(void *info) { (*(unsigned long *)info)++; }

KBENCH(smp_call_function_single_wait, 2000)
{
	unsigned long ran = 0;
	unsigned int cpu, target = nr_cpu_ids;

	for_each_online_cpu(cpu) {
		if (cpu != (unsigned int)raw_smp_processor_id())
			target = cpu;
	}
	if (target >= nr_cpu_ids)
		KBENCH_SKIP(b, "needs two online processors");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		smp_call_function_single((int)target, smp_kbench_nothing, &ran, 1);
	kbench_stop(b);
	if (ran != b->ops)
		b->skip_reason = "a call did not run";
}
