// Thermal monitoring.
//
// Until thermal interrupts: nothing is set up.
#include <arch/processor.h>

extern "C" void intel_init_thermal(struct cpuinfo_x86 *c) {}
