// Exception-table fix-ups.
//
// A kernel instruction that may fault in an expected way (a user-memory
// access, an MSR that may not exist, a load that may run into an unmapped
// page) carries an exception-table entry. When it faults, the entry's kind
// says how to repair the frame and where execution continues.
#include <arch/cpufeature.h>
#include <arch/extable.h>
#include <arch/fpu/api.h>
#include <arch/insn-lite.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/setup.h>
#include <arch/traps.h>
#include <arch/uaccess.h>
#include <korvu/bug.h>
#include <korvu/bpf.h>
#include <korvu/debug_exit.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/panic.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/string.h>


static bool ex_handler_default(const struct exception_table_entry *e, struct pt_regs *regs)
{
	if (e->data & EX_FLAG_CLEAR_AX)
		regs->ax = 0;
	if (e->data & EX_FLAG_CLEAR_DX)
		regs->dx = 0;
	regs->ip = ex_fixup_addr(e);
	return true;
}

/* The trap number in AX (bit 12 may then clear it again). */
static bool ex_handler_fault(const struct exception_table_entry *e, struct pt_regs *regs,
			     int trapnr)
{
	regs->ax = trapnr;
	return ex_handler_default(e, regs);
}

static bool ex_handler_sgx(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr)
{
	regs->ax = trapnr | 0x40000000;
	return ex_handler_default(e, regs);
}

/*
 * A #GP in a user access whose address lies well above the user range means
 * a non-canonical pointer reached the access: worth a warning. Every user
 * access clamps its address to at most one page above the limit.
 */
static bool gp_fault_address_ok(unsigned long fault_address)
{
	return fault_address <= USER_PTR_MAX || fault_address - USER_PTR_MAX <= PAGE_SIZE;
}

static bool ex_handler_uaccess(const struct exception_table_entry *e, struct pt_regs *regs,
			       int trapnr, unsigned long fault_address)
{
	WARN_ONCE(trapnr == X86_TRAP_GP && !gp_fault_address_ok(fault_address),
		  "General protection fault in user access. Non-canonical address?");
	return ex_handler_default(e, regs);
}

/* A user copy loop faulted: CX becomes the count of bytes not copied. */
static bool ex_handler_ucopy_len(const struct exception_table_entry *e, struct pt_regs *regs,
				 int trapnr, unsigned long fault_address, int reg, int imm)
{
	regs->cx = imm * regs->cx + *pt_regs_nr(regs, reg);
	return ex_handler_uaccess(e, regs, trapnr, fault_address);
}

