// The system's masks of possible, present, online and active processors.
//
// Provisional: CPU hot-plug does not exist yet; what is here are the masks
// and the boot processor's entry into them.
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/smp.h>

extern "C" {

struct cpumask __cpu_possible_mask;
struct cpumask __cpu_online_mask;
struct cpumask __cpu_present_mask;
struct cpumask __cpu_active_mask;

/* Threads per core as the topology reports them. */
unsigned int cpu_smt_num_threads = 1;
unsigned int cpu_smt_max_threads = 1;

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
