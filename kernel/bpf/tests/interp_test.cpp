// The interpreter against a reference evaluator written here from the
// instruction set's description: every arithmetic, jump, load, store and
// atomic opcode over edge values (shifts by the width and more, division
// at the signed limits, sign extension at every width), random
// straight-line programs compared register by register, and the entry
// points, calls, tail calls and probing loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <host/user_memory.h>

#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/errno.h>

#include "../core_internal.h"

namespace interp_test {

namespace {

using Prog = std::vector<struct bpf_insn>;

constexpr int NREGS = MAX_BPF_EXT_REG;

// ---- the reference evaluator ----

u64 sext(u64 v, int bits)
{
	if (bits >= 64)
		return v;
	u64 sign = 1ULL << (bits - 1);
	v &= (1ULL << bits) - 1;
	return (v ^ sign) - sign;
}

u64 bswap_bits(u64 v, int bits)
{
	u64 out = 0;

	for (int i = 0; i < bits / 8; i++)
		out |= ((v >> (8 * i)) & 0xff) << (bits - 8 - 8 * i);
	return out;
}

// One ALU step; false when the operation is not defined for these values.
bool ref_alu(bool is64, int op, u64 a, u64 b, s16 off, s32 imm, bool usereg, u64 *out)
{
	const u64 mask = is64 ? ~0ULL : 0xffffffffULL;
	const int width = is64 ? 64 : 32;

	if (!is64) {
		a &= mask;
		b &= mask;
	}
	switch (op) {
	case 0x0:
		*out = (a + b) & mask;
		return true;
	case 0x1:
		*out = (a - b) & mask;
		return true;
	case 0x2:
		*out = (a * b) & mask;
		return true;
	case 0x4:
		*out = a | b;
		return true;
	case 0x5:
		*out = a & b;
		return true;
	case 0xa:
		*out = a ^ b;
		return true;
	/* A shift count is taken modulo the width. */
	case 0x6:
		*out = (a << (b % width)) & mask;
		return true;
	case 0x7:
		*out = a >> (b % width);
		return true;
	case 0xc: {
		/* Widened to 128 bits, an arithmetic shift is a division by a
		 * power of two rounded down. */
		__int128 sa = (s64)sext(a, width);
		*out = (u64)(sa >> (b % width)) & mask;
		return true;
	}
	case 0x8:
		*out = (0 - a) & mask;
		return true;
	case 0xb:
		if (!usereg) {
			*out = b;
			return true;
		}
		if (off == 0)
			*out = b;
		else if ((off == 8 || off == 16 || (is64 && off == 32)))
			*out = sext(b, off) & mask;
		else
			return false;
		return true;
	case 0x3:
	case 0x9: {
		if (off != 0 && off != 1)
			return false;
		if (!b)
			return false;
		if (off == 0) {
			*out = op == 0x3 ? a / b : a % b;
			return true;
		}
		__int128 sa = (s64)sext(a, width), sb = (s64)sext(b, width);
		if (is64 && sa == INT64_MIN && sb == -1)
			return false;
		*out = (u64)(op == 0x3 ? sa / sb : sa % sb) & mask;
		return true;
	}
	case 0xd:
		return false;
	}
	return false;
}

bool ref_cond(bool is64, int op, u64 a, u64 b)
{
	int width = is64 ? 64 : 32;
	if (!is64) {
		a &= 0xffffffff;
		b &= 0xffffffff;
	}
	s64 sa = (s64)sext(a, width), sb = (s64)sext(b, width);

	switch (op) {
	case 0x1:
		return a == b;
	case 0x2:
		return a > b;
	case 0x3:
		return a >= b;
	case 0x4:
		return (a & b) != 0;
	case 0x5:
		return a != b;
	case 0x6:
		return sa > sb;
	case 0x7:
		return sa >= sb;
	case 0xa:
		return a < b;
	case 0xb:
		return a <= b;
	case 0xc:
		return sa < sb;
	case 0xd:
		return sa <= sb;
	}
	ADD_FAILURE() << "condition " << op;
	return false;
}

u64 ref_load(u64 addr, int size)
{
	u64 v = 0;
	memcpy(&v, (void *)addr, size);
	return v;
}

void ref_store(u64 addr, int size, u64 v) { memcpy((void *)addr, &v, size); }

int size_bytes(int sz)
{
	switch (sz) {
	case BPF_B:
		return 1;
	case BPF_H:
		return 2;
	case BPF_W:
		return 4;
	}
	return 8;
}

// Runs prog on regs; false when it meets something this evaluator does not
// define (the caller then skips the case).
bool ref_run(u64 *r, const Prog &prog)
{
	size_t pc = 0;

	for (int steps = 0; steps < 100000; steps++) {
		const struct bpf_insn &in = prog.at(pc);
		int cls = in.code & 7, op = in.code >> 4;
		bool usereg = in.code & 8;

		switch (cls) {
		case BPF_ALU:
		case BPF_ALU64: {
			bool is64 = cls == BPF_ALU64;
			if (op == 0xd) {
				int bits = in.imm;
				if (bits != 16 && bits != 32 && bits != 64)
					return false;
				u64 v = r[in.dst_reg];
				if (!is64 && !usereg)
					v = bits == 64 ? v : v & ((1ULL << bits) - 1);
				else if (is64 && usereg)
					return false;
				else
					v = bswap_bits(v, bits);
				r[in.dst_reg] = v;
				break;
			}
			u64 b = usereg ? r[in.src_reg] : (u64)(s64)in.imm;
			if (op == 0xb && !usereg && !is64)
				b = (u32)in.imm;
			u64 out;
			if (!ref_alu(is64, op, r[in.dst_reg], b, in.off, in.imm, usereg, &out))
				return false;
			r[in.dst_reg] = out;
			break;
		}
		case BPF_JMP:
		case BPF_JMP32: {
			bool is64 = cls == BPF_JMP;
			if (in.code == (BPF_JMP | BPF_EXIT))
				return true;
			if (in.code == (BPF_JMP | BPF_JA)) {
				pc += in.off;
				break;
			}
			if (in.code == (BPF_JMP32 | BPF_JA)) {
				pc += in.imm;
				break;
			}
			u64 b = usereg ? r[in.src_reg] : (u64)(s64)in.imm;
			if (ref_cond(is64, op, r[in.dst_reg], b))
				pc += in.off;
			break;
		}
		case BPF_LD:
			if (in.code != (BPF_LD | BPF_IMM | BPF_DW))
				return false;
			r[in.dst_reg] = (u32)in.imm | ((u64)(u32)prog.at(pc + 1).imm << 32);
			pc++;
			break;
		case BPF_LDX: {
			int n = size_bytes(BPF_SIZE(in.code));
			u64 v = ref_load(r[in.src_reg] + in.off, n);
			if (BPF_MODE(in.code) == BPF_MEMSX)
				v = sext(v, n * 8);
			r[in.dst_reg] = v;
			break;
		}
		case BPF_ST:
			ref_store(r[in.dst_reg] + in.off, size_bytes(BPF_SIZE(in.code)), (u64)(s64)in.imm);
			break;
		case BPF_STX: {
			int n = size_bytes(BPF_SIZE(in.code));
			u64 addr = r[in.dst_reg] + in.off;
			if (BPF_MODE(in.code) == BPF_MEM) {
				ref_store(addr, n, r[in.src_reg]);
				break;
			}
			u64 m = n == 8 ? ~0ULL : 0xffffffffULL;
			u64 old = ref_load(addr, n), s = r[in.src_reg] & m, nv;
			switch (in.imm & ~BPF_FETCH) {
			case BPF_ADD:
				nv = old + s;
				break;
			case BPF_OR:
				nv = old | s;
				break;
			case BPF_AND:
				nv = old & s;
				break;
			case BPF_XOR:
				nv = old ^ s;
				break;
			case 0xe0:
				nv = s;
				break;
			case 0xf0:
				nv = old == (r[0] & m) ? s : old;
				break;
			default:
				return false;
			}
			ref_store(addr, n, nv);
			if (in.imm == BPF_CMPXCHG)
				r[0] = old;
			else if (in.imm & BPF_FETCH)
				r[in.src_reg] = old;
			break;
		}
		}
		pc++;
	}
	return false;
}

// ---- running the interpreter ----

struct Machine {
	u64 regs[NREGS] = {};
	alignas(8) u8 stack[512] = {};

