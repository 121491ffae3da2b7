// The smaller vendors' set-up, control-register pinning and the match
// tables, over small hand-made processors.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>

#include <arch/cpufeature.h>
#include <arch/cpufeatures.h>

#include "cpu_host.h"

namespace vendors_test {

namespace {


/* CentaurHauls, family 6 model 0xf stepping 2, with the Centaur leaves. */
constexpr cpuid_row centaur_cpu[] = {
	{0x00000000, 0, 0x0000000a, 0x746e6543, 0x736c7561, 0x48727561},
	{0x00000001, 0, 0x000006f2, 0x00010800, 0x00000201, 0x078bfbff},
	{0x80000000, 0, 0x80000008, 0, 0, 0},
	{0x80000001, 0, 0, 0, 0x00000001, 0x20100800},
	{0x80000008, 0, 0x00003024, 0, 0, 0},
	{0xc0000000, 0, 0xc0000001, 0, 0, 0},
	/* ACE (bit 6) and RNG (bit 2) present, neither enabled */
	{0xc0000001, 0, 0, 0, 0, 0x00000044},
};

/* Centaur's units report themselves enabled once their MSR bits are set. */
bool centaur_units(unsigned int leaf, unsigned int subleaf, unsigned int regs[4])
{
	u64 fcr = 0, rng = 0;

	if (leaf != 0xc0000001)
		return false;
	host_msr_get(MSR_VIA_FCR, &fcr);
	host_msr_get(MSR_VIA_RNG, &rng);
	regs[0] = regs[1] = regs[2] = 0;
	regs[3] = 0x44 | (fcr & (1u << 28) ? 0x80 : 0) | (rng & (1u << 6) ? 0x08 : 0);
	return true;
}

TEST(Vendors, CentaurEnablesAceAndRng)
{
	LogCapture log;

	load_cpu(centaur_cpu);
	host_cpuid_set_hook(centaur_units);
	host_msr_set(MSR_VIA_FCR, 0);
	host_msr_set(MSR_VIA_RNG, 0);
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();
	u64 fcr, rng;

	EXPECT_EQ(c->x86_vendor, X86_VENDOR_CENTAUR);
	ASSERT_TRUE(host_msr_get(MSR_VIA_FCR, &fcr));
	ASSERT_TRUE(host_msr_get(MSR_VIA_RNG, &rng));
	EXPECT_TRUE(fcr & (1u << 28));
	EXPECT_TRUE(rng & (1u << 6));
	/* Word 5 is read again after enabling. */
	EXPECT_EQ(c->x86_capability[CPUID_C000_0001_EDX], 0xccu);
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_ACE_EN));
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_RNG_EN));
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_REP_GOOD));
	EXPECT_EQ(c->x86_cache_alignment, 2 * c->x86_clflush_size);
	const std::string &text = log.text();
	size_t ace = text.find("CPU: Enabled ACE h/w crypto\n");
	EXPECT_NE(ace, std::string::npos) << text;
	EXPECT_EQ(text.find("CPU: Enabled ACE h/w crypto\n", ace + 1), std::string::npos);
	EXPECT_NE(text.find("CPU: Enabled h/w RNG\n"), std::string::npos) << text;
}

// A Zhaoxin processor without leaves above 0xC0000000 keeps word 5 empty
// but still copies strings fast.
TEST(Vendors, ZhaoxinWithoutCentaurLeaves)
{
	load_cpu(centaur_cpu, {{0x0, 0, 0xa, 0x68532020, 0x20206961, 0x68676e61},
			       {0x1, 0, 0x000007b1, 0x00010800, 0x00000201, 0x078bfbff},
			       {0xc0000000, 0, 0xc0000000, 0, 0, 0}});
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

	EXPECT_EQ(c->x86_vendor, X86_VENDOR_ZHAOXIN);
	EXPECT_EQ(c->x86_capability[CPUID_C000_0001_EDX], 0u);
	EXPECT_TRUE(cpu_has(c, X86_FEATURE_REP_GOOD));
}

/* HygonGenuine family 0x18 model 0 stepping 1. */
constexpr cpuid_row hygon_cpu[] = {
	{0x00000000, 0, 0x0000000d, 0x6f677948, 0x656e6975, 0x6e65476e},
	{0x00000001, 0, 0x00900f01, 0x00100800, 0x76d8320b, 0x178bfbff},
	{0x80000000, 0, 0x80000008, 0x6f677948, 0x656e6975, 0x6e65476e},
	{0x80000001, 0, 0x00900f01, 0, 0x35c233ff, 0x2fd3fbff},
	{0x80000006, 0, 0x48006400, 0x68006400, 0x02006140, 0x00808140},
	{0x80000008, 0, 0x00003030, 0, 0x0000400f, 0},
};

