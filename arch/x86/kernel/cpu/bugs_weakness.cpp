// The processor's speculation weaknesses, decided once on the boot
// processor during early identification and recorded as bug bits.
//
// Two model tables say which processors are immune to what and which are
// known to be exposed; the architecture-capabilities MSR and a few
// capability bits refine that. Every bit is forced, so the processors
// identified later carry it as well.
#include "bugs.h"

#include <arch/cpufeature.h>
#include <korvu/init.h>

namespace {

/* Immunity flags. */
constexpr unsigned long NO_SPECULATION = 1UL << 0;
constexpr unsigned long NO_MELTDOWN = 1UL << 1;
constexpr unsigned long NO_SSB = 1UL << 2;
constexpr unsigned long NO_L1TF = 1UL << 3;
constexpr unsigned long NO_MDS = 1UL << 4;
// Not an immunity: it narrows X86_BUG_MDS and is looked at only when that bug has been set.
constexpr unsigned long MSBDS_ONLY = 1UL << 5;
constexpr unsigned long NO_SWAPGS = 1UL << 6;
constexpr unsigned long NO_ITLB_MULTIHIT = 1UL << 7;
constexpr unsigned long NO_SPECTRE_V2 = 1UL << 8;
constexpr unsigned long NO_MMIO = 1UL << 9;
constexpr unsigned long NO_EIBRS_PBRSB = 1UL << 10;
constexpr unsigned long NO_BHI = 1UL << 11;

/* Exposure flags. */
constexpr unsigned long SRBDS = 1UL << 0;
constexpr unsigned long MMIO = 1UL << 1;
// Counts towards X86_BUG_SRBDS, together with SRBDS. The MMIO bug bits are decided by MMIO alone.
constexpr unsigned long MMIO_SBDS = 1UL << 2;
constexpr unsigned long RETBLEED = 1UL << 3;
constexpr unsigned long SMT_RSB = 1UL << 4;
constexpr unsigned long SRSO = 1UL << 5;
constexpr unsigned long GDS = 1UL << 6;
constexpr unsigned long RFDS = 1UL << 7;
constexpr unsigned long ITS = 1UL << 8;
// A qualifier of ITS, looked at only after vulnerable_to_its() has said yes.
constexpr unsigned long ITS_NATIVE_ONLY = 1UL << 9;
constexpr unsigned long TSA = 1UL << 10;
constexpr unsigned long VMSCAPE = 1UL << 11;

// A mask of steppings 0 to last, inclusive: last = 5 gives (2 << 5) - 1 = 0x3f, and last = 0 gives
// 1. The highest usable value is 15, which fills all sixteen bits.
constexpr u16 steppings_upto(unsigned int last) { return (u16)((2U << last) - 1); }

// The flags travel in driver_data, where cpu_matches() reads them. ENTRY_VALID tells a real row
// from the empty one that closes a table, so a row built without it would end the search early.
constexpr struct x86_cpu_id row(u16 vendor, u16 family, u16 model, unsigned long flags,
				u16 steppings = X86_STEPPING_ANY)
{
	return {.vendor = vendor, .family = family, .model = model, .steppings = steppings,
		.feature = X86_FEATURE_ANY, .flags = X86_CPU_ID_FLAG_ENTRY_VALID, .driver_data = flags};
}

constexpr u16 ANY = X86_VENDOR_ANY;
constexpr u16 INTEL = X86_VENDOR_INTEL;
constexpr u16 AMD = X86_VENDOR_AMD;
constexpr u16 HYGON = X86_VENDOR_HYGON;
constexpr u16 CENTAUR = X86_VENDOR_CENTAUR;
constexpr u16 ZHAOXIN = X86_VENDOR_ZHAOXIN;
constexpr u16 NSC = X86_VENDOR_NSC;
constexpr u16 VORTEX = X86_VENDOR_VORTEX;

} // namespace

