// Host tests of the user-visible FPU images: the kernel buffer (compacted
// or standard) to the standard-format image and back, the ptrace register
// sets with their legacy-environment conversions, the shadow-stack pointer,
// the core-dump layout note, protection keys and /proc/PID/arch_status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/user_memory.h>

#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/regset.h>
#include <korvu/seq_file.h>

#include "fpu_host.h"

extern "C" {
int regset_fpregs_active(struct task_struct *target, const struct user_regset *regset);
int ssp_active(struct task_struct *target, const struct user_regset *regset);
user_regset_get2_fn xfpregs_get, xstateregs_get, fpregs_get, ssp_get;
user_regset_set_fn xfpregs_set, xstateregs_set, fpregs_set, ssp_set;
void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk);
void convert_to_fxsr(struct fxregs_state *fxsave, const struct user_i387_ia32_struct *env);
int elf_coredump_extra_notes_size(void);
}

namespace uabi_test {

namespace {

constexpr size_t IMAGE = 16384;

/* A buffer filled from registers with recognisable contents, as the switch
 * saves it. */
void save_pattern(TestTask &task, u64 mask)
{
	for (int nr = 0; nr < XFEATURE_MAX; nr++) {
		if (!(mask & BIT_ULL(nr)))
			continue;
		std::vector<u8> v(nr <= XFEATURE_SSE ? (nr ? 256 : 160) : xstate_sizes[nr]);

		for (size_t i = 0; i < v.size(); i++)
			v[i] = (u8)(nr * 13 + i);
		host_fpu_write_component(nr, v.data(), v.size());
	}
	save_fpregs_to_fpstate(task.fpu());
}

struct alignas(64) Image {
	u8 b[IMAGE];
	struct xregs_state *x() { return (struct xregs_state *)b; }
};

class Uabi : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		if (!strcmp(GetParam(), "compacted"))
			boot_fpu(cpuid_amx_server);
		else
			boot_fpu(cpuid_qemu_max);
	}
	const struct user_regset xstate_set = {nullptr, nullptr, nullptr, nullptr, IMAGE / 8, 8, 8, 0, 0x202};
};

/* Every component at its standard offset, the header cleaned up, the
 * software bytes and PKRU from the thread record. */
TEST_P(Uabi, XsaveImageIsStandard)
{
	TestTask task;
	Image img;
	u64 mask = XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM | XFEATURE_MASK_PKRU;

	save_pattern(task, mask);
	task.t->thread.pkru = 0xdeadbeef;
	memset(img.b, 0xee, sizeof(img.b));
	ASSERT_EQ(xstateregs_get(task.t, &xstate_set, {img.b, fpu_user_cfg.max_size}), 0);

	struct xregs_state *x = img.x();
	EXPECT_EQ(x->header.xfeatures, mask);
	EXPECT_EQ(x->header.xcomp_bv, 0u);
	EXPECT_EQ(x->i387.sw_reserved[0], (u32)fpu_user_cfg.max_features);
	EXPECT_EQ(x->i387.sw_reserved[1], 0u);
	EXPECT_EQ(img.b[576], (u8)(2 * 13));
	EXPECT_EQ(img.b[576 + 255], (u8)(2 * 13 + 255));
	EXPECT_EQ(img.b[160], (u8)(1 * 13));
	EXPECT_EQ(*(u32 *)(img.b + 2688), 0xdeadbeefu);
	EXPECT_EQ(*(u32 *)(img.b + 2692), 0u);
	/* The gap between AVX and PKRU, and the padding, are zero. */
	for (size_t i = 832; i < 2688; i++)
		ASSERT_EQ(img.b[i], 0) << i;
	for (size_t i = 416; i < 464; i++)
		ASSERT_EQ(img.b[i], 0) << i;
	/* Nothing past the set's size is written. */
	EXPECT_EQ(img.b[fpu_user_cfg.max_size], 0xee);
}

/* A short destination is filled as far as it goes. */
TEST_P(Uabi, XsaveImageTruncates)
{
	TestTask task;
	Image img;

	save_pattern(task, XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM);
	memset(img.b, 0xee, sizeof(img.b));
	ASSERT_EQ(xstateregs_get(task.t, &xstate_set, {img.b, 600}), 0);
	EXPECT_EQ(img.b[599], (u8)(2 * 13 + 23));
	EXPECT_EQ(img.b[600], 0xee);
}

