// The program record: its fingerprint, growth in place and by moving, the
// accepted opcode set; instruction patching (every relative reference kept
// right, shown by running random programs with jumps before and after a
// patch) and removal; constant blinding (a blinded program computes what
// the original did, and no user immediate survives).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

#include "../core_internal.h"

namespace core_test {

namespace {

using Prog = std::vector<struct bpf_insn>;

struct ProgDeleter {
	void operator()(struct bpf_prog *p) const { __bpf_prog_free(p); }
};
using ProgPtr = std::unique_ptr<struct bpf_prog, ProgDeleter>;

ProgPtr make_prog(const Prog &insns)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
	if (!fp)
		return nullptr;
	if (!insns.empty())
		memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
	fp->len = (u32)insns.size();
	return ProgPtr(fp);
}

Prog insns_of(const struct bpf_prog *fp) { return Prog(fp->insnsi, fp->insnsi + fp->len); }

std::string hex(const u8 *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s;
}

TEST(BpfCore, TheOpcodeTableHoldsExactlyThePublicSet)
{
	unsigned int n = 0;
	for (unsigned int c = 0; c < 256; c++)
		n += bpf_opcode_in_insntable((u8)c);
	EXPECT_EQ(n, 126u);
	for (u8 c : {0x18, 0x20, 0x50, 0x79, 0x91, 0x7a, 0xc3, 0xdb, 0x84, 0xd4, 0xdc, 0xd7, 0xe5, 0x06, 0x95, 0x85})
		EXPECT_TRUE(bpf_opcode_in_insntable(c)) << std::hex << (int)c;
	/* Negation with the register bit, 64-bit big-endian conversion, the
	 * internal codes, a jmp32 call or exit. */
	for (u8 c : {0x8c, 0x8f, 0xdf, 0x0d, 0x8d, 0x9d, 0x21, 0xc2, 0xf5, 0x86, 0x96, 0x00, 0x58, 0xa3})
		EXPECT_FALSE(bpf_opcode_in_insntable(c)) << std::hex << (int)c;
}

TEST(BpfCore, TagOfTheEmptyProgramIsTheEmptyDigest)
{
	ProgPtr fp = make_prog({});
	ASSERT_TRUE(fp);
	ASSERT_EQ(bpf_prog_calc_tag(fp.get()), 0);
	EXPECT_EQ(hex(fp->tag, 8), "da39a3ee5e6b4b0d");
}

TEST(BpfCore, TagLeavesMapDescriptorsOutAndKeepsConstants)
{
	auto with = [](u8 src, u32 lo, u32 hi) {
		return Prog{bpf_insn_make(BPF_LD | BPF_DW | BPF_IMM, 1, src, 0, (s32)lo), bpf_insn_make(0, 0, 0, 0, (s32)hi),
			    bpf_mov64_imm(0, 0), bpf_exit_insn()};
	};
	auto tag = [](const Prog &p) {
		ProgPtr fp = make_prog(p);
		EXPECT_EQ(bpf_prog_calc_tag(fp.get()), 0);
		return hex(fp->tag, 8);
	};
	EXPECT_EQ(tag(with(BPF_PSEUDO_MAP_FD, 3, 0)), tag(with(BPF_PSEUDO_MAP_FD, 7, 0)));
	EXPECT_EQ(tag(with(BPF_PSEUDO_MAP_VALUE, 3, 16)), tag(with(BPF_PSEUDO_MAP_VALUE, 9, 40)));
	EXPECT_NE(tag(with(0, 3, 0)), tag(with(0, 7, 0)));
	EXPECT_NE(tag(with(BPF_PSEUDO_MAP_FD, 3, 0)), tag(with(0, 3, 0)));
	/* A 13-instruction program: a fingerprint over more than one block. */
	Prog longer(13, bpf_mov64_imm(0, 1));
	longer.back() = bpf_exit_insn();
	Prog other = longer;
	other[5] = bpf_mov64_imm(0, 2);
	EXPECT_NE(tag(longer), tag(other));
}

TEST(BpfCore, ReallocInPlaceAndByMoving)
{
	ProgPtr fp = make_prog({bpf_mov64_imm(0, 1), bpf_exit_insn()});
	struct bpf_prog_aux *aux = fp->aux;

	EXPECT_EQ(fp->pages, 1);
	struct bpf_prog *same = bpf_prog_realloc(fp.get(), 4096, 0);
	EXPECT_EQ(same, fp.get());
	struct bpf_prog *moved = bpf_prog_realloc(fp.release(), 3 * 4096 + 1, 0);
	ASSERT_TRUE(moved);
	fp.reset(moved);
	EXPECT_EQ(fp->pages, 4);
	EXPECT_EQ(fp->aux, aux);
	EXPECT_EQ(aux->prog, fp.get());
	EXPECT_EQ(fp->len, 2u);
	EXPECT_EQ(fp->insnsi[0].imm, 1);
}

// ---- patching ----

TEST(BpfCore, PatchingAdjustsEveryKindOfReference)
{
	/* 0: jump over the patch to 5; 1: jump to the patched instruction;
	 * 2: jump to the instruction right after it; 3: patched; 4: jump
	 * back to 0; 5: a call of a subprogram at 8; 6: a helper call; 7: a
	 * gotol back to 1; 8: exit. */
	Prog p = {bpf_ja(4),	     bpf_ja(1), bpf_ja(1), bpf_mov64_imm(0, 0), bpf_ja(-5), bpf_call_rel(2),
		  bpf_call_helper(1), bpf_gotol(-7), bpf_exit_insn()};
	ProgPtr fp = make_prog(p);
	Prog patch = {bpf_mov64_imm(0, 1), bpf_ja(1), bpf_mov64_imm(0, 2)};

	struct bpf_prog *out = bpf_patch_insn_single(fp.release(), 3, patch.data(), 3);
	ASSERT_FALSE(IS_ERR(out));
	fp.reset(out);
	ASSERT_EQ(fp->len, 11u);
	EXPECT_EQ(fp->insnsi[0].off, 6);  /* over the patch */
	EXPECT_EQ(fp->insnsi[1].off, 1);  /* onto the patch's first instruction */
	EXPECT_EQ(fp->insnsi[2].off, 3);  /* right after the patch */
	EXPECT_EQ(fp->insnsi[4].off, 1);  /* inside the patch: relative to it */
	EXPECT_EQ(fp->insnsi[6].off, -7); /* back over the patch */
	EXPECT_EQ(fp->insnsi[7].imm, 2);  /* the subprogram call after the patch */
	EXPECT_EQ(fp->insnsi[8].imm, 1);  /* a helper call is never adjusted */
	EXPECT_EQ(fp->insnsi[9].imm, -9); /* gotol back to instruction 1 */
}

TEST(BpfCore, PatchingAdjustsLineInformationAfterThePatch)
{
	ProgPtr fp = make_prog({bpf_mov64_imm(0, 0), bpf_mov64_imm(0, 1), bpf_mov64_imm(0, 2), bpf_exit_insn()});
	struct bpf_line_info linfo[3] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}};
	fp->aux->linfo = linfo;
	fp->aux->nr_linfo = 3;
	Prog patch = {bpf_mov64_imm(0, 1), bpf_mov64_imm(1, 1)};
	struct bpf_prog *out = bpf_patch_insn_single(fp.release(), 1, patch.data(), 2);
	ASSERT_FALSE(IS_ERR(out));
	fp.reset(out);
	EXPECT_EQ(linfo[0].insn_off, 0u);
	EXPECT_EQ(linfo[1].insn_off, 1u);
	EXPECT_EQ(linfo[2].insn_off, 3u);
	fp->aux->linfo = nullptr;
	fp->aux->nr_linfo = 0;
}

TEST(BpfCore, ALongProgramRefusesAPatchThatOverflowsAndStaysUnchanged)
{
	/* 32769 instructions with a jump from the start to the last one:
	 * growing the program by one pushes that jump past 32767. */
	Prog p(32769, bpf_mov64_imm(0, 5));
	p[0] = bpf_ja(32767);
	p.back() = bpf_exit_insn();
	ProgPtr fp = make_prog(p);
	Prog patch = {bpf_mov64_imm(0, 1), bpf_mov64_imm(0, 2)};
	struct bpf_prog *out = bpf_patch_insn_single(fp.get(), 100, patch.data(), 2);
	EXPECT_EQ(PTR_ERR(out), -ERANGE);
	EXPECT_EQ(fp->len, 32769u);
	EXPECT_EQ(fp->insnsi[0].off, 32767);
	EXPECT_EQ(fp->insnsi[100].imm, 5);
	EXPECT_EQ(fp->insnsi[101].imm, 5);
	/* Without the jump the same patch fits. */
	fp->insnsi[0] = bpf_mov64_imm(0, 0);
	out = bpf_patch_insn_single(fp.release(), 100, patch.data(), 2);
	ASSERT_FALSE(IS_ERR(out));
	fp.reset(out);
	EXPECT_EQ(fp->len, 32770u);
	EXPECT_EQ(fp->insnsi[101].imm, 2);
}

// Random programs with forward and backward-free jumps: patching in a
// sequence that leaves the registers alone, or removing an instruction no
// jump lands on, leaves the result unchanged.
Prog random_program(std::mt19937 &rng, int n)
{
	Prog p;
	for (int i = 0; i < n; i++) {
		switch (rng() % 4) {
		case 0:
			p.push_back(bpf_alu64_imm(BPF_ADD, (u8)(rng() % 4), (s32)(rng() % 100)));
			break;
		case 1:
			p.push_back(bpf_alu64_reg(BPF_XOR, (u8)(rng() % 4), (u8)(rng() % 4)));
			break;
		default: {
			int room = n - i;
			s16 off = (s16)(rng() % room);
			if (rng() % 2)
				p.push_back(bpf_jmp_imm(BPF_JGT, (u8)(rng() % 4), (s32)(rng() % 200), off));
			else
				p.push_back(bpf_gotol(off));
			break;
		}
		}
	}
	p.push_back(bpf_mov64_reg(0, 1));
	p.push_back(bpf_alu64_reg(BPF_ADD, 0, 2));
	p.push_back(bpf_alu64_reg(BPF_ADD, 0, 3));
	p.push_back(bpf_exit_insn());
	return p;
}

u64 run(const Prog &p, u64 r1)
{
	u64 regs[MAX_BPF_EXT_REG] = {};
	alignas(8) u8 stack[64];
	regs[1] = r1;
	regs[BPF_REG_FP] = (u64)(stack + sizeof(stack));
	return ___bpf_prog_run(regs, p.data());
}

TEST(BpfCore, RandomProgramsComputeTheSameAfterPatching)
{
	std::mt19937 rng(42);
	for (int round = 0; round < 300; round++) {
		Prog p = random_program(rng, 30);
		u32 at = rng() % (u32)p.size();
		/* The patch repeats the instruction and adds moves of r9 to
		 * itself, which change nothing. */
		Prog patch = {bpf_mov64_reg(9, 9), p[at], bpf_mov64_reg(9, 9)};
		if (p[at].code == (BPF_JMP | BPF_EXIT))
			continue;
		/* A jump in the patch keeps its target only if it jumps over
		 * the trailing filler too. */
		if (BPF_CLASS(p[at].code) == BPF_JMP || BPF_CLASS(p[at].code) == BPF_JMP32)
			continue;
		ProgPtr fp = make_prog(p);
		struct bpf_prog *out = bpf_patch_insn_single(fp.release(), at, patch.data(), 3);
		ASSERT_FALSE(IS_ERR(out));
		fp.reset(out);
		for (u64 in : {0ULL, 50ULL, 150ULL, 1000ULL})
			ASSERT_EQ(run(insns_of(fp.get()), in), run(p, in)) << "round " << round << " at " << at;
	}
}

TEST(BpfCore, RemovingInstructionsKeepsJumpsOverThem)
{
	/* 0: if r1 > 5 goto 4 (exit); 1-2: removed; 3: r0 = 1; 4: exit;
	 * 5: r0 = 2; 6: goto 3. */
	Prog p = {bpf_jmp_imm(BPF_JGT, 1, 5, 3), bpf_mov64_reg(9, 9), bpf_mov64_reg(9, 9), bpf_mov64_imm(0, 1),
		  bpf_exit_insn(),		bpf_mov64_imm(0, 2), bpf_ja(-4)};
	ProgPtr fp = make_prog(p);
	ASSERT_EQ(bpf_remove_insns(fp.get(), 1, 2), 0);
	EXPECT_EQ(fp->len, 5u);
	EXPECT_EQ(fp->insnsi[0].off, 1);
	/* The jump back to the old instruction 3 still lands on it, now at 1. */
	EXPECT_EQ(fp->insnsi[4].off, -4);
}

// ---- blinding ----

Prog random_imm_program(std::mt19937 &rng, int n)
{
	Prog p;
	const u8 alu_k[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_OR, BPF_AND, BPF_XOR, BPF_MOV, BPF_DIV, BPF_MOD};
	for (int i = 0; i < n; i++) {
		s32 imm = (s32)rng();
		if (rng() % 5 == 0)
			imm = 0;
		u8 dst = (u8)(rng() % 6);
		switch (rng() % 6) {
		case 0: {
			u8 op = alu_k[rng() % sizeof(alu_k)];
			if ((op == BPF_DIV || op == BPF_MOD) && !imm)
				imm = 7;
			p.push_back((rng() % 2 ? bpf_alu64_imm : bpf_alu32_imm)(op, dst, imm, 0));
			break;
		}
		case 1: {
			u64 v = ((u64)rng() << 32) | rng();
			p.push_back(bpf_ld_imm64_lo(dst, 0, v));
			p.push_back(bpf_ld_imm64_hi(v));
			break;
		}
		case 2:
			p.push_back(bpf_st_mem(BPF_DW, BPF_REG_FP, -8 * (s16)(1 + rng() % 4), imm));
			break;
		case 3:
			p.push_back(bpf_ldx_mem(BPF_DW, dst, BPF_REG_FP, -8 * (s16)(1 + rng() % 4)));
			break;
		default: {
			/* A forward jump past the next instruction, or a jump
			 * back to the start guarded by a countdown in r9. */
			if (rng() % 3) {
				p.push_back((rng() % 2 ? bpf_jmp_imm : bpf_jmp32_imm)(BPF_JGT, dst, imm, 1));
				p.push_back(bpf_alu64_imm(BPF_ADD, 5, 3));
			} else {
				s16 back = (s16)-(s16)(p.size() + 2);
				p.push_back(bpf_alu64_imm(BPF_SUB, 9, 1));
				p.push_back(bpf_jmp_imm(BPF_JSGT, 9, 0, back));
			}
			break;
		}
		}
	}
	p.push_back(bpf_exit_insn());
	return p;
}

struct Outcome {
	u64 regs[10];
	u8 stack[32];
	bool operator==(const Outcome &o) const
	{
		return !memcmp(regs, o.regs, sizeof(regs)) && !memcmp(stack, o.stack, sizeof(stack));
	}
};

Outcome outcome(const Prog &p, u64 seed)
{
	u64 regs[MAX_BPF_EXT_REG] = {};
	alignas(8) u8 stack[32] = {};
	Outcome o;
	for (int i = 0; i < 9; i++)
		regs[i] = seed * (i + 1);
	regs[9] = 3;
	regs[BPF_REG_FP] = (u64)(stack + sizeof(stack));
	___bpf_prog_run(regs, p.data());
	memcpy(o.regs, regs, sizeof(o.regs));
	memcpy(o.stack, stack, sizeof(stack));
	return o;
}

TEST(BpfCore, BlindedProgramsComputeTheSameWithoutTheUsersImmediates)
{
	std::mt19937 rng(7);
	for (int round = 0; round < 200; round++) {
		Prog p = random_imm_program(rng, 20);
		ProgPtr fp = make_prog(p);
		fp->blinding_requested = 1;
		struct bpf_prog *blinded = bpf_jit_blind_constants(fp.get());
		ASSERT_FALSE(IS_ERR(blinded));
		ASSERT_NE(blinded, fp.get());
		EXPECT_TRUE(blinded->blinded);
		EXPECT_EQ(blinded->aux, fp->aux);
		Prog b = insns_of(blinded);
		for (u64 seed : {1ULL, 0x1234567ULL, ~0ULL})
			EXPECT_TRUE(outcome(b, seed) == outcome(p, seed)) << "round " << round;
		/* Only the blinded forms (an AX move of imm ^ R, an xor
		 * with R) carry immediates; a chosen one could only reappear
		 * by chance. No original non-zero immediate of the operations
		 * blinding rewrites should appear verbatim in many places. */
		for (const struct bpf_insn &in : b) {
			bool ax = in.dst_reg == BPF_REG_AX;
			bool has_imm = (BPF_CLASS(in.code) == BPF_ALU || BPF_CLASS(in.code) == BPF_ALU64) &&
				       BPF_SRC(in.code) == BPF_K && BPF_OP(in.code) != BPF_LSH;
			if (has_imm && !ax && in.imm)
				ADD_FAILURE() << "an immediate outside the auxiliary register at round " << round;
		}
		bpf_jit_prog_release_other(fp.get(), blinded);
		EXPECT_EQ(fp->aux->prog, fp.get());
	}
}

TEST(BpfCore, BlindingEdgeCases)
{
	Prog p = {bpf_mov32_imm(1, 0), bpf_jmp_imm(BPF_JEQ, 1, 5, -2), bpf_jmp_imm(BPF_JEQ, 1, 5, 3),
		  bpf_insn_make(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_AX, 0, 0, 9), bpf_exit_insn()};
	ProgPtr fp = make_prog(p);
	fp->blinding_requested = 1;
	struct bpf_prog *b = bpf_jit_blind_constants(fp.get());
	ASSERT_FALSE(IS_ERR(b));
	/* The move of 0 became one exclusive or of the register with
	 * itself. */
	EXPECT_EQ(b->insnsi[0].code, BPF_ALU64 | BPF_XOR | BPF_X);
	EXPECT_EQ(b->insnsi[0].dst_reg, 1);
	EXPECT_EQ(b->insnsi[0].src_reg, 1);
	/* A negative displacement loses 2, a positive one keeps its value. */
	EXPECT_EQ(b->insnsi[3].code, BPF_JMP | BPF_JEQ | BPF_X);
	EXPECT_EQ(b->insnsi[3].off, -4);
	EXPECT_EQ(b->insnsi[6].code, BPF_JMP | BPF_JEQ | BPF_X);
	EXPECT_EQ(b->insnsi[6].off, 3);
	/* An instruction naming the auxiliary register stays. */
	EXPECT_EQ(b->insnsi[7].imm, 9);
	EXPECT_EQ(b->len, 9u);
	bpf_jit_prog_release_other(fp.get(), b);

	/* Nothing is done unless blinding was requested, or twice. */
	fp->blinding_requested = 0;
	EXPECT_EQ(bpf_jit_blind_constants(fp.get()), fp.get());
	fp->blinding_requested = 1;
	fp->blinded = 1;
	EXPECT_EQ(bpf_jit_blind_constants(fp.get()), fp.get());
}

TEST(BpfCore, PokeDescriptorsAreCheckedAndBounded)
{
	ProgPtr fp = make_prog({bpf_exit_insn()});
	struct bpf_map map = {};
	struct bpf_jit_poke_descriptor d = {};

	EXPECT_EQ(bpf_jit_add_poke_descriptor(fp.get(), &d), -EINVAL); /* no map */
	d.tail_call.map = &map;
	d.adj_off = 1;
	EXPECT_EQ(bpf_jit_add_poke_descriptor(fp.get(), &d), -EINVAL);
	d.adj_off = 0;
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(bpf_jit_add_poke_descriptor(fp.get(), &d), i);
	EXPECT_EQ(bpf_jit_add_poke_descriptor(fp.get(), &d), -ENOSPC);
	EXPECT_EQ(fp->aux->size_poke_tab, 1024u);
}

/* JIT memory is charged against bpf_jit_limit: a total up to the limit
 * is allowed for anyone, beyond it only for CAP_BPF or CAP_SYS_ADMIN, and
 * a refused charge leaves nothing charged. */
TEST(BpfCore, JitMemoryBeyondTheLimitIsForPrivilegedLoadersOnly)
{
	const u64 bpf = 1ULL << CAP_BPF, admin = 1ULL << CAP_SYS_ADMIN;
	const struct {
		u64 caps;
		long over; /* bytes beyond the limit the charge would reach */
		int err;
	} cases[] = {
		{0, 0, 0}, {0, 1, -EPERM}, {bpf, 1, 0}, {admin, 1, 0}, {bpf | admin, 4096, 0},
	};
	const struct cred *saved = current->cred;
	struct cred c = *saved;
	long limit = bpf_jit_limit;

	bpf_jit_limit = 8192;
	for (const auto &k : cases) {
		c.cap_effective.val = (saved->cap_effective.val & ~(bpf | admin)) | k.caps;
		current->cred = &c;
		/* Half the limit is already in use. */
		ASSERT_EQ(bpf_jit_charge_modmem(4096), 0);
		EXPECT_EQ(bpf_jit_charge_modmem((u32)(4096 + k.over)), k.err) << "caps " << k.caps << " over " << k.over;
		if (!k.err)
			bpf_jit_uncharge_modmem((u32)(4096 + k.over));
		/* What is left charged is the first half alone. */
		c.cap_effective.val &= ~(bpf | admin);
		EXPECT_EQ(bpf_jit_charge_modmem(4096), 0);
		EXPECT_EQ(bpf_jit_charge_modmem(1), -EPERM);
		bpf_jit_uncharge_modmem(8192);
		current->cred = saved;
	}
	bpf_jit_limit = limit;
}

} // namespace

} // namespace core_test