static bool ex_handler_msr(const struct exception_table_entry *e, struct pt_regs *regs, bool wrmsr,
			   bool safe, int reg)
{
	if (!safe && wrmsr &&
	    pr_warn_once("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			 (unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax,
			 regs->ip, (void *)regs->ip))
		show_stack_regs(regs);

	if (!safe && !wrmsr &&
	    pr_warn_once("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			 (unsigned int)regs->cx, regs->ip, (void *)regs->ip))
		show_stack_regs(regs);

	if (!wrmsr) {
		/* The MSR reads as 0. */
		regs->ax = 0;
		regs->dx = 0;
	}
	if (safe)
		*pt_regs_nr(regs, reg) = -EIO;
	return ex_handler_default(e, regs);
}

/* A load of the FS selector faulted: load the null selector instead. */
static bool ex_handler_clear_fs(const struct exception_table_entry *e, struct pt_regs *regs)
{
	if (boot_cpu_has(X86_BUG_NULL_SEG))
		native_load_fs_index(__USER_DS);
	native_load_fs_index(0);
	return ex_handler_default(e, regs);
}

static bool ex_handler_imm_reg(const struct exception_table_entry *e, struct pt_regs *regs, int reg,
			       int imm)
{
	*pt_regs_nr(regs, reg) = (long)imm;
	return ex_handler_default(e, regs);
}

static bool ex_handler_pop_set_reg(const struct exception_table_entry *e, struct pt_regs *regs,
				   int reg, int imm)
{
	regs->sp += sizeof(long);
	return ex_handler_imm_reg(e, regs, reg, imm);
}

/*
 * A word-at-a-time load that started in a readable word ran into the next,
 * unmapped page: give the readable bytes and zeros for the rest.
 */
static bool ex_handler_zeropad(const struct exception_table_entry *e, struct pt_regs *regs,
			       unsigned long fault_addr)
{
	struct insn_lite insn;
	unsigned long addr, offset;
	unsigned long *reg;
	int len = ex_fixup_addr(e) - regs->ip;

	if (len <= 0 || len > MAX_INSN_SIZE)
		return false;
	if (insn_lite_decode(&insn, (const u8 *)regs->ip, len) || insn.length != len)
		return false;
	if (insn.opcode_len != 1 || insn.opcode[0] != 0x8b || insn.opnd_bytes != 8 ||
	    !insn.has_modrm || insn.modrm_mod == 3)
		return false;

	addr = insn_lite_addr_ref(&insn, regs, regs->ip);
	if ((addr & ~7UL) + 8 != fault_addr)
		return false;

	reg = insn_lite_modrm_reg_ptr(&insn, regs);
	offset = addr & 7;
	*reg = *(const unsigned long *)(addr & ~7UL) >> (offset * 8);
	return ex_handler_default(e, regs);
}

extern "C" {

int ex_get_fixup_type(unsigned long ip)
{
	const struct exception_table_entry *e = search_exception_tables(ip);

	return e ? (e->data & EX_DATA_TYPE_MASK) : 0;
}

int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr)
{
	const struct exception_table_entry *e;
	int type, reg, imm;

	e = search_exception_tables(regs->ip);
	if (!e)
		return 0;

	type = e->data & EX_DATA_TYPE_MASK;
	reg = (e->data & EX_DATA_REG_MASK) >> EX_DATA_REG_SHIFT;
	imm = (s16)((u32)e->data >> EX_DATA_IMM_SHIFT);

	switch (type) {
	case FIXUP_RESUME:
	case FIXUP_RESUME_MCE_SAFE:
		return ex_handler_default(e, regs);
	case FIXUP_TRAPNR:
	case FIXUP_TRAPNR_MCE_SAFE:
		return ex_handler_fault(e, regs, trapnr);
	case FIXUP_UACCESS:
		return ex_handler_uaccess(e, regs, trapnr, fault_addr);
	case FIXUP_NULL_FS:
		return ex_handler_clear_fs(e, regs);
	case FIXUP_FPU_RESET:
		WARN_ONCE(1, "Bad FPU state detected at %pB, reinitializing FPU registers.",
			  (void *)regs->ip);
		fpu_reset_from_exception_fixup();
		return ex_handler_default(e, regs);
	case FIXUP_WRMSR:
		return ex_handler_msr(e, regs, true, false, reg);
	case FIXUP_RDMSR:
		return ex_handler_msr(e, regs, false, false, reg);
	case FIXUP_WRMSR_SAFE:
		return ex_handler_msr(e, regs, true, true, reg);
	case FIXUP_RDMSR_SAFE:
		return ex_handler_msr(e, regs, false, true, reg);
	case FIXUP_WRMSR_IN_MCE:
	case FIXUP_RDMSR_IN_MCE:
		/* The machine-check handler cannot continue after that. */
		panic("MSR access error in the machine-check handler at %pS", (void *)regs->ip);
	case FIXUP_POP_SET_REG:
		return ex_handler_pop_set_reg(e, regs, reg, imm);
	case FIXUP_SET_REG:
		return ex_handler_imm_reg(e, regs, reg, imm);
	case FIXUP_TRAPNR_SGX:
		return ex_handler_sgx(e, regs, trapnr);
	case FIXUP_UCOPY_LEN:
		return ex_handler_ucopy_len(e, regs, trapnr, fault_addr, reg, imm);
	case FIXUP_ZEROPAD:
		return ex_handler_zeropad(e, regs, fault_addr);
	case FIXUP_BPF:
		return ex_handler_bpf(e, regs);
	}
	/* Kind 0, 4 and anything above 20: the image is inconsistent. */
	BUG();
}

/*
 * An exception before the exception handlers are installed: only the
 * exception table and the WARN table can help; anything else is fatal.
 */
void __init early_fixup_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_NMI)
		return;

	/* Faulting while reporting a fault: just stop. */
	if (early_recursion_flag > 2)
		goto halt_loop;

	if (regs->cs != __KERNEL_CS)
		goto fail;

	if (fixup_exception(regs, trapnr, regs->orig_ax, 0))
		return;

	if (trapnr == X86_TRAP_UD && handle_bug(regs))
		return;

fail:
	early_printk("PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n",
		     (unsigned int)trapnr, regs->cs, regs->ip, regs->orig_ax, read_cr2());
	show_regs(regs);
halt_loop:
	debug_exit(DEBUG_EXIT_PANIC);
}

} // extern "C"
