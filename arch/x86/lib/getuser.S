/*
 * __get_user_N: one value from user memory. The address comes in RAX; EAX
 * returns 0 or -EFAULT and RDX the zero-extended value (0 after a fault).
 *
 * The checking forms clamp an address above USER_PTR_MAX to USER_PTR_MAX
 * without a branch, so that even a mispredicted path never reads kernel
 * memory; the clamped address then faults in the unmapped guard page. The
 * limit is an immediate patched in at start-up.
 */
#include <arch/asm.h>
#include <arch/cpufeatures.h>

#define EFAULT 14

.macro check_range
	movq	$0x0123456789abcdef, %rdx
1:
	.pushsection runtime_ptr_USER_PTR_MAX, "a"
	.balign 4
	.long	1b - 8 - .
	.popsection
	cmp	%rdx, %rax
	cmova	%rdx, %rax
.endm

.macro UACCESS insn:vararg
1:	\insn
	_ASM_EXTABLE_UA(1b, __get_user_handle_exception)
.endm

.macro get_user name:req, check:req, insn:vararg
	.globl \name
	.type \name, @function
\name:
	.if \check
	check_range
	ASM_STAC
	.else
	ASM_STAC
	/* The caller tested the address: fence speculation past it. */
	ALTERNATIVE "", "lfence", X86_FEATURE_LFENCE_RDTSC
	.endif
	UACCESS \insn
	xorl	%eax, %eax
	ASM_CLAC
	ret
	.size \name, . - \name
.endm

	.text
get_user __get_user_1, 1, movzbl (%rax), %edx
get_user __get_user_2, 1, movzwl (%rax), %edx
get_user __get_user_4, 1, movl (%rax), %edx
get_user __get_user_8, 1, movq (%rax), %rdx
get_user __get_user_nocheck_1, 0, movzbl (%rax), %edx
get_user __get_user_nocheck_2, 0, movzwl (%rax), %edx
get_user __get_user_nocheck_4, 0, movl (%rax), %edx
get_user __get_user_nocheck_8, 0, movq (%rax), %rdx

	.type __get_user_handle_exception, @function
__get_user_handle_exception:
	ASM_CLAC
	xorl	%edx, %edx
	movq	$(-EFAULT), %rax
	ret
	.size __get_user_handle_exception, . - __get_user_handle_exception
