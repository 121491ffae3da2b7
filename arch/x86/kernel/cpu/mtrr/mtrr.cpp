// Memory-type range registers and the PAT.
//
// Until MTRR handling: the firmware's MTRR and PAT settings are kept and
// not managed, so neither is marked in use and the cache-control bracket
// has nothing to program.
#include <arch/mtrr.h>

extern "C" {

unsigned int memory_caching_control;

void mtrr_bp_init(void) {}
void mtrr_disable(void) {}
void mtrr_enable(void) {}
void mtrr_generic_set_state(void) {}
void pat_bp_init(void) {}
void pat_cpu_init(void) {}

} // extern "C"
