// The hot-plug ladder of the host build's simulated processors. A host
// program has one copy of each static per-CPU variable, whatever the
// processor, so each simulated processor gets its record here; and it has
// no hot-plug threads, stop-machine or second processor to run a walk, so
// the ladder has no callbacks of its own (tests hang theirs) and no
// processor can be started or stopped.
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/errno.h>
#include <korvu/cpumask.h>

#include "../../kernel/cpu_internal.h"

#define CPUHP_STEP(state, name, cant_stop, startup, teardown) {state, name, cant_stop, nullptr, nullptr},
constinit cpuhp_step_table cpuhp_hp_states = cpuhp_builtin_table({CPUHP_BUILTIN_STEPS(CPUHP_STEP)});
#undef CPUHP_STEP

namespace {
struct HostRecords {
	struct cpuhp_cpu_state cpu[NR_CPUS];

	constexpr HostRecords() : cpu{}
	{
		for (struct cpuhp_cpu_state &st : cpu)
			st.fail = CPUHP_INVALID;
	}
};
constinit HostRecords host_cpuhp_state;
} // namespace

extern "C" struct cpuhp_cpu_state *cpuhp_get_cpu_state(unsigned int cpu) { return &host_cpuhp_state.cpu[cpu]; }

/* A processor below its target cannot be started and none can be stopped. */
extern "C" int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	int ret = 0;

	cpus_write_lock();
	if (!cpu_present(cpu))
		ret = -EINVAL;
	else if (cpuhp_get_cpu_state(cpu)->state < target)
		ret = -ENODEV;
	cpus_write_unlock();
	return ret;
}

extern "C" int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target)
{
	if (cpu_hotplug_offline_disabled)
		return -EOPNOTSUPP;
	return -EBUSY;
}