	Machine() { regs[BPF_REG_FP] = (u64)(stack + sizeof(stack)); }
};

void interp_run(u64 *regs, const Prog &prog) { ___bpf_prog_run(regs, prog.data()); }

std::string dump(const u64 *r)
{
	std::string s;
	char buf[40];
	for (int i = 0; i < NREGS; i++) {
		snprintf(buf, sizeof(buf), " r%d=%#llx", i, (unsigned long long)r[i]);
		s += buf;
	}
	return s;
}

// ---- running the JIT's code ----

/* Where a compiled program takes its registers from and leaves its
 * registers and stack. */
struct JitFrame {
	u64 in[BPF_REG_FP];
	u64 out[BPF_REG_FP];
	alignas(8) u8 stack[512];
};

/* The program wrapped to run from f->in with a cleared stack, every exit
 * becoming a jump to a tail that stores R0-R9 and the stack into f. R9,
 * needed for the frame's address, is kept meanwhile below the stack. */
Prog wrap_for_jit(const Prog &prog, JitFrame *f)
{
	Prog w;
	auto ld64 = [&w](u8 reg, const void *p) {
		u64 v = (u64)(unsigned long)p;

		w.push_back(bpf_insn_make(BPF_LD | BPF_IMM | BPF_DW, reg, 0, 0, (s32)(u32)v));
		w.push_back(bpf_insn_make(0, 0, 0, 0, (s32)(u32)(v >> 32)));
	};

	for (int k = 1; k <= 64; k++)
		w.push_back(bpf_st_mem(BPF_DW, BPF_REG_FP, (s16)(-8 * k), 0));
	ld64(9, f->in);
	for (u8 r = 0; r < 9; r++)
		w.push_back(bpf_ldx_mem(BPF_DW, r, 9, 8 * r));
	w.push_back(bpf_ldx_mem(BPF_DW, 9, 9, 72));
	size_t body = w.size(), tail = body + prog.size();
	for (size_t i = 0; i < prog.size(); i++)
		w.push_back(prog[i].code == (BPF_JMP | BPF_EXIT) ? bpf_ja((s16)(tail - (body + i) - 1)) : prog[i]);
	w.push_back(bpf_stx_mem(BPF_DW, BPF_REG_FP, 9, -520));
	ld64(9, f->out);
	for (u8 r = 0; r < 9; r++)
		w.push_back(bpf_stx_mem(BPF_DW, 9, r, 8 * r));
	w.push_back(bpf_ldx_mem(BPF_DW, 0, BPF_REG_FP, -520));
	w.push_back(bpf_stx_mem(BPF_DW, 9, 0, 72));
	ld64(9, f->stack);
	for (int k = 1; k <= 64; k++) {
		w.push_back(bpf_ldx_mem(BPF_DW, 0, BPF_REG_FP, (s16)(-8 * k)));
		w.push_back(bpf_stx_mem(BPF_DW, 9, 0, (s16)(512 - 8 * k)));
	}
	w.push_back(bpf_exit_insn());
	return w;
}

/* Compiles prog (blinded when asked) and runs its code from start into f;
 * the image's bytes are given back when asked for. */
bool jit_run(const Prog &prog, const u64 *start, JitFrame *f, bool blind, std::vector<u8> *image = nullptr)
{
	Prog w = wrap_for_jit(prog, f);
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)w.size()), 0);

	if (!fp)
		return false;
	memcpy(fp->insnsi, w.data(), w.size() * sizeof(w[0]));
	fp->len = (u32)w.size();
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	fp->aux->stack_depth = 520;
	fp->jit_requested = 1;
	fp->blinding_requested = blind;
	memcpy(f->in, start, sizeof(f->in));
	fp = bpf_int_jit_compile(fp);
	bool ok = fp->jited;
	if (ok) {
		fp->bpf_func(nullptr, fp->insnsi);
		if (image)
			image->assign((const u8 *)fp->bpf_func, (const u8 *)fp->bpf_func + fp->jited_len);
	}
	bpf_jit_free(fp);
	return ok;
}

/* Whether the JIT's code is defined for prog from start: it divides as
 * the processor does, and relies on the load check's rewriting for
 * divisors of 0 and -1, which unchecked programs here do not have. A
 * register divisor is known only in a program of one instruction. */
