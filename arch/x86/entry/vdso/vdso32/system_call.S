/*
 * __kernel_vsyscall: the system-call entry of 32-bit programs. The number
 * is in EAX and the arguments in EBX, ECX, EDX, ESI, EDI and EBP, as for
 * INT 0x80; ECX, EDX and EBP are saved here so that the kernel's fast
 * entries may use them. Every entry returns to int80_landing_pad: the
 * SYSENTER and 32-bit SYSCALL paths are sent there by the kernel, with
 * the sixth argument read from the word the stack pointer addresses.
 *
 * This image always makes the call with INT 0x80; the fast instructions
 * are reached by programs that save the same three words and jump to the
 * kernel with SYSENTER (stack pointer in EBP) or SYSCALL (second argument
 * in EBP).
 */
	.text
	.globl __kernel_vsyscall
	.type __kernel_vsyscall, @function
	.balign 16
__kernel_vsyscall:
	pushl	%ecx
	pushl	%edx
	pushl	%ebp
	int	$0x80
	.globl int80_landing_pad
int80_landing_pad:
	popl	%ebp
	popl	%edx
	popl	%ecx
	ret
	.size __kernel_vsyscall, . - __kernel_vsyscall

	/* The image's own clock functions call it under this name, which
	 * the linker resolves inside the image. */
	.globl vdso32_vsyscall
	.hidden vdso32_vsyscall
	.set vdso32_vsyscall, __kernel_vsyscall
