// Centaur and Zhaoxin processor set-up: the Intel model, plus the on-chip
// crypto (ACE) and random-number (RNG) units and capability word 5.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <korvu/kernel.h>

#define ACE_PRESENT (1U << 6)
#define ACE_ENABLED (1U << 7)
#define ACE_FCR (1U << 28) /* MSR_VIA_FCR: enable ACE */
#define RNG_PRESENT (1U << 2)
#define RNG_ENABLED (1U << 3)
#define RNG_ENABLE (1U << 6) /* MSR_VIA_RNG: enable the RNG */
#define ZX_ACE_ENABLE (1U << 7)
#define ZX_RNG_ENABLE (1U << 8)

/* The architectural PMU: a non-zero version and more than one counter. */
static void detect_arch_perfmon(struct cpuinfo_x86 *c)
{
	// The highest basic leaf must be at least 10 before leaf 10 can be read.
	if (c->cpuid_level > 9) {
		unsigned int eax = cpuid_eax(10);

		// Bits 7:0 hold the version and bits 15:8 the number of counters. An EAX ending in 0x0402
		// means version 2 with four counters and passes; 0x0101 has a single counter and does not.
		if ((eax & 0xff) && (((eax >> 8) & 0xff) > 1))
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}
}

/* Enables the units the firmware left off and reads word 5. The zhaoxin
 * flag selects the Zhaoxin MSR. */
static void init_c3_units(struct cpuinfo_x86 *c, bool zhaoxin)
{
	u32 lo, hi;
	unsigned int edx;

	// Leaf 0xc0000000 returns the highest leaf of its own range. A result equal to the base means
	// 0xc0000001 does not exist, so there are no units to look at.
	if (cpuid_eax(0xc0000000) <= 0xc0000000)
		return;
	edx = cpuid_edx(0xc0000001);

	// Comparing both bits with the present bit alone picks a unit that exists but is off: 0x40
	// matches, while 0xc0 (already on) and 0 (absent) do not.
	if ((edx & (ACE_PRESENT | ACE_ENABLED)) == ACE_PRESENT) {
		if (zhaoxin) {
			rdmsr(MSR_ZHAOXIN_FCR57, lo, hi);
			lo |= ZX_ACE_ENABLE;
			wrmsr(MSR_ZHAOXIN_FCR57, lo, hi);
		} else {
			rdmsr(MSR_VIA_FCR, lo, hi);
			lo |= ACE_FCR;
			wrmsr(MSR_VIA_FCR, lo, hi);
		}
		pr_info("CPU: Enabled ACE h/w crypto\n");
	}
	if ((edx & (RNG_PRESENT | RNG_ENABLED)) == RNG_PRESENT) {
		if (zhaoxin) {
			// Read afresh, because the ACE step may just have changed this same register and its
			// bit has to survive this write.
			rdmsr(MSR_ZHAOXIN_FCR57, lo, hi);
			lo |= ZX_RNG_ENABLE;
			wrmsr(MSR_ZHAOXIN_FCR57, lo, hi);
		} else {
			rdmsr(MSR_VIA_RNG, lo, hi);
			lo |= RNG_ENABLE;
			wrmsr(MSR_VIA_RNG, lo, hi);
		}
		pr_info("CPU: Enabled h/w RNG\n");
	}
	// CPUID is read again instead of storing edx, so that the word reflects the units after the
	// writes above.
	c->x86_capability[CPUID_C000_0001_EDX] = cpuid_edx(0xc0000001);
}

extern "C" {

void early_init_centaur(struct cpuinfo_x86 *c)
{
	if ((c->x86 == 6 && c->x86_model >= 0xf) || c->x86 >= 7)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	// Bit 8 is the invariant TSC: constant rate, and no stop in deep sleep. x86_power comes from
	// get_cpu_cap, which has to run first.
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
}

void init_centaur(struct cpuinfo_x86 *c)
{
	// identify_cpu zeroes the capability words before it gets here, so the bits from the early
	// pass must be set again.
	early_init_centaur(c);
	init_intel_cacheinfo(c);
	detect_arch_perfmon(c);

	if (c->x86 >= 6) {
		init_c3_units(c, false);
		if (c->x86 == 6 && c->x86_model >= 0xf) {
			// Aligns to two cache lines on these models: a 64-byte flush size gives 128.
			c->x86_cache_alignment = c->x86_clflush_size * 2;
			set_cpu_cap(c, X86_FEATURE_REP_GOOD);
		}
		if (c->x86 >= 7)
			set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}

	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	init_ia32_feat_ctl(c);
}

void early_init_zhaoxin(struct cpuinfo_x86 *c)
{
	if (c->x86 >= 0x6)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
}

void init_zhaoxin(struct cpuinfo_x86 *c)
{
	early_init_zhaoxin(c);
	init_intel_cacheinfo(c);
	detect_arch_perfmon(c);

	if (c->x86 >= 6) {
		init_c3_units(c, true);
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}

	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	init_ia32_feat_ctl(c);
}

const struct cpu_dev centaur_cpu_dev = {
	.c_vendor = "Centaur",
	.c_ident = {"CentaurHauls", nullptr},
	.c_early_init = early_init_centaur,
	.c_bsp_init = nullptr,
	.c_init = init_centaur,
	.c_identify = nullptr,
	.c_detect_tlb = nullptr,
	.c_x86_vendor = X86_VENDOR_CENTAUR,
};

// The blanks belong to the 12-byte vendor string. get_cpu_vendor compares with strcmp, so trimming
// them would stop the match.
const struct cpu_dev zhaoxin_cpu_dev = {
	.c_vendor = "zhaoxin",
	.c_ident = {"  Shanghai  ", nullptr},
	.c_early_init = early_init_zhaoxin,
	.c_bsp_init = nullptr,
	.c_init = init_zhaoxin,
	.c_identify = nullptr,
	.c_detect_tlb = nullptr,
	.c_x86_vendor = X86_VENDOR_ZHAOXIN,
};

} // extern "C"
