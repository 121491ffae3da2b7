// Sending fault signals to the current task.
//
// Provisional: tasks and signal delivery do not exist yet. The only context
// that runs is the boot task, a kernel context, and kernel contexts ignore
// signals, so a fault signal sent to it is dropped. The processes subsystem
// replaces this file.
#include <korvu/signal.h>

extern "C" {

int force_sig(int sig) { return 0; }

int force_sig_fault(int sig, int code, void *addr) { return 0; }

} // extern "C"
