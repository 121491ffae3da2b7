// The vulnerability reports: one line per weakness, describing the
// processor's exposure and the defence chosen at boot, as the files of
// /sys/devices/system/cpu/vulnerabilities show them.
#include "bugs.h"

#include <arch/hypervisor.h>
#include <arch/page_types.h>
#include <arch/tlbflush.h>
#include <korvu/cpu_vuln.h>
#include <korvu/sprintf.h>

/* CR4 bit 13: VMX operation enabled. */
#define CR4_VMXE (1UL << 13)

/* Every report is one line in a page-sized buffer. */
#define emit(buf, ...) scnprintf(buf, PAGE_SIZE, __VA_ARGS__)

// Turns the states chosen at boot into one line of text per weakness. Each cpu_show_ function
// passes its bug number to cpu_show_common(), which answers "Not affected" if the bug bit is clear
// and otherwise prints a table string or calls a helper for reports that need more detail. Nothing
// here changes a mitigation; but SMT, static keys and CR4 are read at the time of the call, so a
// line can change while the system runs. The states index the string tables directly, so they must
// hold valid enum values. Each function returns the length that scnprintf() wrote into the
// page-sized buffer.
static const char *smt_word(void) { return sched_smt_active() ? "vulnerable" : "disabled"; }

static bool hypervisor_present(void) { return boot_cpu_has(X86_FEATURE_HYPERVISOR); }

static ssize_t l1tf_show_state(char *buf)
{
	const char *const pte_inv = "Mitigation: PTE Inversion";

	// l1tf_select_mitigation() leaves this capability unforced when RAM reaches past half the
	// cache address space, so the inversion cannot be claimed.
	if (!boot_cpu_has(X86_FEATURE_L1TF_PTEINV))
		return emit(buf, "Vulnerable\n");
	// No VMX flush mode has been settled, so there is nothing to say about guests.
	if (l1tf_vmx_mitigation == VMENTER_L1D_FLUSH_AUTO)
		return emit(buf, "%s\n", pte_inv);
	// The SMT part is left out where it would add nothing. NEVER with SMT inactive falls through
	// to the last line and ends in "SMT disabled".
	if (l1tf_vmx_mitigation == VMENTER_L1D_FLUSH_EPT_DISABLED ||
	    (l1tf_vmx_mitigation == VMENTER_L1D_FLUSH_NEVER && sched_smt_active()))
		return emit(buf, "%s; VMX: %s\n", pte_inv, l1tf_vmx_states[l1tf_vmx_mitigation]);
	return emit(buf, "%s; VMX: %s, SMT %s\n", pte_inv, l1tf_vmx_states[l1tf_vmx_mitigation],
		    smt_word());
}

static ssize_t mds_show_state(char *buf)
{
	// A guest cannot tell whether its virtual CPUs share a core with others, so its own SMT state
	// would mislead.
	if (hypervisor_present())
		return emit(buf, "%s; SMT Host state unknown\n", mds_strings[mds_mitigation]);
	// mds_select_mitigation() never disables SMT on these processors, so active SMT counts as
	// "mitigated" as long as the defence is on.
	if (boot_cpu_has(X86_BUG_MSBDS_ONLY))
		return emit(buf, "%s; SMT %s\n", mds_strings[mds_mitigation],
			    mds_mitigation == MDS_MITIGATION_OFF ? "vulnerable"
			    : sched_smt_active()		  ? "mitigated"
								  : "disabled");
	return emit(buf, "%s; SMT %s\n", mds_strings[mds_mitigation], smt_word());
}

static ssize_t tsx_async_abort_show_state(char *buf)
{
	// Neither state depends on sibling threads, so no SMT suffix is added.
	if (taa_mitigation == TAA_MITIGATION_TSX_DISABLED || taa_mitigation == TAA_MITIGATION_OFF)
		return emit(buf, "%s\n", taa_strings[taa_mitigation]);
	if (hypervisor_present())
		return emit(buf, "%s; SMT Host state unknown\n", taa_strings[taa_mitigation]);
	return emit(buf, "%s; SMT %s\n", taa_strings[taa_mitigation], smt_word());
}

