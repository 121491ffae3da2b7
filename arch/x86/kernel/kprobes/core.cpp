// Kprobes on x86: a one-byte INT3 over the probed instruction; on a hit
// the pre handler runs, then the instruction is either emulated (control
// transfers and the interrupt-flag instructions) or its copy is executed
// from a slot with interrupts off, where a trailing INT3 brings control
// back to fix up the instruction pointer and run the post handler. A copy
// always ends in that INT3: a task preempted inside a copy could
// otherwise resume in a slot that has been freed.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/ftrace.h>
#include <korvu/kallsyms.h>
#include <korvu/kprobes.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <arch/alternative.h>
#include <arch/insn.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/sections.h>
#include <arch/text-patching.h>
#include <arch/uaccess.h>

#define INT3_OPCODE 0xcc
#define IF_FLAG 0x200UL

extern "C" {

// The bytes at addr as they read with no probe armed there: the call
// site's no-op, or the probe's saved first byte.
static unsigned long __recover_probed_insn(u8 *buf, unsigned long addr)
{
	struct kprobe *kp = get_kprobe((void *)addr);
	unsigned long faddr = ftrace_location(addr);

	if (faddr != addr && !kp)
		return addr;
	if (copy_from_kernel_nofault(buf, (void *)addr, MAX_INSN_SIZE))
		return 0;
	if (faddr == addr)
		memcpy(buf, x86_nops[5], 5);
	else
		buf[0] = kp->opcode;
	return (unsigned long)buf;
}

// Bytes under a jump detour come back from the aggregate first.
unsigned long recover_probed_instruction(u8 *buf, unsigned long addr)
{
	unsigned long ret = __recover_optprobed_insn(buf, addr);

	if (ret != addr)
		return ret;
	return __recover_probed_insn(buf, addr);
}

// Two-byte opcodes (0F xx) whose copies may run from a detour buffer:
// bit xx, bit 0 of byte 0 first.
static const u8 twobyte_is_boostable[32] = {
	0x4c, 0x03, 0x00, 0x80, 0x0f, 0x00, 0x02, 0x00, 0xff, 0xff, 0x00, 0x00, 0xff, 0xcf, 0xf0, 0xc0,
	0x00, 0x00, 0xff, 0xff, 0x3b, 0xbb, 0xff, 0xf8, 0x03, 0xff, 0x2e, 0xbb, 0x26, 0xbb, 0x2e, 0x77,
};

static int decode_unprobed(struct insn *insn, u8 *buf, unsigned long addr)
{
	unsigned long src = recover_probed_instruction(buf, addr);

	if (!src)
		return -EFAULT;
	return insn_decode_kernel(insn, (void *)src);
}

// Whether addr starts an instruction of its function that may carry a
// breakpoint.
static bool can_probe(unsigned long paddr)
{
	unsigned long addr, offset = 0, size;
	u8 buf[MAX_INSN_SIZE];
	struct insn insn;

	if (!kallsyms_lookup_size_offset(paddr, &size, &offset))
		return false;
	addr = paddr - offset;
	while (addr < paddr) {
		if (decode_unprobed(&insn, buf, addr) < 0)
			return false;
		addr += insn.length;
	}
	if (addr != paddr)
		return false;
	if (decode_unprobed(&insn, buf, addr) < 0)
		return false;
	switch (insn.opcode.bytes[0]) {
	case 0xcc: // INT3
	case 0xcd: // INT n
	case 0xce: // INTO
	case 0xf1: // INT1
		return false;
	case 0x0f:
		if (insn.opcode.bytes[1] == 0x0b || insn.opcode.bytes[1] == 0xb9 || insn.opcode.bytes[1] == 0xff)
			return false; // UD2, UD1, UD0
		break;
	}
	return true;
}

static inline int modrm_reg(const struct insn *insn) { return (insn->modrm.bytes[0] >> 3) & 7; }
static inline int modrm_mod(const struct insn *insn) { return insn->modrm.bytes[0] >> 6; }
static inline int modrm_rm(const struct insn *insn) { return insn->modrm.bytes[0] & 7; }

// Whether the instruction may run from a copy that is not followed by a
// breakpoint: it neither transfers control nor traps, and nothing can
// jump to a fix-up of it.
bool can_boost(struct insn *insn, void *addr)
{
	insn_byte_t opcode;

	if (search_exception_tables((unsigned long)addr))
		return false;
	if (insn->opcode.nbytes == 2) {
		opcode = insn->opcode.bytes[1];
		return twobyte_is_boostable[opcode / 8] & (1u << (opcode % 8));
	}
	if (insn->opcode.nbytes != 1)
		return false;
	// Unused prefix bytes are zero.
	for (int i = 0; i < 4; i++) {
		insn_byte_t prefix = insn->prefixes.bytes[i];

		if (prefix == 0x2e || prefix == 0x67)
			return false;
	}
	opcode = insn->opcode.bytes[0];
	switch (opcode) {
	case 0x62: // bound
	case 0x70 ... 0x7f: // jcc rel8
	case 0x9a: // far call
	case 0xcc ... 0xce: // int3, int n, into
	case 0xd6: // undefined
	case 0xd8 ... 0xdf: // x87
	case 0xe0 ... 0xe3: // loop, jrcxz
	case 0xe8: case 0xe9: case 0xeb: // call, jmp
	case 0xf0 ... 0xf4: // lock, int1, rep prefixes, hlt
		return false;
	case 0xc0: case 0xc1: case 0xd0 ... 0xd3:
		return modrm_reg(insn) != 6; // the undefined shift
	case 0xf6: case 0xf7:
		return modrm_reg(insn) != 1;
	case 0xfe:
		return modrm_reg(insn) <= 1; // inc, dec
	case 0xff:
		return modrm_reg(insn) <= 1 || modrm_reg(insn) == 4; // inc, dec, jmp indirect
	default:
		return true;
	}
}

static void synthesize_rel(void *dest, void *from, void *to, u8 opcode)
{
	s32 rel = (s32)((long)to - ((long)from + 5));
	u8 *d = (u8 *)dest;

	d[0] = opcode;
	memcpy(d + 1, &rel, sizeof(rel));
}

void synthesize_reljump(void *dest, void *from, void *to) { synthesize_rel(dest, from, to, JMP32_INSN_OPCODE); }
void synthesize_relcall(void *dest, void *from, void *to) { synthesize_rel(dest, from, to, 0xe8); }

// Copies the instruction at src into dest, to be run at real; 0 when it
// cannot run from a copy.
int __copy_instruction(u8 *dest, u8 *src, u8 *real, struct insn *insn)
{
	u8 buf[MAX_INSN_SIZE];
	unsigned long recovered = recover_probed_instruction(buf, (unsigned long)src);

	if (!recovered || !insn)
		return 0;
	if (copy_from_kernel_nofault(dest, (void *)recovered, MAX_INSN_SIZE))
		return 0;
	if (insn_decode_kernel(insn, dest) < 0)
		return 0;
	if (insn_has_emulate_prefix(insn))
		return 0;
	// Another user's breakpoint, and instructions that cannot be run
	// elsewhere (a pop into a segment register, a move into SS).
	if (insn->opcode.bytes[0] == INT3_OPCODE || insn->opcode.bytes[0] == 0x1f)
		return 0;
	if (insn->opcode.bytes[0] == 0x8e && modrm_reg(insn) == 2)
		return 0;
	if (insn_rip_relative(insn)) {
		s64 newdisp = (s64)((unsigned long)src + (s64)(s32)insn->displacement.value - (unsigned long)real);

		if ((s64)(s32)newdisp != newdisp) {
			pr_err("Kprobes error: new displacement does not fit into s32 (%llx)\n",
			       (unsigned long long)newdisp);
			return 0;
		}
		s32 d = (s32)newdisp;
		memcpy(dest + insn_offset_displacement(insn), &d, sizeof(d));
	}
	return insn->length;
}

// --- emulation ---

static void int3_emulate_push(struct pt_regs *regs, unsigned long val)
{
	regs->sp -= sizeof(unsigned long);
	*(unsigned long *)regs->sp = val;
}

static unsigned long int3_emulate_pop(struct pt_regs *regs)
{
	unsigned long val = *(unsigned long *)regs->sp;

	regs->sp += sizeof(unsigned long);
	return val;
}

static unsigned long probe_next(const struct kprobe *p, const struct pt_regs *regs)
{
	return regs->ip - INT3_INSN_SIZE + p->ainsn.size;
}

static void kprobe_emulate_ifmodifiers(struct kprobe *p, struct pt_regs *regs)
{
	switch (p->ainsn.opcode) {
	case 0xfa:
		regs->flags &= ~IF_FLAG;
		break;
	case 0xfb:
		regs->flags |= IF_FLAG;
		break;
	case 0x9c:
		int3_emulate_push(regs, regs->flags);
		break;
	case 0x9d:
		regs->flags = int3_emulate_pop(regs);
		break;
	}
	regs->ip = probe_next(p, regs);
}
NOKPROBE_SYMBOL(kprobe_emulate_ifmodifiers)

static void kprobe_emulate_ret(struct kprobe *p, struct pt_regs *regs) { regs->ip = int3_emulate_pop(regs); }
NOKPROBE_SYMBOL(kprobe_emulate_ret)

static void kprobe_emulate_call(struct kprobe *p, struct pt_regs *regs)
{
	unsigned long func = probe_next(p, regs) + p->ainsn.rel32;

	int3_emulate_push(regs, regs->ip - INT3_INSN_SIZE + 5);
	regs->ip = func;
}
NOKPROBE_SYMBOL(kprobe_emulate_call)

static void kprobe_emulate_jmp(struct kprobe *p, struct pt_regs *regs)
{
	regs->ip = probe_next(p, regs) + p->ainsn.rel32;
}
NOKPROBE_SYMBOL(kprobe_emulate_jmp)

static void kprobe_emulate_jcc(struct kprobe *p, struct pt_regs *regs)
{
	unsigned long next = probe_next(p, regs);

	regs->ip = next + (int3_jcc_taken(regs->flags, p->ainsn.jcc.type) ? p->ainsn.rel32 : 0);
}
NOKPROBE_SYMBOL(kprobe_emulate_jcc)

static void kprobe_emulate_loop(struct kprobe *p, struct pt_regs *regs)
{
	unsigned long next = probe_next(p, regs);
	bool match;

	if (p->ainsn.loop.type != 3) { // LOOP*
		if (p->ainsn.loop.asize == 32) {
			u32 ecx = (u32)regs->cx - 1;
			regs->cx = (regs->cx & ~0xffffffffUL) | ecx;
			match = ecx != 0;
		} else if (p->ainsn.loop.asize == 16) {
			u16 cx = (u16)regs->cx - 1;
			regs->cx = (regs->cx & ~0xffffUL) | cx;
			match = cx != 0;
		} else {
			regs->cx--;
			match = regs->cx != 0;
		}
	} else { // JrCXZ
		if (p->ainsn.loop.asize == 32)
			match = (u32)regs->cx == 0;
		else if (p->ainsn.loop.asize == 16)
			match = (u16)regs->cx == 0;
		else
			match = regs->cx == 0;
	}
	if (p->ainsn.loop.type == 0) // LOOPNE
		match = match && !(regs->flags & X86_EFLAGS_ZF);
	else if (p->ainsn.loop.type == 1) // LOOPE
		match = match && (regs->flags & X86_EFLAGS_ZF);
	regs->ip = next + (match ? p->ainsn.rel32 : 0);
}
NOKPROBE_SYMBOL(kprobe_emulate_loop)

static unsigned long indirect_target(struct kprobe *p, struct pt_regs *regs)
{
	unsigned int reg = p->ainsn.indirect.reg;

	return reg < 16 ? *pt_regs_nr(regs, (int)reg) : 0;
}

static void kprobe_emulate_call_indirect(struct kprobe *p, struct pt_regs *regs)
{
	unsigned long target = indirect_target(p, regs);

	int3_emulate_push(regs, probe_next(p, regs));
	regs->ip = target;
}
NOKPROBE_SYMBOL(kprobe_emulate_call_indirect)

static void kprobe_emulate_jmp_indirect(struct kprobe *p, struct pt_regs *regs) { regs->ip = indirect_target(p, regs); }
NOKPROBE_SYMBOL(kprobe_emulate_jmp_indirect)

static s32 branch_imm(const struct insn *insn)
{
	switch (insn->immediate.nbytes) {
	case 1:
		return (s8)insn->immediate.value;
	case 2:
		return (s16)insn->immediate.value;
	default:
		return (s32)insn->immediate.value;
	}
}

static int prepare_emulation(struct kprobe *p, struct insn *insn)
{
	insn_byte_t opcode = insn->opcode.bytes[0];

	switch (opcode) {
	case 0xfa: case 0xfb: case 0x9c: case 0x9d:
		p->ainsn.opcode = opcode;
		p->ainsn.emulate_op = kprobe_emulate_ifmodifiers;
		break;
	case 0xc2: case 0xc3: case 0xca: case 0xcb:
		p->ainsn.emulate_op = kprobe_emulate_ret;
		break;
	case 0x9a: case 0xea: case 0xcc: case 0xcf:
		return -EOPNOTSUPP;
	case 0xe8:
		p->ainsn.rel32 = branch_imm(insn);
		p->ainsn.emulate_op = kprobe_emulate_call;
		break;
	case 0xeb: case 0xe9:
		p->ainsn.rel32 = branch_imm(insn);
		p->ainsn.emulate_op = kprobe_emulate_jmp;
		break;
	case 0x70 ... 0x7f:
		p->ainsn.jcc.type = opcode & 0xf;
		p->ainsn.rel32 = branch_imm(insn);
		p->ainsn.emulate_op = kprobe_emulate_jcc;
		break;
	case 0x0f:
		opcode = insn->opcode.bytes[1];
		if ((opcode & 0xf0) == 0x80) {
			p->ainsn.jcc.type = opcode & 0xf;
			p->ainsn.rel32 = branch_imm(insn);
			p->ainsn.emulate_op = kprobe_emulate_jcc;
		} else if (opcode == 0x01 && modrm_reg(insn) == 0 && modrm_mod(insn) == 3) {
			// The virtual-machine extension instructions.
			return -EOPNOTSUPP;
		}
		break;
	case 0xe0: case 0xe1: case 0xe2: case 0xe3:
		p->ainsn.loop.type = opcode & 0x3;
		p->ainsn.loop.asize = insn->addr_bytes * 8;
		p->ainsn.rel32 = (s8)insn->immediate.value;
		p->ainsn.emulate_op = kprobe_emulate_loop;
		break;
	case 0xff: {
		int reg = modrm_reg(insn);

		if (reg == 3 || reg == 5)
			return -EOPNOTSUPP; // far call or jump
		if (reg != 2 && reg != 4)
			break;
		if (insn->addr_bytes != 8 || modrm_mod(insn) != 3)
			return -EOPNOTSUPP;
		p->ainsn.indirect.reg = (u8)(modrm_rm(insn) + ((insn->rex_prefix.nbytes && (insn->rex_prefix.bytes[0] & 1)) ? 8 : 0));
		p->ainsn.emulate_op = reg == 2 ? kprobe_emulate_call_indirect : kprobe_emulate_jmp_indirect;
		break;
	}
	default:
		break;
	}
	p->ainsn.size = insn->length;
	return 0;
}

static int arch_copy_kprobe(struct kprobe *p)
{
	u8 buf[MAX_INSN_SIZE];
	struct insn insn;
	int len, ret;

	len = __copy_instruction(buf, p->addr, p->ainsn.insn, &insn);
	if (!len)
		return -EINVAL;
	ret = prepare_emulation(p, &insn);
	if (ret < 0)
		return ret;
	if (MAX_INSN_SIZE - len < INT3_INSN_SIZE)
		return -ENOSPC;
	buf[len] = INT3_OPCODE;
	p->opcode = buf[0];
	p->ainsn.tp_len = len + INT3_INSN_SIZE;
	text_poke(p->ainsn.insn, buf, (size_t)p->ainsn.tp_len);
	return 0;
}

int arch_prepare_kprobe(struct kprobe *p)
{
	int ret;

	if (alternatives_text_reserved(p->addr, p->addr))
		return -EINVAL;
	if (!can_probe((unsigned long)p->addr))
		return -EILSEQ;
	memset(&p->ainsn, 0, sizeof(p->ainsn));
	p->ainsn.insn = (u8 *)__get_insn_slot(&kprobe_insn_slots);
	if (!p->ainsn.insn)
		return -ENOMEM;
	ret = arch_copy_kprobe(p);
	if (ret) {
		__free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, 0);
		p->ainsn.insn = nullptr;
	}
	return ret;
}

