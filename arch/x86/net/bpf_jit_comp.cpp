// The x86-64 JIT compiler of BPF programs, and the exception-table repair
// of the loads it marks as possibly faulting.
//
// Registers: R0 rax, R1-R5 the argument registers rdi, rsi, rdx, rcx, r8,
// R6-R9 the callee-saved rbx, r13, r14, r15, the frame pointer rbp; r10
// is the blinding scratch register AX, r11 the compiler's own scratch, r12
// the arena base. A program is a C function of (context, instructions):
// its frame is the caller's return address and saved rbp, its BPF stack,
// the tail-call words when tail calls are reachable, then the saved
// registers.
//
// Code is laid out in passes until its length stops changing: each pass
// takes the previous pass's instruction offsets for its jumps, so short
// forms are picked as soon as they fit. From pass 15 on, every jump keeps
// the size it had, padded with nops, so that the layout must settle.
#include <arch/cpufeature.h>
#include <arch/extable.h>
#include <arch/extable_fixup_types.h>
#include <arch/ptrace.h>
#include <korvu/bpf.h>
#include <korvu/bpf_jit.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/extable.h>
#include <korvu/hex.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "bpf_jit_internal.h"

extern "C" {

/*
 * A load of a BPF program faulted: the entry's fixup field holds the byte
 * offset of the destination register in the frame (bits 8-31; 1: none) and
 * the length of the load (bits 0-7). The register reads as 0 and the
 * program goes on after the load.
 */
bool ex_handler_bpf(const struct exception_table_entry *x, struct pt_regs *regs)
{
	u32 reg = (u32)(x->fixup >> 8);

	if (reg != 1)
		*(unsigned long *)((unsigned char *)regs + reg) = 0;
	regs->ip += x->fixup & 0xff;
	return true;
}

} // extern "C"

/* ---- registers ---- */

/* The x86 register number (low three bits) of each BPF register; the
 * fourth bit comes from the REX prefix. */
static const u8 reg2hex[] = {
	0, /* R0: rax */
	7, /* R1: rdi */
	6, /* R2: rsi */
	2, /* R3: rdx */
	1, /* R4: rcx */
	0, /* R5: r8 */
	3, /* R6: rbx */
	5, /* R7: r13 */
	6, /* R8: r14 */
	7, /* R9: r15 */
	5, /* R10: rbp */
	2, /* AX: r10 */
	0, /* unused */
	3, /* AUX_REG: r11 */
	1, /* X86_REG_R9: r9 */
	4, /* X86_REG_R12: r12 */
};

/* Where each of R0-R9 lies in the saved-register frame. */
static const u32 reg2pt_regs[] = {
	offsetof(struct pt_regs, ax), offsetof(struct pt_regs, di),  offsetof(struct pt_regs, si),
	offsetof(struct pt_regs, dx), offsetof(struct pt_regs, cx),  offsetof(struct pt_regs, r8),
	offsetof(struct pt_regs, bx), offsetof(struct pt_regs, r13), offsetof(struct pt_regs, r14),
	offsetof(struct pt_regs, r15),
};
static_assert(offsetof(struct pt_regs, ax) == 80 && offsetof(struct pt_regs, di) == 112 &&
	      offsetof(struct pt_regs, r15) == 0 && offsetof(struct pt_regs, bx) == 40);

/* The operation byte of the register forms, or the ModRM base of the
 * shift forms. */
static u8 simple_alu_opcodes(u8 op)
{
	switch (op) {
	case BPF_ADD:
		return 0x01;
	case BPF_SUB:
		return 0x29;
	case BPF_AND:
		return 0x21;
	case BPF_OR:
		return 0x09;
	case BPF_XOR:
		return 0x31;
	case BPF_LSH:
		return 0xE0;
	case BPF_RSH:
		return 0xE8;
	case BPF_ARSH:
		return 0xF8;
	}
	return 0;
}

static bool is_ereg(u32 reg)
{
	return (1u << reg) & ((1u << BPF_REG_5) | (1u << BPF_REG_7) | (1u << BPF_REG_8) | (1u << BPF_REG_9) |
			      (1u << BPF_REG_AX) | (1u << AUX_REG) | (1u << X86_REG_R9) | (1u << X86_REG_R12));
}

/* A byte operand of this register needs a REX prefix: sil, dil and bpl
 * are dh, bh and ch without one. */
static bool is_ereg_8l(u32 reg) { return is_ereg(reg) || reg == BPF_REG_1 || reg == BPF_REG_2 || reg == BPF_REG_FP; }

static bool is_imm8(s64 v) { return v >= -128 && v <= 127; }
static bool is_simm32(s64 v) { return v == (s64)(s32)v; }
static bool is_uimm32(u64 v) { return v == (u64)(u32)v; }

/* The REX prefix with the B bit for reg (r/m). */
static u8 add_1mod(u8 byte, u32 reg) { return is_ereg(reg) ? byte | 1 : byte; }
/* ... with B for r1 (r/m) and R for r2 (reg). */
static u8 add_2mod(u8 byte, u32 r1, u32 r2) { return (u8)(add_1mod(byte, r1) | (is_ereg(r2) ? 4 : 0)); }
static u8 add_1reg(u8 byte, u32 dst) { return (u8)(byte + reg2hex[dst]); }
/* ModRM with dst in r/m and src in reg. */
static u8 add_2reg(u8 byte, u32 dst, u32 src) { return (u8)(byte + reg2hex[dst] + (reg2hex[src] << 3)); }

/* ---- the code cursor ---- */


static void emit_u16(u8 **pprog, u16 v)
{
	memcpy(*pprog, &v, sizeof(v));
	*pprog += sizeof(v);
}

/* A REX prefix only where it says something. */
static void emit_rex32(u8 **pprog, u32 rm, u32 reg)
{
	u8 rex = add_2mod(0x40, rm, reg);

	if (rex != 0x40)
		emit(pprog, rex);
}

/* ---- single instructions ---- */