static ssize_t itlb_multihit_show_state(char *buf)
{
	if (!boot_cpu_has(X86_FEATURE_MSR_IA32_FEAT_CTL) || !boot_cpu_has(X86_FEATURE_VMX))
		return emit(buf, "KVM: Mitigation: VMX unsupported\n");
	// VMX is supported but not switched on in CR4, so no guest can be running to trigger the
	// problem.
	if (!(cr4_read_shadow() & CR4_VMXE))
		return emit(buf, "KVM: Mitigation: VMX disabled\n");
	if (itlb_multihit_kvm_mitigation)
		return emit(buf, "KVM: Mitigation: Split huge pages\n");
	return emit(buf, "KVM: Vulnerable\n");
}

static ssize_t mmio_stale_data_show_state(char *buf)
{
	// Tested first because mmio_select_mitigation() sets the off state for these processors, which
	// would otherwise be printed as "Vulnerable".
	if (boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN))
		return emit(buf, "Unknown: No mitigations\n");
	if (mmio_mitigation == MMIO_MITIGATION_OFF)
		return emit(buf, "%s\n", mmio_strings[mmio_mitigation]);
	if (hypervisor_present())
		return emit(buf, "%s; SMT Host state unknown\n", mmio_strings[mmio_mitigation]);
	return emit(buf, "%s; SMT %s\n", mmio_strings[mmio_mitigation], smt_word());
}

static ssize_t retbleed_show_state(char *buf)
{
	if (retbleed_mitigation == RETBLEED_MITIGATION_UNRET ||
	    retbleed_mitigation == RETBLEED_MITIGATION_IBPB) {
		// These two defences only work on AMD and Hygon designs, so the chosen state is overruled
		// on other vendors.
		if (!vendor_amd_or_hygon())
			return emit(buf, "Vulnerable: untrained return thunk / IBPB on non-AMD based uarch\n");
		// Active SMT is acceptable only if STIBP is on for every task; the conditional STIBP modes
		// still count as vulnerable.
		const char *smt = !sched_smt_active() ? "disabled"
				  : (spectre_v2_user_stibp == SPECTRE_V2_USER_STRICT ||
				     spectre_v2_user_stibp == SPECTRE_V2_USER_STRICT_PREFERRED)
				      ? "enabled with STIBP protection"
				      : "vulnerable";
		return emit(buf, "%s; SMT %s\n", retbleed_strings[retbleed_mitigation], smt);
	}
	return emit(buf, "%s\n", retbleed_strings[retbleed_mitigation]);
}

static const char *stibp_state(void)
{
	// Enhanced IBRS already covers the sibling thread, so STIBP is not mentioned. AutoIBRS is
	// excluded from that and goes on to the switch.
	if (spectre_v2_in_eibrs_mode(spectre_v2_enabled) && !boot_cpu_has(X86_FEATURE_AUTOIBRS))
		return "";
	switch (spectre_v2_user_stibp) {
	case SPECTRE_V2_USER_NONE:
		return "; STIBP: disabled";
	case SPECTRE_V2_USER_STRICT:
		return "; STIBP: forced";
	case SPECTRE_V2_USER_STRICT_PREFERRED:
		return "; STIBP: always-on";
	case SPECTRE_V2_USER_PRCTL:
	case SPECTRE_V2_USER_SECCOMP:
		// In the per-task modes the text depends on the static key; if it is off, the part is
		// omitted.
		if (static_key_enabled(&switch_to_cond_stibp))
			return "; STIBP: conditional";
	}
	return "";
}

static const char *ibpb_state(void)
{
	if (!boot_cpu_has(X86_FEATURE_IBPB))
		return "";
	// The unconditional key is tested first, so it decides the text if both keys are on.
	if (static_key_enabled(&switch_mm_always_ibpb))
		return "; IBPB: always-on";
	if (static_key_enabled(&switch_mm_cond_ibpb))
		return "; IBPB: conditional";
	return "; IBPB: disabled";
}