// Ends as the breakpoint protocol's last step does (text_poke_bp_batch):
// the byte written once more after every processor has synchronised, so
// that an emulator's translation of the old byte begun before the first
// write cannot outlive the change (a probe gone but still trapping, or
// armed but never hit).
static void poke_probe_byte(u8 *addr, u8 byte)
{
	for (int i = 0; i < 2; i++) {
		text_poke(addr, &byte, 1);
		text_poke_sync();
	}
}

void arch_arm_kprobe(struct kprobe *p) { poke_probe_byte(p->addr, INT3_OPCODE); }

void arch_disarm_kprobe(struct kprobe *p) { poke_probe_byte(p->addr, p->opcode); }

void arch_remove_kprobe(struct kprobe *p)
{
	if (p->ainsn.insn) {
		__free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, p->ainsn.boostable);
		p->ainsn.insn = nullptr;
	}
}

int arch_trampoline_kprobe(struct kprobe *p) { return 0; }

int arch_init_kprobes(void) { return 0; }

int arch_populate_kprobe_blacklist(void)
{
	return kprobe_add_area_blacklist((unsigned long)__entry_text_start, (unsigned long)__entry_text_end);
}

// Moves a probe past an ENDBR at the function's start: the first
// instruction that a call really executes.
u8 *arch_adjust_kprobe_addr(unsigned long addr, unsigned long offset, bool *on_func_entry)
{
	static const u8 endbr64[4] = {0xf3, 0x0f, 0x1e, 0xfa}, endbr32[4] = {0xf3, 0x0f, 0x1e, 0xfb},
			poison[4] = {0x66, 0x0f, 0x1f, 0x00};
	u8 first[4];

	if (copy_from_kernel_nofault(first, (void *)addr, sizeof(first)))
		return nullptr;
	if (!memcmp(first, endbr64, 4) || !memcmp(first, endbr32, 4) || !memcmp(first, poison, 4)) {
		*on_func_entry = !offset || offset == 4;
		if (*on_func_entry)
			offset = 4;
	} else {
		*on_func_entry = !offset;
	}
	return (u8 *)(addr + offset);
}

