// The processor frequency as /proc/cpuinfo shows it.
//
// Until APERF/MPERF sampling: every processor reports the TSC frequency.
#include <arch/topology.h>
#include <arch/tsc.h>

extern "C" unsigned int arch_freq_get_on_cpu(int cpu) { return tsc_khz; }