static const char *pbrsb_eibrs_state(void)
{
	if (!boot_cpu_has_bug(X86_BUG_EIBRS_PBRSB))
		return "; PBRSB-eIBRS: Not affected";
	if (boot_cpu_has(X86_FEATURE_RSB_VMEXIT_LITE) || boot_cpu_has(X86_FEATURE_RSB_VMEXIT))
		return "; PBRSB-eIBRS: SW sequence";
	return "; PBRSB-eIBRS: Vulnerable";
}

static const char *spectre_bhi_state(void)
{
	if (!boot_cpu_has_bug(X86_BUG_BHI))
		return "; BHI: Not affected";
	// The tests run from the strongest answer to the weakest and the first match is reported.
	// Retpoline counts only in its non-LFENCE form and with RRSBA disabled, and a loop that runs
	// only on VM exit still leaves the kernel itself "Vulnerable".
	if (boot_cpu_has(X86_FEATURE_CLEAR_BHB_HW))
		return "; BHI: BHI_DIS_S";
	if (boot_cpu_has(X86_FEATURE_CLEAR_BHB_LOOP))
		return "; BHI: SW loop, KVM: SW loop";
	if (boot_cpu_has(X86_FEATURE_RETPOLINE) && !boot_cpu_has(X86_FEATURE_RETPOLINE_LFENCE) &&
	    rrsba_disabled)
		return "; BHI: Retpoline";
	if (boot_cpu_has(X86_FEATURE_CLEAR_BHB_LOOP_ON_VMEXIT))
		return "; BHI: Vulnerable, KVM: SW loop";
	return "; BHI: Vulnerable";
}

static ssize_t spectre_v2_show_state(char *buf)
{
	// Plain eIBRS is reported as vulnerable with unprivileged eBPF whether or not SMT is active.
	// The LFENCE variant is reported so only when SMT is active as well.
	if (spectre_v2_enabled == SPECTRE_V2_EIBRS && unprivileged_ebpf_enabled())
		return emit(buf, "Vulnerable: eIBRS with unprivileged eBPF\n");
	if (sched_smt_active() && unprivileged_ebpf_enabled() &&
	    spectre_v2_enabled == SPECTRE_V2_EIBRS_LFENCE)
		return emit(buf, "Vulnerable: eIBRS+LFENCE with unprivileged eBPF and SMT\n");

	// Each optional part brings its own leading separator or is an empty string, so missing parts
	// leave no stray punctuation.
	return emit(buf, "%s%s%s%s%s%s%s%s\n", spectre_v2_strings[spectre_v2_enabled], ibpb_state(),
		    boot_cpu_has(X86_FEATURE_USE_IBRS_FW) ? "; IBRS_FW" : "", stibp_state(),
		    boot_cpu_has(X86_FEATURE_RSB_CTXSW) ? "; RSB filling" : "", pbrsb_eibrs_state(),
		    spectre_bhi_state(), spectre_v2_bad_module ? " - vulnerable module loaded" : "");
}