/* FP and FX modes: the legacy area only, the rest zero. */
TEST_P(Uabi, LegacyModesWriteTheLegacyAreaOnly)
{
	TestTask task;
	Image img;

	save_pattern(task, XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM);
	memset(img.b, 0xee, sizeof(img.b));
	copy_xstate_to_uabi_buf({img.b, 4096}, task.t, XSTATE_COPY_FX);
	EXPECT_EQ(img.b[0], 0);
	EXPECT_EQ(img.b[33], (u8)33);
	EXPECT_EQ(img.b[415], (u8)(13 + 255));
	for (size_t i = 416; i < 4096; i++)
		ASSERT_EQ(img.b[i], 0) << i;
	EXPECT_EQ(img.b[4096], 0xee);

	/* FP mode: the SSE registers come from the initial image. */
	copy_xstate_to_uabi_buf({img.b, 512}, task.t, XSTATE_COPY_FP);
	EXPECT_EQ(img.b[33], (u8)33);
	EXPECT_EQ(img.b[160], 0);
	EXPECT_EQ(*(u32 *)(img.b + 24), (u32)MXCSR_DEFAULT);
}

/* An x87 part in its initial state shows the initial control word. */
TEST_P(Uabi, UnusedComponentsShowTheirInitialValues)
{
	TestTask task;
	Image img;

	xstateregs_get(task.t, &xstate_set, {img.b, fpu_user_cfg.max_size});
	EXPECT_EQ(img.x()->header.xfeatures, 0u);
	EXPECT_EQ(img.x()->i387.cwd, FCW_DEFAULT);
	EXPECT_EQ(img.x()->i387.mxcsr, (u32)MXCSR_DEFAULT);
}

/* Out through ptrace, changed, in again, and loaded into the registers:
 * what the registers get is what the image said. */
TEST_P(Uabi, ImageRoundTripThroughTheRegisters)
{
	TestTask task;
	Image img;
	u8 ymm[256];

	save_pattern(task, XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM);
	xstateregs_get(task.t, &xstate_set, {img.b, fpu_user_cfg.max_size});
	img.b[576 + 17] = 0x99;
	img.x()->header.xfeatures |= XFEATURE_MASK_PKRU;
	*(u32 *)(img.b + 2688) = 0x1234;
	ASSERT_EQ(xstateregs_set(task.t, &xstate_set, 0, fpu_user_cfg.max_size, img.b, nullptr), 0);
	EXPECT_EQ(task.t->thread.pkru, 0x1234u);
	EXPECT_EQ(task.fpu()->last_cpu, ~0u);

	memset(ymm, 0, sizeof(ymm));
	host_fpu_write_component(XFEATURE_YMM, ymm, sizeof(ymm));
	restore_fpregs_from_fpstate(task.fpu()->fpstate, XFEATURE_MASK_FPSTATE);
	host_fpu_read_component(XFEATURE_YMM, ymm, sizeof(ymm));
	EXPECT_EQ(ymm[17], 0x99);
	EXPECT_EQ(ymm[18], (u8)(2 * 13 + 18));
}

TEST_P(Uabi, MalformedImagesAreRefused)
{
	TestTask task;
	Image img;
	struct fpstate *fps = task.fpu()->fpstate;

	save_pattern(task, XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM);
	xstateregs_get(task.t, &xstate_set, {img.b, fpu_user_cfg.max_size});

	struct Case {
		const char *what;
		void (*spoil)(struct xregs_state *x);
		int err;
	};
	const Case cases[] = {
		{"compacted", [](struct xregs_state *x) { x->header.xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | 7; }, -EINVAL},
		{"reserved", [](struct xregs_state *x) { x->header.reserved[5] = 1; }, -EINVAL},
		{"unknown component", [](struct xregs_state *x) { x->header.xfeatures |= BIT_ULL(40); }, -EINVAL},
		{"supervisor component", [](struct xregs_state *x) { x->header.xfeatures |= XFEATURE_MASK_PASID; },
		 -EINVAL},
		{"MXCSR reserved bit", [](struct xregs_state *x) { x->i387.mxcsr |= 1u << 20; }, -EINVAL},
	};
	for (const Case &c : cases) {
		Image bad = img;

		c.spoil(bad.x());
		EXPECT_EQ(copy_uabi_from_kernel_to_xstate(fps, bad.b, nullptr), c.err) << c.what;
	}
	EXPECT_EQ(xstateregs_set(task.t, &xstate_set, 0, fpu_user_cfg.max_size - 8, img.b, nullptr), -EFAULT);
	EXPECT_EQ(xstateregs_set(task.t, &xstate_set, 8, fpu_user_cfg.max_size, img.b, nullptr), -EFAULT);

	/* A user image that faults part-way. */
	{
		UserFaultWindow fault(img.b + 512, 64);

		EXPECT_EQ(copy_sigframe_from_user_to_xstate(task.t, img.b), -EFAULT);
		EXPECT_EQ(xstateregs_set(task.t, &xstate_set, 0, fpu_user_cfg.max_size, nullptr, img.b), -EFAULT);
	}
	EXPECT_EQ(copy_sigframe_from_user_to_xstate(task.t, img.b), 0);
}