// Hygon models 0-3 space their packages 64 APIC IDs apart: the core
// domain's shift becomes 6, and the package domain moves with it.
TEST(Vendors, HygonPackagesAre64ApicIdsApart)
{
	load_cpu(hygon_cpu, {{0x1, 0, 0x00900f01, 0x45100800, 0x76d8320b, 0x178bfbff},
			     {0x8000001e, 0, 0x45, 0, 0, 0}},
		 0x45);
	struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

	EXPECT_EQ(c->topo.apicid, 0x45u);
	EXPECT_EQ(c->topo.pkg_id, 1u);
	EXPECT_EQ(c->topo.core_id, 5u);
	/* L3 IDs count 8 APIC IDs each. */
	EXPECT_EQ(c->topo.llc_id, 0x45u >> 3);
}

// The store-bypass control through LS_CFG is taken only when the MSR
// exists: a hypervisor that hides it leaves both bits clear.
TEST(Vendors, HygonLsCfgOnlyWhenReadable)
{
	for (bool readable : {false, true}) {
		load_cpu(hygon_cpu);
		if (readable)
			host_msr_set(MSR_AMD64_LS_CFG, 0x1234);
		struct cpuinfo_x86 *c = identify_boot_cpu_on_host();

		EXPECT_EQ(c->x86_vendor, X86_VENDOR_HYGON);
		EXPECT_EQ(c->x86, 0x18);
		EXPECT_EQ(cpu_has(c, X86_FEATURE_LS_CFG_SSBD), readable);
		EXPECT_EQ(cpu_has(c, X86_FEATURE_SSBD), readable);
		if (readable) {
			EXPECT_EQ(x86_amd_ls_cfg_base, 0x1234u);
			EXPECT_EQ(x86_amd_ls_cfg_ssbd_mask, 1ULL << 10);
		}
	}
}

// Once pinned, SMEP cannot be written off: the write is repaired and one
// warning names the bit.
TEST(Vendors, PinnedCr4BitsComeBack)
{
	LogCapture log;

	load_cpu(cpuid_qemu_max);
	identify_boot_cpu_on_host();
	ASSERT_TRUE(host_cr4 & X86_CR4_SMEP);
	setup_cr_pinning();

	native_write_cr4(host_cr4 & ~X86_CR4_SMEP);
	EXPECT_TRUE(host_cr4 & X86_CR4_SMEP);
	native_write_cr4(host_cr4 & ~X86_CR4_SMEP);
	EXPECT_TRUE(host_cr4 & X86_CR4_SMEP);

	const std::string &text = log.text();
	size_t first = text.find("pinned CR4 bits changed: 0x100000!?");
	EXPECT_NE(first, std::string::npos) << text;
	EXPECT_EQ(text.find("pinned CR4 bits changed", first + 1), std::string::npos);
}

// Match tables: the first matching row wins, wildcards match anything, and
// an all-wildcard row matches every processor.
TEST(Vendors, MatchTables)
{
	static const struct x86_cpu_id table[] = {
		X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x9e), (void *)1),
		{.vendor = X86_VENDOR_AMD, .family = 0x17, .model = X86_MODEL_ANY,
		 .steppings = X86_STEPPING_ANY, .feature = X86_FEATURE_ANY,
		 .flags = X86_CPU_ID_FLAG_ENTRY_VALID, .driver_data = 2},
		X86_MATCH_FEATURE(X86_FEATURE_SVM, (void *)3),
		{},
	};
	static const struct x86_cpu_id everything[] = {
		{.vendor = X86_VENDOR_ANY, .family = X86_FAMILY_ANY, .model = X86_MODEL_ANY,
		 .steppings = X86_STEPPING_ANY, .feature = X86_FEATURE_ANY,
		 .flags = X86_CPU_ID_FLAG_ENTRY_VALID, .driver_data = 9},
		{},
	};
	struct {
		const cpuid_row *rows;
		size_t n;
		unsigned long expect;
	} cases[] = {
		{cpuid_intel_i7_8700, sizeof(cpuid_intel_i7_8700) / sizeof(cpuid_row), 1},
		{cpuid_amd_zen2, sizeof(cpuid_amd_zen2) / sizeof(cpuid_row), 2},
		{cpuid_qemu_max, sizeof(cpuid_qemu_max) / sizeof(cpuid_row), 3},
		{cpuid_qemu_qemu64, sizeof(cpuid_qemu_qemu64) / sizeof(cpuid_row), 3},
		{centaur_cpu, sizeof(centaur_cpu) / sizeof(cpuid_row), 0},
	};

	for (auto &tc : cases) {
		load_cpu(tc.rows, tc.n);
		identify_boot_cpu_on_host();
		const struct x86_cpu_id *m = x86_match_cpu(table);

		EXPECT_EQ(m ? m->driver_data : 0, tc.expect);
		ASSERT_NE(x86_match_cpu(everything), nullptr);
		EXPECT_EQ(x86_match_cpu(everything)->driver_data, 9u);
	}
}

} // namespace

} // namespace vendors_test
