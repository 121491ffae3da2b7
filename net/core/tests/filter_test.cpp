// The classic-filter check: which programs a user may hand in (jumps that
// stay inside, no division by a constant zero, shifts below 32, scratch
// words read only after a store, a return at the end, loads inside the
// packet or at a metadata offset), and what a checked program computes.
#include <gtest/gtest.h>

#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/filter.h>

namespace filter_test {

namespace {

using Prog = std::vector<struct sock_filter>;

constexpr struct sock_filter stmt(u16 code, u32 k) { return {code, 0, 0, k}; }
constexpr struct sock_filter jump(u16 code, u32 k, u8 jt, u8 jf) { return {code, jt, jf, k}; }

const struct sock_filter ret_a = stmt(BPF_RET | BPF_A, 0);
const struct sock_filter ret_0 = stmt(BPF_RET | BPF_K, 0);

struct CheckCase {
	const char *what;
	Prog prog;
	int result;
};

const CheckCase check_cases[] = {
	{"a lone return", {ret_0}, 0},
	{"an empty program", {}, -EINVAL},
	{"no return at the end", {stmt(BPF_LD | BPF_IMM, 1)}, -EINVAL},
	{"a jump that lands on the last instruction", {jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), ret_0, ret_a}, 0},
	{"a true branch past the end", {jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0), ret_0, ret_a}, -EINVAL},
	{"a false branch past the end", {jump(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 2), ret_0, ret_a}, -EINVAL},
	{"an always jump to the end", {stmt(BPF_JMP | BPF_JA, 1), ret_0, ret_a}, 0},
	{"an always jump past the end", {stmt(BPF_JMP | BPF_JA, 2), ret_0, ret_a}, -EINVAL},
	{"an always jump that wraps", {stmt(BPF_JMP | BPF_JA, 0xffffffffU), ret_0}, -EINVAL},
	{"division by a constant zero", {stmt(BPF_ALU | BPF_DIV | BPF_K, 0), ret_a}, -EINVAL},
	{"remainder by a constant zero", {stmt(BPF_ALU | BPF_MOD | BPF_K, 0), ret_a}, -EINVAL},
	{"division by a register", {stmt(BPF_ALU | BPF_DIV | BPF_X, 0), ret_a}, 0},
	{"a shift by 31", {stmt(BPF_ALU | BPF_LSH | BPF_K, 31), ret_a}, 0},
	{"a shift by 32", {stmt(BPF_ALU | BPF_RSH | BPF_K, 32), ret_a}, -EINVAL},
	{"scratch word 16", {stmt(BPF_ST, 16), ret_a}, -EINVAL},
	{"a scratch read before any store", {stmt(BPF_LD | BPF_MEM, 3), ret_a}, -EINVAL},
	{"a scratch read after a store", {stmt(BPF_ST, 3), stmt(BPF_LDX | BPF_MEM, 3), ret_a}, 0},
	{"a scratch read stored on one branch only",
	 {jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), stmt(BPF_ST, 2), stmt(BPF_LD | BPF_MEM, 2), ret_a},
	 -EINVAL},
	{"a packet load", {stmt(BPF_LD | BPF_W | BPF_ABS, 12), ret_a}, 0},
	{"a load at a metadata offset", {stmt(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_AD_OFF + 4), ret_a}, 0},
	{"a load past the metadata offsets", {stmt(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_AD_OFF + SKF_AD_MAX), ret_a},
	 -EINVAL},
	{"a misaligned metadata offset", {stmt(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_AD_OFF + 2), ret_a}, -EINVAL},
	{"an unknown opcode", {stmt(BPF_MISC | 0x08, 0), ret_a}, -EINVAL},
	{"an opcode past the table", {stmt(0xb2, 0), ret_a}, -EINVAL},
	{"the seccomp context load, which only a caller's check may write", {stmt(BPF_LDX_CTX_W, 0), ret_a},
	 -EINVAL},
};

TEST(ClassicFilterCheck, AcceptsOnlyProgramsThatStayInsideTheirBounds)
{
	for (const CheckCase &c : check_cases)
		EXPECT_EQ(bpf_check_classic(c.prog.data(), (unsigned int)c.prog.size()), c.result) << c.what;
}