// --- the breakpoint path ---

static void save_previous_kprobe(struct kprobe_ctlblk *kcb)
{
	kcb->prev_kprobe.kp = kprobe_running();
	kcb->prev_kprobe.status = kcb->kprobe_status;
	kcb->prev_kprobe.old_flags = kcb->kprobe_old_flags;
	kcb->prev_kprobe.saved_flags = kcb->kprobe_saved_flags;
}

static void restore_previous_kprobe(struct kprobe_ctlblk *kcb)
{
	__this_cpu_write(current_kprobe, kcb->prev_kprobe.kp);
	kcb->kprobe_status = kcb->prev_kprobe.status;
	kcb->kprobe_old_flags = kcb->prev_kprobe.old_flags;
	kcb->kprobe_saved_flags = kcb->prev_kprobe.saved_flags;
}

static void set_current_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	__this_cpu_write(current_kprobe, p);
	kcb->kprobe_saved_flags = kcb->kprobe_old_flags = regs->flags & IF_FLAG;
}

static void kprobe_post_process(struct kprobe *cur, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	if (kcb->kprobe_status == KPROBE_STATUS_REENTER) {
		restore_previous_kprobe(kcb);
		return;
	}
	kcb->kprobe_status = KPROBE_STATUS_SSDONE;
	if (cur->post_handler)
		cur->post_handler(cur, regs, 0);
	reset_current_kprobe();
}
NOKPROBE_SYMBOL(kprobe_post_process)

