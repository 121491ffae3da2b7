// Intel processor set-up: errata and firmware corrections of the capability
// words, TLB descriptors, feature MSRs, and split-lock and bus-lock
// detection.
#define pr_fmt(fmt) fmt

#include <initializer_list>

#include <arch/cmdline.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/setup.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/percpu.h>
#include <korvu/signal.h>
#include <korvu/string.h>

#define INTEL_VFM(model) VFM_MAKE(X86_VENDOR_INTEL, 6, model)

extern "C" {

enum split_lock_detect_state sld_state = sld_off;
bool ring3mwait_disabled;
/* The bus-lock rate of "ratelimit:N": N per second. */
unsigned int bld_ratelimit_burst;
unsigned int sysctl_sld_mitigate = 1;
static bool cpu_model_supports_sld;
static u64 msr_test_ctrl_cache;

/* The value last written to MSR_MISC_FEATURES_ENABLES. */
DEFINE_PER_CPU(u64, msr_misc_features_shadow);

} // extern "C"

/* Microcode revisions up to which speculation control is broken. */
static const struct {
	u32 vfm;
	u8 stepping;
	u32 microcode;
} spectre_bad_microcodes[] = {
	{INTEL_VFM(0x9e), 0x0b, 0x80},	     {INTEL_VFM(0x9e), 0x0a, 0x80},
	{INTEL_VFM(0x9e), 0x09, 0x80},	     {INTEL_VFM(0x8e), 0x0a, 0x80},
	{INTEL_VFM(0x8e), 0x09, 0x80},	     {INTEL_VFM(0x55), 0x03, 0x0100013e},
	{INTEL_VFM(0x55), 0x04, 0x0200003c}, {INTEL_VFM(0x3d), 0x04, 0x28},
	{INTEL_VFM(0x47), 0x01, 0x1b},	     {INTEL_VFM(0x56), 0x02, 0x14},
	{INTEL_VFM(0x56), 0x03, 0x07000011}, {INTEL_VFM(0x4f), 0x01, 0x0b000025},
	{INTEL_VFM(0x45), 0x01, 0x21},	     {INTEL_VFM(0x46), 0x01, 0x18},
	{INTEL_VFM(0x3c), 0x03, 0x23},	     {INTEL_VFM(0x3f), 0x02, 0x3b},
	{INTEL_VFM(0x3f), 0x04, 0x10},	     {INTEL_VFM(0x3e), 0x04, 0x42a},
	{INTEL_VFM(0x2d), 0x06, 0x61b},	     {INTEL_VFM(0x2d), 0x07, 0x712},
};

static bool bad_spectre_microcode(struct cpuinfo_x86 *c)
{
	/* A hypervisor may hide the real microcode revision. */
	if (cpu_has(c, X86_FEATURE_HYPERVISOR))
		return false;
	for (const auto &m : spectre_bad_microcodes)
		if (c->x86_vfm == m.vfm && c->x86_stepping == m.stepping)
			return c->microcode <= m.microcode;
	return false;
}

/* The running microcode: write 0, run CPUID 1, read the high half. */
static u32 intel_get_microcode_revision(void)
{
	u32 rev, dummy;

	native_write_msr(MSR_IA32_UCODE_REV, 0, 0);
	(void)cpuid_eax(1);
	rdmsr(MSR_IA32_UCODE_REV, dummy, rev);
	return rev;
}

static bool in_models(u8 model, std::initializer_list<u8> models)
{
	for (u8 m : models)
		if (m == model)
			return true;
	return false;
}

extern "C" void intel_unlock_cpuid_leafs(struct cpuinfo_x86 *c)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return;
	if (c->x86 < 6 || (c->x86 == 6 && c->x86_model < 0xd))
		return;
	/* The firmware may limit CPUID to leaf 2, hiding most features. */
	if (msr_clear_bit(MSR_IA32_MISC_ENABLE, MSR_IA32_MISC_ENABLE_LIMIT_CPUID_BIT) > 0)
		c->cpuid_level = cpuid_eax(0);
}

