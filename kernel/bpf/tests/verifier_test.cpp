// The load check: a corpus of small programs, each with its verdict and,
// for a refusal, the log line that says why; every accepted program is
// then run by the interpreter on a context it must not touch, with its
// stack depth as the check reported it, so that a program the check lets
// through yet reads or writes outside its frame shows under the
// sanitizers; random instruction streams are checked the same way.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/bpf_verifier.h>
#include <korvu/errno.h>

namespace verifier_test {

namespace {

using Prog = std::vector<struct bpf_insn>;

struct Verdict {
	int err;
	std::string log;
	u32 stack_depth;
	struct bpf_prog *prog;
};

/* Checks insns as a load would, with a level-1 log. The program is kept
 * for running when accepted. */
Verdict check(const Prog &insns, u32 log_level = 1)
{
	static char log[1 << 16];
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)std::max<size_t>(insns.size(), 1)), 0);
	union bpf_attr attr = {};
	Verdict v = {};

	memset(log, 0, sizeof(log));
	if (!insns.empty())
		memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
	fp->len = (u32)insns.size();
	attr.log_level = log_level;
	attr.log_buf = log_level ? (u64)(unsigned long)log : 0;
	attr.log_size = log_level ? sizeof(log) : 0;
	v.err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), sizeof(attr));
	v.log = log;
	v.stack_depth = fp->aux->stack_depth;
	v.prog = fp;
	return v;
}

/* Runs an accepted program with the interpreter its stack depth selects;
 * the context is a pointer into nothing the program may use. */
u32 run(struct bpf_prog **fp)
{
	int err = 0;

	*fp = bpf_prog_select_runtime(*fp, &err);
	EXPECT_EQ(err, 0);
	return bpf_prog_run(*fp, (const void *)0x10);
}

const auto mov = bpf_mov64_imm;
const auto exit_ = bpf_exit_insn;

struct Case {
	const char *name;
	Prog insns;
	int err;	     /* 0: accepted */
	const char *line;    /* a refusal's log line */
	u32 result = 0;	     /* an accepted program's R0 */
};

const std::vector<Case> &corpus()
{
	static const std::vector<Case> cases = {
		/* Accepted: straight-line code and forward jumps. */
		{"return_constant", {mov(0, 7), exit_()}, 0, nullptr, 7},
		{"alu64_chain",
		 {mov(0, 6), bpf_alu64_imm(BPF_MUL, 0, 7), bpf_alu64_imm(BPF_SUB, 0, 2), bpf_alu64_imm(BPF_LSH, 0, 63),
		  bpf_alu64_imm(BPF_RSH, 0, 63), exit_()},
		 0, nullptr, 0},
		{"alu32_wraps", {bpf_mov32_imm(0, -1), bpf_alu32_imm(BPF_ADD, 0, 2), exit_()}, 0, nullptr, 1},
		{"div_by_zero_register_gives_zero",
		 {mov(0, 9), mov(1, 0), bpf_alu64_reg(BPF_DIV, 0, 1), exit_()}, 0, nullptr, 0},
		{"mod_by_zero_register_keeps_dividend",
		 {mov(0, 9), mov(2, 0), bpf_alu64_reg(BPF_MOD, 0, 2), exit_()}, 0, nullptr, 9},
		{"signed_div", {mov(0, -9), bpf_alu64_imm(BPF_DIV, 0, 2, 1), exit_()}, 0, nullptr, (u32)-4},
		/* The guarded divisions: 0 and -1 by register and by constant. */
		{"signed_div_of_min_by_minus_one",
		 {bpf_ld_imm64_lo(0, 0, 1ULL << 63), bpf_ld_imm64_hi(1ULL << 63), mov(1, -1), bpf_alu64_reg(BPF_DIV, 0, 1, 1),
		  bpf_alu64_imm(BPF_RSH, 0, 32), exit_()},
		 0, nullptr, 0x80000000},
		{"signed_div_by_minus_one_constant", {mov(0, 5), bpf_alu64_imm(BPF_DIV, 0, -1, 1), exit_()}, 0, nullptr,
		 (u32)-5},
		{"signed_div_by_zero_register", {mov(0, 5), mov(1, 0), bpf_alu64_reg(BPF_DIV, 0, 1, 1), exit_()}, 0, nullptr,
		 0},
		{"signed_div32_by_minus_one", {bpf_mov32_imm(0, INT32_MIN), bpf_mov32_imm(1, -1),
					       bpf_alu32_reg(BPF_DIV, 0, 1, 1), exit_()},
		 0, nullptr, 0x80000000},
		{"signed_mod_by_minus_one", {mov(0, -7), mov(1, -1), bpf_alu64_reg(BPF_MOD, 0, 1, 1), exit_()}, 0, nullptr,
		 0},
		{"signed_mod_by_zero_keeps_dividend", {mov(0, -7), mov(1, 0), bpf_alu64_reg(BPF_MOD, 0, 1, 1), exit_()}, 0,
		 nullptr, (u32)-7},
		{"signed_mod32_by_zero_zero_extends",
		 {mov(0, -7), mov(1, 0), bpf_alu32_reg(BPF_MOD, 0, 1, 1), bpf_alu64_imm(BPF_RSH, 0, 32), exit_()}, 0,
		 nullptr, 0},
		{"signed_mod32_by_minus_one_constant", {mov(0, -7), bpf_alu32_imm(BPF_MOD, 0, -1, 1), exit_()}, 0, nullptr,
		 0},
		{"mod32_by_zero_zero_extends",
		 {mov(0, -1), mov(1, 0), bpf_alu32_reg(BPF_MOD, 0, 1), bpf_alu64_imm(BPF_RSH, 0, 32), exit_()}, 0, nullptr,
		 0},
		{"div32_by_zero_register", {mov(0, 9), mov(1, 0), bpf_alu32_reg(BPF_DIV, 0, 1), exit_()}, 0, nullptr, 0},
		{"ld_imm64", {bpf_ld_imm64_lo(0, 0, 0x1122334455667788ULL), bpf_ld_imm64_hi(0x1122334455667788ULL),
			      bpf_alu64_imm(BPF_RSH, 0, 32), exit_()},
		 0, nullptr, 0x11223344},
		{"forward_branch_both_ways",
		 {mov(0, 1), mov(2, 5), bpf_jmp_imm(BPF_JGT, 2, 3, 1), mov(0, 2), exit_()}, 0, nullptr, 1},
		{"jmp32", {mov(0, 0), bpf_ld_imm64_lo(2, 0, 0x100000001ULL), bpf_ld_imm64_hi(0x100000001ULL),
			   bpf_jmp32_imm(BPF_JEQ, 2, 1, 1), exit_(), mov(0, 3), exit_()},
		 0, nullptr, 3},
		{"gotol", {mov(0, 4), bpf_jmp_imm(BPF_JEQ, 0, 5, 1), bpf_gotol(1), mov(0, 5), exit_()}, 0, nullptr, 4},
		{"stack_spill_and_fill",
		 {mov(2, 77), bpf_stx_mem(BPF_DW, 10, 2, -8), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}, 0, nullptr, 77},
		{"stack_through_copied_frame_pointer",
		 {bpf_mov64_reg(3, 10), bpf_alu64_imm(BPF_ADD, 3, -16), bpf_st_mem(BPF_W, 3, 4, 5),
		  bpf_ldx_mem(BPF_W, 0, 10, -12), exit_()},
		 0, nullptr, 5},
		{"stack_bottom", {bpf_st_mem(BPF_B, 10, -512, 9), bpf_ldx_mem(BPF_B, 0, 10, -512), exit_()}, 0, nullptr, 9},
		{"sign_extending_load",
		 {bpf_st_mem(BPF_B, 10, -1, 0x80), bpf_ldx_memsx(BPF_B, 0, 10, -1), bpf_alu64_imm(BPF_RSH, 0, 56),
		  exit_()},
		 0, nullptr, 0xff},
		{"atomic_add_and_fetch",
		 {bpf_st_mem(BPF_DW, 10, -8, 40), mov(1, 2), bpf_atomic_op(BPF_DW, BPF_ADD | BPF_FETCH, 10, 1, -8),
		  bpf_ldx_mem(BPF_DW, 0, 10, -8), bpf_alu64_reg(BPF_ADD, 0, 1), exit_()},
		 0, nullptr, 82},
		{"cmpxchg", {bpf_st_mem(BPF_W, 10, -4, 3), mov(0, 3), mov(1, 8), bpf_atomic_op(BPF_W, BPF_CMPXCHG, 10, 1, -4),
			     bpf_ldx_mem(BPF_W, 0, 10, -4), exit_()},
		 0, nullptr, 8},
		{"byte_swap", {mov(0, 0x0102), bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 16), exit_()}, 0,
		 nullptr, 0x0201},
		{"branch_merges_written_stack",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 2), bpf_st_mem(BPF_DW, 10, -8, 1), bpf_ja(1),
		  bpf_st_mem(BPF_DW, 10, -8, 2), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()},
		 0, nullptr, 2},

		/* Registers. */
		{"uninitialised_register", {bpf_mov64_reg(0, 2), exit_()}, -EACCES, "R2 !read_ok\n"},
		{"uninitialised_r0_at_exit", {exit_()}, -EACCES, "R0 !read_ok\n"},
		{"register_set_on_one_branch_only",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 1, 1), mov(3, 1), bpf_mov64_reg(0, 3), exit_()}, -EACCES,
		 "R3 !read_ok\n"},
		{"frame_pointer_is_read_only", {mov(10, 0), mov(0, 0), exit_()}, -EACCES, "frame pointer is read only\n"},
		{"register_eleven", {bpf_mov64_reg(0, 11), exit_()}, -EINVAL, "R11 is invalid\n"},
		{"pointer_returned", {bpf_mov64_reg(0, 1), exit_()}, -EACCES, "R0 leaks addr as return value\n"},
		{"stack_pointer_returned", {bpf_mov64_reg(0, 10), exit_()}, -EACCES, "R0 leaks addr as return value\n"},
		{"pointer_arithmetic_on_context", {bpf_alu64_imm(BPF_ADD, 1, 8), mov(0, 0), exit_()}, -EACCES,
		 "R1 pointer arithmetic prohibited\n"},
		{"pointer_multiplied", {bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_MUL, 2, 2), mov(0, 0), exit_()}, -EACCES,
		 "R2 pointer arithmetic prohibited\n"},
		{"pointer_as_operand", {mov(0, 1), bpf_alu64_reg(BPF_ADD, 0, 10), exit_()}, -EACCES,
		 "R10 pointer arithmetic prohibited\n"},
		{"pointer_truncated", {bpf_mov32_reg(0, 1), exit_()}, -EACCES, "R1 partial copy of pointer\n"},
		{"pointer_compared", {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 1, 0, 0), exit_()}, -EACCES,
		 "R1 pointer comparison prohibited\n"},
		{"stack_pointer_leaves_frame", {bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, 8), mov(0, 0), exit_()},
		 -EACCES, "R2 stack pointer arithmetic goes out of range, prohibited for !root; off=8\n"},

		/* Arithmetic fields. */
		{"div_by_zero_constant", {mov(0, 1), bpf_alu64_imm(BPF_DIV, 0, 0), exit_()}, -EINVAL, "div by zero\n"},
		{"mod_by_zero_constant", {mov(0, 1), bpf_alu32_imm(BPF_MOD, 0, 0), exit_()}, -EINVAL, "div by zero\n"},
		{"shift_64_by_64", {mov(0, 1), bpf_alu64_imm(BPF_LSH, 0, 64), exit_()}, -EINVAL, "invalid shift 64\n"},
		{"shift_32_by_32", {mov(0, 1), bpf_alu32_imm(BPF_ARSH, 0, 32), exit_()}, -EINVAL, "invalid shift 32\n"},
		{"shift_negative", {mov(0, 1), bpf_alu64_imm(BPF_RSH, 0, -1), exit_()}, -EINVAL, "invalid shift -1\n"},
		{"alu_opcode_0xe0", {mov(0, 1), bpf_insn_make(BPF_ALU64 | 0xe0 | BPF_K, 0, 0, 0, 1), exit_()}, -EINVAL,
		 "invalid BPF_ALU opcode e0\n"},
		{"mov_with_source_and_immediate", {bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_K, 0, 1, 0, 1), exit_()},
		 -EINVAL, "BPF_MOV uses reserved fields\n"},
		{"movsx_32_from_32", {mov(1, 1), bpf_alu32_reg(BPF_MOV, 0, 1, 32), exit_()}, -EINVAL,
		 "BPF_MOV uses reserved fields\n"},
		{"add_with_offset", {mov(0, 1), bpf_alu64_imm(BPF_ADD, 0, 1, 1), exit_()}, -EINVAL,
		 "BPF_ALU uses reserved fields\n"},
		{"neg_with_immediate", {mov(0, 1), bpf_insn_make(BPF_ALU64 | BPF_NEG, 0, 0, 0, 1), exit_()}, -EINVAL,
		 "BPF_NEG uses reserved fields\n"},
		{"bswap_of_24_bits", {mov(0, 1), bpf_insn_make(BPF_ALU | BPF_END, 0, 0, 0, 24), exit_()}, -EINVAL,
		 "BPF_END uses reserved fields\n"},

		/* Control flow. */
		{"back_edge", {mov(0, 0), bpf_ja(-2), exit_()}, -EINVAL, "back-edge from insn 1 to 0\n"},
		{"jump_to_itself", {mov(0, 0), bpf_ja(-1), exit_()}, -EINVAL, "back-edge from insn 1 to 1\n"},
		{"conditional_loop", {mov(0, 3), bpf_alu64_imm(BPF_SUB, 0, 1), bpf_jmp_imm(BPF_JNE, 0, 0, -2), exit_()},
		 -EINVAL, "back-edge from insn 2 to 1\n"},
		{"jump_past_end", {mov(0, 0), bpf_ja(5), exit_()}, -EINVAL, "jump out of range from insn 1 to 7\n"},
		{"jump_before_start", {mov(0, 0), bpf_ja(-3), exit_()}, -EINVAL, "jump out of range from insn 1 to -1\n"},
		{"jump_into_ld_imm64",
		 {mov(0, 0), bpf_ja(1), bpf_ld_imm64_lo(0, 0, 1), bpf_ld_imm64_hi(1), exit_()}, -EINVAL,
		 "jump into the middle of ldimm64 insn 2\n"},
		{"unreachable", {mov(0, 0), exit_(), mov(0, 1), exit_()}, -EINVAL, "unreachable insn 2\n"},
		{"falls_off_the_end", {mov(0, 0)}, -EINVAL, "last insn is not an exit or jmp\n"},
		{"ld_imm64_cut_short", {mov(0, 0), bpf_ld_imm64_lo(0, 0, 1)}, -EINVAL, "invalid BPF_LD_IMM insn\n"},
		{"ld_imm64_second_half_used",
		 {bpf_ld_imm64_lo(0, 0, 1), bpf_insn_make(0, 1, 0, 0, 0), exit_()}, -EINVAL,
		 "BPF_LD_IMM64 uses reserved fields\n"},
		{"map_reference", {bpf_ld_imm64_lo(1, BPF_PSEUDO_MAP_FD, 3), bpf_ld_imm64_hi(0), mov(0, 0), exit_()},
		 -EINVAL, "unrecognized bpf_ld_imm64 insn\n"},
		{"helper_call", {bpf_call_helper(1), exit_()}, -EINVAL, "invalid func unknown#1\n"},
		{"exit_with_fields", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_EXIT, 0, 0, 1, 0)}, -EINVAL,
		 "BPF_EXIT uses reserved fields\n"},
		{"ja_with_register", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_JA, 1, 0, 0, 0), exit_()}, -EINVAL,
		 "BPF_JA uses reserved fields\n"},
		{"jmp_opcode_0xf0", {mov(0, 0), bpf_insn_make(BPF_JMP | 0xf0, 0, 0, 0, 0), exit_()}, -EINVAL,
		 "invalid BPF_JMP/JMP32 opcode f0\n"},
		{"legacy_packet_load", {bpf_insn_make(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 0), exit_()}, -EINVAL,
		 "BPF_LD_[ABS|IND] instructions not allowed for this program type\n"},

		/* The stack. */
		{"stack_read_before_write", {bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}, -EACCES,
		 "invalid read from stack off -8+0 size 8\n"},
		{"stack_read_wider_than_write", {bpf_st_mem(BPF_W, 10, -8, 1), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()},
		 -EACCES, "invalid read from stack off -8+0 size 8\n"},
		{"stack_written_on_one_branch_only",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 1), bpf_st_mem(BPF_DW, 10, -8, 1), bpf_ldx_mem(BPF_DW, 0, 10, -8),
		  exit_()},
		 -EACCES, "invalid read from stack off -8+0 size 8\n"},
		{"stack_above_frame", {bpf_st_mem(BPF_DW, 10, 0, 1), mov(0, 0), exit_()}, -EACCES,
		 "invalid stack R10 off=0 size=8\n"},
		{"stack_below_frame", {bpf_st_mem(BPF_B, 10, -513, 1), mov(0, 0), exit_()}, -EACCES,
		 "invalid stack R10 off=-513 size=1\n"},
		{"stack_misaligned", {bpf_st_mem(BPF_W, 10, -6, 1), mov(0, 0), exit_()}, -EACCES,
		 "invalid stack R10 off=-6 size=4\n"},
		{"stack_read_misaligned", {bpf_st_mem(BPF_DW, 10, -16, 1), bpf_ldx_mem(BPF_H, 0, 10, -15), exit_()},
		 -EACCES, "invalid read stack R10 off=-15 size=2\n"},
		{"pointer_spilled", {bpf_stx_mem(BPF_DW, 10, 1, -8), mov(0, 0), exit_()}, -EACCES, "R1 leaks addr into mem\n"},
		{"context_read", {bpf_ldx_mem(BPF_W, 0, 1, 0), exit_()}, -EACCES, "invalid bpf_context access off=0 size=4\n"},
		{"scalar_dereferenced", {mov(2, 0), bpf_ldx_mem(BPF_W, 0, 2, 0), exit_()}, -EACCES,
		 "R2 invalid mem access 'scalar'\n"},
		{"atomic_on_unwritten_stack", {mov(1, 1), bpf_atomic_op(BPF_DW, BPF_ADD, 10, 1, -8), mov(0, 0), exit_()},
		 -EACCES, "invalid read from stack off -8+0 size 8\n"},
		{"atomic_byte", {bpf_st_mem(BPF_B, 10, -1, 0), mov(1, 1), bpf_atomic_op(BPF_B, BPF_ADD, 10, 1, -1), mov(0, 0),
				 exit_()},
		 -EINVAL, "BPF_ATOMIC uses invalid atomic opcode 00\n"},
		{"atomic_unknown_op", {bpf_st_mem(BPF_DW, 10, -8, 0), mov(1, 1), bpf_atomic_op(BPF_DW, 0x10, 10, 1, -8),
				       mov(0, 0), exit_()},
		 -EINVAL, "BPF_ATOMIC uses invalid atomic opcode 10\n"},
		{"ldx_with_immediate", {bpf_st_mem(BPF_DW, 10, -8, 0), bpf_insn_make(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, -8, 1),
					exit_()},
		 -EINVAL, "BPF_LDX uses reserved fields\n"},
		{"st_with_source", {bpf_insn_make(BPF_ST | BPF_MEM | BPF_DW, 10, 1, -8, 0), mov(0, 0), exit_()}, -EINVAL,
		 "BPF_ST uses reserved fields\n"},
	};
	return cases;
}

} // namespace

