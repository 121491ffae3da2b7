/* What the x86-64 BPF compiler shares with the emitters that depend on
 * the processor's speculation mitigations and per-CPU segment, which the
 * image selects at boot and host programs do without. */
#pragma once

#include <korvu/string.h>
#include <korvu/types.h>

/* Appends bytes to a code cursor. */
template <typename... B> static inline void emit(u8 **pprog, B... bytes)
{
	u8 *prog = *pprog;

	((*prog++ = (u8)bytes), ...);
	*pprog = prog;
}

static inline void emit_u32(u8 **pprog, u32 v)
{
	memcpy(*pprog, &v, sizeof(v));
	*pprog += sizeof(v);
}

/* An indirect-branch landing pad (endbr64 or endbr32) or the nop that
 * replaces one where landing pads are off. */
static inline bool is_endbr(const void *p)
{
	static const u8 forms[4][4] = {
		{0xf3, 0x0f, 0x1e, 0xfa}, {0xf3, 0x0f, 0x1e, 0xfb}, {0x66, 0x0f, 0x1f, 0x00}, {0x0f, 0x1f, 0x40, 0xd6}};

	for (const auto &f : forms)
		if (!memcmp(p, f, 4))
			return true;
	return false;
}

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

/* Generates a trampoline into rw_image..rw_image_end that will run at
 * image; the code's length plus its tail room, or a negative error. */
struct bpf_tramp_image;
struct bpf_tramp_links;
struct btf_func_model;
int __arch_prepare_bpf_trampoline(struct bpf_tramp_image *im, void *rw_image, void *rw_image_end, void *image,
				  const struct btf_func_model *m, u32 flags, struct bpf_tramp_links *tlinks,
				  void *func_addr);
}
