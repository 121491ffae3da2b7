// The RDRAND sanity check.
//
// Until RDRAND seeding: the random-number code does not use RDRAND, so
// there is nothing to check.
#include <arch/processor.h>

extern "C" void x86_init_rdrand(struct cpuinfo_x86 *c) {}
