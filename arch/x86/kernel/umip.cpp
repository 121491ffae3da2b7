// Emulation of SGDT, SIDT, SLDT, SMSW and STR for user programs.
//
// With user-mode instruction prevention on, these instructions raise a
// general-protection fault in user mode, so that programs cannot learn
// where the kernel keeps its descriptor tables. Programs that still run
// them get fixed dummy values instead: the fault handler offers every
// user fault here first, and an instruction recognised is emulated (its
// result stored where its operand says) and skipped.
#include <arch/desc.h>
#include <arch/insn-eval.h>
#include <arch/mmu.h>
#include <arch/paravirt_types.h>
#include <arch/processor.h>
#include <arch/segment.h>
#include <arch/traps.h>
#include <arch/umip.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/mm_types.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

namespace {

/* The dummy table bases: in the kernel's half, never a real address. */
constexpr unsigned long UMIP_DUMMY_GDT_BASE = 0xfffffffffffe0000UL;
constexpr unsigned long UMIP_DUMMY_IDT_BASE = 0xffffffffffff0000UL;
/* CR0 as a program would expect it: PG, AM, WP, NE, ET, MP and PE. */
constexpr unsigned int UMIP_DUMMY_MSW = 0x80050033;

constexpr int UMIP_GDT_IDT_BASE_SIZE_64BIT = 8;
constexpr int UMIP_GDT_IDT_BASE_SIZE_32BIT = 4;
constexpr int UMIP_GDT_IDT_LIMIT_SIZE = 2;

enum umip_insn { UMIP_INST_SGDT, UMIP_INST_SIDT, UMIP_INST_SMSW, UMIP_INST_SLDT, UMIP_INST_STR };

const char *const umip_insns[] = {"SGDT", "SIDT", "SMSW", "SLDT", "STR"};

/* Which of the five the instruction is, or -EINVAL. */
int identify_insn(struct insn *insn)
{
	unsigned reg, mod;

	if (!insn->modrm.nbytes || insn->opcode.nbytes < 2 || insn->opcode.bytes[0] != 0x0f)
		return -EINVAL;
	reg = (insn->modrm.bytes[0] >> 3) & 7;
	mod = insn->modrm.bytes[0] >> 6;
	if (insn->opcode.bytes[1] == 0x01) {
		switch (reg) {
		case 0:
			/* SGDT and SIDT take a memory operand only; mod 11 is
			 * another instruction. */
			return mod == 3 ? -EINVAL : UMIP_INST_SGDT;
		case 1:
			return mod == 3 ? -EINVAL : UMIP_INST_SIDT;
		case 4:
			return UMIP_INST_SMSW;
		default:
			return -EINVAL;
		}
	}
	if (insn->opcode.bytes[1] == 0x00) {
		if (reg == 0)
			return UMIP_INST_SLDT;
		if (reg == 1)
			return UMIP_INST_STR;
	}
	return -EINVAL;
}

bool user_64bit_code(const struct pt_regs *regs)
{
	return regs->cs == __USER_CS || (pv_info.extra_user_64bit_cs && regs->cs == pv_info.extra_user_64bit_cs);
}

/* The result of the instruction in data, its size in *data_size. */
int emulate_umip_insn(struct insn *insn, int umip_inst, unsigned char *data, int *data_size, bool x86_64)
{
	if (umip_inst == UMIP_INST_SGDT || umip_inst == UMIP_INST_SIDT) {
		unsigned long base = umip_inst == UMIP_INST_SGDT ? UMIP_DUMMY_GDT_BASE : UMIP_DUMMY_IDT_BASE;
		u16 limit = 0;

		if ((insn->modrm.bytes[0] >> 6) == 3)
			return -EINVAL;
		*data_size = UMIP_GDT_IDT_LIMIT_SIZE +
			     (x86_64 ? UMIP_GDT_IDT_BASE_SIZE_64BIT : UMIP_GDT_IDT_BASE_SIZE_32BIT);
		memcpy(data, &limit, UMIP_GDT_IDT_LIMIT_SIZE);
		memcpy(data + UMIP_GDT_IDT_LIMIT_SIZE, &base, (size_t)*data_size - UMIP_GDT_IDT_LIMIT_SIZE);
		return 0;
	}

	unsigned long dummy_value;

	if (umip_inst == UMIP_INST_SMSW) {
		dummy_value = UMIP_DUMMY_MSW;
	} else if (umip_inst == UMIP_INST_STR) {
		dummy_value = GDT_ENTRY_TSS * 8;
	} else if (umip_inst == UMIP_INST_SLDT) {
		struct mm_struct *mm = current->mm;

		dummy_value = 0;
		if (mm) {
			down_read(&mm->context.ldt_usr_sem);
			if (mm->context.ldt)
				dummy_value = GDT_ENTRY_LDT * 8;
			up_read(&mm->context.ldt_usr_sem);
		}
	} else {
		return -EINVAL;
	}
	/* A register takes the operand size, memory always two bytes. */
	*data_size = (insn->modrm.bytes[0] >> 6) == 3 ? insn->opnd_bytes : 2;
	memcpy(data, &dummy_value, (size_t)*data_size);
	return 0;
}

/* The store faulted: report it as the instruction's own page fault. */
void force_sig_info_umip_fault(void __user *addr, struct pt_regs *regs)
{
	struct task_struct *tsk = current;

	tsk->thread.cr2 = (unsigned long)addr;
	tsk->thread.error_code = X86_PF_USER | X86_PF_WRITE;
	tsk->thread.trap_nr = X86_TRAP_PF;
	force_sig_fault(SIGSEGV, SEGV_MAPERR, addr);
	if (!(show_unhandled_signals && unhandled_signal(tsk, SIGSEGV)))
		return;
	umip_printk(regs, KERN_ERR, "segfault in emulation. error%x\n", (unsigned int)(X86_PF_USER | X86_PF_WRITE));
}

} // namespace

