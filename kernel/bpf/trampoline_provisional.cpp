/* Until the trampoline manager: no task keeps a BPF run context, so no
 * task is ever inside one. */
#include <korvu/bpf.h>
#include <korvu/compiler.h>

extern "C" {

__weak bool has_current_bpf_ctx(void) { return false; }

} // extern "C"
