// Resource-control (cache allocation and monitoring) detection.
//
// Provisional: resource control does not exist yet; its code replaces this
// file.
#include <arch/processor.h>

extern "C" void resctrl_cpu_detect(struct cpuinfo_x86 *c) {}
