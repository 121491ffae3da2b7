/* The x86 trampoline of a static call: a 5-byte JMP to the target (or a
 * RET with INT3 padding) followed by the signature 0F B9 CC (UD1, INT3),
 * which marks it as a trampoline. Included by <korvu/static_call.h> only. */
#pragma once

#define __ARCH_DEFINE_STATIC_CALL_TRAMP(name, insns)                         \
	asm(".pushsection .static_call.text, \"ax\"\n\t"                     \
	    ".align 4\n\t"                                                   \
	    ".globl " STATIC_CALL_TRAMP_STR(name) "\n\t"                     \
	    STATIC_CALL_TRAMP_STR(name) ":\n\t"                              \
	    insns "\n\t"                                                     \
	    ".byte 0x0f, 0xb9, 0xcc\n\t"                                     \
	    ".type " STATIC_CALL_TRAMP_STR(name) ", @function\n\t"           \
	    ".size " STATIC_CALL_TRAMP_STR(name) ", . - " STATIC_CALL_TRAMP_STR(name) "\n\t" \
	    ".popsection\n\t");

#define ARCH_DEFINE_STATIC_CALL_TRAMP(name, func) \
	__ARCH_DEFINE_STATIC_CALL_TRAMP(name, ".byte 0xe9; .long " #func " - (. + 4)")
#define ARCH_DEFINE_STATIC_CALL_NULL_TRAMP(name) \
	__ARCH_DEFINE_STATIC_CALL_TRAMP(name, "ret; int3; int3; int3; int3")
#define ARCH_DEFINE_STATIC_CALL_RET0_TRAMP(name) \
	__ARCH_DEFINE_STATIC_CALL_TRAMP(name, ".byte 0xe9; .long __static_call_return0 - (. + 4)")

#define STATIC_CALL_TRAMP_ADDR(name) ((void *)&STATIC_CALL_TRAMP(name))
#define static_call(name) (&STATIC_CALL_TRAMP(name))
/* A call whose key may be null: the trampoline returns at once. */
#define static_call_cond(name) (&STATIC_CALL_TRAMP(name))
