// Whether the lock-debugging reports can still be trusted.
//
// This build validates no lock dependencies at run time; the switch still
// exists because taints and oopses turn it off and say so.
#include <korvu/panic.h>

extern "C" {

int debug_locks = 1;

/* Turns lock debugging off; 1 when it was on. */
int debug_locks_off(void) { return __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST); }

} // extern "C"
