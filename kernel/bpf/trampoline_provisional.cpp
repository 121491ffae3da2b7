/* Until the trampoline manager: no program runs with a run context
 * installed on its task, so no task is ever inside one. */
#include <korvu/bpf.h>
#include <korvu/compiler.h>

extern "C" __weak bool has_current_bpf_ctx(void) { return false; }
