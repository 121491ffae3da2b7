/*
 * __put_user_N: one value to user memory. The value comes in RAX and the
 * address in RCX; ECX returns 0 or -EFAULT. RBX is clobbered.
 *
 * The checking forms OR the address with its sign bit spread over all
 * bits: any kernel-half address becomes all ones and faults.
 */
#include <arch/asm.h>

#define EFAULT 14

.macro check_range
	movq	%rcx, %rbx
	sarq	$63, %rbx
	orq	%rbx, %rcx
.endm

.macro put_user name:req, check:req, insn:vararg
	.globl \name
	.type \name, @function
\name:
	.if \check
	check_range
	.endif
	ASM_STAC
1:	\insn
	xorl	%ecx, %ecx
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, __put_user_handle_exception)
	.size \name, . - \name
.endm

	.text
put_user __put_user_1, 1, movb %al, (%rcx)
put_user __put_user_2, 1, movw %ax, (%rcx)
put_user __put_user_4, 1, movl %eax, (%rcx)
put_user __put_user_8, 1, movq %rax, (%rcx)
put_user __put_user_nocheck_1, 0, movb %al, (%rcx)
put_user __put_user_nocheck_2, 0, movw %ax, (%rcx)
put_user __put_user_nocheck_4, 0, movl %eax, (%rcx)
put_user __put_user_nocheck_8, 0, movq %rax, (%rcx)

	.type __put_user_handle_exception, @function
__put_user_handle_exception:
	ASM_CLAC
	movl	$(-EFAULT), %ecx
	ret
	.size __put_user_handle_exception, . - __put_user_handle_exception