static void detect_tme_early(struct cpuinfo_x86 *c)
{
	u64 tme_activate;
	int keyid_bits;

	rdmsrl(MSR_IA32_TME_ACTIVATE, tme_activate);
	if ((tme_activate & 3) != 3) {
		pr_info_once("x86/tme: not enabled by BIOS\n");
		clear_cpu_cap(c, X86_FEATURE_TME);
		return;
	}
	pr_info_once("x86/tme: enabled by BIOS\n");
	keyid_bits = (tme_activate >> 32) & 0xf;
	if (keyid_bits) {
		/* Key IDs take physical address bits. */
		c->x86_phys_bits -= keyid_bits;
		pr_info_once("x86/mktme: BIOS enabled: x86_phys_bits reduced by %d\n", keyid_bits);
	}
}

extern "C" void early_init_intel(struct cpuinfo_x86 *c)
{
	u64 misc_enable;

	if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64))
		c->microcode = intel_get_microcode_revision();

	if ((cpu_has(c, X86_FEATURE_SPEC_CTRL) || cpu_has(c, X86_FEATURE_INTEL_STIBP) ||
	     cpu_has(c, X86_FEATURE_IBRS) || cpu_has(c, X86_FEATURE_IBPB) ||
	     cpu_has(c, X86_FEATURE_STIBP)) &&
	    bad_spectre_microcode(c)) {
		pr_warn("Intel Spectre v2 broken microcode detected; disabling Speculation Control\n");
		setup_clear_cpu_cap(X86_FEATURE_IBRS);
		setup_clear_cpu_cap(X86_FEATURE_IBPB);
		setup_clear_cpu_cap(X86_FEATURE_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_MSR_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_INTEL_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SSBD);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL_SSBD);
	}

	/* Atom erratum AAE44: large pages may be corrupted. */
	if (c->x86_vfm == INTEL_VFM(0x1c) && c->x86_stepping <= 2 && c->microcode < 0x20e) {
		pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
		clear_cpu_cap(c, X86_FEATURE_PSE);
	}

	set_cpu_cap(c, X86_FEATURE_SYSENTER32);

	if (c->x86 == 0xf && c->x86_model == 0x03 && (c->x86_stepping == 0x3 || c->x86_stepping == 0x4))
		c->x86_phys_bits = 36;

	/* An invariant TSC. */
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}

	if (c->x86 == 6 && in_models(c->x86_model, {0x27, 0x35, 0x4a, 0x75}))
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);

	/* PAT is broken on the first P6 models. */
	if (c->x86 == 6 && c->x86_model >= 1 && c->x86_model <= 0xe)
		clear_cpu_cap(c, X86_FEATURE_PAT);

	/* Fast string operations may have been disabled by the firmware. */
	if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd)) {
		rdmsrl(MSR_IA32_MISC_ENABLE, misc_enable);
		if (!(misc_enable & (1ULL << MSR_IA32_MISC_ENABLE_FAST_STRING_BIT))) {
			pr_info("Disabled fast string operations\n");
			setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
			setup_clear_cpu_cap(X86_FEATURE_ERMS);
		}
	}

	/* Pentium erratum: global pages are unreliable. */
	if (c->x86 == 5 && c->x86_model == 9) {
		pr_info("Disabling PGE capability bit\n");
		setup_clear_cpu_cap(X86_FEATURE_PGE);
	}

	/* Self-snoop is not reliable on these models. */
	if (c->x86 == 6 && in_models(c->x86_model, {0x0e, 0x0f, 0x16, 0x17, 0x1a, 0x1d, 0x1e,
						    0x1f, 0x25, 0x2a, 0x2c, 0x2e}))
		setup_clear_cpu_cap(X86_FEATURE_SS);

	if (cpu_has(c, X86_FEATURE_TME))
		detect_tme_early(c);
}

extern "C" void bsp_init_intel(struct cpuinfo_x86 *c) { resctrl_cpu_detect(c); }

/* Split-lock detection on or off on this processor. */
static void sld_update_msr(bool on)
{
	u64 test_ctrl_val = msr_test_ctrl_cache;

	if (on)
		test_ctrl_val |= 1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT;
	wrmsrl(MSR_TEST_CTRL, test_ctrl_val);
}

