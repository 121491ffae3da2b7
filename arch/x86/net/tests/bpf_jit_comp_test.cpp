// The exception-table repair of BPF program loads, and the encoding of
// single instructions by the JIT.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <arch/ptrace.h>
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/errno.h>
#include <korvu/extable.h>

#include "../bpf_jit_internal.h"

namespace bpf_jit_comp_test {

TEST(BpfFixup, DestinationReadsZeroAndTheLoadIsSkipped)
{
	struct pt_regs regs = {};
	struct exception_table_entry e = {};

	regs.dx = 0x33;
	regs.ax = 0x11;
	regs.ip = 0x1000;
	e.fixup = (int)((offsetof(struct pt_regs, dx) << 8) | 4);
	EXPECT_TRUE(ex_handler_bpf(&e, &regs));
	EXPECT_EQ(regs.dx, 0UL);
	EXPECT_EQ(regs.ax, 0x11UL);
	EXPECT_EQ(regs.ip, 0x1004UL);

	// Offset 1: no destination register.
	e.fixup = (1 << 8) | 3;
	regs.dx = 0x33;
	EXPECT_TRUE(ex_handler_bpf(&e, &regs));
	EXPECT_EQ(regs.dx, 0x33UL);
	EXPECT_EQ(regs.ip, 0x1007UL);
}

} // namespace bpf_jit_comp_test

// ---- instruction encoding ----

