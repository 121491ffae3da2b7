// Operand and address evaluation for decoded instructions.
//
// Given an instruction decoded by arch/x86/lib/insn.cpp and the frame of the
// context that ran it, these routines find the frame slots of its register
// operands, its effective address in 16-, 32- or 64-bit addressing, the
// segment that applies and that segment's base and limit (through the GDT
// or the task's LDT), and so the linear address the instruction touches.
// Nothing here faults: a failure is an error value (all ones for an
// address, -EINVAL or -EDOM for an offset, false for a test).
//
// Segment selectors other than CS and SS are read from the live registers:
// the routines serve the current task's own frame, while its user
// selectors are still loaded.
#include <arch/desc.h>
#include <arch/fsgsbase.h>
#include <arch/insn-eval.h>
#include <arch/mmu.h>
#include <arch/mmu_context.h>
#include <arch/msr.h>
#include <arch/paravirt_types.h>
#include <arch/segment.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/mm_types.h>
#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/uaccess.h>

#include "../kernel/tls.h"

namespace {

constexpr unsigned long bad_addr = ~0UL;

/* The user code selector of a 64-bit program, or its para-virtual twin;
 * a kernel frame is 64-bit code as well. */
bool frame_is_64bit(const struct pt_regs *regs)
{
	if (!user_mode(regs))
		return true;
	return regs->cs == __USER_CS || (pv_info.extra_user_64bit_cs && regs->cs == pv_info.extra_user_64bit_cs);
}

/* W, R, X and B of a REX prefix, or of the low half of a REX2 payload. */
unsigned rex_bits(const struct insn *insn)
{
	if (insn->rex_prefix.nbytes == 1)
		return insn->rex_prefix.bytes[0] & 0xf;
	if (insn->rex_prefix.nbytes == 2)
		return insn->rex_prefix.bytes[1] & 0xf;
	return 0;
}

/* The number of the register of one role, -EDOM where the form has none,
 * -EINVAL past the registers the mode has. */
int get_regno(const struct insn *insn, enum reg_type type)
{
	unsigned rex = rex_bits(insn);
	unsigned modrm = insn->modrm.bytes[0], sib = insn->sib.bytes[0];
	unsigned mod = modrm >> 6;
	int nr_registers = insn->x86_64 ? 16 : 8;
	int regno;

	switch (type) {
	case REG_TYPE_RM:
		regno = modrm & 7;
		if (mod == 0 && regno == 5)
			return -EDOM; /* a displacement, or RIP-relative */
		if (rex & 1)
			regno += 8;
		break;
	case REG_TYPE_REG:
		regno = (modrm >> 3) & 7;
		if (rex & 4)
			regno += 8;
		break;
	case REG_TYPE_INDEX:
		regno = (sib >> 3) & 7;
		if (rex & 2)
			regno += 8;
		else if (regno == 4 && mod != 3)
			return -EDOM;
		break;
	case REG_TYPE_BASE:
		regno = sib & 7;
		if (mod == 0 && regno == 5)
			return -EDOM;
		if (rex & 1)
			regno += 8;
		break;
	default:
		return -EINVAL;
	}
	if (regno >= nr_registers) {
		WARN_ONCE(1, "decoded an instruction with an invalid register");
		return -EINVAL;
	}
	return regno;
}

int get_reg_offset(struct insn *insn, struct pt_regs *regs, enum reg_type type)
{
	int regno = get_regno(insn, type);

	if (regno < 0)
		return regno;
	return pt_regs_offset(regs, regno);
}

/* A slot beyond the end of the frame reads as 0. */
unsigned long regs_get_register(struct pt_regs *regs, int offset)
{
	if (offset < 0 || (size_t)offset > sizeof(struct pt_regs) - sizeof(unsigned long))
		return 0;
	return *(unsigned long *)((char *)regs + offset);
}

/* The two registers of a 16-bit addressing form: -EDOM for none. */
int get_reg_offset_16(struct insn *insn, struct pt_regs *regs, int *offs1, int *offs2)
{
	static constexpr int first[8] = {
		offsetof(struct pt_regs, bx), offsetof(struct pt_regs, bx), offsetof(struct pt_regs, bp),
		offsetof(struct pt_regs, bp), offsetof(struct pt_regs, si), offsetof(struct pt_regs, di),
		offsetof(struct pt_regs, bp), offsetof(struct pt_regs, bx),
	};
	static constexpr int second[8] = {
		offsetof(struct pt_regs, si), offsetof(struct pt_regs, di), offsetof(struct pt_regs, si),
		offsetof(struct pt_regs, di), -EDOM, -EDOM, -EDOM, -EDOM,
	};
	unsigned modrm = insn->modrm.bytes[0];
	unsigned mod = modrm >> 6, rm = modrm & 7;

	if (mod == 3) {
		/* A register operand: the r/m register itself. */
		*offs1 = insn_get_modrm_rm_off(insn, regs);
		*offs2 = -EDOM;
		return *offs1 < 0 ? -EINVAL : 0;
	}
	*offs1 = first[rm];
	*offs2 = second[rm];
	/* mod 00 with r/m 110 is a bare 16-bit displacement. */
	if (mod == 0 && rm == 6)
		*offs1 = -EDOM;
	return 0;
}

bool is_string_insn(const struct insn *insn)
{
	unsigned op = insn->opcode.bytes[0];

	if (insn->opcode.nbytes != 1)
		return false;
	return (op >= 0x6c && op <= 0x6f) || (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
}

/* The segment an override prefix names: 1 with *seg set, 0 for none,
 * -EINVAL for more than one. */
int get_seg_override(const struct insn *insn, int *seg)
{
	int found = 0;

	for (int i = 0; i < insn->prefixes.nbytes && i < 4; i++) {
		insn_attr_t attr = inat_get_opcode_attribute(insn->prefixes.bytes[i]);
		int s;

		switch (attr & INAT_PFX_MASK) {
		case INAT_PFX_CS: s = INAT_SEG_REG_CS; break;
		case INAT_PFX_SS: s = INAT_SEG_REG_SS; break;
		case INAT_PFX_DS: s = INAT_SEG_REG_DS; break;
		case INAT_PFX_ES: s = INAT_SEG_REG_ES; break;
		case INAT_PFX_FS: s = INAT_SEG_REG_FS; break;
		case INAT_PFX_GS: s = INAT_SEG_REG_GS; break;
		default: continue;
		}
		if (found)
			return -EINVAL;
		found = 1;
		*seg = s;
	}
	return found;
}

/* The segment for an address formed from the register at slot regoff. */
int resolve_seg_reg(struct insn *insn, struct pt_regs *regs, int off)
{
	bool is64 = frame_is_64bit(regs);
	int seg, ret;

	if (off == (int)offsetof(struct pt_regs, ip))
		return is64 ? INAT_SEG_REG_IGNORE : INAT_SEG_REG_CS;
	if (off == (int)offsetof(struct pt_regs, di) && is_string_insn(insn))
		return is64 ? INAT_SEG_REG_IGNORE : INAT_SEG_REG_ES;

	ret = get_seg_override(insn, &seg);
	if (ret < 0)
		return ret;
	if (ret) {
		if (is64 && seg != INAT_SEG_REG_FS && seg != INAT_SEG_REG_GS)
			return INAT_SEG_REG_IGNORE;
		return seg;
	}
	if (is64)
		return INAT_SEG_REG_IGNORE;

	switch (off) {
	case offsetof(struct pt_regs, sp):
	case offsetof(struct pt_regs, bp):
		return INAT_SEG_REG_SS;
	case offsetof(struct pt_regs, bx):
	case offsetof(struct pt_regs, si):
	case -EDOM:
		return INAT_SEG_REG_DS;
	case offsetof(struct pt_regs, ax):
	case offsetof(struct pt_regs, cx):
	case offsetof(struct pt_regs, dx):
		if (insn->addr_bytes == 2)
			return -EINVAL;
		return INAT_SEG_REG_DS;
	case offsetof(struct pt_regs, di):
		return is_string_insn(insn) ? INAT_SEG_REG_ES : INAT_SEG_REG_DS;
	default:
		return -EINVAL;
	}
}

/* The selector a segment register holds in the current context: CS and
 * SS from the frame, the others live. -EINVAL for an unknown index. */
int get_segment_selector(struct pt_regs *regs, int seg_reg_idx)
{
	switch (seg_reg_idx) {
	case INAT_SEG_REG_CS: return (int)(regs->cs & 0xffff);
	case INAT_SEG_REG_SS: return (int)(regs->ss & 0xffff);
	case INAT_SEG_REG_DS: return savesegment(ds);
	case INAT_SEG_REG_ES: return savesegment(es);
	case INAT_SEG_REG_FS: return savesegment(fs);
	case INAT_SEG_REG_GS: return savesegment(gs);
	default: return -EINVAL;
	}
}

/* The descriptor a selector names, copied to *out; false when the table
 * holds no such entry. An LDT entry is read under the address space's LDT
 * lock, so the lookup may sleep. */
bool get_desc(struct desc_struct *out, unsigned short sel)
{
	struct desc_ptr gdt_desc = {};
	unsigned long desc_base;

	if ((sel & SEGMENT_TI_MASK) == SEGMENT_LDT) {
		struct mm_struct *mm = current->mm;
		bool ok = false;

		if (!mm)
			return false;
		sel >>= 3;
		mutex_lock(&mm->context.lock);
		struct ldt_struct *ldt = mm->context.ldt;
		if (ldt && sel < ldt->nr_entries) {
			*out = ldt->entries[sel];
			ok = true;
		}
		mutex_unlock(&mm->context.lock);
		return ok;
	}
	native_store_gdt(&gdt_desc);
	desc_base = sel & ~(SEGMENT_RPL_MASK | SEGMENT_TI_MASK);
	if (desc_base > gdt_desc.size)
		return false;
	*out = *(struct desc_struct *)(gdt_desc.address + desc_base);
	return true;
}

unsigned long get_desc_limit(const struct desc_struct *desc)
{
	return (unsigned long)desc->limit0 | ((unsigned long)desc->limit1 << 16);
}

/* The limit of a segment: all ones in 64-bit code, 0 when the selector
 * names nothing. */
unsigned long get_seg_limit(struct pt_regs *regs, int seg_reg_idx)
{
	struct desc_struct desc;
	unsigned long limit;
	int sel;

	if (frame_is_64bit(regs) || seg_reg_idx == INAT_SEG_REG_IGNORE)
		return ~0UL;
	sel = get_segment_selector(regs, seg_reg_idx);
	if (sel < 0)
		return 0;
	if (!(sel & ~SEGMENT_RPL_MASK) || !get_desc(&desc, (unsigned short)sel))
		return 0;
	limit = get_desc_limit(&desc);
	if (desc.g)
		limit = (limit << 12) + 0xfff;
	return limit;
}

int get_seg_base_limit(struct insn *insn, struct pt_regs *regs, int regoff, unsigned long *base,
		       unsigned long *limit)
{
	int seg_reg_idx;

	if (!base)
		return -EINVAL;
	seg_reg_idx = resolve_seg_reg(insn, regs, regoff);
	if (seg_reg_idx < 0)
		return seg_reg_idx;
	*base = insn_get_seg_base(regs, seg_reg_idx);
	if (*base == bad_addr)
		return -EINVAL;
	if (!limit)
		return 0;
	*limit = get_seg_limit(regs, seg_reg_idx);
	if (!*limit)
		return -EINVAL;
	return 0;
}

/* The r/m register's value cut to the address size (mod 11). */
int get_eff_addr_reg(struct insn *insn, struct pt_regs *regs, int *regoff, long *eff_addr)
{
	if (insn_get_modrm(insn))
		return -EINVAL;
	if ((insn->modrm.bytes[0] >> 6) != 3)
		return -EINVAL;
	*regoff = get_reg_offset(insn, regs, REG_TYPE_RM);
	if (*regoff < 0)
		return -EINVAL;
	if (insn->addr_bytes == 2)
		*eff_addr = regs_get_register(regs, *regoff) & 0xffff;
	else if (insn->addr_bytes == 4)
		*eff_addr = regs_get_register(regs, *regoff) & 0xffffffff;
	else
		*eff_addr = (long)regs_get_register(regs, *regoff);
	return 0;
}

/* 32- and 64-bit ModRM without a SIB byte. */
int get_eff_addr_modrm(struct insn *insn, struct pt_regs *regs, int *regoff, long *eff_addr)
{
	long tmp;

	if (insn->addr_bytes != 8 && insn->addr_bytes != 4)
		return -EINVAL;
	if (insn_get_modrm(insn) || insn_get_displacement(insn))
		return -EINVAL;
	if ((insn->modrm.bytes[0] >> 6) == 3)
		return -EINVAL;
	*regoff = get_reg_offset(insn, regs, REG_TYPE_RM);
	if (*regoff == -EDOM) {
		/* No base: RIP-relative in 64-bit code, else a bare displacement. */
		tmp = frame_is_64bit(regs) ? (long)(regs->ip + insn->length) : 0;
	} else if (*regoff < 0) {
		return -EINVAL;
	} else {
		tmp = (long)regs_get_register(regs, *regoff);
	}
	if (insn->addr_bytes == 4)
		*eff_addr = (long)(u32)((int)tmp + insn->displacement.value);
	else
		*eff_addr = tmp + insn->displacement.value;
	return 0;
}

/* 16-bit ModRM: two registers and a displacement, modulo 2^16. */
int get_eff_addr_modrm_16(struct insn *insn, struct pt_regs *regs, int *regoff, short *eff_addr)
{
	int addr_offset1, addr_offset2, ret;
	short addr1 = 0, addr2 = 0, displacement;

	if (insn->addr_bytes != 2)
		return -EINVAL;
	if (insn_get_modrm(insn) || insn_get_displacement(insn))
		return -EINVAL;
	if ((insn->modrm.bytes[0] >> 6) == 3)
		return -EINVAL;
	ret = get_reg_offset_16(insn, regs, &addr_offset1, &addr_offset2);
	if (ret < 0)
		return -EINVAL;
	if (addr_offset1 != -EDOM)
		addr1 = (short)(regs_get_register(regs, addr_offset1) & 0xffff);
	if (addr_offset2 != -EDOM)
		addr2 = (short)(regs_get_register(regs, addr_offset2) & 0xffff);
	displacement = (short)(insn->displacement.value & 0xffff);
	*eff_addr = (short)(addr1 + addr2 + displacement);
	/* The segment follows the first register of the form. */
	*regoff = addr_offset1;
	return 0;
}

/* Base, index scaled and displacement. */
int get_eff_addr_sib(struct insn *insn, struct pt_regs *regs, int *base_offset, long *eff_addr)
{
	long base, indx;
	int indx_offset;

	if (insn->addr_bytes != 8 && insn->addr_bytes != 4)
		return -EINVAL;
	if (insn_get_modrm(insn) || insn_get_sib(insn) || insn_get_displacement(insn))
		return -EINVAL;
	if (!insn->modrm.nbytes || !insn->sib.nbytes)
		return -EINVAL;

	*base_offset = get_reg_offset(insn, regs, REG_TYPE_BASE);
	if (*base_offset == -EDOM)
		base = 0;
	else if (*base_offset < 0)
		return -EINVAL;
	else
		base = (long)regs_get_register(regs, *base_offset);

	indx_offset = get_reg_offset(insn, regs, REG_TYPE_INDEX);
	if (indx_offset == -EDOM)
		indx = 0;
	else if (indx_offset < 0)
		return -EINVAL;
	else
		indx = (long)regs_get_register(regs, indx_offset);

	long scaled = (long)((unsigned long)indx << (insn->sib.bytes[0] >> 6));
	if (insn->addr_bytes == 4)
		*eff_addr = (long)(u32)((int)base + (int)scaled + insn->displacement.value);
	else
		*eff_addr = base + scaled + insn->displacement.value;
	return 0;
}

unsigned long get_addr_ref_16(struct insn *insn, struct pt_regs *regs)
{
	unsigned long linear_addr = bad_addr, seg_base, seg_limit;
	int ret, regoff;
	short eff_addr;
	long tmp;

	if (insn_get_displacement(insn))
		return bad_addr;
	if (insn->addr_bytes != 2)
		return bad_addr;
	if ((insn->modrm.bytes[0] >> 6) == 3) {
		ret = get_eff_addr_reg(insn, regs, &regoff, &tmp);
		if (ret)
			return bad_addr;
		eff_addr = (short)tmp;
	} else {
		ret = get_eff_addr_modrm_16(insn, regs, &regoff, &eff_addr);
		if (ret)
			return bad_addr;
	}
	ret = get_seg_base_limit(insn, regs, regoff, &seg_base, &seg_limit);
	if (ret)
		return bad_addr;
	if ((unsigned long)(eff_addr & 0xffff) > seg_limit)
		return bad_addr;
	linear_addr = (unsigned long)(eff_addr & 0xffff) + seg_base;
	return linear_addr;
}

unsigned long get_addr_ref_32(struct insn *insn, struct pt_regs *regs)
{
	unsigned long seg_base, seg_limit;
	int eff_addr, regoff;
	long tmp;
	int ret;

	if (insn->addr_bytes != 4)
		return bad_addr;
	if ((insn->modrm.bytes[0] >> 6) == 3) {
		ret = get_eff_addr_reg(insn, regs, &regoff, &tmp);
	} else if (insn->sib.nbytes) {
		ret = get_eff_addr_sib(insn, regs, &regoff, &tmp);
	} else {
		ret = get_eff_addr_modrm(insn, regs, &regoff, &tmp);
	}
	if (ret)
		return bad_addr;
	eff_addr = (int)tmp;
	ret = get_seg_base_limit(insn, regs, regoff, &seg_base, &seg_limit);
	if (ret)
		return bad_addr;
	/* A 64-bit frame has no limit; 32-bit addressing there wraps alone. */
	if (!frame_is_64bit(regs) && (unsigned long)(u32)eff_addr > seg_limit)
		return bad_addr;
	return (unsigned long)(u32)(eff_addr + (u32)seg_base);
}

unsigned long get_addr_ref_64(struct insn *insn, struct pt_regs *regs)
{
	unsigned long seg_base;
	long eff_addr;
	int regoff, ret;

	if (insn->addr_bytes != 8)
		return bad_addr;
	if ((insn->modrm.bytes[0] >> 6) == 3)
		ret = get_eff_addr_reg(insn, regs, &regoff, &eff_addr);
	else if (insn->sib.nbytes)
		ret = get_eff_addr_sib(insn, regs, &regoff, &eff_addr);
	else
		ret = get_eff_addr_modrm(insn, regs, &regoff, &eff_addr);
	if (ret)
		return bad_addr;
	ret = get_seg_base_limit(insn, regs, regoff, &seg_base, nullptr);
	if (ret)
		return bad_addr;
	return seg_base + (unsigned long)eff_addr;
}

/* The linear base of the code segment the frame runs in, for a user
 * fetch: 0 in 64-bit code. */
int code_seg_base(struct pt_regs *regs, unsigned long *base)
{
	if (frame_is_64bit(regs)) {
		*base = 0;
		return 0;
	}
	*base = insn_get_seg_base(regs, INAT_SEG_REG_CS);
	return *base == bad_addr ? -EINVAL : 0;
}

int fetch_from_user(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE], bool atomic)
{
	unsigned long seg_base, not_copied;

	if (code_seg_base(regs, &seg_base))
		return -EINVAL;
	void __user *from = (void __user *)(seg_base + regs->ip);
	if (!atomic)
		return MAX_INSN_SIZE - (int)copy_from_user(buf, from, MAX_INSN_SIZE);
	if (!access_ok(from, MAX_INSN_SIZE))
		return 0;
	pagefault_disable();
	not_copied = raw_copy_from_user(buf, (const void *)from, MAX_INSN_SIZE);
	pagefault_enable();
	return MAX_INSN_SIZE - (int)not_copied;
}

} // namespace

