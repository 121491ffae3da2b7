// In-kernel tests of operand and address evaluation: register slots,
// effective and linear addresses over 64-bit, 32-bit and 16-bit addressing
// forms in frames of the kernel and of 32-bit user code (whose segments
// come from this processor's GDT), code-segment sizes, the device-memory
// access kinds and repeat prefixes. Segment registers other than CS and SS
// are live here, so each 32-bit case names SS or leans on BP or SP.
#include <arch/insn-eval.h>
#include <arch/segment.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

namespace {

struct frame_case {
	const char *text;
	bool user32;
	unsigned char bytes[MAX_INSN_SIZE];
	int len;
	unsigned long want; /* the linear address, all ones for none */
};

constexpr unsigned long NONE = ~0UL;

/* Register values every case starts from. */
void fill_frame(struct pt_regs *regs, bool user32)
{
	memset(regs, 0, sizeof(*regs));
	regs->ax = 0x1000;
	regs->bx = 0xffff;
	regs->cx = 0x30;
	regs->dx = 0xfffffff0;
	regs->si = 2;
	regs->di = 0x4000;
	regs->bp = 0x2000;
	regs->r9 = 0x123456789000UL;
	regs->r12 = 0x500000UL;
	regs->ip = 0x400000;
	regs->cs = user32 ? __USER32_CS : __KERNEL_CS;
	regs->ss = user32 ? __USER_DS : __KERNEL_DS;
}

const frame_case addr_cases[] = {
	/* 64-bit (a kernel frame: no segmentation but FS and GS). */
	{"mov 0x10(%rip),%rax: next instruction plus displacement", false,
	 {0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, 7, 0x400000 + 7 + 0x10},
	{"mov -0x8(%rip),%eax: a negative displacement", false, {0x8b, 0x05, 0xf8, 0xff, 0xff, 0xff}, 6,
	 0x400000 + 6 - 8},
	{"mov 0x8(%rax,%rcx,4),%edx", false, {0x8b, 0x54, 0x88, 0x08}, 4, 0x1000 + 0x30 * 4 + 8},
	{"mov (%r12,%r9,1),%eax: REX.B and REX.X", false, {0x43, 0x8b, 0x04, 0x0c}, 4, 0x500000UL + 0x123456789000UL},
	{"mov 0x100(,%rcx,8),%eax: no base", false, {0x8b, 0x04, 0xcd, 0x00, 0x01, 0x00, 0x00}, 7, 0x30 * 8 + 0x100},
	{"mov (%rsp),%eax: SIB index 100 is none", false, {0x8b, 0x04, 0x24}, 3, 0},
	{"mov %ds:(%rdi),%eax: DS override ignored", false, {0x3e, 0x8b, 0x07}, 3, 0x4000},
	{"mov %es:0x10(%rbp),%eax: ES override ignored", false, {0x26, 0x8b, 0x45, 0x10}, 4, 0x2010},
	{"two overrides: unresolved", false, {0x64, 0x65, 0x8b, 0x07}, 4, NONE},
	{"mov (%edx),%eax with 0x67: 32-bit address", false, {0x67, 0x8b, 0x02}, 3, 0xfffffff0},
	{"mov 0x20(%edx),%eax with 0x67: wraps at 4 GiB", false, {0x67, 0x8b, 0x42, 0x20}, 4, 0x10},
	/* 32-bit user code: CS and SS from the GDT, flat. */
	{"mov 0x10(%ebp),%eax: SS by BP", true, {0x8b, 0x45, 0x10}, 3, 0x2010},
	{"mov %ss:0x20(%edx),%eax wraps at 4 GiB", true, {0x36, 0x8b, 0x42, 0x20}, 4, 0x10},
	{"mov %ss:0x8(%eax,%ecx,2),%eax", true, {0x36, 0x8b, 0x44, 0x48, 0x08}, 5, 0x1000 + 0x60 + 8},
	{"mov %ss:0x1234,%eax: a bare displacement, not RIP-relative", true, {0x36, 0x8b, 0x05, 0x34, 0x12, 0, 0}, 7,
	 0x1234},
	{"16-bit mov (%bp,%si),%ax: SS", true, {0x66, 0x67, 0x8b, 0x02}, 4, 0x2002},
	{"16-bit mov %ss:(%bx,%si),%ax: wraps at 64 KiB", true, {0x36, 0x66, 0x67, 0x8b, 0x00}, 5, 0x1},
	{"16-bit mov %ss:0x10(%di),%ax", true, {0x36, 0x66, 0x67, 0x8b, 0x45, 0x10}, 6, 0x4010},
	{"16-bit mov 0x8(%bp),%ax: SS", true, {0x66, 0x67, 0x8b, 0x46, 0x08}, 5, 0x2008},
	{"16-bit mov %ss:0xfffe,%ax: a bare displacement", true, {0x36, 0x66, 0x67, 0x8b, 0x06, 0xfe, 0xff}, 7,
	 0xfffe},
};

} // namespace

KTEST(insn_eval, linear_addresses_of_addressing_forms)
{
	for (const frame_case &c : addr_cases) {
		struct pt_regs regs;
		struct insn insn;
		char what[160];

		fill_frame(&regs, c.user32);
		if (insn_decode(&insn, c.bytes, c.len, c.user32 ? INSN_MODE_32 : INSN_MODE_64)) {
			snprintf(what, sizeof(what), "%s: no decode", c.text);
			ktest_fail(t, __FILE__, __LINE__, what);
			continue;
		}
		unsigned long got = (unsigned long)insn_get_addr_ref(&insn, &regs);
		if (got != c.want) {
			snprintf(what, sizeof(what), "%s: %#lx, wanted %#lx", c.text, got, c.want);
			ktest_fail(t, __FILE__, __LINE__, what);
		}
	}
}

KTEST(insn_eval, register_slots_and_their_absence)
{
	struct pt_regs regs;
	struct insn insn;

	fill_frame(&regs, false);
	for (int i = 0; i < 16; i++)
		KTEST_EXPECT_GE(t, pt_regs_offset(&regs, i), 0);
	KTEST_EXPECT_EQ(t, pt_regs_offset(&regs, 4), (int)offsetof(struct pt_regs, sp));
	KTEST_EXPECT_EQ(t, pt_regs_offset(&regs, 16), -EDOM);

	/* mov %r9,(%r12): reg r9 by REX.R, r/m r12 by REX.B. */
	static const unsigned char st[] = {0x4d, 0x89, 0x0c, 0x24};
	KTEST_ASSERT_EQ(t, insn_decode(&insn, st, sizeof(st), INSN_MODE_64), 0);
	KTEST_EXPECT_EQ(t, insn_get_modrm_reg_off(&insn, &regs), (int)offsetof(struct pt_regs, r9));
	KTEST_EXPECT_EQ(t, insn_get_modrm_rm_off(&insn, &regs), (int)offsetof(struct pt_regs, r12));
	KTEST_EXPECT_EQ(t, insn_get_modrm_reg_ptr(&insn, &regs), &regs.r9);

	/* mod 00 with r/m 101 has no r/m register. */
	static const unsigned char rip[] = {0x8b, 0x0d, 0, 0, 0, 0};
	KTEST_ASSERT_EQ(t, insn_decode(&insn, rip, sizeof(rip), INSN_MODE_64), 0);
	KTEST_EXPECT_EQ(t, insn_get_modrm_rm_off(&insn, &regs), -EDOM);
	KTEST_EXPECT_EQ(t, insn_get_modrm_reg_off(&insn, &regs), (int)offsetof(struct pt_regs, cx));

	/* A register operand addresses the register's value. */
	static const unsigned char reg[] = {0x0f, 0x01, 0xe1}; /* smsw %ecx */
	KTEST_ASSERT_EQ(t, insn_decode(&insn, reg, sizeof(reg), INSN_MODE_64), 0);
	KTEST_EXPECT_EQ(t, insn_get_modrm_rm_off(&insn, &regs), (int)offsetof(struct pt_regs, cx));
	KTEST_EXPECT_EQ(t, (unsigned long)insn_get_addr_ref(&insn, &regs), 0x30UL);
}

KTEST(insn_eval, code_segment_sizes_and_instruction_pointer)
{
	struct pt_regs regs;
	unsigned long ip = 0;

	fill_frame(&regs, false);
	KTEST_EXPECT_EQ(t, insn_get_code_seg_params(&regs), 0x84);
	KTEST_EXPECT_EQ(t, insn_get_effective_ip(&regs, &ip), 0);
	KTEST_EXPECT_EQ(t, ip, 0x400000UL);
	regs.cs = __USER_CS;
	KTEST_EXPECT_EQ(t, insn_get_code_seg_params(&regs), 0x84);
	fill_frame(&regs, true);
	KTEST_EXPECT_EQ(t, insn_get_code_seg_params(&regs), 0x44);
	KTEST_EXPECT_EQ(t, insn_get_effective_ip(&regs, &ip), 0);
	KTEST_EXPECT_EQ(t, ip, 0x400000UL);
	KTEST_EXPECT_EQ(t, insn_get_seg_base(&regs, INAT_SEG_REG_SS), 0UL);
	/* 32-bit code has no "ignore" segment, and no default once resolved. */
	KTEST_EXPECT_EQ(t, insn_get_seg_base(&regs, INAT_SEG_REG_IGNORE), NONE);
	KTEST_EXPECT_EQ(t, insn_get_seg_base(&regs, INAT_SEG_REG_DEFAULT), NONE);
	/* A data segment is no code segment; a null or absent selector has no
	 * descriptor. */
	regs.cs = __USER_DS;
	KTEST_EXPECT_EQ(t, insn_get_code_seg_params(&regs), -EINVAL);
	regs.cs = 3;
	KTEST_EXPECT_EQ(t, insn_get_seg_base(&regs, INAT_SEG_REG_CS), NONE);
	KTEST_EXPECT_EQ(t, insn_get_effective_ip(&regs, &ip), -EINVAL);
	regs.cs = 0xfff8 | 3;
	KTEST_EXPECT_EQ(t, insn_get_code_seg_params(&regs), -EINVAL);
}

KTEST(insn_eval, device_memory_access_kinds)
{
	static const struct {
		unsigned char bytes[6];
		int len;
		enum insn_mmio_type type;
		int size;
	} cases[] = {
		{{0x88, 0x07}, 2, INSN_MMIO_WRITE, 1},
		{{0x89, 0x07}, 2, INSN_MMIO_WRITE, 4},
		{{0x66, 0x89, 0x07}, 3, INSN_MMIO_WRITE, 2},
		{{0x48, 0x89, 0x07}, 3, INSN_MMIO_WRITE, 8},
		{{0xc6, 0x07, 0x01}, 3, INSN_MMIO_WRITE_IMM, 1},
		{{0xc7, 0x07, 1, 0, 0, 0}, 6, INSN_MMIO_WRITE_IMM, 4},
		{{0x8a, 0x07}, 2, INSN_MMIO_READ, 1},
		{{0x48, 0x8b, 0x07}, 3, INSN_MMIO_READ, 8},
		{{0xa4}, 1, INSN_MMIO_MOVS, 1},
		{{0xa5}, 1, INSN_MMIO_MOVS, 4},
		{{0x0f, 0xb6, 0x07}, 3, INSN_MMIO_READ_ZERO_EXTEND, 1},
		{{0x0f, 0xb7, 0x07}, 3, INSN_MMIO_READ_ZERO_EXTEND, 2},
		{{0x0f, 0xbe, 0x07}, 3, INSN_MMIO_READ_SIGN_EXTEND, 1},
		{{0x0f, 0xbf, 0x07}, 3, INSN_MMIO_READ_SIGN_EXTEND, 2},
		{{0x0f, 0xaf, 0x07}, 3, INSN_MMIO_DECODE_FAILED, 0},
		{{0x01, 0x07}, 2, INSN_MMIO_DECODE_FAILED, 0},
	};
	for (const auto &c : cases) {
		struct insn insn;
		int size = -1;

		KTEST_ASSERT_EQ(t, insn_decode(&insn, c.bytes, c.len, INSN_MODE_64), 0);
		KTEST_EXPECT_EQ(t, (int)insn_decode_mmio(&insn, &size), (int)c.type);
		KTEST_EXPECT_EQ(t, size, c.size);
	}
}

KTEST(insn_eval, repeat_prefixes)
{
	static const struct {
		unsigned char bytes[3];
		int len;
		bool rep;
	} cases[] = {
		{{0xf3, 0xa4}, 2, true},
		{{0xf2, 0xae}, 2, true},
		{{0x66, 0xf3, 0xa5}, 3, true},
		{{0x66, 0xa5}, 2, false},
		{{0xa4}, 1, false},
	};
	for (const auto &c : cases) {
		struct insn insn;

		KTEST_ASSERT_EQ(t, insn_decode(&insn, c.bytes, c.len, INSN_MODE_64), 0);
		KTEST_EXPECT_EQ(t, insn_has_rep_prefix(&insn), c.rep);
	}
}