bool jit_defined(const Prog &prog, const u64 *start)
{
	for (const struct bpf_insn &in : prog) {
		u8 cls = BPF_CLASS(in.code), op = BPF_OP(in.code);
		bool is64 = cls == BPF_ALU64;
		u64 d;

		if ((cls != BPF_ALU && cls != BPF_ALU64) || (op != BPF_DIV && op != BPF_MOD))
			continue;
		if (BPF_SRC(in.code) == BPF_K)
			d = (u64)(s64)in.imm;
		else if (prog.size() <= 2)
			d = start[in.src_reg];
		else
			return false;
		if (!is64)
			d = (u32)d;
		if (d == 0 || (in.off == 1 && d == (is64 ? ~0ULL : 0xffffffffULL)))
			return false;
	}
	return true;
}

// Runs prog on both and compares registers and stack, then the JIT's code
// against the interpreter; false when the reference does not define the
// case.
bool same_result(const Prog &prog, const u64 *start, const char *what)
{
	Machine a, b;
	JitFrame f;

	for (int i = 0; i < BPF_REG_FP; i++)
		a.regs[i] = b.regs[i] = start[i];
	if (!ref_run(b.regs, prog))
		return false;
	interp_run(a.regs, prog);
	if (jit_defined(prog, start)) {
		EXPECT_TRUE(jit_run(prog, start, &f, false)) << what;
		for (int i = 0; i < BPF_REG_FP; i++)
			EXPECT_EQ(f.out[i], a.regs[i]) << what << ": r" << i << " JIT-ed\ninterp" << dump(a.regs);
		EXPECT_EQ(0, memcmp(f.stack, a.stack, sizeof(a.stack))) << what << ": the JIT-ed stack";
	}
	for (int i = 0; i < NREGS; i++) {
		/* Pointers into each machine's own stack differ by design. */
		if (i == BPF_REG_FP)
			continue;
		EXPECT_EQ(a.regs[i], b.regs[i]) << what << ": r" << i << "\ninterp" << dump(a.regs) << "\nref   "
						 << dump(b.regs);
	}
	EXPECT_EQ(0, memcmp(a.stack, b.stack, sizeof(a.stack))) << what;
	return true;
}

const u64 edge_values[] = {
	0,
	1,
	2,
	7,
	31,
	32,
	33,
	63,
	64,
	65,
	0x7f,
	0x80,
	0xff,
	0x7fff,
	0x8000,
	0xffff,
	0x7fffffff,
	0x80000000,
	0xffffffff,
	0x100000000ULL,
	0x7fffffffffffffffULL,
	0x8000000000000000ULL,
	0xffffffffffffffffULL,
	0xfffffffffffffff9ULL, /* -7 */
	0x0123456789abcdefULL,
	0xfedcba9876543210ULL,
};

const s32 edge_imms[] = {0, 1, 2, -1, -2, 7, -7, 31, 32, 63, 0x7fff, -0x8000, 0x7fffffff, (s32)0x80000000};

struct AluOp {
	u8 op;
	const char *name;
};

const AluOp alu_ops[] = {
	{BPF_ADD, "add"}, {BPF_SUB, "sub"}, {BPF_MUL, "mul"}, {BPF_DIV, "div"}, {BPF_OR, "or"},
	{BPF_AND, "and"}, {BPF_LSH, "lsh"}, {BPF_RSH, "rsh"}, {BPF_MOD, "mod"}, {BPF_XOR, "xor"},
	{BPF_MOV, "mov"}, {BPF_ARSH, "arsh"},
};

TEST(BpfInterp, EveryAluOpcodeWithRegisterOperandsAgreesWithTheReference)
{
	int checked = 0;

	for (u8 cls : {(u8)BPF_ALU, (u8)BPF_ALU64})
		for (const AluOp &op : alu_ops)
			for (s16 off : {(s16)0, (s16)1, (s16)8, (s16)16, (s16)32})
				for (u64 a : edge_values)
					for (u64 b : edge_values) {
						bool divlike = op.op == BPF_DIV || op.op == BPF_MOD;
						if ((divlike && off > 1) || (op.op == BPF_MOV && off == 1) ||
						    (!divlike && op.op != BPF_MOV && off))
							continue;
						if (op.op == BPF_MOV && cls == BPF_ALU && off == 32)
							continue;
						Prog p = {bpf_insn_make(cls | op.op | BPF_X, 1, 2, off, 0), bpf_exit_insn()};
						u64 start[11] = {0, a, b};
						char what[80];
						snprintf(what, sizeof(what), "%s%s off %d a=%#llx b=%#llx",
							 cls == BPF_ALU ? "w" : "r", op.name, off, (unsigned long long)a,
							 (unsigned long long)b);
						checked += same_result(p, start, what);
					}
	EXPECT_GT(checked, 10000);
}

TEST(BpfInterp, EveryAluOpcodeWithImmediateOperandsAgreesWithTheReference)
{
	int checked = 0;

	for (u8 cls : {(u8)BPF_ALU, (u8)BPF_ALU64})
		for (const AluOp &op : alu_ops)
			for (s16 off : {(s16)0, (s16)1})
				for (u64 a : edge_values)
					for (s32 imm : edge_imms) {
						bool divlike = op.op == BPF_DIV || op.op == BPF_MOD;
						bool shift = op.op == BPF_LSH || op.op == BPF_RSH || op.op == BPF_ARSH;
						if (off && !divlike)
							continue;
						/* The verifier keeps immediate shifts below the width. */
						if (shift && (imm < 0 || imm >= (cls == BPF_ALU ? 32 : 64)))
							continue;
						Prog p = {bpf_insn_make(cls | op.op | BPF_K, 1, 0, off, imm), bpf_exit_insn()};
						u64 start[11] = {0, a};
						char what[80];
						snprintf(what, sizeof(what), "%s%s imm %d off %d a=%#llx",
							 cls == BPF_ALU ? "w" : "r", op.name, imm, off, (unsigned long long)a);
						checked += same_result(p, start, what);
					}
	EXPECT_GT(checked, 1000);
}

