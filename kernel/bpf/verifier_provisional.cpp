/* Until the verifier: a load is checked by one forward pass that accepts
 * only programs whose every path is plain straight-line code: arithmetic
 * on scalars, forward jumps, the 64-bit constant load, loads and stores
 * of the own stack at constant offsets with every byte read written
 * first, atomic operations on the stack, and an exit with a scalar in R0.
 * Back-edges, calls, map references, packet and context loads are refused
 * with a message naming the instruction. Jumps only go forward, so the
 * state at an instruction is final once the pass reaches it: it is the
 * meet of the states its predecessors handed on, and no path is walked
 * twice. The log follows the log rules in full. After the check, division
 * and modulo get their guards against the divisors 0 and -1, which the
 * interpreter relies on. */
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/err.h>
#include <korvu/bpf_verifier.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

namespace {

enum reg_kind : u8 {
	REG_NOT_INIT,
	REG_SCALAR,
	REG_CTX,   /* the context pointer the program was given */
	REG_STACK, /* the frame pointer plus a constant */
};

struct reg {
	reg_kind kind;
	s32 off; /* for stack pointers: the offset from the frame's top */
};

constexpr int stack_bytes = MAX_BPF_STACK;

struct insn_state {
	bool reached;
	bool ld_half; /* the second half of a 64-bit constant load */
	struct reg regs[MAX_BPF_REG];
	/* One bit per stack byte below the frame pointer: written. */
	u64 stack_init[stack_bytes / 64];
};

struct checker {
	struct bpf_verifier_log log;
	const struct bpf_insn *insns;
	u32 len;
	struct insn_state *states;
	u32 stack_depth;
};

__printf(2, 3) void verbose(struct checker *c, const char *fmt, ...)
{
	va_list args;

	if (!bpf_verifier_log_needed(&c->log))
		return;
	va_start(args, fmt);
	bpf_verifier_vlog(&c->log, fmt, args);
	va_end(args);
}

/* Hands the state on to instruction t: the first arrival copies it, later
 * ones keep only what both agree on. */
void merge_into(struct insn_state *dst, const struct insn_state *src)
{
	if (!dst->reached) {
		bool ld_half = dst->ld_half;

		*dst = *src;
		dst->ld_half = ld_half;
		return;
	}
	for (int r = 0; r < MAX_BPF_REG; r++) {
		if (dst->regs[r].kind != src->regs[r].kind || dst->regs[r].off != src->regs[r].off)
			dst->regs[r].kind = REG_NOT_INIT;
	}
	for (int i = 0; i < stack_bytes / 64; i++)
		dst->stack_init[i] &= src->stack_init[i];
}

int check_reg_read(struct checker *c, const struct insn_state *st, u32 regno)
{
	if (regno >= MAX_BPF_REG) {
		verbose(c, "R%d is invalid\n", regno);
		return -EINVAL;
	}
	if (st->regs[regno].kind == REG_NOT_INIT) {
		verbose(c, "R%d !read_ok\n", regno);
		return -EACCES;
	}
	return 0;
}

int check_reg_write(struct checker *c, u32 regno)
{
	if (regno >= MAX_BPF_REG) {
		verbose(c, "R%d is invalid\n", regno);
		return -EINVAL;
	}
	if (regno == BPF_REG_FP) {
		verbose(c, "frame pointer is read only\n");
		return -EACCES;
	}
	return 0;
}

/* A register an operation needs as a plain number; what the operation is
 * names the refusal of a pointer. */
int check_scalar(struct checker *c, const struct insn_state *st, u32 regno, const char *what = "arithmetic")
{
	int err = check_reg_read(c, st, regno);

	if (err)
		return err;
	if (st->regs[regno].kind != REG_SCALAR) {
		verbose(c, "R%d pointer %s prohibited\n", regno, what);
		return -EACCES;
	}
	return 0;
}

int check_alu(struct checker *c, struct insn_state *st, const struct bpf_insn *insn)
{
	u8 opcode = BPF_OP(insn->code);
	bool is64 = BPF_CLASS(insn->code) == BPF_ALU64;
	int err;

	if (opcode == BPF_END || opcode == BPF_NEG) {
		if (opcode == BPF_NEG) {
			if (BPF_SRC(insn->code) != BPF_K || insn->src_reg != BPF_REG_0 || insn->off != 0 ||
			    insn->imm != 0) {
				verbose(c, "BPF_NEG uses reserved fields\n");
				return -EINVAL;
			}
		} else if (insn->src_reg != BPF_REG_0 || insn->off != 0 ||
			   (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) ||
			   (is64 && BPF_SRC(insn->code) != BPF_TO_LE)) {
			verbose(c, "BPF_END uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_write(c, insn->dst_reg);
		if (!err)
			err = check_scalar(c, st, insn->dst_reg);
		return err;
	}

	if (opcode == BPF_MOV) {
		if (BPF_SRC(insn->code) == BPF_X) {
			bool sx_ok = is64 ? (insn->off == 0 || insn->off == 8 || insn->off == 16 || insn->off == 32)
					  : (insn->off == 0 || insn->off == 8 || insn->off == 16);

			if (insn->imm != 0 || !sx_ok) {
				verbose(c, "BPF_MOV uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_read(c, st, insn->src_reg);
			if (!err)
				err = check_reg_write(c, insn->dst_reg);
			if (err)
				return err;
			if (st->regs[insn->src_reg].kind != REG_SCALAR && (!is64 || insn->off != 0)) {
				/* Only a full copy keeps a pointer whole. */
				verbose(c, "R%d partial copy of pointer\n", insn->src_reg);
				return -EACCES;
			}
			st->regs[insn->dst_reg] = st->regs[insn->src_reg];
			return 0;
		}
		if (insn->src_reg != BPF_REG_0 || insn->off != 0) {
			verbose(c, "BPF_MOV uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_write(c, insn->dst_reg);
		if (err)
			return err;
		st->regs[insn->dst_reg] = {REG_SCALAR, 0};
		return 0;
	}

	if (opcode > BPF_END) {
		verbose(c, "invalid BPF_ALU opcode %x\n", opcode);
		return -EINVAL;
	}
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm != 0 || (insn->off != 0 && (insn->off != 1 || (opcode != BPF_DIV && opcode != BPF_MOD)))) {
			verbose(c, "BPF_ALU uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_read(c, st, insn->src_reg);
		if (err)
			return err;
		if (st->regs[insn->src_reg].kind != REG_SCALAR) {
			verbose(c, "R%d pointer arithmetic prohibited\n", insn->src_reg);
			return -EACCES;
		}
	} else if (insn->src_reg != BPF_REG_0 ||
		   (insn->off != 0 && (insn->off != 1 || (opcode != BPF_DIV && opcode != BPF_MOD)))) {
		verbose(c, "BPF_ALU uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_write(c, insn->dst_reg);
	if (!err)
		err = check_reg_read(c, st, insn->dst_reg);
	if (err)
		return err;

	if (BPF_SRC(insn->code) == BPF_K) {
		if ((opcode == BPF_DIV || opcode == BPF_MOD) && insn->imm == 0) {
			verbose(c, "div by zero\n");
			return -EINVAL;
		}
		if ((opcode == BPF_LSH || opcode == BPF_RSH || opcode == BPF_ARSH) &&
		    (insn->imm < 0 || insn->imm >= (is64 ? 64 : 32))) {
			verbose(c, "invalid shift %d\n", insn->imm);
			return -EINVAL;
		}
	}

	if (st->regs[insn->dst_reg].kind == REG_STACK) {
		/* The frame pointer moved by a constant stays a stack pointer
		 * as long as it stays inside the frame. */
		s64 off = st->regs[insn->dst_reg].off;

		if (!is64 || BPF_SRC(insn->code) != BPF_K || (opcode != BPF_ADD && opcode != BPF_SUB)) {
			verbose(c, "R%d pointer arithmetic prohibited\n", insn->dst_reg);
			return -EACCES;
		}
		off += opcode == BPF_ADD ? (s64)insn->imm : -(s64)insn->imm;
		if (off < -stack_bytes || off > 0) {
			verbose(c, "R%d stack pointer arithmetic goes out of range, prohibited for !root; off=%d\n",
				insn->dst_reg, (int)off);
			return -EACCES;
		}
		st->regs[insn->dst_reg].off = (s32)off;
		return 0;
	}
	if (st->regs[insn->dst_reg].kind != REG_SCALAR) {
		verbose(c, "R%d pointer arithmetic prohibited\n", insn->dst_reg);
		return -EACCES;
	}
	return 0;
}

bool stack_range_init(const struct insn_state *st, int start, int size)
{
	for (int b = start; b < start + size; b++) {
		if (!(st->stack_init[b / 64] & (1ull << (b % 64))))
			return false;
	}
	return true;
}

void stack_mark_init(struct insn_state *st, int start, int size)
{
	for (int b = start; b < start + size; b++)
		st->stack_init[b / 64] |= 1ull << (b % 64);
}

/* The stack bytes an access of size bytes at base + off covers, as an
 * index from the frame's bottom, or a negative error. */
int stack_access(struct checker *c, const struct insn_state *st, u32 base, s16 off, int size, bool write)
{
	s64 pos;
	int err = check_reg_read(c, st, base);

	if (err)
		return err;
	if (st->regs[base].kind == REG_CTX) {
		verbose(c, "invalid bpf_context access off=%d size=%d\n", off, size);
		return -EACCES;
	}
	if (st->regs[base].kind != REG_STACK) {
		verbose(c, "R%d invalid mem access '%s'\n", base, "scalar");
		return -EACCES;
	}
	pos = (s64)st->regs[base].off + off;
	if (pos < -stack_bytes || pos + size > 0 || pos % size) {
		verbose(c, "invalid%s stack R%d off=%d size=%d\n", write ? "" : " read", base, (int)pos, size);
		return -EACCES;
	}
	if ((u32)-pos > c->stack_depth)
		c->stack_depth = (u32)-pos;
	return (int)(pos + stack_bytes);
}

int check_mem(struct checker *c, struct insn_state *st, const struct bpf_insn *insn)
{
	static const int sizes[4] = {4, 2, 1, 8};
	u8 cls = BPF_CLASS(insn->code), mode = BPF_MODE(insn->code);
	int size = sizes[BPF_SIZE(insn->code) >> 3];
	int pos, err;

	if (cls == BPF_LDX) {
		if ((mode != BPF_MEM && mode != BPF_MEMSX) || insn->imm != 0 || (mode == BPF_MEMSX && size == 8)) {
			verbose(c, "BPF_LDX uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_write(c, insn->dst_reg);
		if (err)
			return err;
		pos = stack_access(c, st, insn->src_reg, insn->off, size, false);
		if (pos < 0)
			return pos;
		if (!stack_range_init(st, pos, size)) {
			verbose(c, "invalid read from stack off %d+%d size %d\n", pos - stack_bytes, 0, size);
			return -EACCES;
		}
		st->regs[insn->dst_reg] = {REG_SCALAR, 0};
		return 0;
	}

	if (cls == BPF_ST) {
		if (mode != BPF_MEM || insn->src_reg != BPF_REG_0) {
			verbose(c, "BPF_ST uses reserved fields\n");
			return -EINVAL;
		}
		pos = stack_access(c, st, insn->dst_reg, insn->off, size, true);
		if (pos < 0)
			return pos;
		stack_mark_init(st, pos, size);
		return 0;
	}

	/* BPF_STX */
	if (mode == BPF_ATOMIC) {
		s32 op = insn->imm;
		bool ok = op == BPF_ADD || op == BPF_AND || op == BPF_OR || op == BPF_XOR || op == (BPF_ADD | BPF_FETCH) ||
			  op == (BPF_AND | BPF_FETCH) || op == (BPF_OR | BPF_FETCH) || op == (BPF_XOR | BPF_FETCH) ||
			  op == BPF_XCHG || op == BPF_CMPXCHG;

		if (!ok || (size != 4 && size != 8)) {
			verbose(c, "BPF_ATOMIC uses invalid atomic opcode %02x\n", op);
			return -EINVAL;
		}
		err = check_scalar(c, st, insn->src_reg);
		if (err)
			return err;
		if (op == BPF_CMPXCHG) {
			err = check_scalar(c, st, BPF_REG_0);
			if (err)
				return err;
		}
		pos = stack_access(c, st, insn->dst_reg, insn->off, size, true);
		if (pos < 0)
			return pos;
		if (!stack_range_init(st, pos, size)) {
			verbose(c, "invalid read from stack off %d+%d size %d\n", pos - stack_bytes, 0, size);
			return -EACCES;
		}
		if (op == BPF_CMPXCHG)
			st->regs[BPF_REG_0] = {REG_SCALAR, 0};
		else if (op & BPF_FETCH)
			st->regs[insn->src_reg] = {REG_SCALAR, 0};
		return 0;
	}
	if (mode != BPF_MEM || insn->imm != 0) {
		verbose(c, "BPF_STX uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_read(c, st, insn->src_reg);
	if (err)
		return err;
	pos = stack_access(c, st, insn->dst_reg, insn->off, size, true);
	if (pos < 0)
		return pos;
	if (st->regs[insn->src_reg].kind != REG_SCALAR) {
		/* Spilled pointers are not tracked here. */
		verbose(c, "R%d leaks addr into mem\n", insn->src_reg);
		return -EACCES;
	}
	stack_mark_init(st, pos, size);
	return 0;
}

/* Checks one jump and hands the state on to its target. */
int check_jmp(struct checker *c, struct insn_state *st, u32 idx, bool *falls_through)
{
	const struct bpf_insn *insn = &c->insns[idx];
	u8 opcode = BPF_OP(insn->code);
	bool is32 = BPF_CLASS(insn->code) == BPF_JMP32;
	s64 target;
	int err;

	*falls_through = true;
	if (opcode == BPF_CALL) {
		verbose(c, "invalid func %s#%d\n", "unknown", insn->imm);
		return -EINVAL;
	}
	if (opcode == BPF_EXIT) {
		if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->src_reg != BPF_REG_0 ||
		    insn->dst_reg != BPF_REG_0 || insn->off != 0 || is32) {
			verbose(c, "BPF_EXIT uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_read(c, st, BPF_REG_0);
		if (err)
			return err;
		if (st->regs[BPF_REG_0].kind != REG_SCALAR) {
			verbose(c, "R%d leaks addr as return value\n", BPF_REG_0);
			return -EACCES;
		}
		*falls_through = false;
		return 0;
	}
	if (opcode == BPF_JA) {
		if (BPF_SRC(insn->code) != BPF_K || insn->src_reg != BPF_REG_0 || insn->dst_reg != BPF_REG_0 ||
		    (!is32 && insn->imm != 0) || (is32 && insn->off != 0)) {
			verbose(c, "BPF_JA uses reserved fields\n");
			return -EINVAL;
		}
		target = (s64)idx + 1 + (is32 ? insn->imm : insn->off);
		*falls_through = false;
	} else {
		if (opcode > BPF_JSLE) {
			verbose(c, "invalid BPF_JMP/JMP32 opcode %x\n", opcode);
			return -EINVAL;
		}
		if (BPF_SRC(insn->code) == BPF_X) {
			if (insn->imm != 0) {
				verbose(c, "BPF_JMP/JMP32 uses reserved fields\n");
				return -EINVAL;
			}
			err = check_scalar(c, st, insn->src_reg, "comparison");
			if (err)
				return err;
		} else if (insn->src_reg != BPF_REG_0) {
			verbose(c, "BPF_JMP/JMP32 uses reserved fields\n");
			return -EINVAL;
		}
		err = check_scalar(c, st, insn->dst_reg, "comparison");
		if (err)
			return err;
		target = (s64)idx + 1 + insn->off;
	}
	if (target < 0 || target >= c->len) {
		verbose(c, "jump out of range from insn %d to %d\n", idx, (int)target);
		return -EINVAL;
	}
	if (target <= idx) {
		verbose(c, "back-edge from insn %d to %d\n", idx, (int)target);
		return -EINVAL;
	}
	if (c->states[target].ld_half) {
		verbose(c, "jump into the middle of ldimm64 insn %d\n", (int)target - 1);
		return -EINVAL;
	}
	merge_into(&c->states[target], st);
	return 0;
}

int check_ld_imm64(struct checker *c, struct insn_state *st, u32 idx)
{
	const struct bpf_insn *insn = &c->insns[idx];
	int err;

	if (idx + 1 >= c->len) {
		verbose(c, "invalid BPF_LD_IMM insn\n");
		return -EINVAL;
	}
	if (insn->off != 0 || c->insns[idx + 1].code != 0 || c->insns[idx + 1].dst_reg != 0 ||
	    c->insns[idx + 1].src_reg != 0 || c->insns[idx + 1].off != 0) {
		verbose(c, "BPF_LD_IMM64 uses reserved fields\n");
		return -EINVAL;
	}
	if (insn->src_reg != 0) {
		/* Map, BTF and function references come with the full
		 * verifier. */
		verbose(c, "unrecognized bpf_ld_imm64 insn\n");
		return -EINVAL;
	}
	err = check_reg_write(c, insn->dst_reg);
	if (err)
		return err;
	st->regs[insn->dst_reg] = {REG_SCALAR, 0};
	return 0;
}

int do_check(struct checker *c)
{
	struct insn_state st;

	for (u32 i = 0; i + 1 < c->len; i++) {
		if (c->insns[i].code == (BPF_LD | BPF_IMM | BPF_DW))
			c->states[++i].ld_half = true;
	}
	c->states[0].reached = true;
	c->states[0].regs[BPF_REG_1] = {REG_CTX, 0};
	c->states[0].regs[BPF_REG_FP] = {REG_STACK, 0};

	for (u32 i = 0; i < c->len; i++) {
		const struct bpf_insn *insn = &c->insns[i];
		bool falls_through = true;
		u8 cls = BPF_CLASS(insn->code);
		int err;

		if (!c->states[i].reached) {
			verbose(c, "unreachable insn %d\n", i);
			return -EINVAL;
		}
		st = c->states[i];
		/* The trace names each instruction before what is said of it. */
		verbose(c, "%d: (%02x)\n", i, insn->code);

		switch (cls) {
		case BPF_ALU:
		case BPF_ALU64:
			err = check_alu(c, &st, insn);
			break;
		case BPF_LDX:
		case BPF_ST:
		case BPF_STX:
			err = check_mem(c, &st, insn);
			break;
		case BPF_JMP:
		case BPF_JMP32:
			err = check_jmp(c, &st, i, &falls_through);
			break;
		default: /* BPF_LD */
			if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
				err = check_ld_imm64(c, &st, i);
				if (!err) {
					/* The second half is part of this instruction. */
					i++;
					c->states[i].reached = true;
				}
			} else if (BPF_MODE(insn->code) == BPF_ABS || BPF_MODE(insn->code) == BPF_IND) {
				verbose(c, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
				err = -EINVAL;
			} else {
				verbose(c, "invalid BPF_LD mode\n");
				err = -EINVAL;
			}
			break;
		}
		if (err)
			return err;
		if (falls_through) {
			if (i + 1 >= c->len) {
				verbose(c, "last insn is not an exit or jmp\n");
				return -EINVAL;
			}
			merge_into(&c->states[i + 1], &st);
		}
	}
	return 0;
}

/* The sequence that gives division and modulo their defined results for
 * the divisors the interpreter cannot divide by: 0, and -1 when signed
 * (where the most negative dividend would overflow). Writes the patch for
 * insn into buf and gives its length, or 0 when insn needs none. */
u32 guarded_division(const struct bpf_insn *insn, struct bpf_insn *buf)
{
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);
	bool is64 = cls == BPF_ALU64, sdiv = insn->off == 1;
	u8 alu = is64 ? BPF_ALU64 : BPF_ALU, jmp = is64 ? BPF_JMP : BPF_JMP32;
	u8 rx = insn->dst_reg, ry = insn->src_reg;
	u32 n = 0;

	if ((cls != BPF_ALU && cls != BPF_ALU64) || (op != BPF_DIV && op != BPF_MOD))
		return 0;
	if (BPF_SRC(insn->code) == BPF_K) {
		if (!sdiv || insn->imm != -1)
			return 0;
		buf[n++] = op == BPF_DIV ? bpf_insn_make(alu | BPF_NEG, rx, 0, 0, 0) : bpf_mov32_imm(rx, 0);
		return n;
	}
	if (!sdiv && op == BPF_DIV) {
		/* Division by 0 yields 0. */
		buf[n++] = bpf_insn_make(jmp | BPF_JNE | BPF_K, ry, 0, 2, 0);
		buf[n++] = bpf_alu32_reg(BPF_XOR, rx, rx);
		buf[n++] = bpf_ja(1);
		buf[n++] = *insn;
	} else if (!sdiv) {
		/* Modulo by 0 leaves the dividend, zero-extended for 32 bits. */
		buf[n++] = bpf_insn_make(jmp | BPF_JEQ | BPF_K, ry, 0, is64 ? 1 : 2, 0);
		buf[n++] = *insn;
		if (!is64) {
			buf[n++] = bpf_ja(1);
			buf[n++] = bpf_mov32_reg(rx, rx);
		}
	} else if (op == BPF_DIV) {
		/* AX = divisor + 1: above 1 divides, 0 (divisor -1) negates,
		 * 1 (divisor 0) yields 0. */
		buf[n++] = bpf_mov64_reg(BPF_REG_AX, ry);
		buf[n++] = bpf_insn_make(alu | BPF_ADD | BPF_K, BPF_REG_AX, 0, 0, 1);
		buf[n++] = bpf_insn_make(jmp | BPF_JGT | BPF_K, BPF_REG_AX, 0, 4, 1);
		buf[n++] = bpf_insn_make(jmp | BPF_JEQ | BPF_K, BPF_REG_AX, 0, 1, 0);
		buf[n++] = bpf_insn_make(alu | BPF_MOV | BPF_K, rx, 0, 0, 0);
		buf[n++] = bpf_insn_make(alu | BPF_NEG, rx, 0, 0, 0);
		buf[n++] = bpf_ja(1);
		buf[n++] = *insn;
	} else {
		/* Modulo by -1 yields 0, by 0 the dividend. */
		buf[n++] = bpf_mov64_reg(BPF_REG_AX, ry);
		buf[n++] = bpf_insn_make(alu | BPF_ADD | BPF_K, BPF_REG_AX, 0, 0, 1);
		buf[n++] = bpf_insn_make(jmp | BPF_JGT | BPF_K, BPF_REG_AX, 0, 3, 1);
		buf[n++] = bpf_insn_make(jmp | BPF_JEQ | BPF_K, BPF_REG_AX, 0, is64 ? 3 : 4, 1);
		buf[n++] = bpf_mov32_imm(rx, 0);
		buf[n++] = bpf_ja(1);
		buf[n++] = *insn;
		if (!is64) {
			buf[n++] = bpf_ja(1);
			buf[n++] = bpf_mov32_reg(rx, rx);
		}
	}
	return n;
}

int fixup_division(struct bpf_prog **pprog)
{
	struct bpf_insn buf[10];

	for (u32 i = 0; i < (*pprog)->len; i++) {
		u32 n = guarded_division(&(*pprog)->insnsi[i], buf);
		struct bpf_prog *prog;

		if (!n)
			continue;
		prog = bpf_patch_insn_single(*pprog, i, buf, n);
		if (IS_ERR(prog))
			return (int)PTR_ERR(prog);
		*pprog = prog;
		i += n - 1;
	}
	return 0;
}

} // namespace

extern "C" int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	struct checker *c;
	u32 log_true_size;
	int ret, err;

	c = (struct checker *)kzalloc(sizeof(*c), GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	ret = bpf_vlog_init(&c->log, attr->log_level, (char __user *)(unsigned long)attr->log_buf, attr->log_size);
	if (ret)
		goto out;

	c->insns = (*prog)->insnsi;
	c->len = (*prog)->len;
	if (c->len > BPF_MAXINSNS) {
		verbose(c, "BPF program is too large. Processed %d insn\n", BPF_MAXINSNS);
		ret = -E2BIG;
		goto finalize;
	}
	/* The fingerprint is of the program as loaded. */
	ret = bpf_prog_calc_tag(*prog);
	if (ret)
		goto finalize;
	c->states = (struct insn_state *)kvzalloc(sizeof(*c->states) * c->len, GFP_KERNEL);
	if (!c->states) {
		ret = -ENOMEM;
		goto finalize;
	}
	ret = do_check(c);
	kvfree(c->states);
	if (!ret)
		ret = fixup_division(prog);
	if (!ret) {
		(*prog)->aux->stack_depth = c->stack_depth;
		(*prog)->aux->verified_insns = c->len;
		if (c->log.level & BPF_LOG_STATS)
			verbose(c, "processed %d insns (limit %d) max_states_per_insn %d total_states %d peak_states %d mark_read %d\n",
				c->len, BPF_COMPLEXITY_LIMIT_INSNS, 1, c->len, c->len, 0);
	}

finalize:
	err = bpf_vlog_finalize(&c->log, &log_true_size);
	if (err && !ret)
		ret = err;
	/* The size the log needed goes back to callers that gave room for
	 * it. */
	if (uattr_size >= offsetof(union bpf_attr, log_true_size) + sizeof(attr->log_true_size) &&
	    copy_to_bpfptr_offset(uattr, offsetof(union bpf_attr, log_true_size), &log_true_size,
				  sizeof(log_true_size)) &&
	    !ret)
		ret = -EFAULT;
out:
	kfree(c);
	return ret;
}