extern "C" {

int insn_get_modrm_rm_off(struct insn *insn, struct pt_regs *regs)
{
	return get_reg_offset(insn, regs, REG_TYPE_RM);
}

int insn_get_modrm_reg_off(struct insn *insn, struct pt_regs *regs)
{
	return get_reg_offset(insn, regs, REG_TYPE_REG);
}

unsigned long *insn_get_modrm_reg_ptr(struct insn *insn, struct pt_regs *regs)
{
	int offset = insn_get_modrm_reg_off(insn, regs);

	if (offset < 0)
		return nullptr;
	return (unsigned long *)((char *)regs + offset);
}

unsigned long insn_get_seg_base(struct pt_regs *regs, int seg_reg_idx)
{
	struct desc_struct desc;
	int sel;

	sel = get_segment_selector(regs, seg_reg_idx);
	if (sel < 0 && seg_reg_idx != INAT_SEG_REG_IGNORE)
		return bad_addr;

	if (frame_is_64bit(regs)) {
		switch (seg_reg_idx) {
		case INAT_SEG_REG_FS:
			return native_read_msr(MSR_FS_BASE);
		case INAT_SEG_REG_GS:
			/* In the kernel the user value is the swapped-out one. */
			return user_mode(regs) ? native_read_msr(MSR_KERNEL_GS_BASE) : native_read_msr(MSR_GS_BASE);
		case INAT_SEG_REG_IGNORE:
		case INAT_SEG_REG_CS:
		case INAT_SEG_REG_SS:
		case INAT_SEG_REG_DS:
		case INAT_SEG_REG_ES:
			return 0;
		default:
			return bad_addr;
		}
	}
	if (seg_reg_idx == INAT_SEG_REG_IGNORE || seg_reg_idx == INAT_SEG_REG_DEFAULT)
		return bad_addr;
	if (!(sel & ~SEGMENT_RPL_MASK) || !get_desc(&desc, (unsigned short)sel))
		return bad_addr;
	return get_desc_base(&desc);
}

int insn_get_code_seg_params(struct pt_regs *regs)
{
	struct desc_struct desc;
	int sel;

	sel = get_segment_selector(regs, INAT_SEG_REG_CS);
	if (sel < 0)
		return sel;
	if (!get_desc(&desc, (unsigned short)sel))
		return -EINVAL;
	/* Type bit 3 marks a code segment. */
	if (!(desc.type & 8))
		return -EINVAL;
	switch ((desc.l << 1) | desc.d) {
	case 0:
		return INSN_CODE_SEG_PARAMS(2, 2);
	case 1:
		return INSN_CODE_SEG_PARAMS(4, 4);
	case 2:
		return INSN_CODE_SEG_PARAMS(4, 8);
	default:
		return -EINVAL; /* L and D both set is reserved */
	}
}

void __user *insn_get_addr_ref(struct insn *insn, struct pt_regs *regs)
{
	if (!insn || !regs)
		return (void __user *)bad_addr;
	/* RIP-relative operands need the length. */
	if (insn_get_length(insn) || !insn->modrm.nbytes)
		return (void __user *)bad_addr;
	switch (insn->addr_bytes) {
	case 2:
		return (void __user *)get_addr_ref_16(insn, regs);
	case 4:
		return (void __user *)get_addr_ref_32(insn, regs);
	case 8:
		return (void __user *)get_addr_ref_64(insn, regs);
	default:
		return (void __user *)bad_addr;
	}
}

int insn_get_effective_ip(struct pt_regs *regs, unsigned long *ip)
{
	unsigned long seg_base = 0;

	if (!frame_is_64bit(regs)) {
		seg_base = insn_get_seg_base(regs, INAT_SEG_REG_CS);
		if (seg_base == bad_addr)
			return -EINVAL;
	}
	*ip = seg_base + regs->ip;
	return 0;
}

int insn_fetch_from_user(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE])
{
	return fetch_from_user(regs, buf, false);
}