static bool split_lock_verify_msr(bool on)
{
	u64 ctrl, tmp;

	if (rdmsrl_safe(MSR_TEST_CTRL, &ctrl))
		return false;
	if (on)
		ctrl |= 1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT;
	else
		ctrl &= ~(1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT);
	if (wrmsrl_safe(MSR_TEST_CTRL, ctrl))
		return false;
	rdmsrl(MSR_TEST_CTRL, tmp);
	return ctrl == tmp;
}

static void split_lock_init(void)
{
	/* With a bus-lock rate limit, #AC detection stays off. */
	if (sld_state == sld_ratelimit) {
		split_lock_verify_msr(false);
		return;
	}
	if (cpu_model_supports_sld)
		sld_update_msr(sld_state != sld_off);
}

static void bus_lock_init(void)
{
	u64 val;

	if (!boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT))
		return;
	rdmsrl(MSR_IA32_DEBUGCTLMSR, val);
	/* #AC catches split locks first; #DB then only adds noise. */
	if ((boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT) &&
	     (sld_state == sld_warn || sld_state == sld_fatal)) ||
	    sld_state == sld_off)
		val &= ~DEBUGCTLMSR_BUS_LOCK_DETECT;
	else
		val |= DEBUGCTLMSR_BUS_LOCK_DETECT;
	wrmsrl(MSR_IA32_DEBUGCTLMSR, val);
}

static void init_intel_misc_features(struct cpuinfo_x86 *c)
{
	u64 msr;

	if (rdmsrl_safe(MSR_MISC_FEATURES_ENABLES, &msr))
		return;
	this_cpu_write(msr_misc_features_shadow, 0ULL);

	if (!rdmsrl_safe(MSR_PLATFORM_INFO, &msr) &&
	    (msr & (1ULL << MSR_PLATFORM_INFO_CPUID_FAULT_BIT)))
		set_cpu_cap(c, X86_FEATURE_CPUID_FAULT);

	/* MONITOR/MWAIT from user mode on the Xeon Phi models. */
	if (!ring3mwait_disabled &&
	    (c->x86_vfm == INTEL_VFM(0x57) || c->x86_vfm == INTEL_VFM(0x85))) {
		set_cpu_cap(c, X86_FEATURE_RING3MWAIT);
		this_cpu_write(msr_misc_features_shadow,
			       this_cpu_read(msr_misc_features_shadow) |
				       (1ULL << MSR_MISC_FEATURES_ENABLES_RING3MWAIT_BIT));
		if (c == &boot_cpu_data)
			elf_hwcap2 |= 1;
	}
	wrmsrl(MSR_MISC_FEATURES_ENABLES, this_cpu_read(msr_misc_features_shadow));
}

static int __init ring3mwait_disable(char *__unused)
{
	ring3mwait_disabled = true;
	return 1;
}
__setup("ring3mwait=disable", ring3mwait_disable);

extern "C" void init_intel(struct cpuinfo_x86 *c)
{
	early_init_intel(c);
	init_intel_cacheinfo(c);

	if (c->cpuid_level > 9) {
		unsigned int eax = cpuid_eax(10);

		/* An architectural PMU with more than one counter. */
		if ((eax & 0xff) && (((eax >> 8) & 0xff) > 1))
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}

	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

	if (boot_cpu_has(X86_FEATURE_DTS)) {
		u64 misc_enable;

		rdmsrl(MSR_IA32_MISC_ENABLE, misc_enable);
		if (!(misc_enable & (1ULL << MSR_IA32_MISC_ENABLE_BTS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(misc_enable & (1ULL << MSR_IA32_MISC_ENABLE_PEBS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}

	/* CLFLUSH before MONITOR, on these models. */
	if (boot_cpu_has(X86_FEATURE_CLFLUSH) && c->x86 == 6 &&
	    in_models(c->x86_model, {0x1d, 0x2e, 0x2f}))
		set_cpu_bug(c, X86_BUG_CLFLUSH_MONITOR);

	/* MONITOR may miss wake-ups on these models. */
	if (boot_cpu_has(X86_FEATURE_MONITOR) && c->x86 == 6 && in_models(c->x86_model, {0x5c, 0xbd}))
		set_cpu_bug(c, X86_BUG_MONITOR);

	if (c->x86 == 15)
		c->x86_cache_alignment = c->x86_clflush_size * 2;
	if (c->x86 == 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	/* Until vendor node detection: a processor keeps the node start-up
	 * found for it in the firmware's affinity table. */

	init_ia32_feat_ctl(c);
	init_intel_misc_features(c);
	split_lock_init();
	bus_lock_init();
	intel_init_thermal(c);
}

/* TLB descriptors of CPUID leaf 2. */
enum tlb_types {
	TLB_INST_4K = 0x01,
	TLB_INST_4M = 0x02,
	TLB_INST_2M_4M = 0x03,
	TLB_INST_ALL = 0x05,
	TLB_DATA_4K = 0x11,
	TLB_DATA_4M = 0x12,
	TLB_DATA_2M_4M = 0x13,
	TLB_DATA_4K_4M = 0x14,
	TLB_DATA_1G = 0x16,
	TLB_DATA_1G_2M_4M = 0x17,
	TLB_DATA0_4K = 0x21,
	TLB_DATA0_4M = 0x22,
	TLB_DATA0_2M_4M = 0x23,
	STLB_4K = 0x41,
	STLB_4K_2M = 0x42,
};

static const struct {
	unsigned char descriptor;
	char tlb_type;
	unsigned int entries;
} intel_tlb_table[] = {
	{0x01, TLB_INST_4K, 32},       {0x02, TLB_INST_4M, 2},	       {0x03, TLB_DATA_4K, 64},
	{0x04, TLB_DATA_4M, 8},	       {0x05, TLB_DATA_4M, 32},	       {0x0b, TLB_INST_4M, 4},
	{0x4f, TLB_INST_4K, 32},       {0x50, TLB_INST_ALL, 64},       {0x51, TLB_INST_ALL, 128},
	{0x52, TLB_INST_ALL, 256},     {0x55, TLB_INST_2M_4M, 7},      {0x56, TLB_DATA0_4M, 16},
	{0x57, TLB_DATA0_4K, 16},      {0x59, TLB_DATA0_4K, 16},       {0x5a, TLB_DATA0_2M_4M, 32},
	{0x5b, TLB_DATA_4K_4M, 64},    {0x5c, TLB_DATA_4K_4M, 128},    {0x5d, TLB_DATA_4K_4M, 256},
	{0x61, TLB_INST_4K, 48},       {0x63, TLB_DATA_1G_2M_4M, 4},   {0x6b, TLB_DATA_4K, 256},
	{0x6c, TLB_DATA_2M_4M, 128},   {0x6d, TLB_DATA_1G, 16},	       {0x76, TLB_INST_2M_4M, 8},
	{0xb0, TLB_INST_4K, 128},      {0xb1, TLB_INST_2M_4M, 4},      {0xb2, TLB_INST_4K, 64},
	{0xb3, TLB_DATA_4K, 128},      {0xb4, TLB_DATA_4K, 256},       {0xb5, TLB_INST_4K, 64},
	{0xb6, TLB_INST_4K, 128},      {0xba, TLB_DATA_4K, 64},	       {0xc0, TLB_DATA_4K_4M, 8},
	{0xc1, STLB_4K_2M, 1024},      {0xc2, TLB_DATA_2M_4M, 16},     {0xca, STLB_4K, 512},
	{0x00, 0, 0},
};

static void raise(u16 *counter, unsigned int entries)
{
	if (*counter < entries)
		*counter = entries;
}

static void intel_tlb_lookup(const unsigned char desc)
{
	unsigned int k;

	if (desc == 0)
		return;
	for (k = 0; intel_tlb_table[k].descriptor != desc && intel_tlb_table[k].descriptor != 0; k++)
		;
	if (intel_tlb_table[k].tlb_type == 0)
		return;

	unsigned int n = intel_tlb_table[k].entries;

	switch (intel_tlb_table[k].tlb_type) {
	case STLB_4K:
		raise(&tlb_lli_4k, n);
		raise(&tlb_lld_4k, n);
		break;
	case STLB_4K_2M:
		raise(&tlb_lli_4k, n);
		raise(&tlb_lld_4k, n);
		raise(&tlb_lli_2m, n);
		raise(&tlb_lld_2m, n);
		raise(&tlb_lli_4m, n);
		raise(&tlb_lld_4m, n);
		break;
	case TLB_INST_ALL:
		raise(&tlb_lli_4k, n);
		raise(&tlb_lli_2m, n);
		raise(&tlb_lli_4m, n);
		break;
	case TLB_INST_4K:
		raise(&tlb_lli_4k, n);
		break;
	case TLB_INST_4M:
		raise(&tlb_lli_4m, n);
		break;
	case TLB_INST_2M_4M:
		raise(&tlb_lli_2m, n);
		raise(&tlb_lli_4m, n);
		break;
	case TLB_DATA_4K:
	case TLB_DATA0_4K:
		raise(&tlb_lld_4k, n);
		break;
	case TLB_DATA_4M:
	case TLB_DATA0_4M:
		raise(&tlb_lld_4m, n);
		break;
	case TLB_DATA_2M_4M:
	case TLB_DATA0_2M_4M:
		raise(&tlb_lld_2m, n);
		raise(&tlb_lld_4m, n);
		break;
	case TLB_DATA_4K_4M:
		raise(&tlb_lld_4k, n);
		raise(&tlb_lld_4m, n);
		break;
	case TLB_DATA_1G_2M_4M:
		raise(&tlb_lld_2m, 32);
		raise(&tlb_lld_4m, 32);
		raise(&tlb_lld_1g, n);
		break;
	case TLB_DATA_1G:
		raise(&tlb_lld_1g, n);
		break;
	}
}

extern "C" void intel_detect_tlb(struct cpuinfo_x86 *c)
{
	unsigned int regs[4];
	int n;

	if (c->cpuid_level < 2)
		return;

	n = cpuid_eax(2) & 0xff;
	for (int i = 0; i < n; i++) {
		const unsigned char *desc = (const unsigned char *)regs;

		cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
		/* A register with bit 31 set holds no descriptors. */
		for (int j = 0; j < 4; j++)
			if (regs[j] & (1U << 31))
				regs[j] = 0;
		/* Byte 0 of EAX is the repeat count. */
		for (int j = 1; j < 16; j++)
			intel_tlb_lookup(desc[j]);
	}
}

extern "C" {

const struct cpu_dev intel_cpu_dev = {
	.c_vendor = "Intel",
	.c_ident = {"GenuineIntel", nullptr},
	.c_early_init = early_init_intel,
	.c_bsp_init = bsp_init_intel,
	.c_init = init_intel,
	.c_identify = nullptr,
	.c_detect_tlb = intel_detect_tlb,
	.c_x86_vendor = X86_VENDOR_INTEL,
};

/* Models with split-lock detection but no enumeration of it. */
static const struct x86_cpu_id split_lock_cpu_ids[] = {
	X86_MATCH_VFM(INTEL_VFM(0x6a), 0),
	X86_MATCH_VFM(INTEL_VFM(0x7e), 0),
	X86_MATCH_VFM(INTEL_VFM(0x6c), 0),
	{},
};

static const struct {
	const char *option;
	enum split_lock_detect_state state;
} sld_options[] = {
	{"off", sld_off},
	{"warn", sld_warn},
	{"fatal", sld_fatal},
	{"ratelimit:", sld_ratelimit},
};

/* "ratelimit:N" with N from 1 to 1000 sets the bus-lock rate. */
static bool match_option(const char *arg, int arglen, const char *opt)
{
	int len = strlen(opt);

	if (strncmp(arg, opt, len))
		return false;
	if (!strcmp(opt, "ratelimit:")) {
		unsigned int ratelimit;

		if (!kstrtouint(arg + len, 10, &ratelimit) && ratelimit > 0 && ratelimit <= 1000) {
			bld_ratelimit_burst = ratelimit;
			return true;
		}
	}
	return len == arglen;
}

static void sld_state_setup(void)
{
	enum split_lock_detect_state state = sld_warn;
	char arg[20];
	int ret;

	if (!boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT) && !boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT))
		return;

	ret = cmdline_find_option(boot_command_line, "split_lock_detect", arg, sizeof(arg));
	if (ret >= 0) {
		for (const auto &o : sld_options) {
			if (match_option(arg, ret, o.option)) {
				state = o.state;
				break;
			}
		}
	}
	sld_state = state;
}

static void split_lock_setup(struct cpuinfo_x86 *c)
{
	u64 ia32_core_caps;

	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return;

	if (!x86_match_cpu(split_lock_cpu_ids)) {
		if (!cpu_has(c, X86_FEATURE_CORE_CAPABILITIES))
			return;
		rdmsrl(MSR_IA32_CORE_CAPS, ia32_core_caps);
		if (!(ia32_core_caps & (1ULL << MSR_IA32_CORE_CAPS_SPLIT_LOCK_DETECT_BIT)))
			return;
	}

	cpu_model_supports_sld = true;
	if (!split_lock_verify_msr(false)) {
		pr_info("x86/split lock detection: MSR access failed: Disabled\n");
		return;
	}
	rdmsrl(MSR_TEST_CTRL, msr_test_ctrl_cache);
	if (!split_lock_verify_msr(true)) {
		pr_info("x86/split lock detection: MSR access failed: Disabled\n");
		return;
	}
	/* Back to the cached value until each processor applies the state. */
	wrmsrl(MSR_TEST_CTRL, msr_test_ctrl_cache);
	setup_force_cpu_cap(X86_FEATURE_SPLIT_LOCK_DETECT);
}

static void sld_state_show(void)
{
	if (!boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT) && !boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT))
		return;

	switch (sld_state) {
	case sld_off:
		pr_info("x86/split lock detection: disabled\n");
		break;
	case sld_warn:
		if (boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT))
			/* Until the split-lock warning policy: no hot-plug
			 * hook restores detection when a processor goes. */
			pr_info("x86/split lock detection: #AC: crashing the kernel on kernel split_locks and warning on user-space split_locks\n");
		else if (boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT))
			pr_info("x86/split lock detection: #DB: warning on user-space bus_locks\n");
		break;
	case sld_fatal:
		if (boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT))
			pr_info("x86/split lock detection: #AC: crashing the kernel on kernel split_locks and sending SIGBUS on user-space split_locks\n");
		else if (boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT))
			pr_info("x86/split lock detection: #DB: sending SIGBUS on user-space bus_locks%s\n",
				"");
		break;
	case sld_ratelimit:
		if (boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT))
			pr_info("x86/split lock detection: #DB: setting system wide bus lock rate limit to %u/sec\n",
				bld_ratelimit_burst);
		break;
	}
}

void sld_setup(struct cpuinfo_x86 *c)
{
	split_lock_setup(c);
	sld_state_setup();
	sld_state_show();
}

/*
 * A split lock in user mode. Until the split-lock warning policy: every
 * user split lock is delivered as SIGBUS (no warning lets the task go on
 * with detection briefly off).
 */
bool handle_user_split_lock(struct pt_regs *regs, long error_code) { return false; }

/*
 * A split lock of a guest. Under the warning policy the guest goes on.
 * Until the split-lock warning policy: no rate-limited per-task report and
 * no brief window with detection off.
 */
bool handle_guest_split_lock(unsigned long ip)
{
	if (sld_state == sld_warn)
		return true;
	pr_warn_once("x86/split lock detection: #AC: %s/%d %s split_lock trap at address: 0x%lx\n",
		     "swapper", 0, sld_state == sld_fatal ? "fatal" : "bogus", ip);
	force_sig_fault(SIGBUS, BUS_ADRALN, nullptr);
	return false;
}

/* A bus lock in user mode. Until bus-lock reports: nothing is reported. */
void handle_bus_lock(struct pt_regs *regs) {}

u8 get_this_hybrid_cpu_type(void)
{
	if (!boot_cpu_has(X86_FEATURE_HYBRID_CPU))
		return 0;
	return cpuid_eax(0x0000001a) >> 24;
}

} // extern "C"