/* SSE without x87 still takes MXCSR from the image; supervisor state in the
 * buffer survives an import. */
TEST_P(Uabi, SseWithoutX87KeepsMxcsr)
{
	TestTask task;
	Image img = {};
	struct fpstate *fps = task.fpu()->fpstate;

	img.x()->header.xfeatures = XFEATURE_MASK_SSE;
	img.x()->i387.mxcsr = 0x1f00;
	img.x()->i387.cwd = 0x1234;
	fps->regs.xsave.header.xfeatures = XFEATURE_MASK_FP | XFEATURE_MASK_CET_USER;
	ASSERT_EQ(copy_uabi_from_kernel_to_xstate(fps, img.b, nullptr), 0);
	EXPECT_EQ(fps->regs.fxsave.mxcsr, 0x1f00u);
	EXPECT_NE(fps->regs.fxsave.cwd, 0x1234);
	EXPECT_EQ(fps->regs.xsave.header.xfeatures, XFEATURE_MASK_SSE | XFEATURE_MASK_CET_USER);
}

INSTANTIATE_TEST_SUITE_P(Fpu, Uabi, ::testing::Values("standard", "compacted"),
			 [](const ::testing::TestParamInfo<const char *> &info) { return info.param; });

/* An x87 register (80 bits) in its FXSAVE slot. */
void set_st(struct fxregs_state *fx, int slot, u64 significand, u16 exponent)
{
	memcpy((u8 *)fx->st_space + 16 * slot, &significand, 8);
	memcpy((u8 *)fx->st_space + 16 * slot + 8, &exponent, 2);
}

/* The full tag word follows the registers' contents; back in FXSAVE form
 * only empty and not empty remain. */
TEST(FpuRegset, TagWordRoundTrip)
{
	boot_fpu(cpuid_qemu_qemu64);
	TestTask task;
	struct fxregs_state fx = {};
	struct user_i387_ia32_struct env;


	/* Top of stack is physical register 6: slot i is register (6+i)&7. */
	fx.swd = 6 << 11;
	fx.twd = 0xff & ~(1 << 3); /* register 3 empty */
	set_st(&fx, 0, 0x8000000000000000ull, 0x3fff); /* reg 6: valid 1.0 */
	set_st(&fx, 1, 0, 0);			       /* reg 7: zero */
	set_st(&fx, 2, 1, 0);			       /* reg 0: denormal */
	set_st(&fx, 3, 0x8000000000000000ull, 0x7fff); /* reg 1: infinity */
	set_st(&fx, 4, 0x4000000000000000ull, 0x3fff); /* reg 2: unnormal */
	task.fpu()->fpstate->regs.fxsave = fx;
	task.fpu()->fpstate->regs.fxsave.cwd = 0x37f;
	task.fpu()->fpstate->regs.fxsave.rip = 0x123456789abull;
	task_pt_regs(task.t)->cs = 0x23;
	task.t->thread.ds = 0x2b;

	convert_from_fxsr(&env, task.t);
	/* Registers 0-2 special (denormal, infinity, unnormal), 3 empty,
	 * 4, 5 and 7 zero, 6 valid. */
	u32 want = 0xffff0000u | (2 << 0) | (2 << 2) | (2 << 4) | (3 << 6) | (1 << 8) | (1 << 10) | (0 << 12) |
		   (1 << 14);
	EXPECT_EQ(env.twd, want);
	EXPECT_EQ(env.cwd, 0xffff037fu);
	EXPECT_EQ(env.fip, 0x456789abu);
	EXPECT_EQ(env.fcs, 0x23u);
	EXPECT_EQ(env.fos, 0xffff002bu);
	EXPECT_EQ(memcmp(env.st_space, fx.st_space, 10), 0);

	struct fxregs_state back = {};
	convert_to_fxsr(&back, &env);
	EXPECT_EQ(back.twd, 0xff & ~(1 << 3));
	EXPECT_EQ(back.rip, 0x456789abu);
	EXPECT_EQ(memcmp((u8 *)back.st_space + 16 * 3, (u8 *)fx.st_space + 16 * 3, 10), 0);
}