int insn_fetch_from_user_inatomic(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE])
{
	return fetch_from_user(regs, buf, true);
}

bool insn_decode_from_regs(struct insn *insn, struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE],
			   int buf_size)
{
	int seg_defs;

	insn_init(insn, buf, buf_size, user_mode(regs) && frame_is_64bit(regs));
	seg_defs = insn_get_code_seg_params(regs);
	if (seg_defs < 0)
		return false;
	insn->addr_bytes = (unsigned char)INSN_CODE_SEG_ADDR_SZ(seg_defs);
	insn->opnd_bytes = (unsigned char)INSN_CODE_SEG_OPND_SZ(seg_defs);
	if (insn_get_length(insn))
		return false;
	return buf_size >= insn->length;
}

bool insn_has_rep_prefix(struct insn *insn)
{
	insn_get_prefixes(insn);
	for (int i = 0; i < insn->prefixes.nbytes && i < 4; i++) {
		insn_byte_t p = insn->prefixes.bytes[i];

		if (p == 0xf2 || p == 0xf3)
			return true;
	}
	return false;
}

enum insn_mmio_type insn_decode_mmio(struct insn *insn, int *bytes)
{
	enum insn_mmio_type type = INSN_MMIO_DECODE_FAILED;

	*bytes = 0;
	if (insn_get_opcode(insn))
		return INSN_MMIO_DECODE_FAILED;
	/* In each pair the even opcode moves a byte, the odd one an operand. */
	const u8 op = insn->opcode.bytes[0];
	const int pair_bytes = (op & 1) ? insn->opnd_bytes : 1;

	switch (op) {
	case 0x88:
	case 0x89:
		*bytes = pair_bytes;
		type = INSN_MMIO_WRITE;
		break;
	case 0xc6:
	case 0xc7:
		*bytes = pair_bytes;
		type = INSN_MMIO_WRITE_IMM;
		break;
	case 0x8a:
	case 0x8b:
		*bytes = pair_bytes;
		type = INSN_MMIO_READ;
		break;
	case 0xa4:
	case 0xa5:
		*bytes = pair_bytes;
		type = INSN_MMIO_MOVS;
		break;
	case 0x0f:
		switch (insn->opcode.bytes[1]) {
		case 0xb6: *bytes = 1; type = INSN_MMIO_READ_ZERO_EXTEND; break;
		case 0xb7: *bytes = 2; type = INSN_MMIO_READ_ZERO_EXTEND; break;
		case 0xbe: *bytes = 1; type = INSN_MMIO_READ_SIGN_EXTEND; break;
		case 0xbf: *bytes = 2; type = INSN_MMIO_READ_SIGN_EXTEND; break;
		default: return INSN_MMIO_DECODE_FAILED;
		}
		break;
	default:
		return INSN_MMIO_DECODE_FAILED;
	}
	return type;
}

} // extern "C"
