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
