// Processor identification over recorded and hand-made CPUID dumps: the
// vendor, signature, name, address sizes, capability words, caches, TLBs
// and topology IDs each dump describes, and the vendor quirks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>

#include <arch/cpufeature.h>
#include <arch/cpufeatures.h>
#include <arch/processor.h>

#include "cpu_host.h"

namespace identify_test {

namespace {

#define MSR_UCODE_REV 0x8b

struct DumpCase {
	const char *name;
	const cpuid_row *rows;
	size_t n;
	u64 ucode_msr; /* MSR 0x8b: Intel keeps the revision high, AMD low */
	u32 apic_id;
	std::vector<cpuid_override> overrides;

	u8 vendor, family, model, stepping;
	int cpuid_level;
	u32 extended_level;
	const char *model_id;
	u8 phys_bits, virt_bits;
	unsigned int cache_size;
	u16 tlb[7]; /* i4k i2m i4m d4k d2m d4m d1g */
	u32 pkg_id, core_id, llc_id, l2c_id;
	std::vector<unsigned int> present, absent;
};

#define ROWS(dump) dump, sizeof(dump) / sizeof(dump[0])
constexpr u32 ANY = ~0U;

std::vector<DumpCase> dump_cases()
{
	return {
		{"qemu64", ROWS(cpuid_qemu_qemu64), 0, 0, {},
		 X86_VENDOR_AMD, 0xf, 0x6b, 1, 0xd, 0x8000000a, "QEMU Virtual CPU version 2.5+",
		 40, 48, 512, {512, 255, 127, 512, 255, 127, 0}, 0, ANY, ANY, ANY,
		 {X86_FEATURE_FPU, X86_FEATURE_SSE2, X86_FEATURE_PNI, X86_FEATURE_CX16,
		  X86_FEATURE_HYPERVISOR, X86_FEATURE_LM, X86_FEATURE_SYSCALL, X86_FEATURE_NX,
		  X86_FEATURE_K8, X86_FEATURE_CPUID, X86_FEATURE_NOPL, X86_FEATURE_ALWAYS},
		 {X86_FEATURE_SSE4_2, X86_FEATURE_AVX, X86_FEATURE_X2APIC, X86_FEATURE_SMEP,
		  X86_FEATURE_FRED}},
		{"max", ROWS(cpuid_qemu_max), 0, 0, {},
		 X86_VENDOR_AMD, 0xf, 0x6b, 1, 0xd, 0x8000000a, "QEMU TCG CPU version 2.5+",
		 40, 57, 512, {512, 255, 127, 512, 255, 127, 0}, 0, ANY, ANY, ANY,
		 {X86_FEATURE_SSE4_2, X86_FEATURE_AVX, X86_FEATURE_AVX2, X86_FEATURE_SMEP, X86_FEATURE_SVM,
		  X86_FEATURE_SMAP, X86_FEATURE_FSGSBASE, X86_FEATURE_ERMS, X86_FEATURE_UMIP,
		  X86_FEATURE_PKU, X86_FEATURE_XSAVE},
		 /* 5-level paging is off on the host: la57 goes. */
		 {X86_FEATURE_LA57, X86_FEATURE_X2APIC}},
		{"intel_i7_8700", ROWS(cpuid_intel_i7_8700), 0xdeULL << 32, 0x13,
		 {{0x1, 0, 0x000906ea, 0x13100800, 0x7ffafbff, 0xbfebfbff},
		  {0xb, 0, 0x00000001, 0x00000002, 0x00000100, 0x13},
		  {0xb, 1, 0x00000004, 0x0000000c, 0x00000201, 0x13}},
		 X86_VENDOR_INTEL, 6, 0x9e, 10, 0x16, 0x80000008,
		 "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 39, 48, 12288,
		 /* 0xb5, 0x76 | 0x03, 0x63; ECX's 0xc1 is ignored */
		 {64, 8, 8, 64, 32, 32, 4},
		 /* SMT shift 1, core shift 4; the cache IDs are the APIC ID
		  * without the bits of the threads sharing (16 for L3, 2 for L2) */
		 1, 1, 0x10, 0x12,
		 {X86_FEATURE_AVX2, X86_FEATURE_SSE4_2, X86_FEATURE_IBRS, X86_FEATURE_IBPB,
		  X86_FEATURE_STIBP, X86_FEATURE_XSAVES},
		 {X86_FEATURE_HYPERVISOR, X86_FEATURE_K8}},
		{"amd_zen2", ROWS(cpuid_amd_zen2), 0x08701033, 9,
		 {{0x1, 0, 0x00870f10, 0x09100800, 0x7ed8320b, 0x178bfbff},
		  {0x8000001e, 0, 9, 0x00000100, 0, 0}},
		 X86_VENDOR_AMD, 0x17, 0x71, 0, 0x10, 0x8000001f,
		 "AMD Ryzen 7 3700X 8-Core Processor", 48, 48, 512,
		 /* the L2 TLBs of leaf 0x80000006; large pages from its EAX */
		 {1024, 1024, 512, 2048, 2048, 1024, 0},
		 /* SMT shift 1 from 0x8000001e, core shift 4 from 0x80000008;
		  * L3 shared by 8 threads */
		 0, 4, 1, ANY,
		 {X86_FEATURE_AVX2, X86_FEATURE_SHA_NI, X86_FEATURE_TOPOEXT, X86_FEATURE_ZEN2,
		  X86_FEATURE_XSAVEC},
		 /* erratum 1386: no fixed microcode for this model; memory
		  * encryption is not enabled in SYSCFG */
		 {X86_FEATURE_XSAVES, X86_FEATURE_SME, X86_FEATURE_SEV, X86_FEATURE_HYPERVISOR}},
	};
}

/* Test lists name a case by its name, not by its bytes. */
void PrintTo(const DumpCase &d, std::ostream *os) { *os << d.name; }

class IdentifyDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(IdentifyDump, DecodesWhatTheDumpDescribes)
{
	const DumpCase &d = GetParam();