extern "C" {

/* One limit for every message of the emulation. */
static DEFINE_RATELIMIT_STATE(umip_ratelimit, 120 * HZ, 5);

void umip_printk(const struct pt_regs *regs, const char *log_lvl, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	if (!__ratelimit(&umip_ratelimit))
		return;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk("%sumip: %s[%d] ip:%lx sp:%lx: %pV", log_lvl, current->comm, task_pid_nr(current), regs->ip,
	       regs->sp, &vaf);
	va_end(args);
}

bool fixup_umip_exception(struct pt_regs *regs)
{
	int nr_copied, reg_offset, dummy_data_size, umip_inst;
	unsigned char buf[MAX_INSN_SIZE], dummy_data[16];
	void __user *uaddr;
	struct insn insn;

	if (!regs)
		return false;
	nr_copied = insn_fetch_from_user(regs, buf);
	if (nr_copied <= 0)
		return false;
	if (!insn_decode_from_regs(&insn, regs, buf, nr_copied))
		return false;
	umip_inst = identify_insn(&insn);
	if (umip_inst < 0)
		return false;

	umip_printk(regs, KERN_DEBUG, "%s instruction cannot be used by applications.\n", umip_insns[umip_inst]);
	umip_printk(regs, KERN_DEBUG, "For now, expensive software emulation returns the result.\n");

	if (emulate_umip_insn(&insn, umip_inst, dummy_data, &dummy_data_size, user_64bit_code(regs)))
		return false;

	if ((insn.modrm.bytes[0] >> 6) == 3) {
		unsigned long *reg_addr;

		reg_offset = insn_get_modrm_rm_off(&insn, regs);
		if (reg_offset < 0)
			return false;
		reg_addr = (unsigned long *)((unsigned long)regs + (unsigned long)reg_offset);
		memcpy(reg_addr, dummy_data, (size_t)dummy_data_size);
	} else {
		uaddr = insn_get_addr_ref(&insn, regs);
		if ((unsigned long)uaddr == ~0UL)
			return false;
		if (copy_to_user(uaddr, dummy_data, (unsigned long)dummy_data_size)) {
			force_sig_info_umip_fault(uaddr, regs);
			return true;
		}
	}
	regs->ip += insn.length;
	return true;
}

} // extern "C"
