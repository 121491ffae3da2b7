/* What the x86-64 BPF compiler shares with the emitters that depend on
 * the processor's speculation mitigations and per-CPU segment, which the
 * image selects at boot and host programs do without. */
#pragma once

#include <korvu/types.h>

/* The compiler's registers beyond the BPF ones: r11 its own scratch, r9
 * the sixth argument of trampolines, r12 the arena base. */
#define AUX_REG 13
#define X86_REG_R9 14
#define X86_REG_R12 15

extern "C" {
/* The single-instruction emitters, each appending to a code cursor; the
 * call and jump forms take the address the instruction runs at (none
 * while only sizes count) and fail with -ERANGE beyond 2 GiB. */
void jit_fill_hole(void *area, unsigned int size);
void emit_nops(u8 **pprog, int len);
void emit_cfi(u8 **pprog);
void emit_mov_imm32(u8 **pprog, bool sign_propagate, u32 dst_reg, const u32 imm32);
void emit_mov_imm64(u8 **pprog, u32 dst_reg, const u32 imm32_hi, const u32 imm32_lo);
void emit_mov_reg(u8 **pprog, bool is64, u32 dst_reg, u32 src_reg);
void emit_insn_suffix(u8 **pprog, u32 ptr_reg, u32 val_reg, int off);
void emit_insn_suffix_SIB(u8 **pprog, u32 ptr_reg, u32 val_reg, u32 index_reg, int off);
void emit_ldx(u8 **pprog, u32 size, u32 dst_reg, u32 src_reg, int off);
void emit_stx(u8 **pprog, u32 size, u32 dst_reg, u32 src_reg, int off);
int emit_atomic(u8 **pprog, u8 atomic_op, u32 dst_reg, u32 src_reg, s16 off, u8 bpf_size);
int emit_call(u8 **pprog, void *func, void *ip);
int emit_jump(u8 **pprog, void *func, void *ip);
void pop_callee_regs(u8 **pprog, const bool *callee_regs_used);

/* jmp *reg (x86 register number): through its thunk where indirect
 * branches are mitigated. ip is where the jump will run, or none while
 * only its size counts. */
void emit_indirect_jump(u8 **pprog, int reg, u8 *ip);
/* ret, or a jump to the return thunk. */
void emit_return(u8 **pprog, u8 *ip);
/* The return-stack accounting before a call, where it is on; the same
 * size whether or not ip is known. */
void emit_call_depth_accounting(u8 **pprog, void *func, u8 *ip);
/* The branch-history barrier that ends programs of unprivileged
 * classic-filter loaders. */
void emit_spectre_bhb_barrier(u8 **pprog, u8 *ip);
/* add reg, gs:[this processor's per-CPU offset] (x86 register
 * number) */
void emit_percpu_offset_add(u8 **pprog, int reg);
}