	load_cpu(d.rows, d.n, {}, d.apic_id);
	for (const cpuid_override &o : d.overrides)
		host_cpuid_set(o.leaf, o.subleaf, o.eax, o.ebx, o.ecx, o.edx);
	host_msr_set_read_only(MSR_UCODE_REV, d.ucode_msr);

	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

	EXPECT_EQ(c->x86_vendor, d.vendor);
	EXPECT_EQ(c->x86, d.family);
	EXPECT_EQ(c->x86_model, d.model);
	EXPECT_EQ(c->x86_stepping, d.stepping);
	EXPECT_EQ(c->cpuid_level, d.cpuid_level);
	EXPECT_EQ(c->extended_cpuid_level, d.extended_level);
	EXPECT_STREQ(c->x86_model_id, d.model_id);
	EXPECT_EQ(c->x86_phys_bits, d.phys_bits);
	EXPECT_EQ(c->x86_virt_bits, d.virt_bits);
	EXPECT_EQ(c->x86_clflush_size, 64);
	EXPECT_EQ(c->x86_cache_size, d.cache_size);

	const u16 tlb[7] = {tlb_lli_4k, tlb_lli_2m, tlb_lli_4m, tlb_lld_4k,
			    tlb_lld_2m, tlb_lld_4m, tlb_lld_1g};
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(tlb[i], d.tlb[i]) << "TLB counter " << i;

	EXPECT_EQ(c->topo.apicid, d.apic_id);
	if (d.pkg_id != ANY) {
		EXPECT_EQ(c->topo.pkg_id, d.pkg_id);
	}
	if (d.core_id != ANY) {
		EXPECT_EQ(c->topo.core_id, d.core_id);
	}
	if (d.llc_id != ANY) {
		EXPECT_EQ(c->topo.llc_id, d.llc_id);
	}
	if (d.l2c_id != ANY) {
		EXPECT_EQ(c->topo.l2c_id, d.l2c_id);
	}

