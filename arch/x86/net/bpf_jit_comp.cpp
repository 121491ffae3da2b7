// The exception-table repair of loads in JIT-compiled BPF programs.
//
// Until the BPF JIT: no program emits such entries; the repair is what its
// tables will ask for.
#include <arch/extable.h>
#include <arch/ptrace.h>
#include <korvu/bpf.h>

extern "C" {

/*
 * A load of a BPF program faulted: the entry's fixup field holds the byte
 * offset of the destination register in the frame (bits 8-31; 1: none) and
 * the length of the load (bits 0-7). The register reads as 0 and the
 * program goes on after the load.
 */
bool ex_handler_bpf(const struct exception_table_entry *x, struct pt_regs *regs)
{
	u32 reg = (u32)x->fixup >> 8;

	if (reg != 1)
		*(unsigned long *)((unsigned char *)regs + reg) = 0;
	regs->ip += x->fixup & 0xff;
	return true;
}

} // extern "C"