namespace bpf_jit_encoding_test {

using Bytes = std::vector<u8>;

template <typename F> Bytes emitted(F f)
{
	u8 buf[64], *p = buf;

	f(&p);
	return Bytes(buf, p);
}

TEST(BpfJitEncoding, ConstantsTakeTheShortestForm)
{
	struct Case {
		u64 value;
		Bytes code;
	} cases[] = {
		{0, {0x31, 0xc0}},					     /* xor eax, eax */
		{0xffffffff, {0xb8, 0xff, 0xff, 0xff, 0xff}},		     /* mov eax, imm32 */
		{~0ULL, {0x48, 0xc7, 0xc0, 0xff, 0xff, 0xff, 0xff}},	     /* mov rax, simm32 */
		{0x100000000ULL, {0x48, 0xb8, 0, 0, 0, 0, 1, 0, 0, 0}},	     /* movabs */
		{0xffffffff80000000ULL, {0x48, 0xc7, 0xc0, 0, 0, 0, 0x80}}, /* the lowest simm32 */
	};

	for (const Case &c : cases)
		EXPECT_EQ(emitted([&](u8 **p) { emit_mov_imm64(p, BPF_REG_0, (u32)(c.value >> 32), (u32)c.value); }), c.code)
			<< std::hex << c.value;
	/* An extended register takes REX.B. */
	EXPECT_EQ(emitted([](u8 **p) { emit_mov_imm64(p, BPF_REG_7, 0, 5); }), (Bytes{0x41, 0xbd, 5, 0, 0, 0}));
}

TEST(BpfJitEncoding, RegisterMovesAndByteStores)
{
	struct Case {
		const char *what;
		Bytes got, want;
	} cases[] = {
		{"64-bit move onto itself", emitted([](u8 **p) { emit_mov_reg(p, true, BPF_REG_1, BPF_REG_1); }), {}},
		{"32-bit move onto itself zero-extends",
		 emitted([](u8 **p) { emit_mov_reg(p, false, BPF_REG_1, BPF_REG_1); }), {0x89, 0xff}},
		{"mov r13, rdi", emitted([](u8 **p) { emit_mov_reg(p, true, BPF_REG_7, BPF_REG_1); }), {0x49, 0x89, 0xfd}},
		{"mov r8d, r15d", emitted([](u8 **p) { emit_mov_reg(p, false, BPF_REG_5, BPF_REG_9); }),
		 {0x45, 0x89, 0xf8}},
		/* sil, dil and bpl need a REX prefix; dl does not. */
		{"byte store of dil", emitted([](u8 **p) { emit_stx(p, BPF_B, BPF_REG_0, BPF_REG_1, 0); }),
		 {0x40, 0x88, 0x78, 0x00}},
		{"byte store of sil", emitted([](u8 **p) { emit_stx(p, BPF_B, BPF_REG_0, BPF_REG_2, -1); }),
		 {0x40, 0x88, 0x70, 0xff}},
		{"byte store of bpl", emitted([](u8 **p) { emit_stx(p, BPF_B, BPF_REG_0, BPF_REG_FP, 0); }),
		 {0x40, 0x88, 0x68, 0x00}},
		{"byte store of dl", emitted([](u8 **p) { emit_stx(p, BPF_B, BPF_REG_0, BPF_REG_3, 0); }),
		 {0x88, 0x50, 0x00}},
		/* rbp and r13 as bases always take a displacement. */
		{"load from [rbp]", emitted([](u8 **p) { emit_ldx(p, BPF_DW, BPF_REG_0, BPF_REG_FP, 0); }),
		 {0x48, 0x8b, 0x45, 0x00}},
		{"load from [r13 + 0x200]", emitted([](u8 **p) { emit_ldx(p, BPF_W, BPF_REG_0, BPF_REG_7, 0x200); }),
		 {0x41, 0x8b, 0x85, 0x00, 0x02, 0x00, 0x00}},
	};

	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(BpfJitEncoding, NopsCallsAndJumps)
{
	for (int n : {0, 1, 5, 11, 12, 25})
		EXPECT_EQ(emitted([n](u8 **p) { emit_nops(p, n); }).size(), (size_t)n);
	/* Every nop of a long run is one of the one- to eleven-byte ones. */
	EXPECT_EQ(emitted([](u8 **p) { emit_nops(p, 12); }),
		  (Bytes{0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90}));

	u8 buf[16], *p = buf;
	u8 *ip = (u8 *)0x10000000;
	EXPECT_EQ(emit_call(&p, ip + 0x105, ip), 0);
	EXPECT_EQ(Bytes(buf, p), (Bytes{0xe8, 0x00, 0x01, 0x00, 0x00}));
	p = buf;
	EXPECT_EQ(emit_jump(&p, ip - 0x10, ip), 0);
	EXPECT_EQ(Bytes(buf, p), (Bytes{0xe9, 0xeb, 0xff, 0xff, 0xff}));
	/* Beyond 2 GiB from the instruction's end: refused, nothing
	 * emitted. */
	p = buf;
	EXPECT_EQ(emit_call(&p, ip + (1ULL << 31) + 5, ip), -ERANGE);
	EXPECT_EQ(p, buf);
	EXPECT_EQ(emit_call(&p, ip + (1ULL << 31) + 4, ip), 0);
}

/* A probing load of an address user space could own, of the vsyscall
 * page or of 0 reads 0 without touching memory; a load of a readable
 * kernel-half address goes through (here: none is mapped, so only the
 * guard is run). */
TEST(BpfJitEncoding, ProbingLoadsOfUserAddressesReadZero)
{
	static u64 word = 0x1122334455667788ULL;
	const struct bpf_insn insns[] = {
		bpf_insn_make(BPF_LDX | BPF_PROBE_MEM | BPF_DW, BPF_REG_0, BPF_REG_1, 8, 0),
		bpf_exit_insn(),
	};
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(2), 0);

	ASSERT_TRUE(fp);
	memcpy(fp->insnsi, insns, sizeof(insns));
	fp->len = 2;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	fp->jit_requested = 1;
	fp->aux->num_exentries = 1;
	fp = bpf_int_jit_compile(fp);
	ASSERT_TRUE(fp->jited);
	auto run = [fp](u64 ctx) {
		return ((u64 (*)(u64, const void *))(void *)fp->bpf_func)(ctx, nullptr);
	};
	EXPECT_EQ(run(0), 0u);
	EXPECT_EQ(run((u64)(unsigned long)&word - 8), 0u) << "a user address";
	EXPECT_EQ(run(0xffffffffff600000ULL - 8), 0u) << "the vsyscall page";
	EXPECT_EQ(run(0xffffffffff600000ULL + 0x800), 0u) << "inside the vsyscall page";
	EXPECT_EQ(run(0x7ffffffff000ULL), 0u) << "the last user page";
	/* The entry names the load and the destination register. */
	const struct exception_table_entry *ex = fp->aux->extable;
	EXPECT_EQ(ex->data, 7);
	EXPECT_EQ((u32)ex->fixup >> 8, (u32)offsetof(struct pt_regs, ax));
	EXPECT_EQ(ex->fixup & 0xff, 4) << "mov rax, [rdi + 8] is four bytes";
	const u8 *load = (const u8 *)&ex->insn + ex->insn;
	EXPECT_EQ(Bytes(load, load + 4), (Bytes{0x48, 0x8b, 0x47, 0x08}));
	bpf_jit_free(fp);
}

} // namespace bpf_jit_encoding_test
