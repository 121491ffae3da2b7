/*
 * Function-entry trampolines. An enabled call site calls ftrace_caller
 * (argument registers, bp, ip and sp saved; cs left 0 to mark the light
 * frame) or ftrace_regs_caller (every register, the flags and the kernel
 * segments), which build a pt_regs on the stack and call the tracing
 * callback with (site, caller's return address, ops, frame). The callback
 * call is retargeted at run time; the ops load at the *_op_ptr markers is
 * what a copy of a trampoline rewrites. On return the frame's ip is where
 * the traced function resumes.
 */
#include <arch/asm.h>

#define R15 0
#define R14 8
#define R13 16
#define R12 24
#define RBP 32
#define RBX 40
#define R11 48
#define R10 56
#define R9 64
#define R8 72
#define RAX 80
#define RCX 88
#define RDX 96
#define RSI 104
#define RDI 112
#define ORIG_RAX 120
#define RIP 128
#define CS 136
#define EFLAGS 144
#define RSP 152
#define SS 160
#define FRAME_SIZE 168

#define KERNEL_CS 0x10
#define KERNEL_DS 0x18

	.text

/* Every compiled site calls this until boot makes it a no-op. */
	.globl __fentry__
	.type __fentry__, @function
__fentry__:
	ret
	.size __fentry__, . - __fentry__

	.globl ftrace_stub
	.type ftrace_stub, @function
ftrace_stub:
	ret
	.size ftrace_stub, . - ftrace_stub

	.globl ftrace_stub_graph
	.type ftrace_stub_graph, @function
ftrace_stub_graph:
	ret
	.size ftrace_stub_graph, . - ftrace_stub_graph

/* A direct trampoline that returns straight into the traced function. */
	.globl ftrace_stub_direct_tramp
	.type ftrace_stub_direct_tramp, @function
ftrace_stub_direct_tramp:
	ret
	.size ftrace_stub_direct_tramp, . - ftrace_stub_direct_tramp

	.macro save_light
	movq	%rax, RAX(%rsp)
	movq	%rcx, RCX(%rsp)
	movq	%rdx, RDX(%rsp)
	movq	%rsi, RSI(%rsp)
	movq	%rdi, RDI(%rsp)
	movq	%r8, R8(%rsp)
	movq	%r9, R9(%rsp)
	movq	%rbp, RBP(%rsp)
	movq	$0, ORIG_RAX(%rsp)
	.endm

	.macro restore_light
	movq	RBP(%rsp), %rbp
	movq	R9(%rsp), %r9
	movq	R8(%rsp), %r8
	movq	RDI(%rsp), %rdi
	movq	RSI(%rsp), %rsi
	movq	RDX(%rsp), %rdx
	movq	RCX(%rsp), %rcx
	movq	RAX(%rsp), %rax
	.endm

/* Stack on entry: [rsp] return into the traced function (site + 5),
 * [rsp + 8] return into its caller. */
	.globl ftrace_caller
	.type ftrace_caller, @function
	.globl ftrace_caller_op_ptr
	.globl ftrace_call
	.globl ftrace_caller_end
ftrace_caller:
	subq	$FRAME_SIZE, %rsp
	save_light
	movq	FRAME_SIZE + 8(%rsp), %rsi
	movq	FRAME_SIZE(%rsp), %rdi
	movq	%rdi, RIP(%rsp)
	subq	$5, %rdi
	leaq	FRAME_SIZE + 8(%rsp), %rcx
	movq	%rcx, RSP(%rsp)
ftrace_caller_op_ptr:
	movq	function_trace_op(%rip), %rdx
	movq	$0, CS(%rsp)
	movq	%rsp, %rcx
ftrace_call:
	call	ftrace_stub
	movq	RIP(%rsp), %rax
	movq	%rax, FRAME_SIZE(%rsp)
	restore_light
	addq	$FRAME_SIZE, %rsp
	ret
