// The processor frequency as /proc/cpuinfo shows it.
//
// Provisional: APERF/MPERF sampling does not exist yet, so every processor
// reports the TSC frequency; the frequency-invariance code replaces this file.
extern "C" {

extern unsigned int tsc_khz;

unsigned int arch_freq_get_on_cpu(int cpu) { return tsc_khz; }

} // extern "C"
