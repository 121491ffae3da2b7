/* Until return thunks: each thunk and safe-return sequence only returns,
 * and no return is patched to use one, so choosing a mitigation records the
 * choice and nothing more. */
#include <arch/nospec-branch.h>
#include <korvu/compiler.h>

/* Until indirect thunks: the image is built without them, so no site
 * branches through one; the arrays only reserve their places and trap. */
asm(".pushsection .text, \"ax\"\n"
    ".weak __x86_indirect_thunk_array\n"
    ".weak __x86_indirect_call_thunk_array\n"
    ".weak __x86_indirect_jump_thunk_array\n"
    ".weak __x86_indirect_its_thunk_array\n"
    ".balign 64\n"
    "__x86_indirect_thunk_array: .fill 16 * 32, 1, 0xcc\n"
    "__x86_indirect_call_thunk_array: .fill 16 * 32, 1, 0xcc\n"
    "__x86_indirect_jump_thunk_array: .fill 16 * 32, 1, 0xcc\n"
    "__x86_indirect_its_thunk_array: .fill 16 * 64, 1, 0xcc\n"
    ".popsection\n");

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
