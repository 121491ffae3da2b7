/*
 * The return paths of 32-bit signal handlers: the signal frame's return
 * address is one of these. The old-style frame still holds the signal
 * number above the return address, which __kernel_sigreturn drops.
 */
	.text
	.globl __kernel_sigreturn
	.type __kernel_sigreturn, @function
	.balign 16
__kernel_sigreturn:
	popl	%eax
	movl	$119, %eax		/* sigreturn */
	int	$0x80
	.globl vdso32_sigreturn_landing_pad
vdso32_sigreturn_landing_pad:
	nop
	.size __kernel_sigreturn, . - __kernel_sigreturn

	.globl __kernel_rt_sigreturn
	.type __kernel_rt_sigreturn, @function
	.balign 16
__kernel_rt_sigreturn:
	movl	$173, %eax		/* rt_sigreturn */
	int	$0x80
	.globl vdso32_rt_sigreturn_landing_pad
vdso32_rt_sigreturn_landing_pad:
	nop
	.size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn
