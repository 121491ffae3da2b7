// Clearing a capability bit together with every feature that needs it.
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <korvu/kernel.h>

namespace {

// Turns off a processor feature along with the features built on it, so that a dependent listed in
// the table does not stay set without its base. The table holds only direct dependencies;
// do_clear_cpu_cap walks it repeatedly to reach the indirect ones. The two wrappers at the end
// differ in the processor pointer they pass, and clear_feature uses it to choose between one
// processor's words and the boot processor's words plus a global record.
struct cpuid_dep {
	unsigned int feature;
	unsigned int depends;
};

/* Each entry: feature needs depends. */
constexpr cpuid_dep cpuid_deps[] = {
	{X86_FEATURE_FXSR, X86_FEATURE_FPU},
	{X86_FEATURE_CMOV, X86_FEATURE_FXSR},
	{X86_FEATURE_MMX, X86_FEATURE_FXSR},
	{X86_FEATURE_FXSR_OPT, X86_FEATURE_FXSR},
	{X86_FEATURE_XSAVE, X86_FEATURE_FXSR},
	{X86_FEATURE_SSE, X86_FEATURE_FXSR},
	{X86_FEATURE_MMXEXT, X86_FEATURE_MMX},
	{X86_FEATURE_SSE2, X86_FEATURE_SSE},
	{X86_FEATURE_PNI, X86_FEATURE_SSE2},
	{X86_FEATURE_PNI, X86_FEATURE_SSE2},
	{X86_FEATURE_SSE4_1, X86_FEATURE_SSE2},
	{X86_FEATURE_SSE4_2, X86_FEATURE_SSE2},
	{X86_FEATURE_PCLMULQDQ, X86_FEATURE_SSE2},
	{X86_FEATURE_SSSE3, X86_FEATURE_SSE2},
	{X86_FEATURE_F16C, X86_FEATURE_SSE2},
	{X86_FEATURE_AES, X86_FEATURE_SSE2},
	{X86_FEATURE_SHA_NI, X86_FEATURE_SSE2},
	{X86_FEATURE_GFNI, X86_FEATURE_SSE2},
	{X86_FEATURE_XSAVEOPT, X86_FEATURE_XSAVE},
	{X86_FEATURE_XSAVEC, X86_FEATURE_XSAVE},
	{X86_FEATURE_XSAVES, X86_FEATURE_XSAVE},
	{X86_FEATURE_AVX, X86_FEATURE_XSAVE},
	{X86_FEATURE_PKU, X86_FEATURE_XSAVE},
	{X86_FEATURE_MPX, X86_FEATURE_XSAVE},
	{X86_FEATURE_XGETBV1, X86_FEATURE_XSAVE},
	{X86_FEATURE_ENQCMD, X86_FEATURE_XSAVES},
	{X86_FEATURE_XFD, X86_FEATURE_XSAVES},
	{X86_FEATURE_SHSTK, X86_FEATURE_XSAVES},
	{X86_FEATURE_XFD, X86_FEATURE_XGETBV1},
	{X86_FEATURE_AMX_TILE, X86_FEATURE_XFD},
	{X86_FEATURE_FMA, X86_FEATURE_AVX},
	{X86_FEATURE_VAES, X86_FEATURE_AVX},
	{X86_FEATURE_VPCLMULQDQ, X86_FEATURE_AVX},
	{X86_FEATURE_AVX2, X86_FEATURE_AVX},
	{X86_FEATURE_AVX512F, X86_FEATURE_AVX},
	{X86_FEATURE_AVX512IFMA, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512PF, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512ER, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512CD, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512DQ, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512BW, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512VL, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512VBMI, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_4VNNIW, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_4FMAPS, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_VPOPCNTDQ, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_VNNI, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_BITALG, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_VP2INTERSECT, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_BF16, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_FP16, X86_FEATURE_AVX512BW},
	{X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_LLC},
	{X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_LLC},
	{X86_FEATURE_CQM_MBM_LOCAL, X86_FEATURE_CQM_LLC},
	{X86_FEATURE_BMEC, X86_FEATURE_CQM_MBM_TOTAL},
	{X86_FEATURE_BMEC, X86_FEATURE_CQM_MBM_LOCAL},
	{X86_FEATURE_PER_THREAD_MBA, X86_FEATURE_MBA},
	{X86_FEATURE_SGX_LC, X86_FEATURE_SGX},
	{X86_FEATURE_SGX1, X86_FEATURE_SGX},
	{X86_FEATURE_SGX2, X86_FEATURE_SGX1},
	{X86_FEATURE_SGX_EDECCSSA, X86_FEATURE_SGX1},
	{X86_FEATURE_FRED, X86_FEATURE_LKGS},
	{},
};

constexpr unsigned int MAX_FEATURE_BITS = NCAPWORDS * 32;

// With c null, clear_cpu_cap comes back into do_clear_cpu_cap for boot_cpu_data; that nested call
// has a non-null c, so it takes the other branch and the recursion stops there.
void clear_feature(struct cpuinfo_x86 *c, unsigned int feature)
{
	if (!c) {
		clear_cpu_cap(&boot_cpu_data, feature);
		set_bit(feature, (unsigned long *)cpu_caps_cleared);
	} else {
		clear_bit(feature, (unsigned long *)c->x86_capability);
	}
}

} // namespace

extern "C" {

/*
 * Clears feature, then, pass after pass, every feature whose dependency is
 * already cleared, until a pass changes nothing. With c null the bits go
 * for every processor.
 */
void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature)
{
	// Marks what this call has cleared. The walk follows these marks, not the capability bits, so
	// a dependency that was merely absent beforehand does not take its dependents with it.
	unsigned long disable[BITS_TO_LONGS(MAX_FEATURE_BITS)] = {};
	bool changed;

	if (WARN_ON(feature >= MAX_FEATURE_BITS))
		return;
	// Tested before the clearing, which can turn boot_cpu_has() false. Clearing a bit does not
	// undo code already patched for the feature; this warns, then clears all the same.
	if (boot_cpu_has(feature))
		WARN_ON(alternatives_patched);

	clear_feature(c, feature);
	set_bit(feature, disable);

	// Clearing X86_FEATURE_XGETBV1 marks XFD in the first pass and AMX_TILE further down in the
	// same pass; the second pass changes nothing and ends the loop.
	do {
		changed = false;
		// The empty last row stops the walk, so a feature numbered 0 can be listed only as a
		// dependency.
		for (const cpuid_dep *d = cpuid_deps; d->feature; d++) {
			if (!test_bit(d->depends, disable))
				continue;
			// A feature with two dependencies, such as XFD, is cleared once. Marks are never
			// removed, so the passes must come to an end.
			if (__test_and_set_bit(d->feature, disable))
				continue;
			changed = true;
			clear_feature(c, d->feature);
		}
	} while (changed);
}

void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature) { do_clear_cpu_cap(c, feature); }

void setup_clear_cpu_cap(unsigned int feature) { do_clear_cpu_cap(nullptr, feature); }

} // extern "C"
