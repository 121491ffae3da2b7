// The RDRAND sanity check.
//
// Provisional: the random-number code does not use RDRAND yet, so there is
// nothing to check; the real check replaces this file.
#include <arch/processor.h>

extern "C" void x86_init_rdrand(struct cpuinfo_x86 *c) {}