TEST(BpfInterp, NegationAndByteOrderAgreeWithTheReference)
{
	for (u64 a : edge_values) {
		u64 start[11] = {0, a};
		EXPECT_TRUE(same_result({bpf_insn_make(BPF_ALU | BPF_NEG, 1, 0, 0, 0), bpf_exit_insn()}, start, "wneg"));
		EXPECT_TRUE(same_result({bpf_insn_make(BPF_ALU64 | BPF_NEG, 1, 0, 0, 0), bpf_exit_insn()}, start, "rneg"));
		for (s32 w : {16, 32, 64}) {
			EXPECT_TRUE(same_result({bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_LE, 1, 0, 0, w), bpf_exit_insn()},
						start, "le"));
			EXPECT_TRUE(same_result({bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, 1, 0, 0, w), bpf_exit_insn()},
						start, "be"));
			EXPECT_TRUE(same_result({bpf_insn_make(BPF_ALU64 | BPF_END, 1, 0, 0, w), bpf_exit_insn()}, start,
						"bswap"));
		}
	}
}

// Results the description states outright, which check the reference too.
struct Expect {
	const char *what;
	struct bpf_insn insn;
	u64 r1, r2, result;
};

const Expect stated_results[] = {
	{"32-bit move clears the high half", bpf_mov32_reg(1, 2), ~0ULL, 0xffffffff12345678ULL, 0x12345678},
	{"32-bit negation clears the high half", bpf_insn_make(BPF_ALU | BPF_NEG, 1, 0, 0, 0), 0xffffffff00000001ULL, 0,
	 0xffffffff},
	{"little-endian 32 clears the high half", bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_LE, 1, 0, 0, 32),
	 0xdeadbeef01020304ULL, 0, 0x01020304},
	{"s32 division of 0x80000000 by -1", bpf_alu32_reg(BPF_DIV, 1, 2, 1), 0x80000000, 0xffffffff, 0x80000000},
	{"s32 modulo of 0x80000000 by -1", bpf_alu32_reg(BPF_MOD, 1, 2, 1), 0x80000000, 0xffffffff, 0},
	{"s64 -7 mod 2", bpf_alu64_reg(BPF_MOD, 1, 2, 1), (u64)-7, 2, (u64)-1},
	{"s64 7 mod -2", bpf_alu64_reg(BPF_MOD, 1, 2, 1), 7, (u64)-2, 1},
	{"s64 -7 div 2 truncates", bpf_alu64_reg(BPF_DIV, 1, 2, 1), (u64)-7, 2, (u64)-3},
	{"u64 division by immediate -1", bpf_alu64_imm(BPF_DIV, 1, -1), ~0ULL, 0, 1},
	{"64-bit shift left by 65 shifts by 1", bpf_alu64_reg(BPF_LSH, 1, 2), 1, 65, 2},
	{"32-bit shift left by 33 shifts by 1", bpf_alu32_reg(BPF_LSH, 1, 2), 1, 33, 2},
	{"32-bit arithmetic shift sees bit 31", bpf_alu32_imm(BPF_ARSH, 1, 4), 0x80000000, 0, 0xf8000000},
	{"sign-extending move by 8", bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 8, 0), 0, 0x80, (u64)-128},
	{"32-bit sign-extending move by 16", bpf_insn_make(BPF_ALU | BPF_MOV | BPF_X, 1, 2, 16, 0), 0, 0x8000,
	 0xffff8000},
	{"move with another offset keeps the destination", bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 4, 0), 5,
	 9, 5},
	{"division with offset 2 keeps the destination", bpf_alu64_reg(BPF_DIV, 1, 2, 2), 50, 5, 50},
	{"32-bit move of an immediate zero-extends", bpf_mov32_imm(1, -1), 0, 0, 0xffffffff},
	{"64-bit move of an immediate sign-extends", bpf_mov64_imm(1, -1), 0, 0, ~0ULL},
	{"byte swap 16", bpf_insn_make(BPF_ALU64 | BPF_END, 1, 0, 0, 16), 0xaabbccdd1122ULL, 0, 0x2211},
	{"byte-order conversion with width 24 keeps the value", bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, 1, 0, 0, 24),
	 0x1234, 0, 0x1234},
};

TEST(BpfInterp, StatedEdgeResults)
{
	for (const Expect &e : stated_results) {
		Machine m;
		m.regs[1] = e.r1;
		m.regs[2] = e.r2;
		interp_run(m.regs, {e.insn, bpf_exit_insn()});
		EXPECT_EQ(m.regs[1], e.result) << e.what;
	}
}

const u8 jmp_ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
		      BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};

TEST(BpfInterp, EveryConditionalJumpAgreesWithTheReference)
{
	for (u8 cls : {(u8)BPF_JMP, (u8)BPF_JMP32})
		for (u8 op : jmp_ops)
			for (u64 a : edge_values) {
				for (u64 b : edge_values) {
					Prog p = {bpf_insn_make(cls | op | BPF_X, 1, 2, 2, 0), bpf_mov64_imm(0, 1),
						  bpf_exit_insn(), bpf_mov64_imm(0, 2), bpf_exit_insn()};
					u64 start[11] = {0, a, b};
					EXPECT_TRUE(same_result(p, start, "jump register"));
				}
				for (s32 imm : edge_imms) {
					Prog p = {bpf_insn_make(cls | op | BPF_K, 1, 0, 2, imm), bpf_mov64_imm(0, 1),
						  bpf_exit_insn(), bpf_mov64_imm(0, 2), bpf_exit_insn()};
					u64 start[11] = {0, a};
					EXPECT_TRUE(same_result(p, start, "jump immediate"));
				}
			}
}

TEST(BpfInterp, ImmediateComparisonsWidenByClass)
{
	/* jmp compares with -1 as 64 ones, jmp32 with 32 ones. */
	Machine m;
	m.regs[1] = 0xffffffff;
	interp_run(m.regs, {bpf_jmp_imm(BPF_JEQ, 1, -1, 2), bpf_mov64_imm(0, 1), bpf_exit_insn(), bpf_mov64_imm(0, 2),
			    bpf_exit_insn()});
	EXPECT_EQ(m.regs[0], 1u);
	interp_run(m.regs, {bpf_jmp32_imm(BPF_JEQ, 1, -1, 2), bpf_mov64_imm(0, 1), bpf_exit_insn(), bpf_mov64_imm(0, 2),
			    bpf_exit_insn()});
	EXPECT_EQ(m.regs[0], 2u);
}