extern "C" {

// Rows are not combined, so each must list all the flags of its processors, and a narrow row must
// stand before a wider one. The AMD rows for families 0x0f to 0x12 carry NO_SSB and the any-family
// row does not; placed after it they would never be reached, and those families would be marked
// for store bypass. A processor without a row has no immunity.
const struct x86_cpu_id cpu_vuln_whitelist[] = {
	row(ANY, 4, X86_MODEL_ANY, NO_SPECULATION),
	row(CENTAUR, 5, X86_MODEL_ANY, NO_SPECULATION),
	row(INTEL, 5, X86_MODEL_ANY, NO_SPECULATION),
	row(NSC, 5, X86_MODEL_ANY, NO_SPECULATION),
	row(VORTEX, 5, X86_MODEL_ANY, NO_SPECULATION),
	row(VORTEX, 6, X86_MODEL_ANY, NO_SPECULATION),

	row(INTEL, 6, 0x8d, NO_MMIO),
	row(INTEL, 6, 0x8c, NO_MMIO),
	row(INTEL, 6, 0x97, NO_MMIO),
	row(INTEL, 6, 0x9a, NO_MMIO),

	row(INTEL, 6, 0x36, NO_SPECULATION | NO_ITLB_MULTIHIT),
	row(INTEL, 6, 0x35, NO_SPECULATION | NO_ITLB_MULTIHIT),
	row(INTEL, 6, 0x27, NO_SPECULATION | NO_ITLB_MULTIHIT),
	row(INTEL, 6, 0x1c, NO_SPECULATION | NO_ITLB_MULTIHIT),
	row(INTEL, 6, 0x26, NO_SPECULATION | NO_ITLB_MULTIHIT),

#define SILVERMONT_LIKE (NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT)
	row(INTEL, 6, 0x37, SILVERMONT_LIKE),
	row(INTEL, 6, 0x4d, SILVERMONT_LIKE),
	row(INTEL, 6, 0x4a, SILVERMONT_LIKE),
	row(INTEL, 6, 0x4c, SILVERMONT_LIKE),
	row(INTEL, 6, 0x57, SILVERMONT_LIKE),
	row(INTEL, 6, 0x85, SILVERMONT_LIKE),
	row(INTEL, 6, 0x0e, NO_SSB),
	row(INTEL, 6, 0x5a, SILVERMONT_LIKE),
#undef SILVERMONT_LIKE
	row(INTEL, 6, 0x75, NO_SSB | NO_L1TF | NO_SWAPGS | NO_ITLB_MULTIHIT),

	row(INTEL, 6, 0x5c, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO),
	row(INTEL, 6, 0x5f, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO),
	row(INTEL, 6, 0x7a, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO | NO_EIBRS_PBRSB),

	row(INTEL, 6, 0x96, NO_EIBRS_PBRSB),
	row(INTEL, 6, 0x9c, NO_EIBRS_PBRSB),
	row(INTEL, 6, 0x86, NO_ITLB_MULTIHIT | NO_EIBRS_PBRSB),

#define AMD_OLD (NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO | NO_BHI)
#define AMD_ZEN (NO_MELTDOWN | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO | NO_EIBRS_PBRSB | NO_BHI)
	row(AMD, 0x0f, X86_MODEL_ANY, AMD_OLD),
	row(AMD, 0x10, X86_MODEL_ANY, AMD_OLD),
	row(AMD, 0x11, X86_MODEL_ANY, AMD_OLD),
	row(AMD, 0x12, X86_MODEL_ANY, AMD_OLD),
	row(AMD, X86_FAMILY_ANY, X86_MODEL_ANY, AMD_ZEN),
	row(HYGON, X86_FAMILY_ANY, X86_MODEL_ANY, AMD_ZEN),
#undef AMD_OLD
#undef AMD_ZEN

	row(CENTAUR, 7, X86_MODEL_ANY, NO_SWAPGS | NO_SPECTRE_V2 | NO_MMIO | NO_BHI),
	row(ZHAOXIN, 7, X86_MODEL_ANY, NO_SWAPGS | NO_SPECTRE_V2 | NO_MMIO | NO_BHI),
	{},
};

// Where a model appears twice, the row limited to some steppings comes first and the second takes
// the rest. Model 0x55 at stepping 4 matches the first row and has no ITS flag; stepping 7 falls
// through to the second and has it. In the other order the limited row would never be reached. A
// processor without a row has no exposure flag.
const struct x86_cpu_id cpu_vuln_blacklist[] = {
	row(INTEL, 6, 0x2d, VMSCAPE),
	row(INTEL, 6, 0x2a, VMSCAPE),
	row(INTEL, 6, 0x3e, VMSCAPE),
	row(INTEL, 6, 0x3a, SRBDS | VMSCAPE),
	row(INTEL, 6, 0x3c, SRBDS | VMSCAPE),
	row(INTEL, 6, 0x45, SRBDS | VMSCAPE),
	row(INTEL, 6, 0x46, SRBDS | VMSCAPE),
	row(INTEL, 6, 0x3f, MMIO | VMSCAPE),
	row(INTEL, 6, 0x56, MMIO | VMSCAPE),
	row(INTEL, 6, 0x4f, MMIO | VMSCAPE),
	row(INTEL, 6, 0x47, SRBDS | VMSCAPE),
	row(INTEL, 6, 0x3d, SRBDS | VMSCAPE),
	row(INTEL, 6, 0x55, MMIO | RETBLEED | GDS | VMSCAPE, steppings_upto(5)),
	row(INTEL, 6, 0x55, MMIO | RETBLEED | GDS | ITS | VMSCAPE),
	row(INTEL, 6, 0x4e, SRBDS | MMIO | RETBLEED | GDS | VMSCAPE),
	row(INTEL, 6, 0x5e, SRBDS | MMIO | RETBLEED | GDS | VMSCAPE),
	row(INTEL, 6, 0x8e, SRBDS | MMIO | RETBLEED | GDS | VMSCAPE, steppings_upto(11)),
	row(INTEL, 6, 0x8e, SRBDS | MMIO | RETBLEED | GDS | ITS | VMSCAPE),
	row(INTEL, 6, 0x9e, SRBDS | MMIO | RETBLEED | GDS | VMSCAPE, steppings_upto(12)),
	row(INTEL, 6, 0x9e, SRBDS | MMIO | RETBLEED | GDS | ITS | VMSCAPE),
	row(INTEL, 6, 0x66, RETBLEED | VMSCAPE),
	row(INTEL, 6, 0x7e, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | ITS_NATIVE_ONLY),
	row(INTEL, 6, 0x6c, MMIO | GDS | ITS | ITS_NATIVE_ONLY),
	row(INTEL, 6, 0x6a, MMIO | GDS | ITS | ITS_NATIVE_ONLY),
	row(INTEL, 6, 0xa5, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | VMSCAPE),
	row(INTEL, 6, 0xa6, MMIO | RETBLEED | ITS | VMSCAPE, steppings_upto(0)),
	row(INTEL, 6, 0xa6, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | VMSCAPE),
	row(INTEL, 6, 0x8c, GDS | ITS | ITS_NATIVE_ONLY),
	row(INTEL, 6, 0x8d, GDS | ITS | ITS_NATIVE_ONLY),
	row(INTEL, 6, 0x8a, MMIO | MMIO_SBDS | RETBLEED),
	row(INTEL, 6, 0xa7, MMIO | RETBLEED | GDS | ITS | ITS_NATIVE_ONLY),
	row(INTEL, 6, 0x97, RFDS | VMSCAPE),
	row(INTEL, 6, 0x9a, RFDS | VMSCAPE),
	row(INTEL, 6, 0xb7, RFDS | VMSCAPE),
	row(INTEL, 6, 0xba, RFDS | VMSCAPE),
	row(INTEL, 6, 0xbf, RFDS | VMSCAPE),
	row(INTEL, 6, 0xaa, VMSCAPE),
	row(INTEL, 6, 0xc5, VMSCAPE),
	row(INTEL, 6, 0xc6, VMSCAPE),
	row(INTEL, 6, 0xb5, VMSCAPE),
	row(INTEL, 6, 0xbd, VMSCAPE),
	row(INTEL, 6, 0x8f, VMSCAPE),
	row(INTEL, 6, 0xad, VMSCAPE),
	row(INTEL, 6, 0xcf, VMSCAPE),
	row(INTEL, 6, 0xbe, RFDS | VMSCAPE),
	row(INTEL, 6, 0x96, MMIO | MMIO_SBDS | RFDS),
	row(INTEL, 6, 0x9c, MMIO | MMIO_SBDS | RFDS),
	row(INTEL, 6, 0x86, MMIO | RFDS),
	row(INTEL, 6, 0x5c, RFDS),
	row(INTEL, 6, 0x5f, RFDS),
	row(INTEL, 6, 0x7a, RFDS),
	row(INTEL, 6, 0xaf, VMSCAPE),

	row(AMD, 0x15, X86_MODEL_ANY, RETBLEED),
	row(AMD, 0x16, X86_MODEL_ANY, RETBLEED),
	row(AMD, 0x17, X86_MODEL_ANY, RETBLEED | SMT_RSB | SRSO | VMSCAPE),
	row(HYGON, 0x18, X86_MODEL_ANY, RETBLEED | SMT_RSB | SRSO | VMSCAPE),
	row(AMD, 0x19, X86_MODEL_ANY, SRSO | TSA | VMSCAPE),
	row(AMD, 0x1a, X86_MODEL_ANY, SRSO | VMSCAPE),
	{},
};

} // extern "C"