TEST(BpfVerifier, TheCorpusGetsItsVerdicts)
{
	for (const Case &c : corpus()) {
		Verdict v = check(c.insns);
		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
		if (c.err) {
			EXPECT_NE(v.log.find(c.line), std::string::npos) << c.name << ": " << v.log;
			__bpf_prog_free(v.prog);
			continue;
		}
		if (v.err) {
			__bpf_prog_free(v.prog);
			continue;
		}
		EXPECT_EQ(run(&v.prog), c.result) << c.name;
		__bpf_prog_free(v.prog);
	}
}

TEST(BpfVerifier, TheLogNamesEachInstructionBeforeItsFault)
{
	Verdict v = check({mov(0, 0), bpf_mov64_reg(0, 4), exit_()});

	EXPECT_EQ(v.err, -EACCES);
	EXPECT_EQ(v.log, "0: (b7)\n1: (bf)\nR4 !read_ok\n");
	__bpf_prog_free(v.prog);

	/* Without a log nothing is written, and the verdict is the same. */
	v = check({bpf_mov64_reg(0, 4), exit_()}, 0);
	EXPECT_EQ(v.err, -EACCES);
	EXPECT_EQ(v.log, "");
	__bpf_prog_free(v.prog);
}

TEST(BpfVerifier, AnAcceptedProgramHasItsFingerprint)
{
	Verdict v = check({mov(0, 1), exit_()});
	u8 zero[BPF_TAG_SIZE] = {};

	EXPECT_EQ(v.err, 0);
	EXPECT_NE(memcmp(v.prog->tag, zero, sizeof(zero)), 0);
	__bpf_prog_free(v.prog);
}

