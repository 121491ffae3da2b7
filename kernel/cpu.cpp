// The system-wide processor sets.
//
// The hot-plug state machine that maintains them does not exist yet; until
// it does the boot processor (0) is the only possible, present, active and
// online processor, and set_cpu_online keeps the online count in step.
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/smp.h>

extern "C" {

struct cpumask __cpu_possible_mask = {{1UL}};
struct cpumask __cpu_online_mask = {{1UL}};
struct cpumask __cpu_present_mask = {{1UL}};
struct cpumask __cpu_active_mask = {{1UL}};
struct cpumask __cpu_dying_mask;
atomic_t __num_online_cpus = ATOMIC_INIT(1);

/* Threads per core as the topology reports them. */
unsigned int cpu_smt_num_threads = 1;
unsigned int cpu_smt_max_threads = 1;

/* The count moves only when the bit changed. */
void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

void boot_cpu_init(void)
{
	int cpu = smp_processor_id();

	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
}

void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads)
{
	cpu_smt_max_threads = max_threads;
	cpu_smt_num_threads = num_threads;
}

} // extern "C"
