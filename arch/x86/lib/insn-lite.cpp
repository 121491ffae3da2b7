// A small decoder of 64-bit kernel instructions.
//
// The exception fix-ups and the general-protection hint need the length of
// a faulting instruction and the address of its memory operand. Until the
// fix-ups use the full instruction decoder: this one serves, and knows the
// one-byte, 0F, 0F 38 and 0F 3A opcode maps without VEX or EVEX encodings.
#include <arch/insn-eval.h>
#include <arch/insn-lite.h>
#include <arch/msr.h>
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>

// Decodes an instruction in one forward pass over its bytes, then turns the decoded fields into an
// address or a register slot. insn_lite_decode fills a struct insn_lite, asking the helpers above
// it which opcodes carry ModRM or immediate bytes. insn_lite_addr_ref and insn_lite_modrm_reg_ptr
// work from that record alone, so a successful decode has to come first. Both reach saved
// registers through pt_regs_nr and the offset table, and no state is kept between calls.
static_assert(offsetof(struct pt_regs, ax) == 80);

/* Processor register numbers to pt_regs slots. */
static const unsigned char pt_regs_offsets[16] = {
	offsetof(struct pt_regs, ax),  offsetof(struct pt_regs, cx),  offsetof(struct pt_regs, dx),
	offsetof(struct pt_regs, bx),  offsetof(struct pt_regs, sp),  offsetof(struct pt_regs, bp),
	offsetof(struct pt_regs, si),  offsetof(struct pt_regs, di),  offsetof(struct pt_regs, r8),
	offsetof(struct pt_regs, r9),  offsetof(struct pt_regs, r10), offsetof(struct pt_regs, r11),
	offsetof(struct pt_regs, r12), offsetof(struct pt_regs, r13), offsetof(struct pt_regs, r14),
	offsetof(struct pt_regs, r15),
};

/* The operand evaluator of user instructions numbers registers the same
 * way. */
extern "C" int pt_regs_offset(struct pt_regs *regs, int regno)
{
	(void)regs;
	// A bad number is an error return here, while pt_regs_nr stops with BUG_ON. Number 0 gives 80,
	// the offset of ax.
	if (regno < 0 || regno >= (int)ARRAY_SIZE(pt_regs_offsets))
		return -EDOM;
	return pt_regs_offsets[regno];
}

extern "C" unsigned long *pt_regs_nr(struct pt_regs *regs, int nr)
{
	BUG_ON(nr < 0 || nr > 15);
	return (unsigned long *)((char *)regs + pt_regs_offsets[nr]);
}

/* One-byte opcodes with a ModRM byte. */
static bool onebyte_has_modrm(u8 op)
{
	// Opcodes below 0x40 come in rows of eight whose first four take ModRM: 0x03 does, 0x05 does
	// not and carries an immediate instead.
	if (op < 0x40)
		return (op & 7) < 4;
	switch (op) {
	case 0x63: case 0x69: case 0x6b:
	case 0xc0: case 0xc1: case 0xc6: case 0xc7:
	case 0xd0: case 0xd1: case 0xd2: case 0xd3:
	case 0xf6: case 0xf7: case 0xfe: case 0xff:
		return true;
	}
	return (op >= 0x80 && op <= 0x8f) || (op >= 0xd8 && op <= 0xdf);
}

/* Two-byte (0F xx) opcodes without a ModRM byte. */
static bool twobyte_has_modrm(u8 op)
{
	// Lists the exceptions: an opcode absent from both tests is taken to have a ModRM byte, which
	// adds at least one byte to the length.
	switch (op) {
	case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0b: case 0x0e:
	case 0x77: case 0xa0: case 0xa1: case 0xa2: case 0xa8: case 0xa9: case 0xaa:
		return false;
	}
	if ((op >= 0x30 && op <= 0x37) || (op >= 0x80 && op <= 0x8f) || (op >= 0xc8 && op <= 0xcf))
		return false;
	return true;
}