TEST(ClassicFilterCheck, RefusesProgramsAboveTheSizeLimit)
{
	Prog big(BPF_MAXINSNS + 1, stmt(BPF_LD | BPF_IMM, 0));

	big.back() = ret_0;
	EXPECT_EQ(bpf_check_classic(big.data(), BPF_MAXINSNS + 1), -EINVAL);
	EXPECT_EQ(bpf_check_classic(big.data() + 1, BPF_MAXINSNS), 0);
}

// A context of eight words the filter's own check lets it read.
struct Ctx {
	u32 w[8];
};

// Rewrites absolute word loads into context loads, as a system-call
// filter's check does.
int ctx_loads(struct sock_filter *insns, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		if (insns[i].code == (BPF_LD | BPF_W | BPF_ABS)) {
			if (insns[i].k >= sizeof(Ctx) || (insns[i].k & 3))
				return -EINVAL;
			insns[i].code = BPF_LDX_CTX_W;
		}
	}
	return 0;
}

u32 run(Prog prog, const Ctx &ctx)
{
	struct sock_fprog fprog = {(unsigned short)prog.size(), prog.data()};
	struct bpf_prog *fp = nullptr;

	EXPECT_EQ(bpf_prog_create_from_user(&fp, &fprog, ctx_loads, true), 0);
	if (!fp)
		return 0xdeadbeef;
	u32 r = bpf_prog_run(fp, &ctx);
	// The submitted program is kept as it was handed in.
	EXPECT_EQ(fp->orig_prog->len, prog.size());
	EXPECT_EQ(memcmp(fp->orig_prog->filter, prog.data(), prog.size() * sizeof(prog[0])), 0);
	bpf_prog_destroy(fp);
	return r;
}

TEST(ClassicFilterRun, ComputesWithTheAccumulatorIndexAndScratchWords)
{
	const Ctx ctx = {{7, 100, 3, 0xf0f0f0f0, 0, 0, 0, 0x80000000}};

	// (w1 + w0 * 2) / w2, through X and a scratch word.
	EXPECT_EQ(run({stmt(BPF_LD | BPF_W | BPF_ABS, 0), stmt(BPF_ALU | BPF_MUL | BPF_K, 2), stmt(BPF_ST, 5),
		       stmt(BPF_LD | BPF_W | BPF_ABS, 4), stmt(BPF_LDX | BPF_MEM, 5), stmt(BPF_ALU | BPF_ADD | BPF_X, 0),
		       stmt(BPF_ST, 1), stmt(BPF_LD | BPF_W | BPF_ABS, 8), stmt(BPF_MISC | BPF_TAX, 0),
		       stmt(BPF_LD | BPF_MEM, 1), stmt(BPF_ALU | BPF_DIV | BPF_X, 0), ret_a},
		      ctx),
		  114U / 3);
	// Division by a zero register ends the program with 0.
	EXPECT_EQ(run({stmt(BPF_LDX | BPF_IMM, 0), stmt(BPF_LD | BPF_IMM, 9),
		       stmt(BPF_ALU | BPF_DIV | BPF_X, 0), stmt(BPF_RET | BPF_K, 1)},
		      ctx),
		  0U);
	// Unsigned comparisons and bit tests pick the branch.
	EXPECT_EQ(run({stmt(BPF_LD | BPF_W | BPF_ABS, 28), jump(BPF_JMP | BPF_JGT | BPF_K, 5, 0, 1),
		       stmt(BPF_RET | BPF_K, 11), stmt(BPF_RET | BPF_K, 22)},
		      ctx),
		  11U);
	EXPECT_EQ(run({stmt(BPF_LD | BPF_W | BPF_ABS, 12), jump(BPF_JMP | BPF_JSET | BPF_K, 0x0f, 0, 1),
		       stmt(BPF_RET | BPF_K, 11), stmt(BPF_RET | BPF_K, 22)},
		      ctx),
		  22U);
	EXPECT_EQ(run({stmt(BPF_LD | BPF_W | BPF_ABS, 0), stmt(BPF_ALU | BPF_NEG, 0), stmt(BPF_ALU | BPF_RSH | BPF_K, 28),
		       ret_a},
		      ctx),
		  0xfU);
}

} // namespace

} // namespace filter_test