static void setup_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb, int reenter)
{
	if (setup_detour_execution(p, regs, reenter))
		return;
	if (reenter) {
		save_previous_kprobe(kcb);
		set_current_kprobe(p, regs, kcb);
		kcb->kprobe_status = KPROBE_STATUS_REENTER;
	} else {
		kcb->kprobe_status = KPROBE_STATUS_SS;
	}
	if (p->ainsn.emulate_op) {
		p->ainsn.emulate_op(p, regs);
		kprobe_post_process(p, regs, kcb);
		return;
	}
	regs->flags &= ~IF_FLAG;
	regs->ip = (unsigned long)p->ainsn.insn;
}
NOKPROBE_SYMBOL(setup_singlestep)

static int reenter_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	switch (kcb->kprobe_status) {
	case KPROBE_STATUS_SSDONE:
	case KPROBE_STATUS_ACTIVE:
	case KPROBE_STATUS_SS:
		kprobes_inc_nmissed_count(p);
		setup_singlestep(p, regs, kcb, 1);
		break;
	case KPROBE_STATUS_REENTER:
		pr_err("Unrecoverable kprobe detected.\n");
		dump_kprobe(p);
		BUG();
	default:
		WARN_ON(1);
		return 0;
	}
	return 1;
}
NOKPROBE_SYMBOL(reenter_kprobe)