static int onebyte_imm_bytes(const struct insn_lite *insn, u8 op)
{
	int z = insn->opnd16 ? 2 : 4; /* imm16 or imm32 */

	if (op < 0x40 && (op & 7) == 4)
		return 1;
	if (op < 0x40 && (op & 7) == 5)
		return z;
	if ((op >= 0x70 && op <= 0x7f) || (op >= 0xb0 && op <= 0xb7) || (op >= 0xe0 && op <= 0xe7))
		return 1;
	// REX.W widens this immediate to 8 bytes but leaves that of 0x81 at z: 48 b8 is followed by 8
	// bytes, 48 81 by a ModRM operand and 4.
	if (op >= 0xb8 && op <= 0xbf)
		return (insn->rex & 8) ? 8 : z;
	if (op >= 0xa0 && op <= 0xa3)
		return 8; /* a 64-bit absolute offset */
	switch (op) {
	case 0x6a: case 0x6b: case 0x80: case 0x82: case 0x83: case 0xa8: case 0xc0: case 0xc1:
	case 0xc6: case 0xcd: case 0xd4: case 0xd5: case 0xeb:
		return 1;
	case 0x68: case 0x69: case 0x81: case 0xa9: case 0xc7: case 0xe8: case 0xe9:
		return z;
	case 0xc2: case 0xca:
		return 2;
	// ENTER: a 16-bit frame size and an 8-bit nesting level, 2 + 1 bytes.
	case 0xc8:
		return 3;
	case 0xf6:
		return insn->modrm_reg <= 1 ? 1 : 0;
	case 0xf7:
		return insn->modrm_reg <= 1 ? z : 0;
	}
	return 0;
}

static int twobyte_imm_bytes(u8 op)
{
	// Near conditional jumps; their 4-byte relative target is counted as an immediate.
	if (op >= 0x80 && op <= 0x8f)
		return 4;
	switch (op) {
	case 0x70: case 0x71: case 0x72: case 0x73: case 0xa4: case 0xac: case 0xba:
	case 0xc2: case 0xc4: case 0xc5: case 0xc6:
		return 1;
	}
	return 0;
}

/* Size of the memory operand. */
static int operand_bytes(const struct insn_lite *insn)
{
	u8 op = insn->opcode[0];

	if (insn->opcode_len == 2 && op == 0x0f) {
		u8 op2 = insn->opcode[1];

		// Extending moves read a source narrower than the register, so the opcode decides before
		// REX.W is looked at: 48 0f b6 reads 1 byte, not 8.
		if (op2 == 0xb6 || op2 == 0xbe)
			return 1;
		if (op2 == 0xb7 || op2 == 0xbf)
			return 2;
	}
	if (insn->opcode_len == 1) {
		bool byte_form = (op < 0x40 && (op & 7) < 4 && !(op & 1)) || op == 0x80 ||
				 op == 0x82 || op == 0x84 || op == 0x86 || op == 0x88 || op == 0x8a ||
				 op == 0xc0 || op == 0xc6 || op == 0xd0 || op == 0xd2 || op == 0xf6 ||
				 op == 0xfe;
		if (byte_form)
			return 1;
	}
	// REX.W is tested first because it overrides a 66 prefix.
	if (insn->rex & 8)
		return 8;
	return insn->opnd16 ? 2 : 4;
}