extern "C" {

/* Fills an image's unused bytes with int3. */
void jit_fill_hole(void *area, unsigned int size) { memset(area, 0xcc, size); }

void emit_nops(u8 **pprog, int len)
{
	/* The recommended one- to eleven-byte nops. */
	static const u8 nops[11][11] = {
		{0x90},
		{0x66, 0x90},
		{0x0f, 0x1f, 0x00},
		{0x0f, 0x1f, 0x40, 0x00},
		{0x0f, 0x1f, 0x44, 0x00, 0x00},
		{0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
		{0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
		{0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
		{0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
		{0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
		{0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
	};

	while (len > 0) {
		int n = len > 11 ? 11 : len;

		memcpy(*pprog, nops[n - 1], (size_t)n);
		*pprog += n;
		len -= n;
	}
}

/* The indirect-branch landing pad. */
void emit_cfi(u8 **pprog) { emit(pprog, 0xf3, 0x0f, 0x1e, 0xfa); }

void emit_mov_imm32(u8 **pprog, bool sign_propagate, u32 dst_reg, const u32 imm32)
{
	if (sign_propagate && (s32)imm32 < 0) {
		/* mov r64, simm32 */
		emit(pprog, add_1mod(0x48, dst_reg), 0xc7, add_1reg(0xc0, dst_reg));
		emit_u32(pprog, imm32);
		return;
	}
	if (imm32 == 0) {
		/* xor r32, r32 clears the whole register */
		emit_rex32(pprog, dst_reg, dst_reg);
		emit(pprog, 0x31, add_2reg(0xc0, dst_reg, dst_reg));
		return;
	}
	if (is_ereg(dst_reg))
		emit(pprog, 0x41);
	emit(pprog, add_1reg(0xb8, dst_reg));
	emit_u32(pprog, imm32);
}

void emit_mov_imm64(u8 **pprog, u32 dst_reg, const u32 imm32_hi, const u32 imm32_lo)
{
	u64 v = ((u64)imm32_hi << 32) | imm32_lo;

	if (is_uimm32(v)) {
		emit_mov_imm32(pprog, false, dst_reg, imm32_lo);
	} else if (is_simm32((s64)v)) {
		emit_mov_imm32(pprog, true, dst_reg, imm32_lo);
	} else {
		/* movabs r64, imm64 */
		emit(pprog, add_1mod(0x48, dst_reg), add_1reg(0xb8, dst_reg));
		emit_u32(pprog, imm32_lo);
		emit_u32(pprog, imm32_hi);
	}
}

void emit_mov_reg(u8 **pprog, bool is64, u32 dst_reg, u32 src_reg)
{
	if (is64) {
		/* A 64-bit move onto itself does nothing. */
		if (dst_reg == src_reg)
			return;
		emit(pprog, add_2mod(0x48, dst_reg, src_reg));
	} else {
		emit_rex32(pprog, dst_reg, src_reg);
	}
	emit(pprog, 0x89, add_2reg(0xc0, dst_reg, src_reg));
}

/* The memory operand [ptr_reg + off] with val_reg in the reg field. */
void emit_insn_suffix(u8 **pprog, u32 ptr_reg, u32 val_reg, int off)
{
	if (is_imm8(off)) {
		/* Always with a displacement, so rbp and r13 need no
		 * special form. */
		emit(pprog, add_2reg(0x40, ptr_reg, val_reg), off);
	} else {
		emit(pprog, add_2reg(0x80, ptr_reg, val_reg));
		emit_u32(pprog, (u32)off);
	}
}

/* [ptr_reg + index_reg + off], for arena accesses (the arena base in
 * index_reg). */
void emit_insn_suffix_SIB(u8 **pprog, u32 ptr_reg, u32 val_reg, u32 index_reg, int off)
{
	u8 sib = (u8)((reg2hex[index_reg] << 3) | reg2hex[ptr_reg]);

	if (is_imm8(off)) {
		emit(pprog, add_2reg(0x44, BPF_REG_0, val_reg), sib, off);
	} else {
		emit(pprog, add_2reg(0x84, BPF_REG_0, val_reg), sib);
		emit_u32(pprog, (u32)off);
	}
}

/* dst = *(size *)(src + off), zero-extended. */
void emit_ldx(u8 **pprog, u32 size, u32 dst_reg, u32 src_reg, int off)
{
	switch (size) {
	case BPF_B:
		emit(pprog, add_2mod(0x48, src_reg, dst_reg), 0x0f, 0xb6);
		break;
	case BPF_H:
		emit(pprog, add_2mod(0x48, src_reg, dst_reg), 0x0f, 0xb7);
		break;
	case BPF_W:
		emit_rex32(pprog, src_reg, dst_reg);
		emit(pprog, 0x8b);
		break;
	case BPF_DW:
		emit(pprog, add_2mod(0x48, src_reg, dst_reg), 0x8b);
		break;
	}
	emit_insn_suffix(pprog, src_reg, dst_reg, off);
}

/* *(size *)(dst + off) = src. */
void emit_stx(u8 **pprog, u32 size, u32 dst_reg, u32 src_reg, int off)
{
	switch (size) {
	case BPF_B:
		if (is_ereg(dst_reg) || is_ereg_8l(src_reg))
			emit(pprog, add_2mod(0x40, dst_reg, src_reg));
		emit(pprog, 0x88);
		break;
	case BPF_H:
		emit(pprog, 0x66);
		emit_rex32(pprog, dst_reg, src_reg);
		emit(pprog, 0x89);
		break;
	case BPF_W:
		emit_rex32(pprog, dst_reg, src_reg);
		emit(pprog, 0x89);
		break;
	case BPF_DW:
		emit(pprog, add_2mod(0x48, dst_reg, src_reg), 0x89);
		break;
	}
	emit_insn_suffix(pprog, dst_reg, src_reg, off);
}

int emit_atomic(u8 **pprog, u8 atomic_op, u32 dst_reg, u32 src_reg, s16 off, u8 bpf_size)
{
	emit(pprog, 0xf0); /* lock */
	if (bpf_size == BPF_DW)
		emit(pprog, add_2mod(0x48, dst_reg, src_reg));
	else
		emit_rex32(pprog, dst_reg, src_reg);
	switch (atomic_op) {
	case BPF_ADD:
	case BPF_AND:
	case BPF_OR:
	case BPF_XOR:
		emit(pprog, simple_alu_opcodes(atomic_op));
		break;
	case BPF_ADD | BPF_FETCH:
		emit(pprog, 0x0f, 0xc1); /* xadd */
		break;
	case BPF_XCHG:
		emit(pprog, 0x87);
		break;
	case BPF_CMPXCHG:
		emit(pprog, 0x0f, 0xb1); /* compares with rax */
		break;
	default:
		pr_err("bpf_jit: unknown atomic opcode %02x\n", atomic_op);
		return -EFAULT;
	}
	emit_insn_suffix(pprog, dst_reg, src_reg, off);
	return 0;
}

/* A 5-byte call or jump with a 32-bit displacement from ip, the address
 * the instruction runs at; ip 0 sizes it before the image exists. */
static int emit_patch(u8 **pprog, void *func, void *ip, u8 opcode)
{
	s64 offset = 0;

	if (ip) {
		offset = (s64)((u8 *)func - ((u8 *)ip + 5));
		if (!is_simm32(offset)) {
			pr_err("Target call %p is out of range\n", func);
			return -ERANGE;
		}
	}
	emit(pprog, opcode);
	emit_u32(pprog, (u32)(s32)offset);
	return 0;
}

int emit_call(u8 **pprog, void *func, void *ip) { return emit_patch(pprog, func, ip, 0xe8); }

int emit_jump(u8 **pprog, void *func, void *ip) { return emit_patch(pprog, func, ip, 0xe9); }

void pop_callee_regs(u8 **pprog, const bool *callee_regs_used)
{
	if (callee_regs_used[3])
		emit(pprog, 0x41, 0x5f); /* pop r15 */
	if (callee_regs_used[2])
		emit(pprog, 0x41, 0x5e); /* pop r14 */
	if (callee_regs_used[1])
		emit(pprog, 0x41, 0x5d); /* pop r13 */
	if (callee_regs_used[0])
		emit(pprog, 0x5b); /* pop rbx */
}

} // extern "C"

static void push_callee_regs(u8 **pprog, const bool *callee_regs_used)
{
	if (callee_regs_used[0])
		emit(pprog, 0x53); /* push rbx */
	if (callee_regs_used[1])
		emit(pprog, 0x41, 0x55); /* push r13 */
	if (callee_regs_used[2])
		emit(pprog, 0x41, 0x56); /* push r14 */
	if (callee_regs_used[3])
		emit(pprog, 0x41, 0x57); /* push r15 */
}

static const bool all_callee_regs_used[4] = {true, true, true, true};

/* movsx dst, src8/src16, or movsxd for 32 bits. */
static void emit_movsx_reg(u8 **pprog, int num_bits, bool is64, u32 dst_reg, u32 src_reg)
{
	if (is64)
		emit(pprog, add_2mod(0x48, src_reg, dst_reg));
	else if (num_bits == 8 && is_ereg_8l(src_reg))
		emit(pprog, add_2mod(0x40, src_reg, dst_reg));
	else
		emit_rex32(pprog, src_reg, dst_reg);
	if (num_bits == 8)
		emit(pprog, 0x0f, 0xbe);
	else if (num_bits == 16)
		emit(pprog, 0x0f, 0xbf);
	else
		emit(pprog, 0x63);
	emit(pprog, add_2reg(0xc0, src_reg, dst_reg));
}

/* dst = *(s8/s16/s32 *)(src + off), sign-extended to 64 bits. */
static void emit_ldsx(u8 **pprog, u32 size, u32 dst_reg, u32 src_reg, int off)
{
	emit(pprog, add_2mod(0x48, src_reg, dst_reg));
	if (size == BPF_B)
		emit(pprog, 0x0f, 0xbe);
	else if (size == BPF_H)
		emit(pprog, 0x0f, 0xbf);
	else
		emit(pprog, 0x63);
	emit_insn_suffix(pprog, src_reg, dst_reg, off);
}

/* The arena forms, [base + r12 + off]: a load into val_reg, or a store
 * of val_reg or (st) of imm. */
static void emit_index_access(u8 **pprog, u8 cls, u32 size, u32 val_reg, u32 base_reg, u32 index_reg, int off, int imm)
{
	bool load = cls == BPF_LDX;
	u8 rex = (u8)(0x40 | (is_ereg(base_reg) ? 1 : 0) | (is_ereg(index_reg) ? 2 : 0) |
		      (cls != BPF_ST && is_ereg(val_reg) ? 4 : 0));

	if (size == BPF_H && !load)
		emit(pprog, 0x66);
	if (size == BPF_DW || (load && size != BPF_W))
		rex |= 8;
	emit(pprog, rex);
	if (load && size == BPF_B)
		emit(pprog, 0x0f, 0xb6);
	else if (load && size == BPF_H)
		emit(pprog, 0x0f, 0xb7);
	else if (load)
		emit(pprog, 0x8b);
	else if (cls == BPF_ST)
		emit(pprog, size == BPF_B ? 0xc6 : 0xc7);
	else
		emit(pprog, size == BPF_B ? 0x88 : 0x89);
	emit_insn_suffix_SIB(pprog, base_reg, cls == BPF_ST ? (u32)BPF_REG_0 : val_reg, index_reg, off);
	if (cls != BPF_ST)
		return;
	if (size == BPF_B)
		emit(pprog, imm);
	else if (size == BPF_H)
		emit_u16(pprog, (u16)imm);
	else
		emit_u32(pprog, (u32)imm);
}

/* The fetching AND, OR and XOR, which x86 has no single instruction for:
 * a compare-and-exchange loop. R0 (rax) is kept in AX meanwhile. */
static int emit_atomic_fetch_loop(u8 **pprog, u8 op, u32 dst_reg, u32 src_reg, s16 off, u8 size)
{
	u32 real_src = src_reg == BPF_REG_0 ? (u32)BPF_REG_AX : src_reg;
	u32 real_dst = dst_reg == BPF_REG_0 ? (u32)BPF_REG_AX : dst_reg;
	bool is64 = size == BPF_DW;
	u8 *loop;
	int err;

	emit_mov_reg(pprog, true, BPF_REG_AX, BPF_REG_0);
	loop = *pprog;
	emit_ldx(pprog, size, BPF_REG_0, real_dst, off);
	emit_mov_reg(pprog, true, AUX_REG, BPF_REG_0);
	if (is64)
		emit(pprog, add_2mod(0x48, AUX_REG, real_src));
	else
		emit_rex32(pprog, AUX_REG, real_src);
	emit(pprog, simple_alu_opcodes(op), add_2reg(0xc0, AUX_REG, real_src));
	err = emit_atomic(pprog, BPF_CMPXCHG, real_dst, AUX_REG, off, size);
	if (err)
		return err;
	/* jne back to the load */
	emit(pprog, 0x75, (u8)(loop - (*pprog + 2)));
	emit_mov_reg(pprog, is64, real_src, BPF_REG_0);
	emit_mov_reg(pprog, true, BPF_REG_0, BPF_REG_AX);
	return 0;
}

static u8 jmp_cond(u8 op, bool *ok)
{
	*ok = true;
	switch (op) {
	case BPF_JEQ:
		return 0x74;
	case BPF_JSET:
	case BPF_JNE:
		return 0x75;
	case BPF_JGT:
		return 0x77;
	case BPF_JLT:
		return 0x72;
	case BPF_JGE:
		return 0x73;
	case BPF_JLE:
		return 0x76;
	case BPF_JSGT:
		return 0x7f;
	case BPF_JSLT:
		return 0x7c;
	case BPF_JSGE:
		return 0x7d;
	case BPF_JSLE:
		return 0x7e;
	}
	*ok = false;
	return 0;
}

/* The conditional jumps of both widths, with a register or an
 * immediate. */
static bool is_cond_jump(const struct bpf_insn *insn)
{
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);
	bool ok;

	if (cls != BPF_JMP && cls != BPF_JMP32)
		return false;
	jmp_cond(op, &ok);
	return ok;
}

/* ---- the compiler ---- */

/* A register move with offset 1 and immediate 1 << 16 turns an arena
 * pointer into its user-space address; offset -1 takes this processor's
 * copy of a per-CPU variable. */
static bool insn_is_cast_user(const struct bpf_insn *insn)
{
	return insn->code == (BPF_ALU64 | BPF_MOV | BPF_X) && insn->off == 1 && insn->imm == 1 << 16;
}

static bool insn_is_mov_percpu_addr(const struct bpf_insn *insn)
{
	return insn->code == (BPF_ALU64 | BPF_MOV | BPF_X) && insn->off == -1;
}

/* A program converted from a classic filter has no type of its own. */
static bool bpf_prog_was_classic(const struct bpf_prog *prog) { return prog->type == BPF_PROG_TYPE_UNSPEC; }

static bool bpf_is_subprog(const struct bpf_prog *prog) { return prog->aux->func_idx != 0; }

/* The code as the last pass wrote it, when asked for at debug level 2. */
static void bpf_jit_dump(unsigned int flen, unsigned int proglen, u32 pass, void *image)
{
	pr_err("flen=%u proglen=%u pass=%u image=%p from=%s pid=%d\n", flen, proglen, pass, image, current->comm,
	       task_pid_nr(current));
	if (image)
		print_hex_dump(KERN_ERR, "JIT code: ", DUMP_PREFIX_OFFSET, 16, 1, image, proglen, false);
}

struct jit_context {
	int cleanup_addr; /* the shared epilogue, after the first exit */
	int tail_call_direct_label;
	int tail_call_indirect_label;
};

struct x64_jit_data {
	struct bpf_binary_header *rw_header;
	struct bpf_binary_header *header;
	int *addrs;
	u8 *image;
	int proglen;
	struct jit_context ctx;
};

/* The room one instruction may take, and the slack the scratch buffer has
 * beyond it. */
#define BPF_MAX_INSN_SIZE 128
#define BPF_INSN_SAFETY 64
/* A tail call enters its target after the prologue's first 16 bytes. */
#define X86_TAIL_CALL_OFFSET 16
/* A patch site: a 5-byte jump, call or nop. */
#define X86_PATCH_SIZE 5
#define MAX_PASSES 20
#define PADDING_PASSES (MAX_PASSES - 5)

static int tail_call_stack_off(u32 stack_depth) { return -16 - (int)round_up(stack_depth, 8); }

static void detect_reg_usage(const struct bpf_insn *insn, int insn_cnt, bool *regs_used)
{
	for (int i = 0; i < insn_cnt; i++, insn++) {
		for (int r = BPF_REG_6; r <= BPF_REG_9; r++)
			if (insn->dst_reg == r || insn->src_reg == r)
				regs_used[r - BPF_REG_6] = true;
	}
}

static void emit_prologue(u8 **pprog, u32 stack_depth, bool ebpf_from_cbpf, bool tail_call_reachable, bool is_subprog,
			  bool is_exception_cb)
{
	emit_cfi(pprog);
	/* The site a trampoline patches. */
	emit_nops(pprog, 5);
	if (!ebpf_from_cbpf) {
		if (tail_call_reachable && !is_subprog)
			emit(pprog, 0x48, 0x31, 0xc0); /* xor rax, rax: the counter */
		else
			emit_nops(pprog, 3); /* the same layout either way */
	}
	if (is_exception_cb) {
		/* Back on the frame of the program that threw, with the
		 * registers it saved. */
		emit(pprog, 0x48, 0x89, 0xf4); /* mov rsp, rsi */
		emit(pprog, 0x48, 0x89, 0xd5); /* mov rbp, rdx */
		pop_callee_regs(pprog, all_callee_regs_used);
		emit(pprog, 0x41, 0x5c); /* pop r12 */
		emit(pprog, 0x48, 0x89, 0xec); /* mov rsp, rbp */
	} else {
		emit(pprog, 0x55);	       /* push rbp */
		emit(pprog, 0x48, 0x89, 0xe5); /* mov rbp, rsp */
	}
	/* Where a tail call lands. */
	emit_cfi(pprog);
	if (stack_depth) {
		emit(pprog, 0x48, 0x81, 0xec); /* sub rsp, imm32 */
		emit_u32(pprog, round_up(stack_depth, 8));
	}
	if (tail_call_reachable) {
		if (!is_subprog) {
			/* rax up to 33 is a count: it is kept and its address
			 * pushed; a larger rax already points at one. */
			emit(pprog, 0x48, 0x83, 0xf8, MAX_TAIL_CALL_CNT); /* cmp rax, 33 */
			emit(pprog, 0x77, 0x06);			   /* ja +6 */
			emit(pprog, 0x50);				   /* push rax */
			emit(pprog, 0x48, 0x89, 0xe0);			   /* mov rax, rsp */
			emit(pprog, 0xeb, 0x01);			   /* jmp +1 */
			emit(pprog, 0x50);				   /* push rax */
		} else {
			emit(pprog, 0x50); /* push rax */
		}
		emit(pprog, 0x50); /* push rax */
	}
}

/* Counts the tail call and takes down this program's frame down to its
 * return address, so that the target's prologue, entered past its
 * first 16 bytes, builds its own in its place. */
static void emit_tail_call_leave(const struct bpf_prog *bpf_prog, u8 **pprog, const bool *callee_regs_used,
				 u32 stack_depth)
{
	emit(pprog, 0x48, 0x83, 0x00, 0x01); /* add qword [rax], 1 */
	if (bpf_prog->aux->exception_boundary) {
		pop_callee_regs(pprog, all_callee_regs_used);
		emit(pprog, 0x41, 0x5c); /* pop r12 */
	} else {
		pop_callee_regs(pprog, callee_regs_used);
		if (bpf_prog->aux->arena)
			emit(pprog, 0x41, 0x5c);
	}
	emit(pprog, 0x58, 0x58); /* pop rax twice: the tail-call words */
	if (stack_depth) {
		emit(pprog, 0x48, 0x81, 0xc4); /* add rsp, depth */
		emit_u32(pprog, round_up(stack_depth, 8));
	}
}

/* The indirect tail call: R1 the context, R2 the program array, R3 the
 * index. */
static void emit_bpf_tail_call_indirect(struct bpf_prog *bpf_prog, u8 **pprog, u8 *ip, const bool *callee_regs_used,
					u32 stack_depth, struct jit_context *ctx)
{
	int tcc_off = tail_call_stack_off(stack_depth);
	u8 *start = *pprog;
	u8 *fix[3];

	emit(pprog, 0x89, 0xd2); /* mov edx, edx */
	/* cmp [rsi + max_entries], edx */
	emit(pprog, 0x39);
	emit_insn_suffix(pprog, BPF_REG_2, BPF_REG_3, (int)offsetof(struct bpf_array, map.max_entries));
	emit(pprog, 0x76, 0); /* jbe out */
	fix[0] = *pprog;
	emit(pprog, 0x48, 0x8b, 0x85); /* mov rax, [rbp + tcc_off] */
	emit_u32(pprog, (u32)tcc_off);
	emit(pprog, 0x48, 0x83, 0x38, MAX_TAIL_CALL_CNT); /* cmp qword [rax], 33 */
	emit(pprog, 0x73, 0); /* jae out */
	fix[1] = *pprog;
	/* mov rcx, [rsi + rdx * 8 + ptrs] */
	emit(pprog, 0x48, 0x8b, 0x8c, 0xd6);
	emit_u32(pprog, (u32)offsetof(struct bpf_array, ptrs));
	emit(pprog, 0x48, 0x85, 0xc9); /* test rcx, rcx */
	emit(pprog, 0x74, 0);	       /* je out */
	fix[2] = *pprog;
	emit_tail_call_leave(bpf_prog, pprog, callee_regs_used, stack_depth);
	/* mov rcx, [rcx + bpf_func] */
	emit(pprog, 0x48, 0x8b);
	emit_insn_suffix(pprog, BPF_REG_4, BPF_REG_4, (int)offsetof(struct bpf_prog, bpf_func));
	emit(pprog, 0x48, 0x83, 0xc1, X86_TAIL_CALL_OFFSET); /* add rcx, 16 */
	emit_indirect_jump(pprog, reg2hex[BPF_REG_4], ip ? ip + (*pprog - start) : nullptr);
	for (u8 *f : fix)
		f[-1] = (u8)(*pprog - f);
	ctx->tail_call_indirect_label = (int)(*pprog - start);
}

/* The direct tail call of a constant slot: two patch sites the program
 * array rewrites as the slot changes. While the slot is empty the jump
 * at the bypass site skips the sequence; once it holds a program the
 * bypass is a nop and the nop before out jumps into the target. ip is
 * where the sequence runs, or none while only sizes count. */
static void emit_bpf_tail_call_direct(struct bpf_prog *bpf_prog, struct bpf_jit_poke_descriptor *poke, u8 **pprog,
				      u8 *ip, const bool *callee_regs_used, u32 stack_depth, struct jit_context *ctx)
{
	int tcc_off = tail_call_stack_off(stack_depth);
	u8 *start = *pprog;
	u8 *jae, *bypass;
	u32 rel;
	int out;

	emit(pprog, 0x48, 0x8b, 0x85); /* mov rax, [rbp + tcc_off] */
	emit_u32(pprog, (u32)tcc_off);
	emit(pprog, 0x48, 0x83, 0x38, MAX_TAIL_CALL_CNT); /* cmp qword [rax], 33 */
	emit(pprog, 0x73, 0); /* jae out */
	jae = *pprog;
	bypass = *pprog;
	emit(pprog, 0xe9); /* jmp out, until the slot is filled */
	emit_u32(pprog, 0);
	emit_tail_call_leave(bpf_prog, pprog, callee_regs_used, stack_depth);
	emit_nops(pprog, X86_PATCH_SIZE);
	out = (int)(*pprog - start);
	jae[-1] = (u8)(*pprog - jae);
	rel = (u32)(*pprog - (bypass + X86_PATCH_SIZE));
	memcpy(bypass + 1, &rel, sizeof(rel));
	ctx->tail_call_direct_label = out;
	if (ip) {
		poke->tailcall_bypass = ip + (bypass - start);
		poke->adj_off = X86_TAIL_CALL_OFFSET;
		poke->tailcall_target = ip + out - X86_PATCH_SIZE;
		poke->bypass_addr = (u8 *)poke->tailcall_target + X86_PATCH_SIZE;
	}
}

/* The guarded kernel read of the probe modes: user addresses, the
 * vsyscall page and address 0 read as 0 without touching memory. */
static void emit_probe_guard(u8 **pprog, u32 dst_reg, u32 src_reg, s16 off, u8 **skip_load)
{
	const u64 vsyscall = 0xffffffffff600000ULL;
	const u64 limit = 0x7ffffffff000ULL + 4096 - vsyscall;

	emit_mov_imm64(pprog, BPF_REG_AX, (u32)(vsyscall >> 32), (u32)vsyscall);
	if (src_reg != AUX_REG)
		emit_mov_reg(pprog, true, AUX_REG, src_reg);
	if (off) {
		emit(pprog, 0x49, 0x81, 0xc3); /* add r11, imm32 */
		emit_u32(pprog, (u32)(s32)off);
	}
	emit(pprog, 0x4d, 0x29, 0xd3); /* sub r11, r10 */
	emit_mov_imm64(pprog, BPF_REG_AX, (u32)(limit >> 32), (u32)limit);
	emit(pprog, 0x4d, 0x39, 0xd3); /* cmp r11, r10 */
	/* ja over the two to the load */
	emit(pprog, 0x77, 0);
	{
		u8 *ja = *pprog;

		emit_rex32(pprog, dst_reg, dst_reg);
		emit(pprog, 0x31, add_2reg(0xc0, dst_reg, dst_reg)); /* xor dst, dst */
		emit(pprog, 0xeb, 0); /* jmp over the load */
		*skip_load = *pprog;
		ja[-1] = (u8)(*pprog - ja);
	}
}

/* The next exception entry, for the faulting instruction that ends at
 * load_end (in the writable copy) and is len bytes long. */
static int add_exentry(struct bpf_prog *bpf_prog, int *excnt, u8 *image, u8 *rw_image, u8 *load_end, u8 *temp,
		       int prog_off, int len, u32 pt_reg_off, const char *bug)
{
	struct exception_table_entry *ex;
	u8 *ro_insn;
	s64 delta;

	if (!bpf_prog->aux->extable)
		return 0;
	if (*excnt >= (int)bpf_prog->aux->num_exentries) {
		pr_err("%s", bug);
		return -EFAULT;
	}
	ex = &bpf_prog->aux->extable[*excnt];
	ro_insn = image + prog_off + (load_end - len - temp);
	/* The table lies in the image; it is written through the copy. */
	delta = (s64)(ro_insn - (u8 *)&ex->insn);
	if (!is_simm32(delta)) {
		pr_err("extable->insn doesn't fit into 32-bit\n");
		return -EFAULT;
	}
	ex = (struct exception_table_entry *)((u8 *)ex - image + rw_image);
	ex->insn = (int)delta;
	ex->data = FIXUP_BPF;
	ex->fixup = (int)((u32)len | (pt_reg_off << 8));
	(*excnt)++;
	return 0;
}

/* The conditional jump cc over jmp_offset bytes; with padding, one that
 * now fits short keeps the near form's six bytes (padding_room is what
 * the instruction's previous size leaves for the jump). */
static int emit_cond_jmp(u8 **pprog, u8 cc, s64 jmp_offset, int padding_room, bool padding)
{
	if (is_imm8(jmp_offset)) {
		if (padding) {
			int nops = padding_room - 2;

			if (nops != 0 && nops != 4) {
				pr_err("unexpected jmp_cond padding: %d bytes\n", nops);
				return -EFAULT;
			}
			emit_nops(pprog, nops);
		}
		emit(pprog, cc, (u8)jmp_offset);
	} else if (is_simm32(jmp_offset)) {
		emit(pprog, 0x0f, cc + 0x10);
		emit_u32(pprog, (u32)(s32)jmp_offset);
	} else {
		pr_err("cond_jmp gen bug %llx\n", (unsigned long long)jmp_offset);
		return -EFAULT;
	}
	return 0;
}

static int emit_jump_padded(u8 **pprog, s64 jmp_offset, int padding_room, bool padding)
{
	if (!jmp_offset) {
		/* The jump vanished: the layout keeps its bytes. */
		if (padding) {
			if (padding_room != 0 && padding_room != 2 && padding_room != 5) {
				pr_err("unexpected nop jump padding: %d bytes\n", padding_room);
				return -EFAULT;
			}
			emit_nops(pprog, padding_room);
		}
		return 0;
	}
	if (is_imm8(jmp_offset)) {
		if (padding) {
			int nops = padding_room - 2;

			if (nops != 0 && nops != 3) {
				pr_err("unexpected jump padding: %d bytes\n", nops);
				return -EFAULT;
			}
			emit_nops(pprog, nops);
		}
		emit(pprog, 0xeb, (u8)jmp_offset);
	} else if (is_simm32(jmp_offset)) {
		emit(pprog, 0xe9);
		emit_u32(pprog, (u32)(s32)jmp_offset);
	} else {
		pr_err("jmp gen bug %llx\n", (unsigned long long)jmp_offset);
		return -EFAULT;
	}
	return 0;
}

static int do_jit(struct bpf_prog *bpf_prog, int *addrs, u8 *image, u8 *rw_image, int oldproglen,
		  struct jit_context *ctx, bool jmp_padding)
{
	bool tail_call_reachable = bpf_prog->aux->tail_call_reachable;
	struct bpf_insn *insn = bpf_prog->insnsi;
	bool callee_regs_used[4] = {};
	int insn_cnt = (int)bpf_prog->len;
	u32 stack_depth = bpf_prog->aux->stack_depth;
	bool seen_exit = false;
	u8 temp[BPF_MAX_INSN_SIZE + BPF_INSN_SAFETY];
	u64 arena_vm_start = 0, user_vm_start = 0;
	int i, excnt = 0;
	int ilen, proglen = 0;
	u8 *prog = temp;
	int err;

	detect_reg_usage(insn, insn_cnt, callee_regs_used);
	emit_prologue(&prog, stack_depth, bpf_prog_was_classic(bpf_prog), tail_call_reachable, bpf_is_subprog(bpf_prog),
		      bpf_prog->aux->exception_cb);
	if (bpf_prog->aux->exception_boundary) {
		emit(&prog, 0x41, 0x54); /* push r12 */
		push_callee_regs(&prog, all_callee_regs_used);
	} else {
		if (bpf_prog->aux->arena)
			emit(&prog, 0x41, 0x54);
		push_callee_regs(&prog, callee_regs_used);
	}
	if (arena_vm_start)
		emit_mov_imm64(&prog, X86_REG_R12, (u32)(arena_vm_start >> 32), (u32)arena_vm_start);

	ilen = (int)(prog - temp);
	if (rw_image)
		memcpy(rw_image + proglen, temp, (size_t)ilen);
	proglen += ilen;
	addrs[0] = proglen;
	prog = temp;

	for (i = 1; i <= insn_cnt; i++, insn++) {
		const s32 imm32 = insn->imm;
		u32 dst_reg = insn->dst_reg;
		u32 src_reg = insn->src_reg;
		u8 b2 = 0, b3 = 0;
		bool wide = false;
		u8 *start_of_ldx;
		s64 jmp_offset;
		s16 insn_off;
		bool ok;
		u8 *func;
		int nops;

		if (is_cond_jump(insn)) {
			bool is64 = BPF_CLASS(insn->code) == BPF_JMP;

			if (BPF_SRC(insn->code) == BPF_X) {
				/* cmp dst, src, or test for JSET */
				if (is64)
					emit(&prog, add_2mod(0x48, dst_reg, src_reg));
				else
					emit_rex32(&prog, dst_reg, src_reg);
				emit(&prog, BPF_OP(insn->code) == BPF_JSET ? 0x85 : 0x39, add_2reg(0xc0, dst_reg, src_reg));
			} else {
				/* test dst, dst names dst twice: both REX bits */
				if (is64)
					emit(&prog, add_2mod(0x48, dst_reg, dst_reg));
				else
					emit_rex32(&prog, dst_reg, dst_reg);
				if (BPF_OP(insn->code) == BPF_JSET) {
					emit(&prog, 0xf7, add_1reg(0xc0, dst_reg)); /* test dst, imm32 */
					emit_u32(&prog, (u32)imm32);
				} else if (imm32 == 0) {
					emit(&prog, 0x85, add_2reg(0xc0, dst_reg, dst_reg)); /* test dst, dst */
				} else if (is_imm8(imm32)) {
					emit(&prog, 0x83, add_1reg(0xf8, dst_reg), imm32);
				} else {
					emit(&prog, 0x81, add_1reg(0xf8, dst_reg));
					emit_u32(&prog, (u32)imm32);
				}
			}
			err = emit_cond_jmp(&prog, jmp_cond(BPF_OP(insn->code), &ok), addrs[i + insn->off] - addrs[i],
					    (int)((addrs[i] - addrs[i - 1]) - (prog - temp)), jmp_padding);
			if (err)
				return err;
		} else switch (insn->code) {
		/* ALU register forms */
		case BPF_ALU | BPF_ADD | BPF_X:
		case BPF_ALU | BPF_SUB | BPF_X:
		case BPF_ALU | BPF_AND | BPF_X:
		case BPF_ALU | BPF_OR | BPF_X:
		case BPF_ALU | BPF_XOR | BPF_X:
		case BPF_ALU64 | BPF_ADD | BPF_X:
		case BPF_ALU64 | BPF_SUB | BPF_X:
		case BPF_ALU64 | BPF_AND | BPF_X:
		case BPF_ALU64 | BPF_OR | BPF_X:
		case BPF_ALU64 | BPF_XOR | BPF_X:
			if (BPF_CLASS(insn->code) == BPF_ALU64)
				emit(&prog, add_2mod(0x48, dst_reg, src_reg));
			else
				emit_rex32(&prog, dst_reg, src_reg);
			emit(&prog, simple_alu_opcodes(BPF_OP(insn->code)), add_2reg(0xc0, dst_reg, src_reg));
			break;

		case BPF_ALU64 | BPF_MOV | BPF_X:
			if (insn_is_cast_user(insn)) {
				/* A user-space view of an arena pointer: the
				 * user base's upper half over the low half, 0
				 * staying 0. */
				if (dst_reg != src_reg)
					emit_mov_reg(&prog, false, dst_reg, src_reg);
				emit(&prog, add_1mod(0x48, dst_reg), 0xc1, add_1reg(0xe0, dst_reg), 32); /* shl 32 */
				if (dst_reg == BPF_REG_0) {
					emit(&prog, 0x48, 0x0d);
				} else {
					emit(&prog, add_1mod(0x48, dst_reg), 0x81, add_1reg(0xc8, dst_reg));
				}
				emit_u32(&prog, (u32)(user_vm_start >> 32));
				emit(&prog, add_1mod(0x48, dst_reg), 0xc1, add_1reg(0xc0, dst_reg), 32); /* rol 32 */
				emit(&prog, 0x4d, 0x31, 0xdb);						  /* xor r11, r11 */
				emit_rex32(&prog, dst_reg, dst_reg);
				emit(&prog, 0x85, add_2reg(0xc0, dst_reg, dst_reg)); /* test dst32, dst32 */
				emit(&prog, add_2mod(0x48, AUX_REG, dst_reg), 0x0f, 0x44,
				     add_2reg(0xc0, AUX_REG, dst_reg)); /* cmove dst, r11 */
				break;
			}
			if (insn_is_mov_percpu_addr(insn)) {
				/* The address of this processor's copy. */
				emit_mov_reg(&prog, true, dst_reg, src_reg);
				emit_percpu_offset_add(&prog, reg2hex[dst_reg] + (is_ereg(dst_reg) ? 8 : 0));
				break;
			}
			[[fallthrough]];
		case BPF_ALU | BPF_MOV | BPF_X:
			if (insn->off == 0)
				emit_mov_reg(&prog, BPF_CLASS(insn->code) == BPF_ALU64, dst_reg, src_reg);
			else
				emit_movsx_reg(&prog, insn->off, BPF_CLASS(insn->code) == BPF_ALU64, dst_reg, src_reg);
			break;

		case BPF_ALU | BPF_NEG:
		case BPF_ALU64 | BPF_NEG:
			if (BPF_CLASS(insn->code) == BPF_ALU64)
				emit(&prog, add_1mod(0x48, dst_reg));
			else if (is_ereg(dst_reg))
				emit(&prog, 0x41);
			emit(&prog, 0xf7, add_1reg(0xd8, dst_reg));
			break;

		case BPF_ALU | BPF_ADD | BPF_K:
		case BPF_ALU | BPF_SUB | BPF_K:
		case BPF_ALU | BPF_AND | BPF_K:
		case BPF_ALU | BPF_OR | BPF_K:
		case BPF_ALU | BPF_XOR | BPF_K:
		case BPF_ALU64 | BPF_ADD | BPF_K:
		case BPF_ALU64 | BPF_SUB | BPF_K:
		case BPF_ALU64 | BPF_AND | BPF_K:
		case BPF_ALU64 | BPF_OR | BPF_K:
		case BPF_ALU64 | BPF_XOR | BPF_K:
			if (BPF_CLASS(insn->code) == BPF_ALU64)
				emit(&prog, add_1mod(0x48, dst_reg));
			else if (is_ereg(dst_reg))
				emit(&prog, 0x41);
			/* The ModRM extension of the 83/81 forms, and the
			 * short rax forms. */
			switch (BPF_OP(insn->code)) {
			case BPF_ADD:
				b3 = 0xc0;
				b2 = 0x05;
				break;
			case BPF_SUB:
				b3 = 0xe8;
				b2 = 0x2d;
				break;
			case BPF_AND:
				b3 = 0xe0;
				b2 = 0x25;
				break;
			case BPF_OR:
				b3 = 0xc8;
				b2 = 0x0d;
				break;
			case BPF_XOR:
				b3 = 0xf0;
				b2 = 0x35;
				break;
			}
			if (is_imm8(imm32)) {
				emit(&prog, 0x83, add_1reg(b3, dst_reg), imm32);
			} else if (dst_reg == BPF_REG_0) {
				emit(&prog, b2);
				emit_u32(&prog, (u32)imm32);
			} else {
				emit(&prog, 0x81, add_1reg(b3, dst_reg));
				emit_u32(&prog, (u32)imm32);
			}
			break;

		case BPF_ALU64 | BPF_MOV | BPF_K:
		case BPF_ALU | BPF_MOV | BPF_K:
			emit_mov_imm32(&prog, BPF_CLASS(insn->code) == BPF_ALU64, dst_reg, (u32)imm32);
			break;

		case BPF_LD | BPF_IMM | BPF_DW:
			/* A callback's address is only known by the last
			 * pass: its load keeps one length through them all. */
			if (insn->src_reg == BPF_PSEUDO_FUNC) {
				emit(&prog, add_1mod(0x48, dst_reg), add_1reg(0xb8, dst_reg));
				emit_u32(&prog, (u32)insn[0].imm);
				emit_u32(&prog, (u32)insn[1].imm);
			} else {
				emit_mov_imm64(&prog, dst_reg, (u32)insn[1].imm, (u32)insn[0].imm);
			}
			/* The second slot makes no code and ends where the
			 * first does. */
			insn++;
			i++;
			wide = true;
			break;

		case BPF_ALU | BPF_MOD | BPF_X:
		case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_MOD | BPF_K:
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU64 | BPF_MOD | BPF_X:
		case BPF_ALU64 | BPF_DIV | BPF_X:
		case BPF_ALU64 | BPF_MOD | BPF_K:
		case BPF_ALU64 | BPF_DIV | BPF_K: {
			bool is64 = BPF_CLASS(insn->code) == BPF_ALU64;
			u32 divisor = src_reg;

			if (dst_reg != BPF_REG_0)
				emit(&prog, 0x50); /* push rax */
			if (dst_reg != BPF_REG_3)
				emit(&prog, 0x52); /* push rdx */
			if (BPF_SRC(insn->code) == BPF_X) {
				if (src_reg == BPF_REG_0 || src_reg == BPF_REG_3) {
					emit_mov_reg(&prog, true, AUX_REG, src_reg);
					divisor = AUX_REG;
				}
			} else {
				emit(&prog, 0x49, 0xc7, 0xc3); /* mov r11, imm32 */
				emit_u32(&prog, (u32)imm32);
				divisor = AUX_REG;
			}
			if (dst_reg != BPF_REG_0)
				emit_mov_reg(&prog, is64, BPF_REG_0, dst_reg);
			if (insn->off == 0) {
				emit(&prog, 0x31, 0xd2); /* xor edx, edx */
				if (is64)
					emit(&prog, add_1mod(0x48, divisor));
				else if (is_ereg(divisor))
					emit(&prog, 0x41);
				emit(&prog, 0xf7, add_1reg(0xf0, divisor)); /* div */
			} else {
				if (is64)
					emit(&prog, 0x48, 0x99); /* cqo */
				else
					emit(&prog, 0x99); /* cdq */
				if (is64)
					emit(&prog, add_1mod(0x48, divisor));
				else if (is_ereg(divisor))
					emit(&prog, 0x41);
				emit(&prog, 0xf7, add_1reg(0xf8, divisor)); /* idiv */
			}
			if (BPF_OP(insn->code) == BPF_MOD) {
				if (dst_reg != BPF_REG_3)
					emit_mov_reg(&prog, is64, dst_reg, BPF_REG_3);
			} else {
				if (dst_reg != BPF_REG_0)
					emit_mov_reg(&prog, is64, dst_reg, BPF_REG_0);
			}
			if (dst_reg != BPF_REG_3)
				emit(&prog, 0x5a); /* pop rdx */
			if (dst_reg != BPF_REG_0)
				emit(&prog, 0x58); /* pop rax */
			break;
		}

		case BPF_ALU | BPF_MUL | BPF_K:
		case BPF_ALU64 | BPF_MUL | BPF_K:
			if (BPF_CLASS(insn->code) == BPF_ALU64)
				emit(&prog, add_2mod(0x48, dst_reg, dst_reg));
			else
				emit_rex32(&prog, dst_reg, dst_reg);
			if (is_imm8(imm32)) {
				emit(&prog, 0x6b, add_2reg(0xc0, dst_reg, dst_reg), imm32);
			} else {
				emit(&prog, 0x69, add_2reg(0xc0, dst_reg, dst_reg));
				emit_u32(&prog, (u32)imm32);
			}
			break;

		case BPF_ALU | BPF_MUL | BPF_X:
		case BPF_ALU64 | BPF_MUL | BPF_X:
			if (BPF_CLASS(insn->code) == BPF_ALU64)
				emit(&prog, add_2mod(0x48, src_reg, dst_reg));
			else
				emit_rex32(&prog, src_reg, dst_reg);
			emit(&prog, 0x0f, 0xaf, add_2reg(0xc0, src_reg, dst_reg)); /* imul dst, src */
			break;

		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_ARSH | BPF_K:
		case BPF_ALU64 | BPF_LSH | BPF_K:
		case BPF_ALU64 | BPF_RSH | BPF_K:
		case BPF_ALU64 | BPF_ARSH | BPF_K:
			if (BPF_CLASS(insn->code) == BPF_ALU64)
				emit(&prog, add_1mod(0x48, dst_reg));
			else if (is_ereg(dst_reg))
				emit(&prog, 0x41);
			b3 = simple_alu_opcodes(BPF_OP(insn->code));
			if (imm32 == 1)
				emit(&prog, 0xd1, add_1reg(b3, dst_reg));
			else
				emit(&prog, 0xc1, add_1reg(b3, dst_reg), imm32);
			break;

		case BPF_ALU | BPF_LSH | BPF_X:
		case BPF_ALU | BPF_RSH | BPF_X:
		case BPF_ALU | BPF_ARSH | BPF_X:
		case BPF_ALU64 | BPF_LSH | BPF_X:
		case BPF_ALU64 | BPF_RSH | BPF_X:
		case BPF_ALU64 | BPF_ARSH | BPF_X: {
			bool is64 = BPF_CLASS(insn->code) == BPF_ALU64;
			u32 target = dst_reg;

			if (boot_cpu_has(X86_FEATURE_BMI2) && src_reg != BPF_REG_4) {
				/* shlx/shrx/sarx dst, dst, src: any count
				 * register. */
				u8 pp = BPF_OP(insn->code) == BPF_LSH ? 1 : BPF_OP(insn->code) == BPF_RSH ? 3 : 2;
				u8 r = (u8)(0xe2 & ~(is_ereg(dst_reg) ? 0x80 : 0) & ~(is_ereg(dst_reg) ? 0x20 : 0));
				u8 vvvv = (u8)(reg2hex[src_reg] + (is_ereg(src_reg) ? 8 : 0));

				emit(&prog, 0xc4, r, (u8)((is64 ? 0x80 : 0) | ((~vvvv & 0xf) << 3) | pp), 0xf7,
				     add_2reg(0xc0, dst_reg, dst_reg));
				break;
			}
			if (src_reg != BPF_REG_4) {
				/* The count must be in cl. */
				if (dst_reg == BPF_REG_4) {
					emit_mov_reg(&prog, true, AUX_REG, BPF_REG_4);
					target = AUX_REG;
				} else {
					emit(&prog, 0x51); /* push rcx */
				}
				emit_mov_reg(&prog, true, BPF_REG_4, src_reg);
			}
			if (is64)
				emit(&prog, add_1mod(0x48, target));
			else if (is_ereg(target))
				emit(&prog, 0x41);
			emit(&prog, 0xd3, add_1reg(simple_alu_opcodes(BPF_OP(insn->code)), target));
			if (src_reg != BPF_REG_4) {
				if (dst_reg == BPF_REG_4)
					emit_mov_reg(&prog, true, BPF_REG_4, AUX_REG);
				else
					emit(&prog, 0x59); /* pop rcx */
			}
			break;
		}

		case BPF_ALU | BPF_END | BPF_FROM_BE:
		case BPF_ALU64 | BPF_END | BPF_FROM_LE:
			switch (imm32) {
			case 16:
				/* ror dst16, 8, then zero-extend */
				emit(&prog, 0x66);
				if (is_ereg(dst_reg))
					emit(&prog, 0x41);
				emit(&prog, 0xc1, add_1reg(0xc8, dst_reg), 8);
				emit_rex32(&prog, dst_reg, dst_reg);
				emit(&prog, 0x0f, 0xb7, add_2reg(0xc0, dst_reg, dst_reg));
				break;
			case 32:
				if (is_ereg(dst_reg))
					emit(&prog, 0x41);
				emit(&prog, 0x0f, add_1reg(0xc8, dst_reg)); /* bswap dst32 */
				break;
			case 64:
				emit(&prog, add_1mod(0x48, dst_reg), 0x0f, add_1reg(0xc8, dst_reg));
				break;
			}
			break;

		case BPF_ALU | BPF_END | BPF_FROM_LE:
			switch (imm32) {
			case 16:
				emit_rex32(&prog, dst_reg, dst_reg);
				emit(&prog, 0x0f, 0xb7, add_2reg(0xc0, dst_reg, dst_reg)); /* movzx dst32, dst16 */
				break;
			case 32:
				emit_mov_reg(&prog, false, dst_reg, dst_reg);
				break;
			case 64:
				break;
			}
			break;

		case BPF_ST | BPF_NOSPEC:
			emit(&prog, 0x0f, 0xae, 0xe8); /* lfence */
			break;

		case BPF_ST | BPF_MEM | BPF_B:
			if (is_ereg(dst_reg))
				emit(&prog, 0x41);
			emit(&prog, 0xc6);
			emit_insn_suffix(&prog, dst_reg, BPF_REG_0, insn->off);
			emit(&prog, imm32);
			break;
		case BPF_ST | BPF_MEM | BPF_H:
			emit(&prog, 0x66);
			if (is_ereg(dst_reg))
				emit(&prog, 0x41);
			emit(&prog, 0xc7);
			emit_insn_suffix(&prog, dst_reg, BPF_REG_0, insn->off);
			emit_u16(&prog, (u16)imm32);
			break;
		case BPF_ST | BPF_MEM | BPF_W:
			if (is_ereg(dst_reg))
				emit(&prog, 0x41);
			emit(&prog, 0xc7);
			emit_insn_suffix(&prog, dst_reg, BPF_REG_0, insn->off);
			emit_u32(&prog, (u32)imm32);
			break;
		case BPF_ST | BPF_MEM | BPF_DW:
			emit(&prog, add_1mod(0x48, dst_reg), 0xc7);
			emit_insn_suffix(&prog, dst_reg, BPF_REG_0, insn->off);
			emit_u32(&prog, (u32)imm32);
			break;

		case BPF_STX | BPF_MEM | BPF_B:
		case BPF_STX | BPF_MEM | BPF_H:
		case BPF_STX | BPF_MEM | BPF_W:
		case BPF_STX | BPF_MEM | BPF_DW:
			emit_stx(&prog, BPF_SIZE(insn->code), dst_reg, src_reg, insn->off);
			break;

		case BPF_ST | BPF_PROBE_MEM32 | BPF_B:
		case BPF_ST | BPF_PROBE_MEM32 | BPF_H:
		case BPF_ST | BPF_PROBE_MEM32 | BPF_W:
		case BPF_ST | BPF_PROBE_MEM32 | BPF_DW:
		case BPF_STX | BPF_PROBE_MEM32 | BPF_B:
		case BPF_STX | BPF_PROBE_MEM32 | BPF_H:
		case BPF_STX | BPF_PROBE_MEM32 | BPF_W:
		case BPF_STX | BPF_PROBE_MEM32 | BPF_DW:
		case BPF_LDX | BPF_PROBE_MEM32 | BPF_B:
		case BPF_LDX | BPF_PROBE_MEM32 | BPF_H:
		case BPF_LDX | BPF_PROBE_MEM32 | BPF_W:
		case BPF_LDX | BPF_PROBE_MEM32 | BPF_DW: {
			bool load = BPF_CLASS(insn->code) == BPF_LDX;

			start_of_ldx = prog;
			emit_index_access(&prog, BPF_CLASS(insn->code), BPF_SIZE(insn->code), load ? dst_reg : src_reg,
					  load ? src_reg : dst_reg, X86_REG_R12, insn->off, imm32);
			/* A store's length excludes a trailing immediate only
			 * in the fixup: it skips the whole instruction. */
			err = add_exentry(bpf_prog, &excnt, image, rw_image, prog, temp, proglen,
					  (int)(prog - start_of_ldx), load ? reg2pt_regs[dst_reg] : 1u,
					  "mem32 extable bug\n");
			if (err)
				return err;
			break;
		}

		case BPF_LDX | BPF_MEM | BPF_B:
		case BPF_LDX | BPF_MEM | BPF_H:
		case BPF_LDX | BPF_MEM | BPF_W:
		case BPF_LDX | BPF_MEM | BPF_DW:
		case BPF_LDX | BPF_MEMSX | BPF_B:
		case BPF_LDX | BPF_MEMSX | BPF_H:
		case BPF_LDX | BPF_MEMSX | BPF_W:
		case BPF_LDX | BPF_PROBE_MEM | BPF_B:
		case BPF_LDX | BPF_PROBE_MEM | BPF_H:
		case BPF_LDX | BPF_PROBE_MEM | BPF_W:
		case BPF_LDX | BPF_PROBE_MEM | BPF_DW:
		case BPF_LDX | BPF_PROBE_MEMSX | BPF_B:
		case BPF_LDX | BPF_PROBE_MEMSX | BPF_H:
		case BPF_LDX | BPF_PROBE_MEMSX | BPF_W: {
			bool probe = BPF_MODE(insn->code) == BPF_PROBE_MEM || BPF_MODE(insn->code) == BPF_PROBE_MEMSX;
			bool sx = BPF_MODE(insn->code) == BPF_MEMSX || BPF_MODE(insn->code) == BPF_PROBE_MEMSX;
			u8 *skip_load = nullptr;

			if (probe)
				emit_probe_guard(&prog, dst_reg, src_reg, insn->off, &skip_load);
			start_of_ldx = prog;
			if (sx)
				emit_ldsx(&prog, BPF_SIZE(insn->code), dst_reg, src_reg, insn->off);
			else
				emit_ldx(&prog, BPF_SIZE(insn->code), dst_reg, src_reg, insn->off);
			if (!probe)
				break;
			skip_load[-1] = (u8)(prog - skip_load);
			if (dst_reg > BPF_REG_9) {
				pr_err("verifier error\n");
				return -EFAULT;
			}
			err = add_exentry(bpf_prog, &excnt, image, rw_image, prog, temp, proglen, (int)(prog - start_of_ldx),
					  reg2pt_regs[dst_reg], "ex gen bug\n");
			if (err)
				return err;
			break;
		}

		case BPF_STX | BPF_ATOMIC | BPF_W:
		case BPF_STX | BPF_ATOMIC | BPF_DW:
			if (insn->imm == (BPF_AND | BPF_FETCH) || insn->imm == (BPF_OR | BPF_FETCH) ||
			    insn->imm == (BPF_XOR | BPF_FETCH)) {
				err = emit_atomic_fetch_loop(&prog, (u8)(insn->imm & ~BPF_FETCH), dst_reg, src_reg, insn->off,
							     BPF_SIZE(insn->code));
			} else {
				err = emit_atomic(&prog, (u8)insn->imm, dst_reg, src_reg, insn->off, BPF_SIZE(insn->code));
				/* A 32-bit compare-and-exchange that succeeds
				 * leaves rax's upper half: R0 is the old
				 * value zero-extended. */
				if (!err && insn->imm == BPF_CMPXCHG && BPF_SIZE(insn->code) == BPF_W)
					emit_mov_reg(&prog, false, BPF_REG_0, BPF_REG_0);
			}
			if (err)
				return err;
			break;

		case BPF_STX | BPF_PROBE_ATOMIC | BPF_W:
		case BPF_STX | BPF_PROBE_ATOMIC | BPF_DW:
			/* Arena atomics need an arena; none exists here. */
			pr_err("bpf_jit: unknown opcode %02x\n", insn->code);
			return -EFAULT;

		case BPF_JMP | BPF_CALL: {
			u64 addr;
			bool fixed;
			u8 *ip;

			if (!imm32 && insn->src_reg != BPF_PSEUDO_CALL)
				return -EINVAL;
			/* A subprogram's callee is known once every image is
			 * laid out, in the second compilation. */
			if (bpf_jit_get_func_addr(bpf_prog, insn, bpf_prog->aux->func != nullptr, &addr, &fixed))
				return -EINVAL;
			func = (u8 *)(unsigned long)addr;
			if (tail_call_reachable) {
				/* The callee finds the counter's address in
				 * rax. */
				emit(&prog, 0x48, 0x8b, 0x85);
				emit_u32(&prog, (u32)tail_call_stack_off(stack_depth));
			}
			emit_call_depth_accounting(&prog, func, image ? image + addrs[i - 1] + (prog - temp) : nullptr);
			ip = image ? image + addrs[i - 1] + (prog - temp) : nullptr;
			if (emit_call(&prog, func, func ? ip : nullptr))
				return -EINVAL;
			break;
		}

		case BPF_JMP | BPF_TAIL_CALL:
			if (imm32) {
				if ((u32)imm32 > bpf_prog->aux->size_poke_tab)
					return -EINVAL;
				emit_bpf_tail_call_direct(bpf_prog, &bpf_prog->aux->poke_tab[imm32 - 1], &prog,
							  image ? image + addrs[i - 1] : nullptr, callee_regs_used,
							  stack_depth, ctx);
			} else {
				emit_bpf_tail_call_indirect(bpf_prog, &prog, image ? image + addrs[i - 1] : nullptr,
							    callee_regs_used, stack_depth, ctx);
			}
			break;

		case BPF_JMP | BPF_JA:
		case BPF_JMP32 | BPF_JA:
			insn_off = BPF_CLASS(insn->code) == BPF_JMP ? insn->off : (s16)0;
			if (BPF_CLASS(insn->code) == BPF_JMP32 ? imm32 == -1 : insn_off == -1) {
				/* A jump to itself, as dead code becomes. */
				if (jmp_padding) {
					nops = (int)((addrs[i] - addrs[i - 1]) - (prog - temp)) - 2;
					if (nops < 0 || (nops != 0 && nops != 3)) {
						pr_err("unexpected jump padding: %d bytes\n", nops);
						return -EFAULT;
					}
					emit_nops(&prog, nops);
				}
				emit(&prog, 0xeb, 0xfe);
				break;
			}
			if (BPF_CLASS(insn->code) == BPF_JMP32)
				jmp_offset = addrs[i + imm32] - addrs[i];
			else
				jmp_offset = addrs[i + insn_off] - addrs[i];
			err = emit_jump_padded(&prog, jmp_offset, (int)((addrs[i] - addrs[i - 1]) - (prog - temp)),
					       jmp_padding);
			if (err)
				return err;
			break;

		case BPF_JMP | BPF_EXIT:
			if (seen_exit) {
				jmp_offset = ctx->cleanup_addr - addrs[i];
				err = emit_jump_padded(&prog, jmp_offset,
						       (int)((addrs[i] - addrs[i - 1]) - (prog - temp)), jmp_padding);
				if (err)
					return err;
				break;
			}
			seen_exit = true;
			/* Every later exit jumps here. */
			ctx->cleanup_addr = proglen;
			if (bpf_prog->aux->exception_boundary) {
				pop_callee_regs(&prog, all_callee_regs_used);
				emit(&prog, 0x41, 0x5c); /* pop r12 */
			} else {
				pop_callee_regs(&prog, callee_regs_used);
				if (bpf_prog->aux->arena)
					emit(&prog, 0x41, 0x5c);
			}
			emit(&prog, 0xc9); /* leave */
			if (bpf_prog_was_classic(bpf_prog) && !ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN))
				emit_spectre_bhb_barrier(&prog, image ? image + addrs[i - 1] + (prog - temp) : nullptr);
			emit_return(&prog, image ? image + addrs[i - 1] + (prog - temp) : nullptr);
			break;

		default:
			pr_err("bpf_jit: unknown opcode %02x\n", insn->code);
			return -EINVAL;
		}

		ilen = (int)(prog - temp);
		if (ilen > BPF_MAX_INSN_SIZE) {
			pr_err("bpf_jit: fatal insn size error\n");
			return -EFAULT;
		}
		if (image) {
			/* The writing pass must lay everything out where the
			 * previous pass did. */
			if (unlikely(proglen + ilen > oldproglen || proglen + ilen != addrs[i])) {
				pr_err("bpf_jit: fatal error\n");
				return -EFAULT;
			}
			memcpy(rw_image + proglen, temp, (size_t)ilen);
		}
		proglen += ilen;
		addrs[i] = proglen;
		if (wide)
			addrs[i - 1] = proglen;
		prog = temp;
	}

	if (image && excnt != (int)bpf_prog->aux->num_exentries) {
		pr_err("extable is not populated\n");
		return -EFAULT;
	}
	return proglen;
}

/* Points each direct tail call of the finished image at what its slot
 * holds now. The mark of a stable site is set under the array's lock:
 * a slot changed before it is read here, one changed after it is
 * applied by the array through bpf_arch_poke_desc_update. */
static void bpf_tail_call_direct_fixup(struct bpf_prog *prog)
{
	for (u32 i = 0; i < prog->aux->size_poke_tab; i++) {
		struct bpf_jit_poke_descriptor *poke = &prog->aux->poke_tab[i];
		struct bpf_array *array;
		struct bpf_prog *target;

		if (poke->aux && poke->aux != prog->aux)
			continue;
		WARN_ON_ONCE(READ_ONCE(poke->tailcall_target_stable));
		if (poke->reason != BPF_POKE_REASON_TAIL_CALL)
			continue;
		array = container_of(poke->tail_call.map, struct bpf_array, map);
		mutex_lock(&array->aux->poke_mutex);
		target = (struct bpf_prog *)array->ptrs[poke->tail_call.key];
		if (target) {
			WARN_ON(__bpf_arch_text_poke(poke->tailcall_target, BPF_MOD_JUMP, nullptr,
						     (u8 *)target->bpf_func + poke->adj_off) < 0);
			WARN_ON(__bpf_arch_text_poke(poke->tailcall_bypass, BPF_MOD_JUMP, poke->bypass_addr, nullptr) <
				0);
		}
		WRITE_ONCE(poke->tailcall_target_stable, true);
		mutex_unlock(&array->aux->poke_mutex);
	}
}

extern "C" {

struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog)
{
	struct bpf_binary_header *rw_header = nullptr, *header = nullptr;
	struct bpf_prog *tmp, *orig_prog = prog;
	struct x64_jit_data *jit_data;
	int proglen, oldproglen = 0;
	struct jit_context ctx = {};
	bool tmp_blinded = false;
	bool extra_pass = false;
	bool padding = false;
	u8 *rw_image = nullptr;
	u8 *image = nullptr;
	int *addrs;
	int pass;

	if (!prog->jit_requested)
		return orig_prog;

	tmp = bpf_jit_blind_constants(prog);
	/* A failed blinding leaves the program to the interpreter. */
	if (IS_ERR(tmp))
		return orig_prog;
	if (tmp != prog) {
		tmp_blinded = true;
		prog = tmp;
	}

	jit_data = (struct x64_jit_data *)prog->aux->jit_data;
	if (!jit_data) {
		jit_data = (struct x64_jit_data *)kzalloc(sizeof(*jit_data), GFP_KERNEL);
		if (!jit_data) {
			prog = orig_prog;
			goto out;
		}
		prog->aux->jit_data = jit_data;
	}
	addrs = jit_data->addrs;
	if (addrs) {
		/* The subprogram's second compilation: only its calls
		 * change. */
		ctx = jit_data->ctx;
		oldproglen = jit_data->proglen;
		image = jit_data->image;
		header = jit_data->header;
		rw_header = jit_data->rw_header;
		rw_image = (u8 *)rw_header + ((u8 *)image - (u8 *)header);
		extra_pass = true;
		padding = true;
		goto skip_init_addrs;
	}
	addrs = (int *)kvmalloc_array(prog->len + 1, sizeof(*addrs), GFP_KERNEL);
	if (!addrs) {
		prog = orig_prog;
		goto out_addrs;
	}
	/* Each instruction is taken as 64 bytes to begin with: the first
	 * pass then picks no form too short. */
	for (proglen = 0, pass = 0; pass <= (int)prog->len; pass++) {
		proglen += 64;
		addrs[pass] = proglen;
	}
	ctx.cleanup_addr = proglen;
skip_init_addrs:

	for (pass = 0; pass < MAX_PASSES || image; pass++) {
		if (!padding && pass >= PADDING_PASSES)
			padding = true;
		proglen = do_jit(prog, addrs, image, rw_image, oldproglen, &ctx, padding);
		if (proglen <= 0) {
out_image:
			image = nullptr;
			if (header) {
				bpf_arch_text_copy(&header->size, &rw_header->size, sizeof(rw_header->size));
				bpf_jit_binary_pack_free(header, rw_header);
			}
			/* The program is left to the interpreter. */
			prog = orig_prog;
			if (extra_pass) {
				prog->bpf_func = nullptr;
				prog->jited = 0;
				prog->jited_len = 0;
			}
			goto out_addrs;
		}
		if (image) {
			if (proglen != oldproglen) {
				pr_err("bpf_jit: proglen=%d != oldproglen=%d\n", proglen, oldproglen);
				goto out_image;
			}
			break;
		}
		if (proglen == oldproglen) {
			/* The layout settled: the next pass writes it, with
			 * the exception table after the code. */
			u32 align = __alignof__(struct exception_table_entry);
			u32 extable_size = prog->aux->num_exentries * sizeof(struct exception_table_entry);

			header = bpf_jit_binary_pack_alloc(round_up((u32)proglen, align) + extable_size, &image, align,
							   &rw_header, &rw_image, jit_fill_hole, bpf_prog_was_classic(prog));
			if (!header) {
				prog = orig_prog;
				goto out_addrs;
			}
			prog->aux->extable = (struct exception_table_entry *)(image + round_up((u32)proglen, align));
		}
		oldproglen = proglen;
		cond_resched();
	}

	if (bpf_jit_enable > 1)
		bpf_jit_dump(prog->len, (u32)proglen, pass + 1, rw_image);

	if (image) {
		if (!prog->is_func || extra_pass) {
			if (WARN_ON(bpf_jit_binary_pack_finalize(header, rw_header))) {
				/* The finalizer gave the image back. */
				header = nullptr;
				goto out_image;
			}
			bpf_tail_call_direct_fixup(prog);
		} else {
			jit_data->addrs = addrs;
			jit_data->ctx = ctx;
			jit_data->proglen = proglen;
			jit_data->image = image;
			jit_data->header = header;
			jit_data->rw_header = rw_header;
		}
		prog->bpf_func = (unsigned int (*)(const void *, const struct bpf_insn *))image;
		prog->jited = 1;
		prog->jited_len = (u32)proglen;
	} else {
		prog = orig_prog;
	}

	if (!image || !prog->is_func || extra_pass) {
		if (image)
			bpf_prog_fill_jited_linfo(prog, (const u32 *)addrs + 1);
out_addrs:
		kvfree(addrs);
		kfree(jit_data);
		prog->aux->jit_data = nullptr;
	}
out:
	if (tmp_blinded)
		bpf_jit_prog_release_other(prog, prog == orig_prog ? tmp : orig_prog);
	return prog;
}

void bpf_jit_free(struct bpf_prog *prog)
{
	if (prog->jited) {
		struct x64_jit_data *jit_data = (struct x64_jit_data *)prog->aux->jit_data;
		struct bpf_binary_header *hdr;

		/* A subprogram whose second compilation never ran still
		 * holds its writable copy. */
		if (jit_data) {
			bpf_jit_binary_pack_finalize(jit_data->header, jit_data->rw_header);
			kvfree(jit_data->addrs);
			kfree(jit_data);
		}
		hdr = bpf_jit_binary_pack_hdr(prog);
		bpf_jit_binary_pack_free(hdr, nullptr);
		WARN_ON_ONCE(!list_empty(&prog->aux->ksym.lnode));
	}
	__bpf_prog_free(prog);
}

void bpf_arch_poke_desc_update(struct bpf_jit_poke_descriptor *poke, struct bpf_prog *new_prog,
			       struct bpf_prog *old_prog)
{
	u8 *old_addr = old_prog ? (u8 *)old_prog->bpf_func + poke->adj_off : nullptr;
	u8 *new_addr = new_prog ? (u8 *)new_prog->bpf_func + poke->adj_off : nullptr;
	int ret;

	/* The sites hold exactly what the JIT and earlier updates put
	 * there, so no patch may fail. */
	if (new_prog) {
		ret = __bpf_arch_text_poke(poke->tailcall_target, BPF_MOD_JUMP, old_addr, new_addr);
		WARN_ON(ret < 0);
		if (!old_prog) {
			ret = __bpf_arch_text_poke(poke->tailcall_bypass, BPF_MOD_JUMP, poke->bypass_addr, nullptr);
			WARN_ON(ret < 0);
		}
		return;
	}
	ret = __bpf_arch_text_poke(poke->tailcall_bypass, BPF_MOD_JUMP, old_prog ? nullptr : poke->bypass_addr,
				   poke->bypass_addr);
	WARN_ON(ret < 0);
	/* No processor may still be past the bypass, on its way to the
	 * old target, when that jump goes. */
	if (!ret)
		synchronize_rcu();
	ret = __bpf_arch_text_poke(poke->tailcall_target, BPF_MOD_JUMP, old_addr, nullptr);
	WARN_ON(ret < 0);
}

bool bpf_jit_supports_kfunc_call(void) { return true; }
bool bpf_jit_supports_subprog_tailcalls(void) { return true; }
bool bpf_jit_supports_arena(void) { return true; }
bool bpf_jit_supports_ptr_xchg(void) { return true; }
bool bpf_jit_supports_exceptions(void) { return true; }

bool bpf_jit_supports_insn(struct bpf_insn *insn, bool in_arena)
{
	if (!in_arena)
		return true;
	switch (insn->code) {
	case BPF_STX | BPF_ATOMIC | BPF_W:
	case BPF_STX | BPF_ATOMIC | BPF_DW:
		if (insn->imm == (BPF_AND | BPF_FETCH) || insn->imm == (BPF_OR | BPF_FETCH) ||
		    insn->imm == (BPF_XOR | BPF_FETCH))
			return false;
	}
	return true;
}

/* The JIT guards user addresses itself. */
u64 bpf_arch_uaddress_limit(void) { return 0; }

} // extern "C"
