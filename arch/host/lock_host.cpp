// The locks' processor numbers in host programs: each thread takes the
// first free slot the first time it asks and gives it back when it ends.
#include <arch/lock_cpu.h>
#include <arch/special_insns.h>

#include <sched.h>

namespace {

bool host_cpu_taken[LOCK_HOST_CPUS];

struct HostCpu {
	int cpu = -1;

	~HostCpu()
	{
		if (cpu >= 0)
			__atomic_store_n(&host_cpu_taken[cpu], false, __ATOMIC_RELEASE);
	}

	int get()
	{
		for (int i = 0; cpu < 0; i = (i + 1) % LOCK_HOST_CPUS)
			if (!__atomic_exchange_n(&host_cpu_taken[i], true, __ATOMIC_ACQUIRE))
				cpu = i;
		return cpu;
	}
};

thread_local HostCpu host_cpu;

} // namespace

extern "C" {
void (*lock_host_relax)(void);

int lock_host_cpu(void) { return host_cpu.get(); }

void host_yield(void) { sched_yield(); }
}