extern "C" {

// The index i walks the buffer and is checked against len before bytes are read. On failure the
// record may be partly filled, but length stays 0. Example, 48 8b 44 24 08: REX 0x48, opcode 8b,
// then ModRM 0x44 (mod 1, r/m 4) calls for SIB 0x24 and a one-byte displacement of 8, giving
// length 5 and an 8-byte operand.
int insn_lite_decode(struct insn_lite *insn, const u8 *buf, int len)
{
	int i = 0;

	*insn = {};
	/* Legacy prefixes. */
	for (; i < len; i++) {
		u8 b = buf[i];

		// Of several FS and GS overrides the last one wins. The prefixes in the empty branch
		// affect neither length nor address here and are stepped over.
		if (b == 0x66)
			insn->opnd16 = true;
		else if (b == 0x67)
			insn->addr32 = true;
		else if (b == 0x64)
			insn->seg = 4;
		else if (b == 0x65)
			insn->seg = 5;
		else if (b == 0x2e || b == 0x36 || b == 0x3e || b == 0x26 || b == 0xf0 || b == 0xf2 ||
			 b == 0xf3)
			;
		else
			break;
	}
	// REX counts only directly before the opcode, hence a single test after the prefix loop.
	if (i < len && (buf[i] & 0xf0) == 0x40)
		insn->rex = buf[i++];
	if (i >= len)
		return -EINVAL;

	insn->opcode[0] = buf[i++];
	insn->opcode_len = 1;
	if (insn->opcode[0] == 0xc4 || insn->opcode[0] == 0xc5 || insn->opcode[0] == 0x62)
		return -EINVAL; /* VEX and EVEX */
	if (insn->opcode[0] == 0x0f) {
		if (i >= len)
			return -EINVAL;
		insn->opcode[1] = buf[i++];
		insn->opcode_len = 2;
		if (insn->opcode[1] == 0x38 || insn->opcode[1] == 0x3a) {
			if (i >= len)
				return -EINVAL;
			insn->opcode[2] = buf[i++];
			insn->opcode_len = 3;
			insn->has_modrm = true;
		} else {
			insn->has_modrm = twobyte_has_modrm(insn->opcode[1]);
		}
	} else {
		insn->has_modrm = onebyte_has_modrm(insn->opcode[0]);
	}

	if (insn->has_modrm) {
		if (i >= len)
			return -EINVAL;
		insn->modrm = buf[i++];
		insn->modrm_mod = insn->modrm >> 6;
		// REX.R and REX.B become bit 3 of the register numbers: with REX 0x4c, a reg field of 1
		// becomes 9.
		insn->modrm_reg = ((insn->modrm >> 3) & 7) | ((insn->rex & 4) << 1);
		insn->modrm_rm = (insn->modrm & 7) | ((insn->rex & 1) << 3);
		// The raw three bits are tested, without REX.B: r12 as a base needs a SIB byte just as sp
		// does.
		if (insn->modrm_mod != 3 && (insn->modrm & 7) == 4) {
			if (i >= len)
				return -EINVAL;
			insn->has_sib = true;
			insn->sib = buf[i++];
		}
		if (insn->modrm_mod == 1)
			insn->disp_bytes = 1;
		else if (insn->modrm_mod == 2)
			insn->disp_bytes = 4;
		else if (insn->modrm_mod == 0 &&
			 ((insn->modrm & 7) == 5 || (insn->has_sib && (insn->sib & 7) == 5)))
			insn->disp_bytes = 4;
		if (i + insn->disp_bytes > len)
			return -EINVAL;
		if (insn->disp_bytes == 1)
			insn->disp = (s8)buf[i];
		else if (insn->disp_bytes == 4)
			insn->disp = (s32)((u32)buf[i] | (u32)buf[i + 1] << 8 | (u32)buf[i + 2] << 16 |
					   (u32)buf[i + 3] << 24);
		i += insn->disp_bytes;
	}

	// Sized only after ModRM, because the F6 and F7 cases consult modrm_reg.
	if (insn->opcode_len == 1)
		insn->imm_bytes = onebyte_imm_bytes(insn, insn->opcode[0]);
	else if (insn->opcode_len == 2)
		insn->imm_bytes = twobyte_imm_bytes(insn->opcode[1]);
	else
		insn->imm_bytes = insn->opcode[1] == 0x3a ? 1 : 0;
	// Immediate bytes are counted but not read, so the bounds check can follow the addition.
	i += insn->imm_bytes;
	if (i > len || i > MAX_INSN_SIZE)
		return -EINVAL;

	insn->length = i;
	insn->opnd_bytes = operand_bytes(insn);
	return 0;
}

// ip is the address of the instruction's first byte. The result is meaningful only for a memory
// operand, that is a ModRM byte with mod below 3.
unsigned long insn_lite_addr_ref(const struct insn_lite *insn, struct pt_regs *regs,
				 unsigned long ip)
{
	unsigned long addr;

	if (!insn->has_sib && insn->modrm_mod == 0 && (insn->modrm & 7) == 5) {
		// Counted from the next instruction, so length must include any immediate: ip 0x1000,
		// length 7 and disp 0x10 give 0x1017.
		addr = ip + insn->length + insn->disp; /* RIP-relative */
	} else if (insn->has_sib) {
		int base = (insn->sib & 7) | ((insn->rex & 1) << 3);
		int index = ((insn->sib >> 3) & 7) | ((insn->rex & 2) << 2);
		int scale = insn->sib >> 6;

		addr = insn->disp;
		// Mod 0 with base field 5 means no base register, just the displacement. REX.B plays no
		// part, so r13 is left out like bp.
		if (!(insn->modrm_mod == 0 && (insn->sib & 7) == 5))
			addr += *pt_regs_nr(regs, base);
		// Index 4 means no index. REX.X is already merged in, so r12 (12) remains usable; a scale
		// field of 2 multiplies by 4.
		if (index != 4)
			addr += *pt_regs_nr(regs, index) << scale;
	} else {
		addr = *pt_regs_nr(regs, insn->modrm_rm) + insn->disp;
	}
	// Truncation comes before the segment base is added, since the base itself may lie above 4
	// GiB.
	if (insn->addr32)
		addr &= 0xffffffffUL;
	if (insn->seg == 4)
		addr += native_read_msr(MSR_FS_BASE);
	else if (insn->seg == 5)
		addr += native_read_msr(MSR_GS_BASE);
	return addr;
}

// Points into regs, so a write through the result changes the saved register.
unsigned long *insn_lite_modrm_reg_ptr(const struct insn_lite *insn, struct pt_regs *regs)
{
	return pt_regs_nr(regs, insn->modrm_reg);
}

} // extern "C"