TEST(BpfInterp, UnconditionalJumpsAndTheWideImmediateLoad)
{
	Prog p = {bpf_ja(2),
		  bpf_mov64_imm(0, 1),
		  bpf_exit_insn(),
		  bpf_gotol(2),
		  bpf_mov64_imm(0, 2),
		  bpf_exit_insn(),
		  bpf_ld_imm64_lo(0, 0, 0x8000000180000002ULL),
		  bpf_ld_imm64_hi(0x8000000180000002ULL),
		  bpf_exit_insn()};
	u64 start[11] = {};
	EXPECT_TRUE(same_result(p, start, "jumps"));
	Machine m;
	interp_run(m.regs, p);
	EXPECT_EQ(m.regs[0], 0x8000000180000002ULL);
}

TEST(BpfInterp, LoadsAndStoresOfEverySizeAgreeWithTheReference)
{
	for (u64 v : edge_values)
		for (u8 sz : {(u8)BPF_B, (u8)BPF_H, (u8)BPF_W, (u8)BPF_DW}) {
			Prog p = {bpf_stx_mem(BPF_DW, BPF_REG_FP, 1, -16), bpf_stx_mem(BPF_DW, BPF_REG_FP, 1, -8),
				  bpf_stx_mem(sz, BPF_REG_FP, 2, -13), bpf_ldx_mem(sz, 3, BPF_REG_FP, -13),
				  bpf_ldx_mem(BPF_DW, 4, BPF_REG_FP, -16), bpf_ldx_mem(BPF_DW, 6, BPF_REG_FP, -8),
				  bpf_st_mem(sz, BPF_REG_FP, -32, (s32)v), bpf_ldx_mem(BPF_DW, 7, BPF_REG_FP, -32),
				  bpf_exit_insn()};
			if (sz != BPF_DW)
				p.insert(p.end() - 1, bpf_ldx_memsx(sz, 5, BPF_REG_FP, -13));
			u64 start[11] = {0, 0x1122334455667788ULL, v};
			EXPECT_TRUE(same_result(p, start, "load and store"));
		}
}

TEST(BpfInterp, SignExtendingLoadsAtEveryWidth)
{
	Machine m;
	m.regs[1] = 0x80;
	interp_run(m.regs, {bpf_stx_mem(BPF_DW, BPF_REG_FP, 1, -8), bpf_ldx_memsx(BPF_B, 2, BPF_REG_FP, -8),
			    bpf_ldx_mem(BPF_B, 3, BPF_REG_FP, -8), bpf_exit_insn()});
	EXPECT_EQ(m.regs[2], (u64)-128);
	EXPECT_EQ(m.regs[3], 0x80u);
}

TEST(BpfInterp, EveryAtomicAgreesWithTheReference)
{
	const s32 ops[] = {BPF_ADD, BPF_OR, BPF_AND, BPF_XOR, BPF_ADD | BPF_FETCH, BPF_OR | BPF_FETCH,
			   BPF_AND | BPF_FETCH, BPF_XOR | BPF_FETCH, BPF_XCHG, BPF_CMPXCHG};

	for (u8 sz : {(u8)BPF_W, (u8)BPF_DW})
		for (s32 op : ops)
			for (u64 mem : {0ULL, 5ULL, 0xffffffffULL, 0x123456789ULL})
				for (u64 src : {0ULL, 3ULL, 0x100000005ULL, ~0ULL})
					for (u64 r0 : {mem, 1ULL}) {
						Prog p = {bpf_ld_imm64_lo(1, 0, mem), bpf_ld_imm64_hi(mem),
							  bpf_stx_mem(BPF_DW, BPF_REG_FP, 1, -8),
							  bpf_atomic_op(sz, op, BPF_REG_FP, 2, -8),
							  bpf_ldx_mem(BPF_DW, 3, BPF_REG_FP, -8), bpf_exit_insn()};
						u64 start[11] = {r0, 0, src};
						EXPECT_TRUE(same_result(p, start, "atomic"));
					}
}

// Random straight-line programs over the nine general registers: every
// register and the stack are compared at the end.
TEST(BpfInterp, RandomProgramsAgreeWithTheReference)
{
	std::mt19937_64 rng(0x5eed);
	auto pick = [&](u64 n) { return rng() % n; };
	int compared = 0;

	for (int round = 0; round < 2000; round++) {
		Prog p;
		for (int i = 0; i < 40; i++) {
			u8 cls = pick(2) ? BPF_ALU64 : BPF_ALU;
			const AluOp &op = alu_ops[pick(sizeof(alu_ops) / sizeof(alu_ops[0]))];
			u8 dst = (u8)pick(10), src = (u8)pick(10);
			int width = cls == BPF_ALU ? 32 : 64;
			bool divlike = op.op == BPF_DIV || op.op == BPF_MOD;
			bool shift = op.op == BPF_LSH || op.op == BPF_RSH || op.op == BPF_ARSH;

			if (divlike || shift || pick(3) == 0) {
				/* An immediate: never a zero divisor, never a
				 * shift at or past the width. */
				s32 imm = (s32)edge_values[pick(sizeof(edge_values) / 8)];
				if (shift)
					imm = (s32)pick(width);
				if (divlike && !imm)
					imm = 3;
				s16 off = divlike ? (s16)pick(2) : 0;
				if (divlike && off && imm == -1 && cls == BPF_ALU64)
					imm = -3;
				p.push_back(bpf_insn_make(cls | op.op | BPF_K, dst, 0, off, imm));
			} else {
				p.push_back(bpf_insn_make(cls | op.op | BPF_X, dst, src, 0, 0));
			}
			if (pick(8) == 0)
				p.push_back(bpf_stx_mem(BPF_DW, BPF_REG_FP, dst, -8 * (s16)(1 + pick(8))));
			if (pick(8) == 0)
				p.push_back(bpf_ldx_mem(BPF_DW, src, BPF_REG_FP, -8 * (s16)(1 + pick(8))));
		}
		p.push_back(bpf_exit_insn());
		u64 start[11];
		for (u64 &v : start)
			v = pick(2) ? edge_values[pick(sizeof(edge_values) / 8)] : rng();
		compared += same_result(p, start, "random program");
	}
	EXPECT_EQ(compared, 2000);
}

