// The idle routine.
//
// Provisional: there is no idle loop yet; the thread code replaces this
// file.
extern "C" void select_idle_routine(void) {}
