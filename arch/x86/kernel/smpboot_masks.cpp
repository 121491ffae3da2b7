// The set of processors whose relation masks are linked, made with the
// per-CPU areas (the masks themselves come with SMP preparation,
// smpboot.cpp).
#include <arch/smp.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>

extern "C" {

struct cpumask *cpu_sibling_setup_mask;

void __init setup_cpu_local_masks(void) { alloc_bootmem_cpumask_var(&cpu_sibling_setup_mask); }

} // extern "C"
