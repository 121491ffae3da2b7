/* The page-fault handler's decisions that depend only on the error code,
 * the address and the interrupted context: which half handles a fault,
 * the flags the generic fault path gets, what a signal reports, what the
 * oops report says, and the two processor errata. */
#pragma once

#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/traps.h>
#include <arch/uaccess.h>
#include <arch/vsyscall.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>

/* A reverse-map (secure nested paging) check failed. */
#define X86_PF_RMP (1UL << 31)

/* The user code segments of 32-bit and 64-bit programs. */
#define PF_USER32_CS 0x23
#define PF_USER_CS 0x33

struct pt_regs;
struct desc_ptr;

extern "C" {
void exc_page_fault(struct pt_regs *regs, unsigned long error_code);
void do_user_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void do_kern_addr_fault(struct pt_regs *regs, unsigned long hw_error_code, unsigned long address);
int spurious_kernel_fault(unsigned long error_code, unsigned long address);
int spurious_kernel_fault_check(unsigned long error_code, pte_t *pte);
void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void dump_pagetable(unsigned long address);
void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index);
int access_error(unsigned long error_code, struct vm_area_struct *vma);

static inline bool fault_in_kernel_space(unsigned long address)
{
	if ((address & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	return address >= TASK_SIZE_MAX;
}

}

/* The flags of the generic fault path for a user-address fault. Shadow-
 * stack accesses count as writes, so that copy-on-write is broken before a
 * shadow-stack entry is made. */
static inline unsigned int pf_fault_flags(unsigned long error_code, bool from_user)
{
	unsigned int flags = FAULT_FLAG_DEFAULT;

	if (error_code & (X86_PF_WRITE | X86_PF_SHSTK))
		flags |= FAULT_FLAG_WRITE;
	if (error_code & X86_PF_INSTR)
		flags |= FAULT_FLAG_INSTRUCTION;
	if (from_user)
		flags |= FAULT_FLAG_USER;
	return flags;
}

/* The error code a signal reports: always a user access, and a protection
 * fault for any kernel address, so that the kernel's layout stays hidden. */
static inline unsigned long pf_signal_error_code(unsigned long address, unsigned long error_code)
{
	error_code |= X86_PF_USER;
	if (address >= TASK_SIZE_MAX)
		error_code |= X86_PF_PROT;
	return error_code;
}

/* Whether a present kernel entry allows the access a protection fault
 * reported: only writes and instruction fetches can be spurious. */
static inline bool pf_entry_allows(unsigned long error_code, pteval_t entry, bool shstk_supported)
{
	if (error_code == (X86_PF_WRITE | X86_PF_PROT)) {
		if (entry & _PAGE_RW)
			return true;
		return shstk_supported && (entry & _PAGE_DIRTY);
	}
	if (error_code == (X86_PF_INSTR | X86_PF_PROT))
		return !(entry & _PAGE_NX);
	return false;
}

static inline bool pf_may_be_spurious(unsigned long error_code)
{
	return error_code == (X86_PF_WRITE | X86_PF_PROT) || error_code == (X86_PF_INSTR | X86_PF_PROT);
}

/*
 * Whether a region's flags refuse the access of a user-address fault.
 * pkru is the task's protection-key rights register (0 when keys are off)
 * and checks applies it: not for instruction fetches, nor for a region of
 * another address space.
 */
static inline bool pf_access_error(unsigned long error_code, unsigned long vm_flags, u32 pkru, bool check_pkey)
{
	if (error_code & (X86_PF_PK | X86_PF_SGX))
		return true;
	if (check_pkey && !(error_code & X86_PF_INSTR)) {
		unsigned int key = (unsigned int)((vm_flags >> VM_PKEY_SHIFT) & 0xf);

		if (pkru & (1u << (2 * key)))
			return true;
		if ((error_code & X86_PF_WRITE) && (pkru & (1u << (2 * key + 1))))
			return true;
	}
	/* Shadow-stack accesses need a writable shadow-stack region; nothing
	 * else may write one. */
	if (error_code & X86_PF_SHSTK)
		return (vm_flags & (VM_SHADOW_STACK | VM_WRITE)) != (VM_SHADOW_STACK | VM_WRITE);
	if (error_code & X86_PF_WRITE)
		return (vm_flags & VM_SHADOW_STACK) || !(vm_flags & VM_WRITE);
	/* A read of a present page that faulted can only be a protection
	 * violation. */
	if (error_code & X86_PF_PROT)
		return true;
	return !(vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

/* The words of the oops report's "#PF:" lines. */
static inline const char *pf_access_text(unsigned long error_code)
{
	if (error_code & X86_PF_INSTR)
		return "instruction fetch";
	return (error_code & X86_PF_WRITE) ? "write access" : "read access";
}

static inline const char *pf_error_text(unsigned long error_code)
{
	if (!(error_code & X86_PF_PROT))
		return "not-present page";
	if (error_code & X86_PF_RSVD)
		return "reserved bit violation";
	if (error_code & X86_PF_PK)
		return "protection keys violation";
	if (error_code & X86_PF_RMP)
		return "RMP violation";
	return "permissions violation";
}

/* What an unsuccessful result of the generic fault path calls for. */
enum class pf_outcome {
	done,
	oom,
	sigbus,
	sigsegv,
	inconsistent,
};

static inline pf_outcome pf_result_outcome(vm_fault_t fault)
{
	if (!(fault & VM_FAULT_ERROR))
		return pf_outcome::done;
	if (fault & VM_FAULT_OOM)
		return pf_outcome::oom;
	if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
		return pf_outcome::sigbus;
	if (fault & VM_FAULT_SIGSEGV)
		return pf_outcome::sigsegv;
	return pf_outcome::inconsistent;
}

/*
 * AMD erratum 100: a 32-bit program (or one running from its LDT) may see
 * a fault reported with bits above 31 set in the address; the access is
 * simply repeated.
 */
static inline bool pf_amd_erratum_100(unsigned long cs, unsigned long address)
{
	return (cs == PF_USER32_CS || (cs & (1 << 2))) && (address >> 32);
}

/*
 * AMD erratum 93: a kernel instruction fetch may report the address with
 * its upper 32 bits cleared. The corrected address when the fault is one
 * of those (it lies within the text or the module area once completed),
 * else 0.
 */
static inline unsigned long pf_amd_erratum_93_target(unsigned long address, unsigned long ip, bool from_kernel,
						    unsigned long text_start, unsigned long text_end)
{
	if (!from_kernel || address != ip || (address >> 32))
		return 0;
	address |= 0xffffffffUL << 32;
	if ((address >= text_start && address <= text_end) ||
	    (address >= 0xffffffffc0000000UL && address <= 0xffffffffff000000UL))
		return address;
	return 0;
}

/*
 * Old AMD processors may fault on a prefetch instruction: scans the up to
 * 15 bytes of the faulting instruction through read (which returns false
 * when a byte cannot be read) and says whether it is a prefetch. rex_ok
 * says whether REX prefixes may occur (kernel mode, or a 64-bit user code
 * segment).
 */
template <typename ReadByte>
static inline bool pf_instruction_is_prefetch(ReadByte read, unsigned long instr, bool rex_ok)
{
	const unsigned long max_instr = instr + 15;
	unsigned char opcode;

	while (instr < max_instr) {
		unsigned char hi, lo;

		if (!read(instr, &opcode))
			return false;
		instr++;
		hi = opcode & 0xf0;
		lo = opcode & 0x0f;
		switch (hi) {
		case 0x20:
		case 0x30:
			/* Segment overrides 0x26, 0x2e, 0x36, 0x3e. */
			if ((lo & 7) != 6)
				return false;
			break;
		case 0x40:
			if (!rex_ok)
				return false;
			break;
		case 0x60:
			/* 0x64-0x67: FS, GS, operand and address size. */
			if ((lo & 0xc) != 4)
				return false;
			break;
		case 0xf0:
			/* LOCK, REPNE, REP. */
			if (lo != 0 && lo != 2 && lo != 3)
				return false;
			break;
		case 0x00: {
			/* The two-byte escape: 0x0f 0x0d is a prefetch, 0x0f 0x18
			 * one of the non-temporal prefetches. */
			unsigned char next;

			if (!read(instr, &next))
				return false;
			return opcode == 0x0f && (next == 0x0d || next == 0x18);
		}
		default:
			return false;
		}
	}
	return false;
}

/* The base and limit of a 16-byte system-segment descriptor (an LDT or
 * TSS descriptor), from its split fields. */
static inline unsigned long pf_desc_base(const unsigned char d[16])
{
	return (unsigned long)d[2] | ((unsigned long)d[3] << 8) | ((unsigned long)d[4] << 16) |
	       ((unsigned long)d[7] << 24) | ((unsigned long)d[8] << 32) | ((unsigned long)d[9] << 40) |
	       ((unsigned long)d[10] << 48) | ((unsigned long)d[11] << 56);
}

static inline unsigned int pf_desc_limit(const unsigned char d[16])
{
	return (unsigned int)d[0] | ((unsigned int)d[1] << 8) | ((unsigned int)(d[6] & 0xf) << 16);
}