// Random programs with forward jumps over blocks of every size, so that
// the JIT's jumps take both their short and long forms and the layout
// needs several passes (and, for the longest, padding): the compiled code
// must leave every register and the stack as the interpreter does.
TEST(BpfInterp, BranchyProgramsRunTheSameJited)
{
	std::mt19937_64 rng(0x7a11);
	auto pick = [&](u64 n) { return rng() % n; };
	static const u8 jmp_ops[] = {BPF_JEQ, BPF_JNE, BPF_JGT, BPF_JGE, BPF_JLT, BPF_JLE,
				     BPF_JSGT, BPF_JSGE, BPF_JSLT, BPF_JSLE, BPF_JSET};

	for (int round = 0; round < 300; round++) {
		int len = 20 + (int)pick(400);
		Prog p;

		for (int i = 0; i < len; i++) {
			u8 dst = (u8)pick(10), src = (u8)pick(10);
			int left = len - i - 1;

			switch (pick(6)) {
			case 0:
				if (left > 0) {
					u8 cls = pick(2) ? BPF_JMP : BPF_JMP32;
					s16 off = (s16)pick((u64)std::min(left, pick(4) ? 20 : 400));
					p.push_back(pick(2) ? bpf_insn_make(cls | jmp_ops[pick(11)] | BPF_X, dst, src, off, 0)
							    : bpf_insn_make(cls | jmp_ops[pick(11)] | BPF_K, dst, 0, off,
									    (s32)edge_values[pick(sizeof(edge_values) / 8)]));
					break;
				}
				[[fallthrough]];
			case 1:
				p.push_back(bpf_insn_make(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, (s32)rng()));
				break;
			case 2:
				p.push_back(bpf_insn_make((pick(2) ? BPF_ALU64 : BPF_ALU) | BPF_XOR | BPF_X, dst, src, 0, 0));
				break;
			case 3:
				p.push_back(bpf_insn_make(BPF_ALU64 | BPF_MUL | BPF_X, dst, src, 0, 0));
				break;
			case 4:
				if (left > 0 && pick(2)) {
					p.push_back(bpf_ja((s16)pick((u64)std::min(left, 300))));
					break;
				}
				p.push_back(bpf_stx_mem(BPF_DW, BPF_REG_FP, dst, -8 * (s16)(1 + pick(64))));
				break;
			default:
				p.push_back(bpf_ldx_mem(BPF_DW, dst, BPF_REG_FP, -8 * (s16)(1 + pick(64))));
				break;
			}
		}
		p.push_back(bpf_exit_insn());
		u64 start[11];
		for (u64 &v : start)
			v = pick(2) ? edge_values[pick(sizeof(edge_values) / 8)] : rng();
		Machine a;
		JitFrame f;
		for (int i = 0; i < BPF_REG_FP; i++)
			a.regs[i] = start[i];
		interp_run(a.regs, p);
		ASSERT_TRUE(jit_run(p, start, &f, false)) << round;
		for (int i = 0; i < BPF_REG_FP; i++)
			EXPECT_EQ(f.out[i], a.regs[i]) << "round " << round << ": r" << i;
		EXPECT_EQ(0, memcmp(f.stack, a.stack, sizeof(a.stack))) << "round " << round;
	}
}

// Blinding hides every immediate of the code (the image holds none of
// the program's constants) and changes nothing the program computes.
TEST(BpfInterp, ConstantBlindingChangesTheImageNotTheResult)
{
	const u32 marks[] = {0x5eed1234, 0x7badc0de, 0x13572468};
	Prog p = {bpf_insn_make(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, (s32)marks[0]),
		  bpf_insn_make(BPF_ALU | BPF_XOR | BPF_K, 2, 0, 0, (s32)marks[1]),
		  bpf_ld_imm64_lo(3, 0, 0x0102030400000000ULL | marks[2]),
		  bpf_ld_imm64_hi(0x0102030400000000ULL | marks[2]),
		  bpf_st_mem(BPF_W, BPF_REG_FP, -4, (s32)marks[0]),
		  bpf_insn_make(BPF_JMP | BPF_JGT | BPF_K, 1, 0, 1, (s32)marks[1]),
		  bpf_insn_make(BPF_ALU64 | BPF_MUL | BPF_K, 2, 0, 0, (s32)marks[2]),
		  bpf_exit_insn()};
	auto holds = [](const std::vector<u8> &img, u32 v) {
		for (size_t i = 0; i + 4 <= img.size(); i++)
			if (!memcmp(&img[i], &v, 4))
				return true;
		return false;
	};

	for (u64 r1 : {0ULL, 0x7badc0deULL, 0x7badc0dfULL, ~0ULL}) {
		u64 start[11] = {0, r1, 0xabcdef, 9};
		JitFrame plain, blinded;
		std::vector<u8> plain_image, blinded_image;

		ASSERT_TRUE(jit_run(p, start, &plain, false, &plain_image));
		ASSERT_TRUE(jit_run(p, start, &blinded, true, &blinded_image));
		EXPECT_EQ(0, memcmp(plain.out, blinded.out, sizeof(plain.out))) << r1;
		EXPECT_EQ(0, memcmp(plain.stack, blinded.stack, sizeof(plain.stack))) << r1;
		EXPECT_NE(plain_image, blinded_image);
		for (u32 m : marks) {
			EXPECT_TRUE(holds(plain_image, m)) << std::hex << m;
			EXPECT_FALSE(holds(blinded_image, m)) << std::hex << m;
		}
	}
}

// ---- entry points, calls, tail calls, probing loads ----

struct ProgDeleter {
	void operator()(struct bpf_prog *p) const { bpf_jit_free(p); }
};
using ProgPtr = std::unique_ptr<struct bpf_prog, ProgDeleter>;

ProgPtr make_prog(const Prog &insns, u32 stack_depth = 0)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
	if (!fp)
		return nullptr;
	memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
	fp->len = (u32)insns.size();
	fp->aux->stack_depth = stack_depth;
	return ProgPtr(fp);
}