/* One line for one weakness: "Not affected" unless the processor has it. */
static ssize_t cpu_show_common(char *buf, unsigned int bug)
{
	if (!boot_cpu_has_bug(bug))
		return emit(buf, "Not affected\n");

	switch (bug) {
	case X86_BUG_CPU_MELTDOWN:
		// With neither PTI nor a Xen PV guest, control leaves the switch and reaches the final
		// "Vulnerable". Any bug number without a case ends there too.
		if (boot_cpu_has(X86_FEATURE_PTI))
			return emit(buf, "Mitigation: PTI\n");
		if (x86_hyper_type == X86_HYPER_XEN_PV)
			return emit(buf, "Unknown (XEN PV detected, hypervisor mitigation required)\n");
		break;
	case X86_BUG_SPECTRE_V1:
		return emit(buf, "%s\n", spectre_v1_strings[spectre_v1_mitigation]);
	case X86_BUG_SPECTRE_V2:
		return spectre_v2_show_state(buf);
	case X86_BUG_SPEC_STORE_BYPASS:
		return emit(buf, "%s\n", ssb_strings[ssb_mode]);
	case X86_BUG_L1TF:
		return l1tf_show_state(buf);
	case X86_BUG_MDS:
		return mds_show_state(buf);
	case X86_BUG_TAA:
		return tsx_async_abort_show_state(buf);
	case X86_BUG_ITLB_MULTIHIT:
		return itlb_multihit_show_state(buf);
	case X86_BUG_SRBDS:
		return emit(buf, "%s\n", srbds_strings[srbds_mitigation]);
	case X86_BUG_MMIO_STALE_DATA:
	case X86_BUG_MMIO_UNKNOWN:
		return mmio_stale_data_show_state(buf);
	case X86_BUG_RETBLEED:
		return retbleed_show_state(buf);
	case X86_BUG_SRSO:
		// Takes precedence over the recorded state, which is not consulted when this capability is
		// set.
		if (boot_cpu_has(X86_FEATURE_SRSO_NO))
			return emit(buf, "Mitigation: SMT disabled\n");
		return emit(buf, "%s\n", srso_strings[srso_mitigation]);
	case X86_BUG_GDS:
		return emit(buf, "%s\n", gds_strings[gds_mitigation]);
	case X86_BUG_RFDS:
		return emit(buf, "%s\n", rfds_strings[rfds_mitigation]);
	case X86_BUG_ITS:
		return emit(buf, "%s\n", its_strings[its_mitigation]);
	case X86_BUG_TSA:
		return emit(buf, "%s\n", tsa_strings[tsa_mitigation]);
	case X86_BUG_VMSCAPE:
		return emit(buf, "%s\n", vmscape_strings[vmscape_mitigation]);
	default:
		break;
	}
	return emit(buf, "Vulnerable\n");
}

extern "C" {

// Defines one sysfs show callback; the device and attribute arguments are unused because the bug
// number is fixed at compile time.
#define SHOW(name, bug)                                                                   \
	ssize_t name(struct device *, struct device_attribute *, char *buf)               \
	{                                                                                 \
		return cpu_show_common(buf, bug);                                         \
	}

SHOW(cpu_show_meltdown, X86_BUG_CPU_MELTDOWN)
SHOW(cpu_show_spectre_v1, X86_BUG_SPECTRE_V1)
SHOW(cpu_show_spectre_v2, X86_BUG_SPECTRE_V2)
SHOW(cpu_show_spec_store_bypass, X86_BUG_SPEC_STORE_BYPASS)
SHOW(cpu_show_l1tf, X86_BUG_L1TF)
SHOW(cpu_show_mds, X86_BUG_MDS)
SHOW(cpu_show_tsx_async_abort, X86_BUG_TAA)
SHOW(cpu_show_itlb_multihit, X86_BUG_ITLB_MULTIHIT)
SHOW(cpu_show_srbds, X86_BUG_SRBDS)
SHOW(cpu_show_retbleed, X86_BUG_RETBLEED)
SHOW(cpu_show_spec_rstack_overflow, X86_BUG_SRSO)
SHOW(cpu_show_gds, X86_BUG_GDS)
SHOW(cpu_show_reg_file_data_sampling, X86_BUG_RFDS)
SHOW(cpu_show_indirect_target_selection, X86_BUG_ITS)
SHOW(cpu_show_tsa, X86_BUG_TSA)
SHOW(cpu_show_vmscape, X86_BUG_VMSCAPE)

/* Driven by the unknown-exposure bit as well. */
ssize_t cpu_show_mmio_stale_data(struct device *, struct device_attribute *, char *buf)
{
	// The stale data bit may be clear on such a processor, and passing that bug number would then
	// give "Not affected" instead of "Unknown".
	if (boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN))
		return cpu_show_common(buf, X86_BUG_MMIO_UNKNOWN);
	return cpu_show_common(buf, X86_BUG_MMIO_STALE_DATA);
}

} // extern "C"
