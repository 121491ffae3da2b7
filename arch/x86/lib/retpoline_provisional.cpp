/* Until return thunks: each thunk and safe-return sequence only returns,
 * and no return is patched to use one, so choosing a mitigation records the
 * choice and nothing more. */
#include <arch/nospec-branch.h>
#include <korvu/compiler.h>

extern "C" {

__weak void __x86_return_thunk(void) {}

__weak void retbleed_return_thunk(void) {}

__weak void call_depth_return_thunk(void) {}

__weak void srso_return_thunk(void) {}

__weak void srso_alias_return_thunk(void) {}

__weak void its_return_thunk(void) {}

__weak void srso_safe_ret(void) {}

__weak void srso_alias_safe_ret(void) {}

} // extern "C"
