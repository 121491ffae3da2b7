// Host tests of the boot-time FPU set-up over recorded and hand-made CPUID
// dumps: which components each processor gets, their offsets and sizes in
// the standard and the compacted format, the buffer sizes, what each CPU is
// programmed with, the boot message, and the fall-back to FXSAVE when the
// leaves do not add up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/sprintf.h>

#include "fpu_host.h"

namespace xstate_test {

namespace {

struct Component {
	int nr;
	u32 std_offset, size, kernel_offset;
};

struct LayoutCase {
	const char *name;
	const cpuid_row *rows;
	size_t n;
	std::vector<cpuid_override> overrides;

	u64 max_features, user_max_features;
	unsigned int kernel_max, kernel_default, user_max, user_default;
	const char *format;
	u64 xss, xfd;
	std::vector<Component> components;
};

#define DUMP(d) d, sizeof(d) / sizeof(d[0])

const LayoutCase layout_cases[] = {
	/* XSAVE in the standard format; protection keys are on, so PKRU
	 * counts, and the MPX components sit before it with a gap. */
	{"qemu_max", DUMP(cpuid_qemu_max), {}, 0x21f, 0x21f, 2696, 2696, 2696, 2696, "standard", 0, 0,
	 {{2, 576, 256, 576}, {3, 960, 64, 960}, {4, 1024, 64, 1024}, {9, 2688, 8, 2688}}},
	/* XSAVES: compacted, no supervisor component in use. */
	{"i7_8700", DUMP(cpuid_intel_i7_8700), {}, 0x1f, 0x1f, 960, 960, 1088, 1088, "compacted", 0, 0,
	 {{2, 576, 256, 576}, {3, 960, 64, 832}, {4, 1024, 64, 896}}},
	/* PKRU is listed but the OS has not enabled protection keys. */
	{"zen2", DUMP(cpuid_amd_zen2), {}, 0x7, 0x7, 832, 832, 832, 832, "compacted", 0, 0,
	 {{2, 576, 256, 576}}},
	/* Supervisor components in the kernel buffer only; tile data is
	 * dynamic (not in the default buffer) and 64-byte aligned. */
	{"amx_server", DUMP(cpuid_amx_server), {}, 0x60ee7, 0x602e7, 10752, 2528, 11008, 2816, "compacted",
	 0xc00, 0x40000,
	 {{2, 576, 256, 576},
	  {5, 1088, 64, 832},
	  {6, 1152, 512, 896},
	  {7, 1664, 1024, 1408},
	  {9, 2688, 8, 2432},
	  {10, 0, 8, 2440},
	  {11, 0, 16, 2448},
	  {17, 2752, 64, 2464},
	  {18, 2816, 8192, 2560}}},
	/* Without XFD tile data cannot be kept off: it is not offered. */
	{"amx_without_xfd", DUMP(cpuid_amx_server), {{0xd, 1, 0x0f, 0x240, 0x9d00, 0}}, 0x20ee7, 0x202e7, 2528,
	 2528, 2816, 2816, "compacted", 0xc00, 0,
	 {{17, 2752, 64, 2464}}},
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, ComponentsSizesAndProgramming)
{
	const LayoutCase &c = GetParam();
	std::string log = boot_fpu(c.rows, c.n, c.overrides);
	char expect[160];
	u64 v;

	EXPECT_EQ(fpu_kernel_cfg.max_features, c.max_features);
	EXPECT_EQ(fpu_user_cfg.max_features, c.user_max_features);
	EXPECT_EQ(fpu_kernel_cfg.default_features, c.max_features & ~XFEATURE_MASK_XTILE_DATA);
	EXPECT_EQ(fpu_kernel_cfg.max_size, c.kernel_max);
	EXPECT_EQ(fpu_kernel_cfg.default_size, c.kernel_default);
	EXPECT_EQ(fpu_user_cfg.max_size, c.user_max);
	EXPECT_EQ(fpu_user_cfg.default_size, c.user_default);
	for (const Component &comp : c.components) {
		SCOPED_TRACE(comp.nr);
		EXPECT_EQ(xstate_sizes[comp.nr], comp.size);
		if (!(xstate_flags[comp.nr] & 1)) {
			EXPECT_EQ(xstate_offsets[comp.nr], comp.std_offset);
		}
		EXPECT_EQ(xfeature_get_offset(fpu_kernel_cfg.max_features, comp.nr), comp.kernel_offset);
	}

	/* What every CPU is programmed with. */
	EXPECT_TRUE(host_cr4 & X86_CR4_OSXSAVE);
	EXPECT_EQ(host_fpu_xgetbv(XCR_XFEATURE_ENABLED_MASK), c.user_max_features);
	ASSERT_TRUE(host_msr_get(MSR_IA32_XSS, &v));
	EXPECT_EQ(v, c.xss);
	ASSERT_TRUE(host_msr_get(MSR_IA32_XFD, &v));
	EXPECT_EQ(v, c.xfd);
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_OSXSAVE));
	EXPECT_EQ(boot_cpu_has(X86_FEATURE_XCOMPACTED), !strcmp(c.format, "compacted"));