TEST(BpfInterp, TopLevelEntryReturnsLow32ArgumentEntryAll64)
{
	Prog p = {bpf_ld_imm64_lo(0, 0, 0x1234567890ULL), bpf_ld_imm64_hi(0x1234567890ULL), bpf_exit_insn()};

	EXPECT_EQ(__bpf_prog_run32(nullptr, p.data()), 0x34567890u);
	EXPECT_EQ(__bpf_prog_run_args64(0, 0, 0, 0, 0, p.data()), 0x1234567890ULL);
	/* The argument entry starts with R1-R5 set and the others zero. */
	Prog sum = {bpf_mov64_reg(0, 1), bpf_alu64_reg(BPF_ADD, 0, 2), bpf_alu64_reg(BPF_ADD, 0, 3),
		    bpf_alu64_reg(BPF_ADD, 0, 4), bpf_alu64_reg(BPF_ADD, 0, 5), bpf_alu64_reg(BPF_ADD, 0, 6),
		    bpf_exit_insn()};
	EXPECT_EQ(__bpf_prog_run_args512(1, 2, 3, 4, 5, sum.data()), 15u);
	/* The whole stack is there and zeroed. */
	Prog deep = {bpf_ldx_mem(BPF_DW, 0, BPF_REG_FP, -512), bpf_st_mem(BPF_DW, BPF_REG_FP, -512, 7),
		     bpf_alu64_reg(BPF_ADD, 0, BPF_REG_1), bpf_exit_insn()};
	EXPECT_EQ(__bpf_prog_run512(nullptr, deep.data()), 0u);
}

TEST(BpfInterp, RuntimeSelectionByStackDepth)
{
	struct Case {
		u32 depth;
		unsigned int (*entry)(const void *, const struct bpf_insn *);
	} cases[] = {{0, __bpf_prog_run32},   {1, __bpf_prog_run32},   {32, __bpf_prog_run32},
		     {33, __bpf_prog_run64},  {480, __bpf_prog_run480}, {481, __bpf_prog_run512},
		     {512, __bpf_prog_run512}};

	/* The interpreters are picked where the JIT is switched off. */
	int jit = bpf_jit_enable;

	bpf_jit_enable = 0;
	for (const Case &c : cases) {
		ProgPtr fp = make_prog({bpf_mov64_imm(0, 3), bpf_exit_insn()}, c.depth);
		ASSERT_TRUE(fp);
		int err = -1;
		struct bpf_prog *sel = bpf_prog_select_runtime(fp.get(), &err);
		EXPECT_EQ(sel, fp.get());
		EXPECT_EQ(err, 0) << c.depth;
		EXPECT_EQ(sel->bpf_func, c.entry) << c.depth;
		EXPECT_EQ(bpf_prog_run(sel, nullptr), 3u);
	}
	/* Deeper than the interpreter can run: only the JIT can, and it is
	 * off. */
	ProgPtr fp = make_prog({bpf_mov64_imm(0, 3), bpf_exit_insn()}, 513);
	int err = 0;
	bpf_prog_select_runtime(fp.get(), &err);
	EXPECT_EQ(err, -ENOTSUPP);
	EXPECT_EQ((void *)fp->bpf_func, (void *)__bpf_prog_ret0_warn);
	/* With the JIT on, the same program is compiled and runs. */
	bpf_jit_enable = 1;
	ProgPtr deep = make_prog({bpf_mov64_imm(0, 3), bpf_exit_insn()}, 513);
	struct bpf_prog *sel = bpf_prog_select_runtime(deep.get(), &err);
	EXPECT_EQ(err, 0);
	EXPECT_TRUE(sel->jited);
	EXPECT_EQ(bpf_prog_run(sel, nullptr), 3u);
	bpf_jit_enable = jit;
}

u64 helper_sum(u64 a, u64 b, u64 c, u64 d, u64 e) { return a * 10000 + b * 1000 + c * 100 + d * 10 + e; }

s32 call_imm(const void *fn) { return (s32)((const u8 *)fn - (const u8 *)__bpf_call_base); }

TEST(BpfInterp, HelperCallsAndCallsWithArguments)
{
	/* A helper gets R1-R5 and its result lands in R0; R6-R9 survive. */
	Prog p = {bpf_mov64_imm(1, 1), bpf_mov64_imm(2, 2), bpf_mov64_imm(3, 3),
		  bpf_mov64_imm(4, 4), bpf_mov64_imm(5, 5), bpf_mov64_imm(6, 66),
		  bpf_call_helper(call_imm((const void *)helper_sum)), bpf_alu64_reg(BPF_ADD, 0, 6), bpf_exit_insn()};
	EXPECT_EQ(__bpf_prog_run32(nullptr, p.data()), 12345u + 66);

	/* A subprogram call rewritten for the interpreter: a fresh register
	 * file and stack for the callee, the caller's R6-R10 kept. */
	Prog q = {bpf_mov64_imm(1, 7),
		  bpf_mov64_imm(6, 100),
		  bpf_st_mem(BPF_DW, BPF_REG_FP, -8, 1000),
		  bpf_call_rel(4),
		  bpf_alu64_reg(BPF_ADD, 0, 6),
		  bpf_ldx_mem(BPF_DW, 1, BPF_REG_FP, -8),
		  bpf_alu64_reg(BPF_ADD, 0, 1),
		  bpf_exit_insn(),
		  /* the callee */
		  bpf_st_mem(BPF_DW, BPF_REG_FP, -8, 5),
		  bpf_mov64_reg(0, 1),
		  bpf_alu64_reg(BPF_ADD, 0, 6),
		  bpf_exit_insn()};
	bpf_patch_call_args(&q[3], 8);
	EXPECT_EQ(q[3].code, BPF_JMP | BPF_CALL_ARGS);
	EXPECT_EQ(q[3].off, 4);
	EXPECT_EQ(__bpf_prog_run32(nullptr, q.data()), 7u + 100 + 1000);
}

// A program array of n slots, built as the array map lays it out.
struct ProgArray {
	std::vector<u64> storage;
	struct bpf_array *array;

	explicit ProgArray(u32 n) : storage(sizeof(struct bpf_array) / 8 + n + 1)
	{
		array = (struct bpf_array *)storage.data();
		array->map.max_entries = n;
	}
	void set(u32 i, struct bpf_prog *p) { array->ptrs[i] = p; }
};