	for (unsigned int f : d.present)
		EXPECT_TRUE(cpu_has(c, f)) << x86_cap_flags[f];
	for (unsigned int f : d.absent)
		EXPECT_FALSE(cpu_has(c, f)) << (x86_cap_flags[f] ? x86_cap_flags[f] : "?");
}

INSTANTIATE_TEST_SUITE_P(Dumps, IdentifyDump, ::testing::ValuesIn(dump_cases()),
			 [](const auto &info) { return std::string(info.param.name); });

// A maximum extended leaf without 0x8000 in its upper half means there are
// no extended leaves at all.
TEST(Identify, BadExtendedLevelDropsTheExtendedWords)
{
	load_cpu(cpuid_intel_i7_8700, {{0x80000000, 0, 0x00000001, 0, 0, 0}});
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

	EXPECT_EQ(c->extended_cpuid_level, 0u);
	EXPECT_EQ(c->x86_capability[CPUID_8000_0001_EDX], 0u);
	EXPECT_FALSE(cpu_has(c, X86_FEATURE_LM));
	/* No name leaves either: the family and model stand in. */
	EXPECT_STREQ(c->x86_model_id, "06/9e");
}

// Name strings: leading and trailing blanks go, a name of only blanks keeps
// one blank, and an empty name becomes the family and model.
TEST(Identify, ModelNameTrimming)
{
	const u32 blanks = 0x20202020;
	struct {
		u32 regs[12];
		const char *expect;
	} cases[] = {
		/* "  Intel(R)  " */
		{{0x6e492020, 0x286c6574, 0x20202952}, "Intel(R)"},
		{{blanks, blanks, blanks, blanks, blanks, blanks, blanks, blanks, blanks, blanks,
		  blanks, 0x00202020},
		 " "},
		{{}, "06/9e"},
	};

	for (auto &tc : cases) {
		load_cpu(cpuid_intel_i7_8700,
			 {{0x80000002, 0, tc.regs[0], tc.regs[1], tc.regs[2], tc.regs[3]},
			  {0x80000003, 0, tc.regs[4], tc.regs[5], tc.regs[6], tc.regs[7]},
			  {0x80000004, 0, tc.regs[8], tc.regs[9], tc.regs[10], tc.regs[11]}});
		EXPECT_STREQ(identify_boot_cpu_on_host()->x86_model_id, tc.expect);
	}
}

// monitor needs leaf 5: with a maximum basic leaf of 4 it is cleared, and
// the full pass names the missing level.
TEST(Identify, FeatureWithoutItsLeafIsFiltered)
{
	LogCapture log;

	load_cpu(cpuid_qemu_max, {{0x0, 0, 0x4, 0x68747541, 0x444d4163, 0x69746e65}});
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

	EXPECT_FALSE(cpu_has(c, X86_FEATURE_MONITOR));
	EXPECT_NE(log.text().find("CPU: CPU feature monitor disabled, no CPUID level 0x5\n"),
		  std::string::npos)
		<< log.text();
}

TEST(Identify, ClearcpuidNamesNumbersAndUnknownWords)
{
	LogCapture log;

	load_cpu(cpuid_qemu_max);
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host("clearcpuid=9999,sse4_2,foo,294");

	EXPECT_FALSE(cpu_has(c, X86_FEATURE_SSE4_2));
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_PNI));
	EXPECT_TRUE(test_bit(294, (unsigned long *)cpu_caps_cleared));
	EXPECT_NE(log.text().find("Clearing CPUID bits: sse4_2 (unknown: foo) 9:6\n"),
		  std::string::npos)
		<< log.text();
	EXPECT_TRUE(tainted_mask & (1UL << TAINT_CPU_OUT_OF_SPEC));
}

// FRED stays off unless asked for with "fred=on".
TEST(Identify, FredOnlyOnRequest)
{
	/* Leaf 7 with sub-leaf 1: fred, lkgs and wrmsrns (fred needs both). */
	const cpuid_override leaf7 = {0x7, 0, 1, 0x01d843a9, 0x8001021c, 0};
	const cpuid_override fred = {0x7, 1, 7u << 17, 0, 0, 0};

	load_cpu(cpuid_qemu_max, {leaf7, fred});
	EXPECT_FALSE(cpu_has(identify_boot_cpu_on_host(), X86_FEATURE_FRED));
	load_cpu(cpuid_qemu_max, {leaf7, fred});
	EXPECT_TRUE(cpu_has(identify_boot_cpu_on_host("fred=on"), X86_FEATURE_FRED));
}

// Clearing a feature clears everything built on it, and nothing else.
TEST(Identify, ClearingXsaveTakesItsDependents)
{
	load_cpu(cpuid_intel_i7_8700);
	host_msr_set_read_only(MSR_UCODE_REV, 0xdeULL << 32);
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host("clearcpuid=xsave");

	for (unsigned int f : {X86_FEATURE_XSAVE, X86_FEATURE_AVX, X86_FEATURE_AVX2, X86_FEATURE_FMA,
			       X86_FEATURE_XSAVES, X86_FEATURE_XSAVEC, X86_FEATURE_XSAVEOPT,
			       X86_FEATURE_MPX})
		EXPECT_FALSE(cpu_has(c, f)) << x86_cap_flags[f];
	for (unsigned int f : {X86_FEATURE_AVX512F, X86_FEATURE_VAES, X86_FEATURE_PKU,
			       X86_FEATURE_ENQCMD, X86_FEATURE_AMX_TILE})
		EXPECT_TRUE(test_bit(f, (unsigned long *)cpu_caps_cleared)) << x86_cap_flags[f];
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_SSE2));
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_SSE4_2));
}

TEST(Identify, ClearingFpuTakesTheSimdWords)
{
	load_cpu(cpuid_qemu_max);
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host("clearcpuid=fpu");

	for (unsigned int f : {X86_FEATURE_FPU, X86_FEATURE_FXSR, X86_FEATURE_MMX, X86_FEATURE_SSE,
			       X86_FEATURE_SSE2, X86_FEATURE_PNI, X86_FEATURE_SSSE3,
			       X86_FEATURE_SSE4_2, X86_FEATURE_AVX, X86_FEATURE_AVX2})
		EXPECT_FALSE(cpu_has(c, f)) << x86_cap_flags[f];
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_CX16));
}