ftrace_caller_end:
	.size ftrace_caller, . - ftrace_caller

/* Stack on entry as above; the flags are pushed first, so the frame lies
 * one word lower. A callback may store a direct trampoline's address in
 * orig_ax: the trampoline then continues there instead of returning. */
	.globl ftrace_regs_caller
	.type ftrace_regs_caller, @function
	.globl ftrace_regs_caller_op_ptr
	.globl ftrace_regs_call
	.globl ftrace_regs_caller_jmp
	.globl ftrace_regs_caller_end
ftrace_regs_caller:
	pushfq
	subq	$FRAME_SIZE, %rsp
	save_light
	movq	%r15, R15(%rsp)
	movq	%r14, R14(%rsp)
	movq	%r13, R13(%rsp)
	movq	%r12, R12(%rsp)
	movq	%r11, R11(%rsp)
	movq	%r10, R10(%rsp)
	movq	%rbx, RBX(%rsp)
	movq	FRAME_SIZE + 16(%rsp), %rsi
	movq	FRAME_SIZE + 8(%rsp), %rdi
	movq	%rdi, RIP(%rsp)
	subq	$5, %rdi
	movq	FRAME_SIZE(%rsp), %rcx
	movq	%rcx, EFLAGS(%rsp)
	leaq	FRAME_SIZE + 16(%rsp), %rcx
	movq	%rcx, RSP(%rsp)
	movq	$KERNEL_DS, SS(%rsp)
	movq	$KERNEL_CS, CS(%rsp)
ftrace_regs_caller_op_ptr:
	movq	function_trace_op(%rip), %rdx
	movq	%rsp, %rcx
ftrace_regs_call:
	call	ftrace_stub
	movq	EFLAGS(%rsp), %rax
	movq	%rax, FRAME_SIZE(%rsp)
	movq	RIP(%rsp), %rax
	movq	%rax, FRAME_SIZE + 8(%rsp)
	movq	R15(%rsp), %r15
	movq	R14(%rsp), %r14
	movq	R13(%rsp), %r13
	movq	R12(%rsp), %r12
	movq	R10(%rsp), %r10
	movq	RBX(%rsp), %rbx
	movq	ORIG_RAX(%rsp), %rax
	testq	%rax, %rax
ftrace_regs_caller_jmp:
	jnz	1f
	restore_light
	addq	$FRAME_SIZE, %rsp
	popfq
	ret
1:
	/* [flags][direct][return into function][return into caller] */
	movq	FRAME_SIZE(%rsp), %rcx
	movq	%rcx, SS(%rsp)
	movq	%rax, FRAME_SIZE(%rsp)
	restore_light
	addq	$SS, %rsp
	popfq
	call	2f
	int3
2:
	addq	$8, %rsp
	ret
ftrace_regs_caller_end:
	.size ftrace_regs_caller, . - ftrace_regs_caller

/* A traced function whose return the graph engine hooked returns here.
 * The return values are kept in a pt_regs-shaped area (with the frame
 * pointer and the stack pointer on arrival) while the engine runs the
 * return callbacks; it gives back the caller's real return address,
 * reached by a call and return pair so the return predictor stays
 * balanced. */
	.globl return_to_handler
	.type return_to_handler, @function
return_to_handler:
	subq	$8 + FRAME_SIZE, %rsp
	movq	%rax, RAX(%rsp)
	movq	%rdx, RDX(%rsp)
	movq	%rbp, RBP(%rsp)
	leaq	8 + FRAME_SIZE(%rsp), %rdi
	movq	%rdi, RSP(%rsp)
	movq	%rsp, %rdi
	call	ftrace_return_to_handler
	movq	%rax, %rdi
	movq	RDX(%rsp), %rdx
	movq	RAX(%rsp), %rax
	addq	$8 + FRAME_SIZE, %rsp
	call	1f
	int3
1:
	movq	%rdi, (%rsp)
	ret
	.size return_to_handler, . - return_to_handler
