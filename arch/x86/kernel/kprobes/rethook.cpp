// The x86 side of return hooks: where a hooked call keeps its return
// address, and the trampoline's C half.
#include <korvu/kprobes.h>
#include <korvu/rethook.h>
#include <arch/ptrace.h>

extern "C" {

// Both at a breakpoint on a function's first instruction and at its call
// site the frame's sp points at the caller's return address.
void arch_rethook_prepare(struct rethook_node *node, struct pt_regs *regs, bool mcount)
{
	unsigned long *stack = (unsigned long *)regs->sp;

	node->ret_addr = stack[0];
	node->frame = regs->sp;
	stack[0] = (unsigned long)arch_rethook_trampoline;
}

// The trampoline's slot sits just below the stack pointer of its frame.
void arch_rethook_fixup_return(struct pt_regs *regs, unsigned long correct_ret_addr)
{
	*(unsigned long *)(regs->sp - sizeof(unsigned long)) = correct_ret_addr;
}

// Handlers hit here count as missed probes, as inside any probe.
unsigned long arch_rethook_trampoline_callback(struct pt_regs *regs)
{
	return rethook_trampoline_handler(regs, regs->sp - sizeof(unsigned long));
}

} // extern "C"