// A processor whose microcode leaves speculation control broken loses it,
// unless it runs under a hypervisor, which handles it.
TEST(Identify, IntelBadSpectreMicrocode)
{
	struct {
		u32 ucode;
		bool hypervisor;
		bool keeps;
	} cases[] = {{0x80, false, false}, {0x80, true, true}, {0x81, false, true}};

	for (auto &tc : cases) {
		LogCapture log;

		load_cpu(cpuid_intel_i7_8700,
			 {{0x1, 0, 0x000806e9, 0x00100800, 0x7ffafbff | (tc.hypervisor ? 1u << 31 : 0),
			   0xbfebfbff}});
		host_msr_set_read_only(MSR_UCODE_REV, (u64)tc.ucode << 32);
		struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

		EXPECT_EQ(c->x86_model, 0x8e);
		EXPECT_EQ(c->microcode, tc.ucode);
		for (unsigned int f : {X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP,
				       X86_FEATURE_SPEC_CTRL, X86_FEATURE_INTEL_STIBP, X86_FEATURE_SSBD})
			EXPECT_EQ(cpu_has(c, f), tc.keeps) << x86_cap_flags[f] << " ucode " << tc.ucode;
		EXPECT_EQ(log.text().find("Intel Spectre v2 broken microcode detected; disabling "
					  "Speculation Control\n") != std::string::npos,
			  !tc.keeps);
	}
}

// Zen 2's Zenbleed workaround: DE_CFG bit 9 is set below the fixed
// microcode (with a notice) and cleared from it on.
TEST(Identify, ZenbleedFollowsTheMicrocode)
{
	for (u32 ucode : {0x08701021u, 0x08701033u}) {
		LogCapture log;
		u64 de_cfg;

		load_cpu(cpuid_amd_zen2);
		host_msr_set_read_only(MSR_UCODE_REV, ucode);
		host_msr_set(MSR_AMD64_DE_CFG, ucode == 0x08701033u ? 1u << 9 : 0);
		identify_boot_cpu_on_host();

		ASSERT_TRUE(host_msr_get(MSR_AMD64_DE_CFG, &de_cfg));
		bool old = ucode < 0x08701033u;
		EXPECT_EQ(!!(de_cfg & (1u << 9)), old) << std::hex << ucode;
		EXPECT_EQ(log.text().find("Zenbleed: ") != std::string::npos, old);
	}
}

// With memory encryption enabled in SYSCFG and the SMM lock set, sev stays
// and the encryption bits cost physical address bits; the kernel itself
// does not encrypt, so sme goes.
TEST(Identify, MemoryEncryptionReducesPhysicalBits)
{
	load_cpu(cpuid_amd_zen2);
	host_msr_set_read_only(MSR_UCODE_REV, 0x08701033);
	host_msr_set(MSR_K8_SYSCFG, 1u << 23);
	host_msr_set(MSR_K7_HWCR, 1);
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

	EXPECT_EQ(c->x86_phys_bits, 48 - 5);
	EXPECT_FALSE(cpu_has(c, X86_FEATURE_SME));
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_SEV));
}

// A family-0x17 model outside every Zen range gets a warning and no
// generation bit.
TEST(Identify, UnknownZenModelWarns)
{
	LogCapture log;

	load_cpu(cpuid_amd_zen2, {{0x1, 0, 0x00880f50, 0x00100800, 0x7ed8320b, 0x178bfbff}});
	host_msr_set_read_only(MSR_UCODE_REV, 0x08701033);
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

	EXPECT_EQ(c->x86_model, 0x85);
	EXPECT_NE(log.text().find("Family 0x17, model: 0x85??\n"), std::string::npos) << log.text();
	for (unsigned int f : {X86_FEATURE_ZEN1, X86_FEATURE_ZEN2, X86_FEATURE_ZEN3, X86_FEATURE_ZEN4})
		EXPECT_FALSE(cpu_has(c, f));
}

// The leaf-0x80000022 row of the scattered table applies only when the
// maximum extended leaf reaches it.
TEST(Identify, ScatteredRowBeyondTheExtendedLevelIsSkipped)
{
	for (u32 level : {0x80000021u, 0x80000022u}) {
		load_cpu(cpuid_amd_zen2, {{0x80000000, 0, level, 0x68747541, 0x444d4163, 0x69746e65},
					  {0x80000022, 0, 1, 0, 0, 0}});
		host_msr_set_read_only(MSR_UCODE_REV, 0x08701033);
		EXPECT_EQ(cpu_has(identify_boot_cpu_on_host(), X86_FEATURE_PERFMON_V2),
			  level == 0x80000022u);
	}
}

} // namespace

#undef MSR_UCODE_REV
#undef ROWS

} // namespace identify_test