	/* The initial image: defaults in the legacy area, no component in
	 * use, the default layout when compacted. */
	EXPECT_EQ(init_fpstate.regs.fxsave.cwd, 0x37f);
	EXPECT_EQ(init_fpstate.regs.fxsave.mxcsr, 0x1f80u);
	EXPECT_EQ(init_fpstate.regs.xsave.header.xfeatures, 0u);
	EXPECT_EQ(init_fpstate.regs.xsave.header.xcomp_bv,
		  !strcmp(c.format, "compacted") ? (fpu_kernel_cfg.default_features | XCOMP_BV_COMPACTED_FORMAT) : 0);
	EXPECT_EQ(init_fpstate.size, c.kernel_default);
	EXPECT_EQ(init_fpstate.xfd, c.xfd);

	/* Task records hold exactly the default register area. */
	EXPECT_EQ((unsigned int)arch_task_struct_size,
		  offsetof(struct task_struct, thread.fpu.__fpstate.regs) + c.kernel_default);

	snprintf(expect, sizeof(expect),
		 "x86/fpu: Enabled xstate features 0x%llx, context size is %u bytes, using '%s' format.\n",
		 c.max_features, c.kernel_max, c.format);
	EXPECT_NE(log.find(expect), std::string::npos) << log;
	EXPECT_EQ(log.find("CPUID["), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Fpu, Layout, ::testing::ValuesIn(layout_cases),
			 [](const ::testing::TestParamInfo<LayoutCase> &info) { return info.param.name; });

TEST(Fpu, WithoutXsaveEverySizeIsTheLegacyOne)
{
	std::string log = boot_fpu(cpuid_qemu_qemu64);

	EXPECT_NE(log.find("x86/fpu: x87 FPU will use FXSAVE\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("Enabled xstate"), std::string::npos);
	EXPECT_EQ(fpu_kernel_cfg.max_features, 0u);
	for (unsigned int size : {fpu_kernel_cfg.max_size, fpu_kernel_cfg.default_size, fpu_user_cfg.max_size,
				  fpu_user_cfg.default_size})
		EXPECT_EQ(size, 512u);
	EXPECT_EQ(fpu_user_cfg.legacy_features, XFEATURE_MASK_FPSSE);
	EXPECT_EQ((unsigned int)arch_task_struct_size, offsetof(struct task_struct, thread.fpu.__fpstate.regs) + 512);
	EXPECT_FALSE(host_cr4 & X86_CR4_OSXSAVE);
	EXPECT_TRUE(host_cr4 & X86_CR4_OSFXSR);
	EXPECT_TRUE(host_cr4 & X86_CR4_OSXMMEXCPT);
	EXPECT_FALSE(host_cr0 & (X86_CR0_TS | X86_CR0_EM));
	EXPECT_EQ(init_fpstate.regs.fxsave.cwd, 0x37f);
	EXPECT_EQ(init_fpstate.regs.fxsave.mxcsr, 0x1f80u);
}

TEST(Fpu, EveryComponentIsListedWithItsName)
{
	std::string log = boot_fpu(cpuid_amx_server);

	for (const char *line : {
		     "x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'\n",
		     "x86/fpu: Supporting XSAVE feature 0x002: 'SSE registers'\n",
		     "x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'\n",
		     "x86/fpu: Supporting XSAVE feature 0x020: 'AVX-512 opmask'\n",
		     "x86/fpu: Supporting XSAVE feature 0x040: 'AVX-512 Hi256'\n",
		     "x86/fpu: Supporting XSAVE feature 0x080: 'AVX-512 ZMM_Hi256'\n",
		     "x86/fpu: Supporting XSAVE feature 0x200: 'Protection Keys User registers'\n",
		     "x86/fpu: Supporting XSAVE feature 0x400: 'PASID state'\n",
		     "x86/fpu: Supporting XSAVE feature 0x800: 'Control-flow User registers'\n",
		     "x86/fpu: Supporting XSAVE feature 0x20000: 'AMX Tile config'\n",
		     "x86/fpu: Supporting XSAVE feature 0x40000: 'AMX Tile data'\n",
		     "x86/fpu: xstate_offset[18]: 2560, xstate_sizes[18]: 8192\n",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << line;
	EXPECT_EQ(log.find("0x100:"), std::string::npos) << "processor trace is never enabled";
}

/* Sizes and offsets of component sets the permission code asks for. */
TEST(Fpu, CalculatedSizesOfComponentSets)
{
	boot_fpu(cpuid_amx_server);

	EXPECT_EQ(xstate_calculate_size(XFEATURE_MASK_FPSSE, true), 576u);
	EXPECT_EQ(xstate_calculate_size(0, false), 576u);
	EXPECT_EQ(xstate_calculate_size(0x7, true), 832u);
	EXPECT_EQ(xstate_calculate_size(0x7, false), 832u);
	/* Tile data right after AVX: 832 rounded up to 64 is 832. */
	EXPECT_EQ(xstate_calculate_size(0x40007, true), 832u + 8192);
	/* After PKRU at 832 (8 bytes) it must move up to 896. */
	EXPECT_EQ(xstate_calculate_size(0x40207, true), 896u + 8192);
	EXPECT_EQ(xstate_calculate_size(0x40207, false), 2816u + 8192);
}

TEST(Fpu, CpuHasXfeaturesNamesTheHighestMissingComponent)
{
	const char *name = nullptr;

	boot_fpu(cpuid_qemu_max);
	EXPECT_TRUE(cpu_has_xfeatures(XFEATURE_MASK_YMM | XFEATURE_MASK_PKRU, &name));
	EXPECT_STREQ(name, "Protection Keys User registers");
	EXPECT_FALSE(cpu_has_xfeatures(XFEATURE_MASK_YMM | XFEATURE_MASK_AVX512, &name));
	EXPECT_STREQ(name, "AVX-512 ZMM_Hi256");
	EXPECT_FALSE(cpu_has_xfeatures(BIT_ULL(40), &name));
	EXPECT_STREQ(name, "unknown xstate feature");
	EXPECT_TRUE(cpu_has_xfeatures(XFEATURE_MASK_FP, nullptr));
}

/* A CPU whose FXSAVE reports no MXCSR mask allows all bits but
 * denormals-are-zero. */
TEST(Fpu, MxcsrMaskZeroMeansAllButDaz)
{
	boot_fpu(cpuid_qemu_max);
	EXPECT_EQ(mxcsr_feature_mask, 0xffffu);

	/* boot_fpu resets the register file: set the mask after it, boot
	 * the FPU alone once more. */
	host_fpu_set_mxcsr_mask(0);
	{
		LogCapture log;

		fpu__init_system();
		EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
	}
	EXPECT_EQ(mxcsr_feature_mask, 0xffbfu);
}

/* Leaves that do not add up disable XSAVE after a report. */
struct BrokenCase {
	const char *name;
	std::vector<cpuid_override> overrides;
	const char *message;
	bool dumps_leaves;
};

const BrokenCase broken_cases[] = {
	{"component_size", {{0xd, 2, 0x80, 0x240, 0, 0}}, "[AVX registers]: struct is 256 bytes, cpu state 128 bytes",
	 true},
	{"tile_bytes", {{0x1d, 1, 0x08002000, 0x00080040, 0x10, 0}},
	 "XFEATURE_XTILE_DATA: struct is 1024 bytes, cpu xtile 2048 bytes", true},
	{"tile_names", {{0x1d, 1, 0x04002000, 0x00100040, 0x10, 0}},
	 "XFEATURE_XTILE_DATA: calculated size is 16384 bytes, cpu state 8192 bytes", true},
	{"no_fp_sse", {{0xd, 0, 0x602e5, 0xa80, 0x2b00, 0}},
	 "x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x", false},
};

class Broken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(Broken, FallsBackToFxsave)
{
	const BrokenCase &c = GetParam();
	std::string log = boot_fpu(cpuid_amx_server, c.overrides);

	EXPECT_NE(log.find(c.message), std::string::npos) << log;
	EXPECT_EQ(log.find("CPUID[0d, 1c]: eax=") != std::string::npos, c.dumps_leaves) << log;
	EXPECT_EQ(log.find("Enabled xstate"), std::string::npos);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_XSAVE));
	EXPECT_FALSE(host_cr4 & X86_CR4_OSXSAVE);
	EXPECT_EQ(fpu_kernel_cfg.max_features, 0u);
	EXPECT_EQ(fpu_user_cfg.max_features, 0u);
	for (unsigned int size : {fpu_kernel_cfg.max_size, fpu_kernel_cfg.default_size, fpu_user_cfg.max_size,
				  fpu_user_cfg.default_size})
		EXPECT_EQ(size, 512u);
	EXPECT_EQ(init_fpstate.xfd, 0u);
	EXPECT_EQ(x86_task_fpu(current)->fpstate->size, 512u);
	EXPECT_EQ(x86_task_fpu(current)->fpstate->xfeatures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fpu, Broken, ::testing::ValuesIn(broken_cases),
			 [](const ::testing::TestParamInfo<BrokenCase> &info) { return info.param.name; });

/* The compacted size CPUID reports must be what the components add up to. */
TEST(Fpu, CompactedSizeMismatchFallsBack)
{
	std::string log;

	load_cpu(cpuid_intel_i7_8700);
	host_msr_set(MSR_IA32_XSS, 0);
	cr4_init_shadow();
	identify_boot_cpu_on_host();
	host_fpu_reset();
	/* No hook: sub-leaf 1 keeps its 0x440, which no compacted layout of
	 * these components has. */
	{
		LogCapture capture;

		fpu__init_system();
		log = capture.text();
	}
	EXPECT_NE(log.find("XSAVE consistency problem: size 960 != kernel_size 1088"), std::string::npos) << log;
	EXPECT_NE(log.find("CPUID[0d, 00]: eax=0000001f"), std::string::npos) << log;
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_XSAVE));
	EXPECT_EQ(fpu_kernel_cfg.max_size, 512u);
}

/* Turning XSAVES off on the command line leaves XSAVEC: still compacted,
 * but supervisor components are not managed and AMX is gone. */
TEST(Fpu, XsavecWithoutXsaves)
{
	std::string log = boot_fpu(cpuid_amx_server, {}, "clearcpuid=xsaves");

	EXPECT_NE(log.find("using 'compacted' format"), std::string::npos) << log;
	/* XFD and AMX depend on XSAVES and go with it. */
	EXPECT_EQ(fpu_kernel_cfg.max_features, 0x2e7u);
	EXPECT_EQ(fpu_kernel_cfg.max_size, 2440u);
	EXPECT_EQ(host_fpu_best_xsave(), XSAVE_COMPACT);
}

} // namespace

} // namespace xstate_test
