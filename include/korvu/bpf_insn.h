/* Building BPF instructions in kernel code: the rewriting passes of the
 * verifier, constant blinding, code generators of program and map types,
 * and tests. Each returns one 8-byte instruction; the 64-bit immediate
 * load fills two slots. */
#pragma once

#include <korvu/bpf.h>

static inline constexpr struct bpf_insn bpf_alu64_reg(u8 op, u8 dst, u8 src, s16 off = 0)
{
	return bpf_insn_make(BPF_ALU64 | op | BPF_X, dst, src, off, 0);
}
static inline constexpr struct bpf_insn bpf_alu64_imm(u8 op, u8 dst, s32 imm, s16 off = 0)
{
	return bpf_insn_make(BPF_ALU64 | op | BPF_K, dst, 0, off, imm);
}
static inline constexpr struct bpf_insn bpf_alu32_reg(u8 op, u8 dst, u8 src, s16 off = 0)
{
	return bpf_insn_make(BPF_ALU | op | BPF_X, dst, src, off, 0);
}
static inline constexpr struct bpf_insn bpf_alu32_imm(u8 op, u8 dst, s32 imm, s16 off = 0)
{
	return bpf_insn_make(BPF_ALU | op | BPF_K, dst, 0, off, imm);
}
static inline constexpr struct bpf_insn bpf_mov64_reg(u8 dst, u8 src) { return bpf_alu64_reg(BPF_MOV, dst, src); }
static inline constexpr struct bpf_insn bpf_mov64_imm(u8 dst, s32 imm) { return bpf_alu64_imm(BPF_MOV, dst, imm); }
static inline constexpr struct bpf_insn bpf_mov32_reg(u8 dst, u8 src) { return bpf_alu32_reg(BPF_MOV, dst, src); }
static inline constexpr struct bpf_insn bpf_mov32_imm(u8 dst, s32 imm) { return bpf_alu32_imm(BPF_MOV, dst, imm); }
/* The explicit zero-extension marker: a 32-bit move of a register to
 * itself with immediate 1. */
static inline constexpr struct bpf_insn bpf_zext_reg(u8 reg) { return bpf_insn_make(BPF_ALU | BPF_MOV | BPF_X, reg, reg, 0, 1); }

static inline constexpr struct bpf_insn bpf_ldx_mem(u8 size, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
}
static inline constexpr struct bpf_insn bpf_ldx_memsx(u8 size, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make(BPF_LDX | size | BPF_MEMSX, dst, src, off, 0);
}
static inline constexpr struct bpf_insn bpf_stx_mem(u8 size, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make(BPF_STX | size | BPF_MEM, dst, src, off, 0);
}
static inline constexpr struct bpf_insn bpf_st_mem(u8 size, u8 dst, s16 off, s32 imm)
{
	return bpf_insn_make(BPF_ST | size | BPF_MEM, dst, 0, off, imm);
}
static inline constexpr struct bpf_insn bpf_atomic_op(u8 size, s32 op, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make(BPF_STX | size | BPF_ATOMIC, dst, src, off, op);
}
static inline constexpr struct bpf_insn bpf_st_nospec(void) { return bpf_insn_make(BPF_ST | BPF_NOSPEC, 0, 0, 0, 0); }

static inline constexpr struct bpf_insn bpf_jmp_reg(u8 op, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make(BPF_JMP | op | BPF_X, dst, src, off, 0);
}
static inline constexpr struct bpf_insn bpf_jmp_imm(u8 op, u8 dst, s32 imm, s16 off)
{
	return bpf_insn_make(BPF_JMP | op | BPF_K, dst, 0, off, imm);
}
static inline constexpr struct bpf_insn bpf_jmp32_reg(u8 op, u8 dst, u8 src, s16 off)
{
	return bpf_insn_make(BPF_JMP32 | op | BPF_X, dst, src, off, 0);
}
static inline constexpr struct bpf_insn bpf_jmp32_imm(u8 op, u8 dst, s32 imm, s16 off)
{
	return bpf_insn_make(BPF_JMP32 | op | BPF_K, dst, 0, off, imm);
}
static inline constexpr struct bpf_insn bpf_ja(s16 off) { return bpf_insn_make(BPF_JMP | BPF_JA, 0, 0, off, 0); }
static inline constexpr struct bpf_insn bpf_gotol(s32 imm) { return bpf_insn_make(BPF_JMP32 | BPF_JA, 0, 0, 0, imm); }
static inline constexpr struct bpf_insn bpf_call_helper(s32 id) { return bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
static inline constexpr struct bpf_insn bpf_call_rel(s32 imm)
{
	return bpf_insn_make(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, imm);
}
static inline constexpr struct bpf_insn bpf_exit_insn(void) { return bpf_insn_make(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

/* The two slots of a 64-bit immediate load; src selects a pseudo kind. */
static inline constexpr struct bpf_insn bpf_ld_imm64_lo(u8 dst, u8 src, u64 value)
{
	return bpf_insn_make(BPF_LD | BPF_DW | BPF_IMM, dst, src, 0, (s32)(u32)value);
}
static inline constexpr struct bpf_insn bpf_ld_imm64_hi(u64 value) { return bpf_insn_make(0, 0, 0, 0, (s32)(u32)(value >> 32)); }
