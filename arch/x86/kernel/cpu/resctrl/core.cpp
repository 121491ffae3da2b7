// Resource-control (cache allocation and monitoring) detection.
//
// Until resource control: nothing is detected.
#include <arch/processor.h>

extern "C" void resctrl_cpu_detect(struct cpuinfo_x86 *c) {}
