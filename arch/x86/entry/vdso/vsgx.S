/*
 * __vdso_sgx_enter_enclave: enters an enclave (EENTER) or resumes one
 * (ERESUME) and reports how it left, in the caller's run record:
 *
 *	int __vdso_sgx_enter_enclave(unsigned long rdi, unsigned long rsi,
 *				     unsigned long rdx, unsigned int leaf,
 *				     unsigned long r8, unsigned long r9,
 *				     struct sgx_enclave_run *run);
 *
 * The run record (256 bytes): tcs at 0, function at 8, exception vector
 * at 12, exception error code at 14, exception address at 16, user
 * handler at 24, user data at 32; bytes 40 to 255 must be zero.
 *
 * A fault of the ENCLU instruction itself (the enclave raised an
 * exception, or the processor has no enclaves) does not become a signal:
 * the kernel's fix-up sends it to .Lhandle_exception with the trap number,
 * error code and fault address in RDI, RSI and RDX.
 */

#define RUN_TCS		0
#define RUN_FUNCTION	8
#define RUN_VECTOR	12
#define RUN_ERROR_CODE	14
#define RUN_ADDRESS	16
#define RUN_HANDLER	24
#define RUN_RESERVED	40
#define RUN_SIZE	256

#define EENTER	2
#define ERESUME	3
#define EEXIT	4

	.text
	.globl	__vdso_sgx_enter_enclave
	.type	__vdso_sgx_enter_enclave, @function
	.balign	16
__vdso_sgx_enter_enclave:
	.cfi_startproc
	push	%rbp
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %rbp, 0
	mov	%rsp, %rbp
	.cfi_def_cfa_register %rbp
	push	%rbx
	.cfi_rel_offset %rbx, -8

.Lenter_enclave:
	/* Only EENTER and ERESUME enter. */
	cmp	$EENTER, %ecx
	jb	.Linvalid_input
	cmp	$ERESUME, %ecx
	ja	.Linvalid_input

	/* The run record is the seventh argument, above the return address. */
	mov	16(%rbp), %rax
	mov	$RUN_RESERVED, %r10
1:	cmpq	$0, (%rax, %r10)
	jne	.Linvalid_input
	add	$8, %r10
	cmp	$RUN_SIZE, %r10
	jb	1b

	mov	%ecx, %eax
	mov	16(%rbp), %rbx
	mov	RUN_TCS(%rbx), %rbx
	/* An asynchronous exit comes back to ENCLU, which resumes. */
	lea	.Lasync_exit_pointer(%rip), %rcx
.Lasync_exit_pointer:
.Lenclu_eenter_eresume:
	.byte	0x0f, 0x01, 0xd7	/* enclu */

	/* EEXIT lands here. */
	mov	16(%rbp), %rbx
	movl	$EEXIT, RUN_FUNCTION(%rbx)

.Lhandle_exit:
	cmpq	$0, RUN_HANDLER(%rbx)
	jne	.Linvoke_userspace_handler
	xor	%eax, %eax

.Lout:
	mov	-8(%rbp), %rbx
	leave
	.cfi_def_cfa %rsp, 8
	ret
	.cfi_def_cfa %rbp, 16

.Linvalid_input:
	mov	$(-22), %eax		/* -EINVAL */
	jmp	.Lout

.Lhandle_exception:
	/* EAX still holds the leaf that faulted. */
	mov	16(%rbp), %rbx
	mov	%eax, RUN_FUNCTION(%rbx)
	mov	%di, RUN_VECTOR(%rbx)
	mov	%si, RUN_ERROR_CODE(%rbx)
	mov	%rdx, RUN_ADDRESS(%rbx)
	jmp	.Lhandle_exit

.Linvoke_userspace_handler:
	/* handler(rdi, rsi, rdx, the untrusted stack, r8, r9, run) on a
	 * 16-byte aligned stack. */
	mov	%rsp, %rcx
	mov	%rbx, %rax
	and	$-16, %rsp
	sub	$8, %rsp
	push	%rax
	call	*RUN_HANDLER(%rax)
	lea	-8(%rbp), %rsp

	/* A positive result is the next leaf; anything else is returned. */
	cmp	$0, %eax
	jle	.Lout
	mov	%eax, %ecx
	jmp	.Lenter_enclave
	.cfi_endproc
	.size	__vdso_sgx_enter_enclave, . - __vdso_sgx_enter_enclave

	/* The only entry of the image's exception table: offsets count from
	 * the table's start, which this file's section is. */
	.pushsection __ex_table, "a"
	.balign	4
.Lex_table_start:
	.long	.Lenclu_eenter_eresume - .Lex_table_start
	.long	.Lhandle_exception - .Lex_table_start
	.popsection

	.section .note.GNU-stack, "", @progbits
