// The processor frequency as /proc/cpuinfo shows it.
//
// Provisional: APERF/MPERF sampling does not exist yet, so every processor
// reports the TSC frequency; the frequency-invariance code replaces this file.
#include <arch/topology.h>
#include <arch/tsc.h>

extern "C" unsigned int arch_freq_get_on_cpu(int cpu) { return tsc_khz; }