TEST(BpfVerifier, TheStackDepthIsTheDeepestAccess)
{
	Verdict v = check({bpf_st_mem(BPF_W, 10, -40, 1), bpf_st_mem(BPF_B, 10, -3, 1), mov(0, 0), exit_()});

	EXPECT_EQ(v.err, 0);
	EXPECT_EQ(v.stack_depth, 40u);
	__bpf_prog_free(v.prog);
}

TEST(BpfVerifier, TooLongAProgramIsRefusedAtOnce)
{
	Prog p(BPF_MAXINSNS + 1, mov(0, 0));
	p.back() = exit_();
	Verdict v = check(p);

	EXPECT_EQ(v.err, -E2BIG);
	EXPECT_NE(v.log.find("BPF program is too large. Processed 4096 insn\n"), std::string::npos);
	__bpf_prog_free(v.prog);

	Prog longest(BPF_MAXINSNS, mov(0, 1));
	longest.back() = exit_();
	v = check(longest, 0);
	EXPECT_EQ(v.err, 0);
	__bpf_prog_free(v.prog);
}

/* Random streams of instructions that the check has the vocabulary for:
 * whatever it accepts must run to its end without touching memory
 * outside the frame (the sanitizers watch) and without looping. */
TEST(BpfVerifier, AcceptedRandomProgramsRunSafely)
{
	std::mt19937 rng(2896);
	static const u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR,  BPF_AND, BPF_LSH,
				     BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH};
	static const u8 jmp_ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT, BPF_JSGE, BPF_JLT, BPF_JLE};
	static const u8 sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
	int accepted = 0, stored = 0;

	for (int round = 0; round < 5000; round++) {
		int len = 2 + (int)(rng() % 24);
		Prog p;

		/* Most registers start as numbers, so that more than the first
		 * instruction is put to the test. */
		for (u8 r = 0; r < 10; r++)
			if (rng() % 8)
				p.push_back(mov(r == 1 ? 0 : r, (s32)(rng() % 100) - 50));
		for (int i = 0; i < len - 1; i++) {
			u8 r = (u8)(rng() % 11), s = (u8)(rng() % 11), size = sizes[rng() % 4];
			/* Mostly slots of a few aligned offsets, now and then any
			 * offset, inside the frame or not. */
			s16 off = rng() % 8 ? (s16)(-8 * (1 + (int)(rng() % 4))) : (s16)(-(int)(rng() % 520) + 4);
			u8 op = alu_ops[rng() % 13];
			switch (rng() % 6) {
			case 0:
			case 1:
				if (op == BPF_NEG)
					p.push_back(bpf_insn_make((rng() & 1 ? BPF_ALU64 : BPF_ALU) | op, r, 0, 0, 0));
				else if (rng() & 1)
					p.push_back(bpf_insn_make((rng() & 1 ? BPF_ALU64 : BPF_ALU) | op | BPF_X, r, s, 0, 0));
				else
					p.push_back(bpf_insn_make((rng() & 1 ? BPF_ALU64 : BPF_ALU) | op | BPF_K, r, 0, 0,
								  (s32)(rng() % 70) - 3));
				break;
			case 2:
				p.push_back(bpf_st_mem(size, rng() % 4 ? 10 : r, off, (s32)rng()));
				break;
			case 3:
				p.push_back(bpf_stx_mem(size, rng() % 4 ? 10 : r, s, off));
				break;
			case 4:
				p.push_back(bpf_ldx_mem(size, r, rng() % 4 ? 10 : s, off));
				break;
			default:
				p.push_back(bpf_insn_make((rng() & 1 ? BPF_JMP : BPF_JMP32) | jmp_ops[rng() % 9] | BPF_K, r, 0,
							  (s16)(rng() % 6) - 1, (s32)(rng() % 5)));
				break;
			}
		}
		p.push_back(exit_());
		Verdict v = check(p, 0);
		if (v.err) {
			__bpf_prog_free(v.prog);
			continue;
		}
		accepted++;
		stored += std::count_if(p.begin(), p.end(), [](const struct bpf_insn &i) {
			return BPF_CLASS(i.code) == BPF_ST || BPF_CLASS(i.code) == BPF_STX;
		});
		run(&v.prog);
		__bpf_prog_free(v.prog);
	}
	/* Enough of them pass, with stack stores among them, for the run to
	 * mean something. */
	EXPECT_GT(accepted, 100);
	EXPECT_GT(stored, 50);
}

} // namespace verifier_test
