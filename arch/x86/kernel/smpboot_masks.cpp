// The processor-relation masks and the set of processors whose masks are
// linked, made with the per-CPU areas (the masks themselves are allocated
// and linked with SMP preparation and each processor's start,
// smpboot.cpp).
#include <arch/smp.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/percpu.h>
#include <korvu/sched/topology.h>

extern "C" {

DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_sibling_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_core_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_die_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_llc_shared_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_l2c_shared_map);

struct cpumask *cpu_sibling_setup_mask;

void __init setup_cpu_local_masks(void) { alloc_bootmem_cpumask_var(&cpu_sibling_setup_mask); }

/* The scheduler's levels: threads of a core, the processors behind one
 * level-2 cache, and those behind one last-level cache. */
const struct cpumask *cpu_smt_mask(int cpu) { return per_cpu(cpu_sibling_map, cpu); }
const struct cpumask *cpu_clustergroup_mask(int cpu) { return per_cpu(cpu_l2c_shared_map, cpu); }
const struct cpumask *cpu_coregroup_mask(int cpu) { return per_cpu(cpu_llc_shared_map, cpu); }

} // extern "C"