/* A table has a flag when its first matching row has it. */
static bool cpu_matches(const struct x86_cpu_id *table, unsigned long which)
{
	const struct x86_cpu_id *m = x86_match_cpu(table);

	// True when at least one of the flags in which is present, so several can be asked for at
	// once: SRBDS | MMIO_SBDS matches model 0x7e, which has only the second.
	return m && (m->driver_data & which);
}

/* An Intel processor whose indirect-branch predictions can come from a
 * mispredicted target in the lower half of a cache line. */
static bool vulnerable_to_its(struct cpuinfo_x86 *c, u64 x86_arch_cap_msr)
{
	// The processor's own word comes first, so a guest that is shown ITS_NO is cleared before the
	// pessimistic answer for guests is reached.
	if (x86_arch_cap_msr & ARCH_CAP_ITS_NO)
		return false;
	if (c->x86_vendor != X86_VENDOR_INTEL)
		return false;
	/* BHI_DIS_S also stops the predictions ITS relies on. */
	if (cpu_has(c, X86_FEATURE_BHI_CTRL))
		return false;
	/* A guest cannot know its host: assume the worst. */
	if (cpu_has(c, X86_FEATURE_HYPERVISOR))
		return true;
	return cpu_matches(cpu_vuln_blacklist, ITS);
}

