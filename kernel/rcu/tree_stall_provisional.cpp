// Provisional stand-ins for the tracer and the KVM guest support that RCU's
// stall reports call (see tree_stall_provisional.h). There is no trace
// buffer yet, so there is nothing to stop or dump; and no KVM clock reports
// a host pause yet, so none is ever seen. The tracer and the guest support
// replace these with their own definitions.
#include <korvu/compiler.h>

#include "tree_stall_provisional.h"

extern "C" {

__weak void tracing_off(void) {}

__weak void ftrace_dump(int oops_dump_mode) {}

__weak bool kvm_check_and_clear_guest_paused(void) { return false; }

} // extern "C"
