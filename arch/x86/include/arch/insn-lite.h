/* A small decoder of 64-bit kernel instructions: prefixes, REX, opcode,
 * ModRM, SIB, displacement and immediate, enough to find an instruction's
 * length and its memory operand. The full decoder replaces it. */
#pragma once

#include <korvu/types.h>

struct pt_regs;

#define MAX_INSN_SIZE 15

struct insn_lite {
	int length;
	bool opnd16;	/* 0x66 */
	bool addr32;	/* 0x67 */
	int seg;	/* 0, or 4 for FS and 5 for GS overrides */
	u8 rex;
	u8 opcode[3];
	int opcode_len;
	bool has_modrm;
	u8 modrm;
	int modrm_mod, modrm_reg, modrm_rm;
	bool has_sib;
	u8 sib;
	s32 disp;
	int disp_bytes;
	int imm_bytes;
	/* Size of the memory operand in bytes. */
	int opnd_bytes;
};

extern "C" {
/* 0, or -EINVAL for an instruction the decoder does not know or that does
 * not fit in len bytes. */
int insn_lite_decode(struct insn_lite *insn, const u8 *buf, int len);
/* The linear address of the ModRM memory operand, for an instruction at ip. */
unsigned long insn_lite_addr_ref(const struct insn_lite *insn, struct pt_regs *regs,
				 unsigned long ip);
/* The pt_regs slot of the ModRM reg operand. */
unsigned long *insn_lite_modrm_reg_ptr(const struct insn_lite *insn, struct pt_regs *regs);
}
