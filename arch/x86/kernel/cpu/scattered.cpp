// Capability bits that come from CPUID leaves without a word of their own.
#include <arch/cpufeature.h>
#include <arch/processor.h>

namespace {

// One capability and where CPUID reports it. reg is one of the CPUID_E?X constants, which also
// index the regs array in init_scattered_cpuid_features().
struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};

// The zero feature in the last row ends the walk, so capability number 0 cannot be listed here. A
// feature may have several rows, as X86_FEATURE_MBA does, and any one of them is enough to set it.
constexpr cpuid_bit cpuid_bits[] = {
	{X86_FEATURE_APERFMPERF, CPUID_ECX, 0, 0x00000006, 0},
	{X86_FEATURE_EPB, CPUID_ECX, 3, 0x00000006, 0},
	{X86_FEATURE_INTEL_PPIN, CPUID_EBX, 0, 0x00000007, 1},
	{X86_FEATURE_RRSBA_CTRL, CPUID_EDX, 2, 0x00000007, 2},
	{X86_FEATURE_BHI_CTRL, CPUID_EDX, 4, 0x00000007, 2},
	{X86_FEATURE_CQM_LLC, CPUID_EDX, 1, 0x0000000f, 0},
	{X86_FEATURE_CQM_OCCUP_LLC, CPUID_EDX, 0, 0x0000000f, 1},
	{X86_FEATURE_CQM_MBM_TOTAL, CPUID_EDX, 1, 0x0000000f, 1},
	{X86_FEATURE_CQM_MBM_LOCAL, CPUID_EDX, 2, 0x0000000f, 1},
	{X86_FEATURE_CAT_L3, CPUID_EBX, 1, 0x00000010, 0},
	{X86_FEATURE_CAT_L2, CPUID_EBX, 2, 0x00000010, 0},
	{X86_FEATURE_CDP_L3, CPUID_ECX, 2, 0x00000010, 1},
	{X86_FEATURE_CDP_L2, CPUID_ECX, 2, 0x00000010, 2},
	{X86_FEATURE_MBA, CPUID_EBX, 3, 0x00000010, 0},
	{X86_FEATURE_PER_THREAD_MBA, CPUID_ECX, 0, 0x00000010, 3},
	{X86_FEATURE_SGX1, CPUID_EAX, 0, 0x00000012, 0},
	{X86_FEATURE_SGX2, CPUID_EAX, 1, 0x00000012, 0},
	{X86_FEATURE_SGX_EDECCSSA, CPUID_EAX, 11, 0x00000012, 0},
	{X86_FEATURE_HW_PSTATE, CPUID_EDX, 7, 0x80000007, 0},
	{X86_FEATURE_CPB, CPUID_EDX, 9, 0x80000007, 0},
	{X86_FEATURE_PROC_FEEDBACK, CPUID_EDX, 11, 0x80000007, 0},
	{X86_FEATURE_FAST_CPPC, CPUID_EDX, 15, 0x80000007, 0},
	{X86_FEATURE_MBA, CPUID_EBX, 6, 0x80000008, 0},
	{X86_FEATURE_SME_COHERENT, CPUID_EBX, 31, 0x8000001f, 0},
	{X86_FEATURE_SMBA, CPUID_EBX, 2, 0x80000020, 0},
	{X86_FEATURE_BMEC, CPUID_EBX, 3, 0x80000020, 0},
	{X86_FEATURE_TSA_SQ_NO, CPUID_ECX, 1, 0x80000021, 0},
	{X86_FEATURE_TSA_L1_NO, CPUID_ECX, 2, 0x80000021, 0},
	{X86_FEATURE_PERFMON_V2, CPUID_EAX, 0, 0x80000022, 0},
	{X86_FEATURE_AMD_LBR_V2, CPUID_EAX, 1, 0x80000022, 0},
	{X86_FEATURE_AMD_LBR_PMC_FREEZE, CPUID_EAX, 2, 0x80000022, 0},
	{0, 0, 0, 0, 0},
};

} // namespace

// Bits are only set here, never cleared, so a missing leaf leaves the capability as it was.
extern "C" void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
	for (const cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		unsigned int regs[4];
		// The mask gives the base of the leaf's range, whose EAX holds the highest leaf there. For
		// 0x8000001f the base is 0x80000000; an answer of 0x80000008 is too low and skips the row,
		// and one above 0x8000ffff is no extended leaf number. Without this check, a processor may
		// answer an unsupported leaf with another leaf's data, and its bits would be taken for
		// features.
		unsigned int max_level = cpuid_eax(cb->level & 0xffff0000);

		/* The leaf must exist in its range (basic or extended). */
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		cpuid_count(cb->level, cb->sub_leaf, &regs[CPUID_EAX], &regs[CPUID_EBX],
			    &regs[CPUID_ECX], &regs[CPUID_EDX]);
		// The constant is unsigned because bit may be 31, as for X86_FEATURE_SME_COHERENT.
		if (regs[cb->reg] & (1U << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}
