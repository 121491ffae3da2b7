// Thermal monitoring.
//
// Provisional: thermal interrupts do not exist yet; the thermal code
// replaces this file.
#include <arch/processor.h>

extern "C" void intel_init_thermal(struct cpuinfo_x86 *c) {}