int kprobe_int3_handler(struct pt_regs *regs)
{
	struct kprobe_ctlblk *kcb;
	struct kprobe *p;
	u8 *addr;

	if (user_mode(regs))
		return 0;
	addr = (u8 *)(regs->ip - INT3_INSN_SIZE);
	kcb = get_kprobe_ctlblk();
	p = get_kprobe(addr);
	if (p) {
		if (kprobe_running())
			return reenter_kprobe(p, regs, kcb);
		set_current_kprobe(p, regs, kcb);
		kcb->kprobe_status = KPROBE_STATUS_ACTIVE;
		// A pre handler that moved ip skips the instruction and the
		// post handler.
		if (!p->pre_handler || !p->pre_handler(p, regs))
			setup_singlestep(p, regs, kcb, 0);
		else
			reset_current_kprobe();
		return 1;
	}
	if (kcb->kprobe_status == KPROBE_STATUS_SS || kcb->kprobe_status == KPROBE_STATUS_REENTER) {
		p = kprobe_running();
		if (p && p->ainsn.insn) {
			unsigned long slot = (unsigned long)p->ainsn.insn;

			// The INT3 that ends a copy: continue after the probed
			// instruction.
			if (regs->ip > slot && regs->ip <= slot + MAX_INSN_SIZE) {
				regs->flags |= kcb->kprobe_saved_flags;
				regs->ip += (unsigned long)p->addr - slot - INT3_INSN_SIZE;
				kprobe_post_process(p, regs, kcb);
				return 1;
			}
		}
	}
	return 0;
}
NOKPROBE_SYMBOL(kprobe_int3_handler)

int kprobe_fault_handler(struct pt_regs *regs, int trapnr)
{
	struct kprobe *cur = kprobe_running();
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();

	if (cur && cur->ainsn.insn && regs->ip == (unsigned long)cur->ainsn.insn) {
		WARN_ON(kcb->kprobe_status != KPROBE_STATUS_SS && kcb->kprobe_status != KPROBE_STATUS_REENTER);
		// The copy faulted: the fault is the probed instruction's.
		regs->ip = (unsigned long)cur->addr;
		regs->flags |= kcb->kprobe_old_flags;
		if (kcb->kprobe_status == KPROBE_STATUS_REENTER)
			restore_previous_kprobe(kcb);
		else
			reset_current_kprobe();
	}
	return 0;
}
NOKPROBE_SYMBOL(kprobe_fault_handler)

} // extern "C"