TEST(FpuRegset, LegacyEnvironmentInAndOut)
{
	boot_fpu(cpuid_qemu_max);
	TestTask task;
	const struct user_regset set = {nullptr, nullptr, nullptr, nullptr, 27, 4, 4, 0, 2};
	struct user_i387_ia32_struct env = {}, out;


	env.cwd = 0x27f;
	env.swd = 0x4000;
	env.twd = 0xfffc; /* register 0 valid, the rest empty */
	env.fip = 0x1000;
	env.fcs = 0x00230023u;
	env.st_space[0] = 0x11223344;
	EXPECT_EQ(fpregs_set(task.t, &set, 0, 100, &env, nullptr), -EINVAL);
	ASSERT_EQ(fpregs_set(task.t, &set, 0, sizeof(env), &env, nullptr), 0);
	EXPECT_EQ(task.fpu()->fpstate->regs.fxsave.fop, 0x23);
	EXPECT_TRUE(task.fpu()->fpstate->regs.xsave.header.xfeatures & XFEATURE_MASK_FP);

	ASSERT_EQ(fpregs_get(task.t, &set, {&out, sizeof(out)}), 0);
	EXPECT_EQ(out.cwd, 0xffff027fu);
	EXPECT_EQ(out.fip, 0x1000u);
	EXPECT_EQ(out.st_space[0], 0x11223344u);
	EXPECT_EQ(out.twd & 3, 2u) << "a denormal is special";
	EXPECT_EQ(regset_fpregs_active(task.t, &set), 27);
}

TEST(FpuRegset, FxsaveSetChecksAndClearsUpperXmmFor32BitCallers)
{
	boot_fpu(cpuid_qemu_max);
	TestTask task;
	const struct user_regset set = {nullptr, nullptr, nullptr, nullptr, 64, 8, 8, 0, 2};
	alignas(16) struct fxregs_state fx;
	u32 saved_status = current->thread_info.status;


	memset(&fx, 0x5a, sizeof(fx));
	fx.mxcsr = 0x1f80;
	EXPECT_EQ(xfpregs_set(task.t, &set, 0, 511, &fx, nullptr), -EINVAL);
	fx.mxcsr = 0x10000;
	EXPECT_EQ(xfpregs_set(task.t, &set, 0, sizeof(fx), &fx, nullptr), -EINVAL);
	fx.mxcsr = 0x1f80;

	task.fpu()->last_cpu = 0;
	current->thread_info.status |= TS_COMPAT;
	ASSERT_EQ(xfpregs_set(task.t, &set, 0, sizeof(fx), &fx, nullptr), 0);
	current->thread_info.status = saved_status;
	EXPECT_EQ(task.fpu()->last_cpu, ~0u);
	EXPECT_EQ(task.fpu()->fpstate->regs.fxsave.xmm_space[8 * 4 - 1], 0x5a5a5a5au);
	for (int i = 8 * 4; i < 16 * 4; i++)
		ASSERT_EQ(task.fpu()->fpstate->regs.fxsave.xmm_space[i], 0u) << i;
	EXPECT_EQ(task.fpu()->fpstate->regs.xsave.header.xfeatures & XFEATURE_MASK_FPSSE, XFEATURE_MASK_FPSSE);

	alignas(16) struct fxregs_state out;
	ASSERT_EQ(xfpregs_get(task.t, &set, {&out, sizeof(out)}), 0);
	EXPECT_EQ(out.xmm_space[0], 0x5a5a5a5au);
	EXPECT_EQ(out.xmm_space[8 * 4], 0u);
}

