/* What a decoded instruction addresses in the context that ran it: the
 * register slots of its ModRM operands, its effective and linear address
 * through the segment that applies, and user instruction bytes fetched
 * and decoded with the sizes of the user's code segment. */
#pragma once

#include <arch/insn.h>
#include <arch/ptrace.h>

/* The role of a register in an instruction's addressing form. */
enum reg_type {
	REG_TYPE_RM = 0,
	REG_TYPE_REG,
	REG_TYPE_INDEX,
	REG_TYPE_BASE,
};

/* How an instruction touches emulated device memory. */
enum insn_mmio_type {
	INSN_MMIO_DECODE_FAILED = 0,
	INSN_MMIO_WRITE,
	INSN_MMIO_WRITE_IMM,
	INSN_MMIO_READ,
	INSN_MMIO_READ_ZERO_EXTEND,
	INSN_MMIO_READ_SIGN_EXTEND,
	INSN_MMIO_MOVS,
};

/* Segment register indices for insn_get_seg_base. */
#define INAT_SEG_REG_IGNORE 0
#define INAT_SEG_REG_DEFAULT 1
#define INAT_SEG_REG_CS 2
#define INAT_SEG_REG_SS 3
#define INAT_SEG_REG_DS 4
#define INAT_SEG_REG_ES 5
#define INAT_SEG_REG_FS 6
#define INAT_SEG_REG_GS 7

/* insn_get_code_seg_params: address size in the high nibble, operand
 * size in the low one. */
#define INSN_CODE_SEG_ADDR_SZ(params) ((params) >> 4)
#define INSN_CODE_SEG_OPND_SZ(params) ((params) & 0xf)
#define INSN_CODE_SEG_PARAMS(oper_sz, addr_sz) ((oper_sz) | ((addr_sz) << 4))

extern "C" {
int pt_regs_offset(struct pt_regs *regs, int regno);
int insn_get_modrm_rm_off(struct insn *insn, struct pt_regs *regs);
int insn_get_modrm_reg_off(struct insn *insn, struct pt_regs *regs);
unsigned long *insn_get_modrm_reg_ptr(struct insn *insn, struct pt_regs *regs);
void __user *insn_get_addr_ref(struct insn *insn, struct pt_regs *regs);
unsigned long insn_get_seg_base(struct pt_regs *regs, int seg_reg_idx);
int insn_get_code_seg_params(struct pt_regs *regs);
int insn_get_effective_ip(struct pt_regs *regs, unsigned long *ip);
int insn_fetch_from_user(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE]);
int insn_fetch_from_user_inatomic(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE]);
bool insn_decode_from_regs(struct insn *insn, struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE],
			   int buf_size);
enum insn_mmio_type insn_decode_mmio(struct insn *insn, int *bytes);
bool insn_has_rep_prefix(struct insn *insn);
}