// The order of the checks matters. The multihit check must stay above the NO_SPECULATION return,
// and the BHI check below the step that forces enhanced IBRS. The returns at the end are meant to
// skip only Meltdown and L1TF, so a new, unrelated check belongs above them.
extern "C" void __init cpu_set_bug_bits(struct cpuinfo_x86 *c)
{
	// The bits whose names end in NO can only take a bug away. IBRS_ALL, TSX_CTRL_MSR, RSBA and
	// RFDS_CLEAR work the other way and can add a capability or a bug.
	u64 cap = x86_read_arch_cap_msr();

	// NO_SPECULATION does not imply this immunity, so the check cannot move below the return. A
	// row needs NO_ITLB_MULTIHIT of its own to be excused.
	if (!cpu_matches(cpu_vuln_whitelist, NO_ITLB_MULTIHIT) && !(cap & ARCH_CAP_PSCHANGE_MC_NO))
		setup_force_cpu_bug(X86_BUG_ITLB_MULTIHIT);

	if (cpu_matches(cpu_vuln_whitelist, NO_SPECULATION))
		return;

	setup_force_cpu_bug(X86_BUG_SPECTRE_V1);

	if (!cpu_matches(cpu_vuln_whitelist, NO_SPECTRE_V2))
		setup_force_cpu_bug(X86_BUG_SPECTRE_V2);

	if (!cpu_matches(cpu_vuln_whitelist, NO_SSB) && !(cap & ARCH_CAP_SSB_NO) &&
	    !cpu_has(c, X86_FEATURE_AMD_SSB_NO))
		setup_force_cpu_bug(X86_BUG_SPEC_STORE_BYPASS);

	// Intel's IBRS_ALL and AMD's automatic IBRS become one capability, so later code has a single
	// bit to test.
	if ((cap & ARCH_CAP_IBRS_ALL) || cpu_has(c, X86_FEATURE_AUTOIBRS)) {
		setup_force_cpu_cap(X86_FEATURE_IBRS_ENHANCED);
		if (!cpu_matches(cpu_vuln_whitelist, NO_EIBRS_PBRSB) && !(cap & ARCH_CAP_PBRSB_NO))
			setup_force_cpu_bug(X86_BUG_EIBRS_PBRSB);
	}

	if (!cpu_matches(cpu_vuln_whitelist, NO_MDS) && !(cap & ARCH_CAP_MDS_NO)) {
		setup_force_cpu_bug(X86_BUG_MDS);
		if (cpu_matches(cpu_vuln_whitelist, MSBDS_ONLY))
			setup_force_cpu_bug(X86_BUG_MSBDS_ONLY);
	}

	if (!cpu_matches(cpu_vuln_whitelist, NO_SWAPGS))
		setup_force_cpu_bug(X86_BUG_SWAPGS);

	// A missing RTM bit is not proof that TSX is absent: where the TSX control MSR exists, TSX may
	// merely be switched off at the moment.
	if (!(cap & ARCH_CAP_TAA_NO) && (cpu_has(c, X86_FEATURE_RTM) || (cap & ARCH_CAP_TSX_CTRL_MSR)))
		setup_force_cpu_bug(X86_BUG_TAA);

	// What leaks here are the results of RDRAND and RDSEED, so a processor with neither
	// instruction is not marked.
	if ((cpu_has(c, X86_FEATURE_RDRAND) || cpu_has(c, X86_FEATURE_RDSEED)) &&
	    cpu_matches(cpu_vuln_blacklist, SRBDS | MMIO_SBDS))
		setup_force_cpu_bug(X86_BUG_SRBDS);

	/* A processor that says it has none of the stale-data paths is
	 * clear; otherwise one the tables do not know is of unknown
	 * exposure. */
	constexpr u64 mmio_clear = ARCH_CAP_SBDR_SSDP_NO | ARCH_CAP_FBSDP_NO | ARCH_CAP_PSDP_NO;
	// All three bits are needed to be clear of this. With just two of them set, the tables are
	// still consulted.
	if ((cap & mmio_clear) != mmio_clear) {
		if (cpu_matches(cpu_vuln_blacklist, MMIO))
			setup_force_cpu_bug(X86_BUG_MMIO_STALE_DATA);
		else if (!cpu_matches(cpu_vuln_whitelist, NO_MMIO))
			setup_force_cpu_bug(X86_BUG_MMIO_UNKNOWN);
	}

	// RSBA says that a return may take its prediction from elsewhere when the return stack buffer
	// runs empty. That is the behaviour RETBLEED depends on, so it counts even for a model without
	// a RETBLEED row. BTC_NO overrules both.
	if (!cpu_has(c, X86_FEATURE_BTC_NO) &&
	    (cpu_matches(cpu_vuln_blacklist, RETBLEED) || (cap & ARCH_CAP_RSBA)))
		setup_force_cpu_bug(X86_BUG_RETBLEED);

	if (cpu_matches(cpu_vuln_blacklist, SMT_RSB))
		setup_force_cpu_bug(X86_BUG_SMT_RSB);

	if (!cpu_has(c, X86_FEATURE_SRSO_NO) && cpu_matches(cpu_vuln_blacklist, SRSO))
		setup_force_cpu_bug(X86_BUG_SRSO);

	// Gather instructions cannot be used without AVX, so a processor that does not offer it is
	// left out.
	if (cpu_matches(cpu_vuln_blacklist, GDS) && !(cap & ARCH_CAP_GDS_NO) &&
	    cpu_has(c, X86_FEATURE_AVX))
		setup_force_cpu_bug(X86_BUG_GDS);

	// RFDS_CLEAR announces a way of clearing the register file, which only an affected processor
	// needs, so it marks one even without a table row. RFDS_NO overrules both.
	if (!(cap & ARCH_CAP_RFDS_NO) &&
	    ((cap & ARCH_CAP_RFDS_CLEAR) || cpu_matches(cpu_vuln_blacklist, RFDS)))
		setup_force_cpu_bug(X86_BUG_RFDS);

	// Reads the enhanced IBRS capability that may have been forced above, so this must stay below
	// that step. A guest is marked regardless, as it cannot tell what its host relies on.
	if (!cpu_matches(cpu_vuln_whitelist, NO_BHI) &&
	    (cpu_has(c, X86_FEATURE_IBRS_ENHANCED) || cpu_has(c, X86_FEATURE_HYPERVISOR)))
		setup_force_cpu_bug(X86_BUG_BHI);

	// Without IBPB_RET, the barrier is not known to clear return predictions too.
	if (cpu_has(c, X86_FEATURE_AMD_IBPB) && !cpu_has(c, X86_FEATURE_AMD_IBPB_RET))
		setup_force_cpu_bug(X86_BUG_IBPB_NO_RET);

	if (vulnerable_to_its(c, cap)) {
		setup_force_cpu_bug(X86_BUG_ITS);
		if (cpu_matches(cpu_vuln_blacklist, ITS_NATIVE_ONLY))
			setup_force_cpu_bug(X86_BUG_ITS_NATIVE_ONLY);
	}

	// Both bits are needed to be excused, since each covers a different path. A guest on any Zen
	// processor is marked even without a table row, because the model it is shown need not be the
	// one it runs on.
	if (c->x86_vendor == X86_VENDOR_AMD &&
	    !(cpu_has(c, X86_FEATURE_TSA_SQ_NO) && cpu_has(c, X86_FEATURE_TSA_L1_NO))) {
		if (cpu_matches(cpu_vuln_blacklist, TSA) ||
		    (cpu_has(c, X86_FEATURE_HYPERVISOR) && cpu_has(c, X86_FEATURE_ZEN)))
			setup_force_cpu_bug(X86_BUG_TSA);
	}

	// This is about a host guarding itself against its guests, so it is set on bare metal alone.
	if (cpu_matches(cpu_vuln_blacklist, VMSCAPE) && !cpu_has(c, X86_FEATURE_HYPERVISOR))
		setup_force_cpu_bug(X86_BUG_VMSCAPE);

	// RDCL_NO excuses a processor from L1TF as well as Meltdown, because this return also skips
	// the check below. L1TF is thus never set without Meltdown.
	if (cpu_matches(cpu_vuln_whitelist, NO_MELTDOWN) || (cap & ARCH_CAP_RDCL_NO))
		return;
	setup_force_cpu_bug(X86_BUG_CPU_MELTDOWN);

	if (cpu_matches(cpu_vuln_whitelist, NO_L1TF))
		return;
	setup_force_cpu_bug(X86_BUG_L1TF);
}