TEST(FpuRegset, ShadowStackPointerBounds)
{
	boot_fpu(cpuid_amx_server);
	TestTask task;
	const struct user_regset set = {nullptr, nullptr, nullptr, nullptr, 1, 8, 8, 0, 0x204};
	u8 cet[16] = {1};
	u64 v;


	EXPECT_EQ(ssp_get(task.t, &set, {&v, sizeof(v)}), -ENODEV) << "shadow stack off";
	task.t->thread.features = 1;
	EXPECT_EQ(ssp_active(task.t, &set), 1);
	host_fpu_write_component(XFEATURE_CET_USER, cet, sizeof(cet));
	save_fpregs_to_fpstate(task.fpu());

	struct Case {
		u64 ssp;
		int err;
	};
	const Case cases[] = {
		{0x7ffffffff000ull - 8, 0}, {0x7ffffffff000ull, -EINVAL}, {0x1004, -EINVAL}, {0x1000, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ssp_set(task.t, &set, 0, 8, &c.ssp, nullptr), c.err) << std::hex << c.ssp;
	EXPECT_EQ(ssp_set(task.t, &set, 0, 4, &v, nullptr), -EINVAL);
	ASSERT_EQ(ssp_get(task.t, &set, {&v, sizeof(v)}), 0);
	EXPECT_EQ(v, 0x1000u);
}

/* The layout note lists every user component above SSE with its standard
 * offset. */
TEST(FpuCoredump, LayoutNote)
{
	u8 buf[256];

	boot_fpu(cpuid_qemu_max);
	ASSERT_EQ(elf_coredump_extra_notes_size(), 20 + 16 * 4);
	ASSERT_EQ(xstate_layout_note(buf, sizeof(buf)), 20 + 16 * 4);
	const u32 want_hdr[3] = {6, 64, 0x205};
	EXPECT_EQ(memcmp(buf, want_hdr, 12), 0);
	EXPECT_STREQ((const char *)buf + 12, "KORVU");
	const u32 want[] = {2, 256, 576, 0, 3, 64, 960, 0, 4, 64, 1024, 0, 9, 8, 2688, 0};
	EXPECT_EQ(memcmp(buf + 20, want, sizeof(want)), 0);

	boot_fpu(cpuid_qemu_qemu64);
	EXPECT_EQ(elf_coredump_extra_notes_size(), 0);
}

TEST(FpuPkeys, KeyBitsReplaceOnlyThatKey)
{
	boot_fpu(cpuid_amx_server);
	wrpkru(0x55555554);
	EXPECT_EQ(arch_set_user_pkey_access(current, 1, 0), 0);
	EXPECT_EQ(rdpkru(), 0x55555550u);
	EXPECT_EQ(arch_set_user_pkey_access(current, 15, 2), 0);
	EXPECT_EQ(rdpkru(), 0x95555550u);
	EXPECT_EQ(arch_set_user_pkey_access(current, 16, 0), -EINVAL);

	boot_fpu(cpuid_qemu_qemu64);
	EXPECT_EQ(arch_set_user_pkey_access(current, 1, 0), -EINVAL);
}

TEST(FpuArchStatus, Avx512ElapsedTime)
{
	boot_fpu(cpuid_amx_server);
	TestTask task;
	char text[64];
	struct seq_file m = {.buf = text, .size = sizeof(text)};


	proc_pid_arch_status(&m, nullptr, nullptr, task.t);
	EXPECT_EQ(std::string(text, m.count), "AVX512_elapsed_ms:\t-1\n");

	/* A save that finds AVX-512 state in use dates it. */
	u8 zmm[512] = {1};
	host_fpu_write_component(XFEATURE_ZMM_Hi256, zmm, sizeof(zmm));
	jiffies_64 = 1000;
	save_fpregs_to_fpstate(task.fpu());
	EXPECT_EQ(task.fpu()->avx512_timestamp, 1000u);
	jiffies_64 = 1250;
	m.count = 0;
	m.index = 0;
	proc_pid_arch_status(&m, nullptr, nullptr, task.t);
	EXPECT_EQ(std::string(text, m.count), "AVX512_elapsed_ms:\t1000\n");

	boot_fpu(cpuid_qemu_max);
	m.count = 0;
	m.index = 0;
	proc_pid_arch_status(&m, nullptr, nullptr, task.t);
	EXPECT_EQ(m.count, 0u);
}

} // namespace

} // namespace uabi_test