TEST(BpfInterp, TailCallsFallThroughOutOfRangeEmptyAndAfter33)
{
	ProgArray pa(2);
	/* Slot 0: a program that adds 1 to R6 (counting the calls taken)
	 * and tail-calls slot 0 again while R7 is 0. */
	ProgPtr loop = make_prog({bpf_alu64_imm(BPF_ADD, 6, 1), bpf_ld_imm64_lo(2, 0, (u64)pa.array),
				  bpf_ld_imm64_hi((u64)pa.array), bpf_mov64_imm(3, 0),
				  bpf_insn_make(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0), bpf_mov64_reg(0, 6), bpf_exit_insn()});
	pa.set(0, loop.get());

	auto entry = [&](u32 index) {
		Prog p = {bpf_mov64_imm(6, 0), bpf_ld_imm64_lo(2, 0, (u64)pa.array), bpf_ld_imm64_hi((u64)pa.array),
			  bpf_mov64_imm(3, (s32)index), bpf_insn_make(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0),
			  bpf_mov64_imm(0, -1), bpf_exit_insn()};
		return __bpf_prog_run32(nullptr, p.data());
	};
	/* Index equal to max_entries and an empty slot fall through. */
	EXPECT_EQ(entry(2), (unsigned int)-1);
	EXPECT_EQ(entry(1), (unsigned int)-1);
	/* 33 tail calls are taken; the 34th attempt falls through and the
	 * program returns its count. */
	EXPECT_EQ(entry(0), 33u);
	/* Only the low 32 bits of the index count. */
	Prog hi = {bpf_mov64_imm(6, 0), bpf_ld_imm64_lo(2, 0, (u64)pa.array), bpf_ld_imm64_hi((u64)pa.array),
		   bpf_ld_imm64_lo(3, 0, 0x100000000ULL), bpf_ld_imm64_hi(0x100000000ULL),
		   bpf_insn_make(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0), bpf_mov64_imm(0, -1), bpf_exit_insn()};
	EXPECT_EQ(__bpf_prog_run32(nullptr, hi.data()), 33u);
}

/* The same through the JIT's indirect tail call: each compiled program
 * enters its target past the target's prologue, the count lives in the
 * first program's frame, and a run counts the calls taken in memory
 * (callee-saved registers do not survive a compiled tail call). A stack
 * of its own in each program checks that the frame is taken over
 * whole. */
TEST(BpfInterp, JitedTailCallsFallThroughOutOfRangeEmptyAndAfter33)
{
	static u64 count;
	ProgArray pa(2);
	auto jited = [](const Prog &insns, u32 depth) {
		ProgPtr fp = make_prog(insns, depth);
		fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
		fp->jit_requested = 1;
		fp->aux->tail_call_reachable = true;
		EXPECT_EQ(bpf_int_jit_compile(fp.get()), fp.get());
		EXPECT_TRUE(fp->jited);
		return fp;
	};
	const struct bpf_insn load_array[] = {bpf_ld_imm64_lo(2, 0, (u64)pa.array), bpf_ld_imm64_hi((u64)pa.array)};
	const struct bpf_insn load_count[] = {bpf_ld_imm64_lo(4, 0, (u64)&count), bpf_ld_imm64_hi((u64)&count)};
	Prog loop = {load_count[0], load_count[1], bpf_ldx_mem(BPF_DW, 5, 4, 0), bpf_alu64_imm(BPF_ADD, 5, 1),
		     bpf_stx_mem(BPF_DW, 4, 5, 0), bpf_st_mem(BPF_DW, BPF_REG_FP, -24, 7), load_array[0], load_array[1],
		     bpf_mov64_imm(3, 0), bpf_insn_make(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0),
		     bpf_ldx_mem(BPF_DW, 0, 4, 0), bpf_ldx_mem(BPF_DW, 5, BPF_REG_FP, -24), bpf_alu64_reg(BPF_ADD, 0, 5),
		     bpf_exit_insn()};
	ProgPtr target = jited(loop, 24);
	pa.set(0, target.get());

	auto entry = [&](u64 index) {
		Prog p = {bpf_st_mem(BPF_DW, BPF_REG_FP, -8, 100), load_array[0], load_array[1],
			  bpf_ld_imm64_lo(3, 0, index), bpf_ld_imm64_hi(index),
			  bpf_insn_make(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0), bpf_ldx_mem(BPF_DW, 0, BPF_REG_FP, -8),
			  bpf_exit_insn()};
		ProgPtr fp = jited(p, 8);
		count = 0;
		return fp->jited ? bpf_prog_run(fp.get(), nullptr) : 0u;
	};
	/* Index equal to max_entries and an empty slot fall through with
	 * the caller's stack intact. */
	EXPECT_EQ(entry(2), 100u);
	EXPECT_EQ(entry(1), 100u);
	/* 33 tail calls are taken; the 34th attempt falls through and the
	 * last program returns the count plus its own stack word. */
	EXPECT_EQ(entry(0), 33u + 7u);
	EXPECT_EQ(count, 33u);
	/* Only the low 32 bits of the index count. */
	EXPECT_EQ(entry(0x100000000ULL), 33u + 7u);
}

TEST(BpfInterp, ProbingLoadsReadZeroOnAFault)
{
	alignas(8) static u8 area[16] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};
	Machine m;
	m.regs[2] = (u64)area;
	Prog p = {bpf_insn_make(BPF_LDX | BPF_DW | BPF_PROBE_MEM, 1, 2, 0, 0),
		  bpf_insn_make(BPF_LDX | BPF_B | BPF_PROBE_MEMSX, 3, 2, 0, 0),
		  bpf_insn_make(BPF_LDX | BPF_H | BPF_PROBE_MEM, 4, 2, 0, 0), bpf_exit_insn()};
	interp_run(m.regs, p);
	EXPECT_EQ(m.regs[1], 0x8887868584838281ULL);
	EXPECT_EQ(m.regs[3], (u64)(s64)(s8)0x81);
	EXPECT_EQ(m.regs[4], 0x8281u);
	{
		UserFaultWindow unmapped(area, sizeof(area));
		m.regs[1] = m.regs[3] = m.regs[4] = 77;
		interp_run(m.regs, p);
	}
	EXPECT_EQ(m.regs[1], 0u);
	EXPECT_EQ(m.regs[3], 0u);
	EXPECT_EQ(m.regs[4], 0u);
}

} // namespace

} // namespace interp_test
