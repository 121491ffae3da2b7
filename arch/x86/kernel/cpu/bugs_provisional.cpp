// Provisional stand-ins for what the mitigation code reads from services
// that do not exist yet:
// - sysctl_unprivileged_bpf_disabled: the BPF system call's sysctl, at its
//   initial value 2 (unprivileged BPF disabled);
// - the return thunks and safe-RET sequences of the entry code, which code
//   patching will route returns through; they only return, and no return is
//   patched to use them yet, so choosing one records the choice and nothing
//   more.
#include <arch/nospec-branch.h>
#include <korvu/compiler.h>
#include <korvu/jump_label.h>

extern "C" {

__weak int sysctl_unprivileged_bpf_disabled = 2;

__weak void __x86_return_thunk(void) {}
__weak void retbleed_return_thunk(void) {}
__weak void call_depth_return_thunk(void) {}
__weak void srso_return_thunk(void) {}
__weak void srso_alias_return_thunk(void) {}
__weak void its_return_thunk(void) {}
__weak void srso_safe_ret(void) {}
__weak void srso_alias_safe_ret(void) {}

} // extern "C"
