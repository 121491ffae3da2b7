// Defences against weaknesses that leak data rather than steer branches:
// speculative store bypass, L1TF, the buffer-sampling family cleared with
// VERW (MDS, TAA, MMIO stale data, RFDS), SRBDS, the opt-in L1D flush, GDS
// and TSA, and the MSR updates every processor repeats.
#include "bugs.h"

#include <arch/cmdline.h>
#include <arch/e820.h>
#include <arch/msr.h>
#include <arch/setup.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/string.h>

extern "C" {

// Each weakness has one state variable here, whose initial value is the default. Boot option
// handlers overwrite it early. The select functions then reconcile it with the processor's bug
// bits, the microcode features and the global mitigations switch, and act on the result by forcing
// CPU capabilities, flipping static branches, writing MSRs or disabling SMT. The final state also
// indexes the matching string table for the boot log, so it has to describe what was really
// achieved. MDS, TAA, MMIO stale data and RFDS share one capability, X86_FEATURE_CLEAR_CPU_BUF,
// and are therefore selected in a fixed order and then reconciled in a second pass.
enum ssb_mitigation ssb_mode = SPEC_STORE_BYPASS_NONE;
enum l1tf_mitigations l1tf_mitigation = L1TF_MITIGATION_FLUSH;
enum vmx_l1d_flush_state l1tf_vmx_mitigation = VMENTER_L1D_FLUSH_AUTO;
bool itlb_multihit_kvm_mitigation;
enum mds_mitigations mds_mitigation = MDS_MITIGATION_FULL;
enum taa_mitigations taa_mitigation = TAA_MITIGATION_VERW;
enum mmio_mitigations mmio_mitigation = MMIO_MITIGATION_VERW;
enum rfds_mitigations rfds_mitigation = RFDS_MITIGATION_VERW;
enum srbds_mitigations srbds_mitigation = SRBDS_MITIGATION_FULL;
enum l1d_flush_mitigations l1d_flush_mitigation = L1D_FLUSH_OFF;
enum gds_mitigations gds_mitigation = GDS_MITIGATION_FULL;
enum tsa_mitigations tsa_mitigation = TSA_MITIGATION_FULL;

} // extern "C"

// These only record a request from the command line. SMT is touched later, in the select
// functions, and only if the matching defence ends up switched on.
bool mds_nosmt, taa_nosmt, mmio_nosmt, srbds_off;

// The tables from here on are indexed directly by the state variables, so the entries must stay in
// the order of the enum values. A state added to an enum needs its string at the same position.
const char *const ssb_strings[] = {
	"Vulnerable",
	"Mitigation: Speculative Store Bypass disabled",
	"Mitigation: Speculative Store Bypass disabled via prctl",
	"Mitigation: Speculative Store Bypass disabled via prctl and seccomp",
};

const char *const l1tf_vmx_states[] = {
	"auto", "vulnerable", "conditional cache flushes", "cache flushes", "EPT disabled",
	"flush not necessary",
};

const char *const mds_strings[] = {
	"Vulnerable",
	"Mitigation: Clear CPU buffers",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
};

// The order differs from mds_strings: the "no microcode" text is entry 1 here but entry 2 there,
// so the tables cannot be shared or indexed with each other's state.
const char *const taa_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers",
	"Mitigation: TSX disabled",
};

const char *const mmio_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers",
};

const char *const rfds_strings[] = {
	"Vulnerable",
	"Mitigation: Clear Register File",
	"Vulnerable: No microcode",
};

const char *const srbds_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Mitigation: Microcode",
	"Mitigation: TSX disabled",
	"Unknown: Dependent on hypervisor status",
};

const char *const gds_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Mitigation: AVX disabled, no microcode",
	"Mitigation: Microcode",
	"Mitigation: Microcode (locked)",
	"Unknown: Dependent on hypervisor status",
};

const char *const tsa_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers: user/kernel boundary",
	"Mitigation: Clear CPU buffers: VM",
	"Mitigation: Clear CPU buffers",
};

/* ---- boot options ---- */

/* "off", "full" and "full,nosmt", shared by the three VERW options. */
template <typename State>
static void parse_verw_option(const char *str, State *state, State off, State full, bool *nosmt)
{
	// Strings are compared whole, and an unknown one leaves the default in place without a
	// message. The nosmt flag is only ever set here, so a later "full" does not withdraw an
	// earlier "full,nosmt".
	if (!strcmp(str, "off")) {
		*state = off;
	} else if (!strcmp(str, "full")) {
		*state = full;
	} else if (!strcmp(str, "full,nosmt")) {
		*state = full;
		*nosmt = true;
	}
}

static int __init mds_cmdline(char *str)
{
	// The bug bits must be known before early parameters are parsed, because on a processor
	// without the bug the option is accepted and dropped.
	if (!boot_cpu_has_bug(X86_BUG_MDS))
		return 0;
	if (!str)
		return -EINVAL;
	parse_verw_option(str, &mds_mitigation, MDS_MITIGATION_OFF, MDS_MITIGATION_FULL, &mds_nosmt);
	return 0;
}
early_param("mds", mds_cmdline);

static int __init tsx_async_abort_parse_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_TAA))
		return 0;
	if (!str)
		return -EINVAL;
	parse_verw_option(str, &taa_mitigation, TAA_MITIGATION_OFF, TAA_MITIGATION_VERW, &taa_nosmt);
	return 0;
}
early_param("tsx_async_abort", tsx_async_abort_parse_cmdline);

static int __init mmio_stale_data_parse_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA))
		return 0;
	if (!str)
		return -EINVAL;
	parse_verw_option(str, &mmio_mitigation, MMIO_MITIGATION_OFF, MMIO_MITIGATION_VERW,
			  &mmio_nosmt);
	return 0;
}
early_param("mmio_stale_data", mmio_stale_data_parse_cmdline);

static int __init rfds_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!boot_cpu_has_bug(X86_BUG_RFDS))
		return 0;
	// There is no nosmt form for this weakness, so the shared VERW parser is not used.
	if (!strcmp(str, "off"))
		rfds_mitigation = RFDS_MITIGATION_OFF;
	else if (!strcmp(str, "on"))
		rfds_mitigation = RFDS_MITIGATION_VERW;
	return 0;
}
early_param("reg_file_data_sampling", rfds_parse_cmdline);

static int __init srbds_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return 0;
	// This is an assignment, not a one-way switch: with "srbds=off srbds=on" the second option
	// sets the flag back to false.
	srbds_off = !strcmp(str, "off");
	return 0;
}
early_param("srbds", srbds_parse_cmdline);

static int __init l1d_flush_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	// The flush is opt-in, so "on" is the only value that changes anything. No bug bit is
	// consulted; l1d_flush_select_mitigation() checks for the flush feature later.
	if (!strcmp(str, "on"))
		l1d_flush_mitigation = L1D_FLUSH_ON;
	return 0;
}
early_param("l1d_flush", l1d_flush_parse_cmdline);

static int __init gds_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!boot_cpu_has_bug(X86_BUG_GDS))
		return 0;
	if (!strcmp(str, "off"))
		gds_mitigation = GDS_MITIGATION_OFF;
	else if (!strcmp(str, "force"))
		gds_mitigation = GDS_MITIGATION_FORCE;
	return 0;
}
early_param("gather_data_sampling", gds_parse_cmdline);

static int __init l1tf_cmdline(char *str)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return 0;
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		l1tf_mitigation = L1TF_MITIGATION_OFF;
	else if (!strcmp(str, "flush,nowarn"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOWARN;
	else if (!strcmp(str, "flush"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH;
	else if (!strcmp(str, "flush,nosmt"))
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOSMT;
	else if (!strcmp(str, "full"))
		l1tf_mitigation = L1TF_MITIGATION_FULL;
	else if (!strcmp(str, "full,force"))
		l1tf_mitigation = L1TF_MITIGATION_FULL_FORCE;
	return 0;
}
early_param("l1tf", l1tf_cmdline);

static int __init tsa_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		tsa_mitigation = TSA_MITIGATION_NONE;
	else if (!strcmp(str, "on"))
		tsa_mitigation = TSA_MITIGATION_FULL;
	else if (!strcmp(str, "user"))
		tsa_mitigation = TSA_MITIGATION_USER_KERNEL;
	else if (!strcmp(str, "vm"))
		tsa_mitigation = TSA_MITIGATION_VM;
	else
		pr_err("Transient Scheduler Attacks: Ignoring unknown tsa=%s option.\n", str);
	return 0;
}
early_param("tsa", tsa_parse_cmdline);

/* ---- speculative store bypass ---- */

namespace {

struct ssb_option {
	const char *option;
	enum ssb_mitigation_cmd cmd;
};

constexpr ssb_option ssb_mitigation_options[] = {
	{"auto", SPEC_STORE_BYPASS_CMD_AUTO},
	{"on", SPEC_STORE_BYPASS_CMD_ON},
	{"off", SPEC_STORE_BYPASS_CMD_NONE},
	{"prctl", SPEC_STORE_BYPASS_CMD_PRCTL},
	{"seccomp", SPEC_STORE_BYPASS_CMD_SECCOMP},
};

} // namespace

static enum ssb_mitigation_cmd __init ssb_parse_cmdline(void)
{
	char arg[20];
	int ret;

	// The negative option and the global switch are tested first, so they win over any
	// spec_store_bypass_disable= value on the same command line.
	if (cmdline_find_option_bool(boot_command_line, "nospec_store_bypass_disable") ||
	    cpu_mitigations_off())
		return SPEC_STORE_BYPASS_CMD_NONE;

	ret = cmdline_find_option(boot_command_line, "spec_store_bypass_disable", arg, sizeof(arg));
	// A negative result means no usable option was found, which selects the default. Otherwise ret
	// is the length that match_option() compares with.
	if (ret < 0)
		return SPEC_STORE_BYPASS_CMD_AUTO;
	for (const ssb_option &o : ssb_mitigation_options)
		if (match_option(arg, ret, o.option))
			return o.cmd;
	pr_err("Speculative Store Bypass: unknown option (%s). Switching to default mode\n", arg);
	return SPEC_STORE_BYPASS_CMD_AUTO;
}

void __init ssb_select_mitigation(void)
{
	enum ssb_mitigation mode = SPEC_STORE_BYPASS_NONE;
	enum ssb_mitigation_cmd cmd;

	if (!boot_cpu_has(X86_FEATURE_SSBD))
		goto out;

	cmd = ssb_parse_cmdline();
	// On an unaffected processor the default and "off" do nothing, but an explicit "on", "prctl"
	// or "seccomp" is still honoured.
	if (!boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS) &&
	    (cmd == SPEC_STORE_BYPASS_CMD_NONE || cmd == SPEC_STORE_BYPASS_CMD_AUTO))
		goto out;

	switch (cmd) {
	case SPEC_STORE_BYPASS_CMD_SECCOMP:
		mode = SPEC_STORE_BYPASS_SECCOMP;
		break;
	// The default is the per-task choice: store bypass stays enabled until a task asks for it to
	// be disabled. Only "on" disables it for the whole system below.
	case SPEC_STORE_BYPASS_CMD_AUTO:
	case SPEC_STORE_BYPASS_CMD_PRCTL:
		mode = SPEC_STORE_BYPASS_PRCTL;
		break;
	case SPEC_STORE_BYPASS_CMD_ON:
		mode = SPEC_STORE_BYPASS_DISABLE;
		break;
	case SPEC_STORE_BYPASS_CMD_NONE:
		break;
	}

	if (mode == SPEC_STORE_BYPASS_DISABLE) {
		setup_force_cpu_cap(X86_FEATURE_SSBD_ACTIVE);
		/* Older AMD parts have the control outside SPEC_CTRL. */
		if (!boot_cpu_has(X86_FEATURE_SPEC_CTRL_SSBD) && !boot_cpu_has(X86_FEATURE_AMD_SSBD)) {
			x86_amd_ssb_disable();
		} else {
			// The bit goes into the base value before the register is written, so later writes
			// derived from x86_spec_ctrl_base keep it set.
			x86_spec_ctrl_base |= SPEC_CTRL_SSBD;
			update_spec_ctrl(x86_spec_ctrl_base);
		}
	}
out:
	// Reached on every path, so a processor without SSBD support records SPEC_STORE_BYPASS_NONE
	// and, if affected, logs "Vulnerable".
	ssb_mode = mode;
	if (boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS))
		pr_info("Speculative Store Bypass: %s\n", ssb_strings[ssb_mode]);
}

/* ---- L1TF ---- */

/* Some processors report fewer cache address bits than their caches use;
 * the inversion must cover the real width. */
static void __init override_cache_bits(struct cpuinfo_x86 *c)
{
	static constexpr u8 models[] = {0x1e, 0x25, 0x2a, 0x3a, 0x3c, 0x3d, 0x45,
					0x46, 0x47, 0x4e, 0x5e, 0x8e, 0x9e};

	if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 != 6)
		return;
	for (u8 m : models) {
		if (c->x86_model == m) {
			// The width is only ever raised. A listed model reporting 36 bits is treated as having
			// 44, while one reporting 46 keeps 46.
			if (c->x86_cache_bits < 44)
				c->x86_cache_bits = 44;
			return;
		}
	}
}

void __init l1tf_select_mitigation(void)
{
	u64 half_pa;

	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return;

	// The global switches override whatever l1tf= asked for, so they are applied before the state
	// is used.
	if (cpu_mitigations_off())
		l1tf_mitigation = L1TF_MITIGATION_OFF;
	else if (cpu_mitigations_auto_nosmt())
		l1tf_mitigation = L1TF_MITIGATION_FLUSH_NOSMT;

	// This must come before half_pa is computed, since the limit is derived from x86_cache_bits.
	override_cache_bits(&boot_cpu_data);

	switch (l1tf_mitigation) {
	case L1TF_MITIGATION_FLUSH_NOSMT:
	case L1TF_MITIGATION_FULL:
		cpu_smt_disable(false);
		break;
	case L1TF_MITIGATION_FULL_FORCE:
		cpu_smt_disable(true);
		break;
	// The off state and the plain flush states leave SMT alone.
	default:
		break;
	}

	/* Inverted entries point above half the cache address space; RAM
	 * there would be reachable again. */
	half_pa = 1ULL << (boot_cpu_data.x86_cache_bits - 1);
	// With 44 cache bits, half_pa is 1 << 43, or 8 TiB, and RAM at or above that address triggers
	// the warning. The early return leaves X86_FEATURE_L1TF_PTEINV unforced, which makes the
	// report say "Vulnerable". With l1tf=off the check is skipped and the inversion capability is
	// still forced, so that option governs the flushing and SMT side only.
	if (l1tf_mitigation != L1TF_MITIGATION_OFF &&
	    e820__mapped_any(half_pa, ULLONG_MAX - half_pa, E820_TYPE_RAM)) {
		pr_warn("L1TF: System has more than MAX_PA/2 memory. L1TF mitigation not effective.\n");
		pr_warn("L1TF: You may make it effective by booting the kernel with mem=%llu parameter.\n",
			(unsigned long long)half_pa);
		pr_warn("L1TF: However, doing so will make a part of your RAM unusable.\n");
		pr_info("L1TF: Reading /usr/share/doc/korvu/hw-vuln/l1tf.txt might help you decide.\n");
		return;
	}
	setup_force_cpu_cap(X86_FEATURE_L1TF_PTEINV);
}

/* ---- MDS, TAA, MMIO stale data and RFDS ---- */

static void __init mds_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_MDS) || cpu_mitigations_off()) {
		mds_mitigation = MDS_MITIGATION_OFF;
		return;
	}
	if (mds_mitigation == MDS_MITIGATION_FULL) {
		// Missing microcode changes the reported state but not the action: the clearing is still
		// forced on below as a best effort.
		if (!boot_cpu_has(X86_FEATURE_MD_CLEAR))
			mds_mitigation = MDS_MITIGATION_VMWERV;
		setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF);
		// Processors affected only by the store buffer variant keep SMT even when nosmt was
		// requested.
		if (!boot_cpu_has(X86_BUG_MSBDS_ONLY) && (mds_nosmt || cpu_mitigations_auto_nosmt()))
			cpu_smt_disable(false);
	}
}

static void __init taa_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_TAA)) {
		taa_mitigation = TAA_MITIGATION_OFF;
		return;
	}
	// Tested before the global switch, so with TSX absent the state is "TSX disabled" even under
	// mitigations=off.
	if (!boot_cpu_has(X86_FEATURE_RTM)) {
		taa_mitigation = TAA_MITIGATION_TSX_DISABLED;
		return;
	}
	if (cpu_mitigations_off()) {
		taa_mitigation = TAA_MITIGATION_OFF;
		return;
	}
	/* The MDS clearing covers TAA too, so TAA stays on while MDS is. */
	if (taa_mitigation == TAA_MITIGATION_OFF && mds_mitigation == MDS_MITIGATION_OFF)
		return;

	// The state is provisional until the next test. With MD_CLEAR and MDS_NO both set but no
	// TSX_CTRL, it becomes VERW here and is then downgraded to UCODE_NEEDED. The clearing is
	// forced on in either case.
	taa_mitigation = boot_cpu_has(X86_FEATURE_MD_CLEAR) ? TAA_MITIGATION_VERW
							    : TAA_MITIGATION_UCODE_NEEDED;
	/* Without TSX_CTRL, a processor without MDS has a VERW that does not
	 * clear the buffers TAA leaks. */
	if ((x86_arch_cap_msr & ARCH_CAP_MDS_NO) && !(x86_arch_cap_msr & ARCH_CAP_TSX_CTRL_MSR))
		taa_mitigation = TAA_MITIGATION_UCODE_NEEDED;

	setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF);
	if (taa_nosmt || cpu_mitigations_auto_nosmt())
		cpu_smt_disable(false);
}

static void __init mmio_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA) || boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN) ||
	    cpu_mitigations_off()) {
		mmio_mitigation = MMIO_MITIGATION_OFF;
		return;
	}
	if (mmio_mitigation == MMIO_MITIGATION_OFF)
		return;

	// The processor is also exposed to MDS or to TAA with TSX usable, so clearing only around
	// device accesses would not be enough and the general clearing is requested.
	if (boot_cpu_has_bug(X86_BUG_MDS) ||
	    (boot_cpu_has_bug(X86_BUG_TAA) && boot_cpu_has(X86_FEATURE_RTM)))
		setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF);

	/* Without clearing on every exit, clear before device accesses. */
	if (boot_cpu_has(X86_FEATURE_CLEAR_CPU_BUF))
		static_branch_disable(&mmio_stale_data_clear);
	else
		static_branch_enable(&mmio_stale_data_clear);

	// Unless the processor says its fill buffers do not propagate stale data, they are cleared
	// before going idle too, independently of which branch was taken above.
	if (!(x86_arch_cap_msr & ARCH_CAP_FBSDP_NO))
		static_branch_enable(&cpu_buf_idle_clear);

	// VERW counts as effective if the processor announces FB_CLEAR, or if it has both MD_CLEAR and
	// FLUSH_L1D and does not claim MDS_NO. With MDS_NO set and FB_CLEAR absent, the result is
	// UCODE_NEEDED.
	if ((x86_arch_cap_msr & ARCH_CAP_FB_CLEAR) ||
	    (boot_cpu_has(X86_FEATURE_MD_CLEAR) && boot_cpu_has(X86_FEATURE_FLUSH_L1D) &&
	     !(x86_arch_cap_msr & ARCH_CAP_MDS_NO)))
		mmio_mitigation = MMIO_MITIGATION_VERW;
	else
		mmio_mitigation = MMIO_MITIGATION_UCODE_NEEDED;

	if (mmio_nosmt || cpu_mitigations_auto_nosmt())
		cpu_smt_disable(false);
}

static void __init rfds_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_RFDS) || cpu_mitigations_off()) {
		rfds_mitigation = RFDS_MITIGATION_OFF;
		return;
	}
	if (rfds_mitigation == RFDS_MITIGATION_OFF)
		return;
	// Here missing microcode does not force the clearing, unlike MDS and TAA, so the state says
	// "No microcode" rather than "attempted".
	if (x86_arch_cap_msr & ARCH_CAP_RFDS_CLEAR)
		setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF);
	else
		rfds_mitigation = RFDS_MITIGATION_UCODE_NEEDED;
}

/* One VERW clears the buffers of all four: once any of them turned the
 * clearing on, the others that were switched off get it as well. */
static void __init md_clear_update_mitigation(void)
{
	if (cpu_mitigations_off())
		return;

	if (boot_cpu_has(X86_FEATURE_CLEAR_CPU_BUF)) {
		// The global switch was ruled out above, so an affected processor in the off state got
		// there through its boot option. The state is reset to the default and selection runs
		// again, which also re-evaluates microcode and nosmt.
		if (mds_mitigation == MDS_MITIGATION_OFF && boot_cpu_has_bug(X86_BUG_MDS)) {
			mds_mitigation = MDS_MITIGATION_FULL;
			mds_select_mitigation();
		}
		if (taa_mitigation == TAA_MITIGATION_OFF && boot_cpu_has_bug(X86_BUG_TAA)) {
			taa_mitigation = TAA_MITIGATION_VERW;
			taa_select_mitigation();
		}
		// This one is rerun even when it was already on, because RFDS is selected after it.
		// Suppose only MMIO and RFDS apply: the first pass sees no general clearing and enables
		// mmio_stale_data_clear, then RFDS forces X86_FEATURE_CLEAR_CPU_BUF. The rerun sees the
		// capability and disables the now redundant branch.
		if (boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA)) {
			mmio_mitigation = MMIO_MITIGATION_VERW;
			mmio_select_mitigation();
		}
		if (rfds_mitigation == RFDS_MITIGATION_OFF && boot_cpu_has_bug(X86_BUG_RFDS)) {
			rfds_mitigation = RFDS_MITIGATION_VERW;
			rfds_select_mitigation();
		}
	}

	// The states are logged only here, once they can no longer change.
	if (boot_cpu_has_bug(X86_BUG_MDS))
		pr_info("MDS: %s\n", mds_strings[mds_mitigation]);
	if (boot_cpu_has_bug(X86_BUG_TAA))
		pr_info("TAA: %s\n", taa_strings[taa_mitigation]);
	if (boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA))
		pr_info("MMIO Stale Data: %s\n", mmio_strings[mmio_mitigation]);
	else if (boot_cpu_has_bug(X86_BUG_MMIO_UNKNOWN))
		pr_info("MMIO Stale Data: Unknown: No mitigations\n");
	if (boot_cpu_has_bug(X86_BUG_RFDS))
		pr_info("Register File Data Sampling: %s\n", rfds_strings[rfds_mitigation]);
}

void __init md_clear_select_mitigation(void)
{
	// The order matters: TAA reads the MDS state, MMIO reads the capability that MDS and TAA may
	// have forced, and the update needs the outcome of all four.
	mds_select_mitigation();
	taa_select_mitigation();
	mmio_select_mitigation();
	rfds_select_mitigation();
	md_clear_update_mitigation();
}

/* ---- SRBDS ---- */

extern "C" void update_srbds_msr(void)
{
	u64 mcu_ctrl;

	// The register is left alone if the processor is unaffected, runs as a guest, or lacks the
	// microcode control that provides the bit.
	if (!boot_cpu_has_bug(X86_BUG_SRBDS) || boot_cpu_has(X86_FEATURE_HYPERVISOR) ||
	    srbds_mitigation == SRBDS_MITIGATION_UCODE_NEEDED || !boot_cpu_has(X86_FEATURE_SRBDS_CTRL))
		return;

	rdmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
	switch (srbds_mitigation) {
	case SRBDS_MITIGATION_OFF:
	case SRBDS_MITIGATION_TSX_OFF:
		// The bit has inverted sense: setting it turns the microcode defence off. That is also
		// done when TSX is off, since the defence is then not needed. The read-modify-write
		// preserves the other controls in the same register.
		mcu_ctrl |= RNGDS_MITG_DIS;
		break;
	case SRBDS_MITIGATION_FULL:
		mcu_ctrl &= ~RNGDS_MITG_DIS;
		break;
	default:
		break;
	}
	wrmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
}

void __init srbds_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_SRBDS))
		return;

	/* Without TSX and without the stale-data paths, RDRAND cannot leak
	 * through them. */
	if ((x86_arch_cap_msr & ARCH_CAP_MDS_NO) && !boot_cpu_has(X86_FEATURE_RTM) &&
	    !boot_cpu_has_bug(X86_BUG_MMIO_STALE_DATA))
		srbds_mitigation = SRBDS_MITIGATION_TSX_OFF;
	else if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		srbds_mitigation = SRBDS_MITIGATION_HYPERVISOR;
	else if (!boot_cpu_has(X86_FEATURE_SRBDS_CTRL))
		srbds_mitigation = SRBDS_MITIGATION_UCODE_NEEDED;
	else if (cpu_mitigations_off() || srbds_off)
		srbds_mitigation = SRBDS_MITIGATION_OFF;

	update_srbds_msr();
	pr_info("SRBDS: %s\n", srbds_strings[srbds_mitigation]);
}

/* ---- L1D flush on context switch ---- */

void __init l1d_flush_select_mitigation(void)
{
	// If the flush was requested but the processor lacks the feature, nothing is enabled and
	// nothing is logged.
	if (l1d_flush_mitigation != L1D_FLUSH_ON || !boot_cpu_has(X86_FEATURE_FLUSH_L1D))
		return;
	static_branch_enable(&switch_mm_cond_l1d_flush);
	pr_info("L1D Flush : Conditional flush on switch_mm() enabled\n");
}

/* ---- GDS ---- */

extern "C" void update_gds_msr(void)
{
	u64 mcu_ctrl, mcu_ctrl_after;

	switch (gds_mitigation) {
	case GDS_MITIGATION_OFF:
		rdmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
		mcu_ctrl |= GDS_MITG_DIS;
		break;
	case GDS_MITIGATION_FULL_LOCKED:
	case GDS_MITIGATION_FULL:
		rdmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
		mcu_ctrl &= ~GDS_MITG_DIS;
		break;
	default:
		// The remaining states, such as needing microcode or running under a hypervisor, must not
		// touch the register, as the control may not exist there.
		return;
	}
	wrmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);

	/* A locked control ignores the write. */
	rdmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl_after);
	// The read back shows whether the processor accepted the value; a mismatch warns once.
	WARN_ON_ONCE(mcu_ctrl != mcu_ctrl_after);
}

void __init gds_select_mitigation(void)
{
	u64 mcu_ctrl;

	if (!boot_cpu_has_bug(X86_BUG_GDS))
		return;

	if (boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		gds_mitigation = GDS_MITIGATION_HYPERVISOR;
		goto out;
	}
	// This also overrides "force", so mitigations=off never costs AVX.
	if (cpu_mitigations_off())
		gds_mitigation = GDS_MITIGATION_OFF;

	if (!(x86_arch_cap_msr & ARCH_CAP_GDS_CTRL)) {
		if (gds_mitigation == GDS_MITIGATION_FORCE) {
			/* Without the microcode control the only defence is
			 * to give up the vector gathers. */
			setup_clear_cpu_cap(X86_FEATURE_AVX);
			pr_warn("GDS: Microcode update needed! Disabling AVX as mitigation.\n");
		} else {
			// This replaces the off state as well: without the control, gather_data_sampling=off
			// is reported as "No microcode".
			gds_mitigation = GDS_MITIGATION_UCODE_NEEDED;
		}
		goto out;
	}

	// Required before update_gds_msr(), which returns without writing for GDS_MITIGATION_FORCE.
	if (gds_mitigation == GDS_MITIGATION_FORCE)
		gds_mitigation = GDS_MITIGATION_FULL;

	rdmsrl(MSR_IA32_MCU_OPT_CTRL, mcu_ctrl);
	if (mcu_ctrl & GDS_MITG_LOCKED) {
		if (gds_mitigation == GDS_MITIGATION_OFF)
			pr_warn("GDS: Mitigation locked. Disable failed.\n");
		// A locked defence cannot be switched off, so the state follows the hardware even after an
		// "off" request. update_gds_msr() then writes the disable bit as clear, which matches the
		// locked value and avoids its warning.
		gds_mitigation = GDS_MITIGATION_FULL_LOCKED;
	}
	update_gds_msr();
out:
	pr_info("GDS: %s\n", gds_strings[gds_mitigation]);
}

/* ---- TSA ---- */

void __init tsa_select_mitigation(void)
{
	// Switched off by option: this returns without logging anything.
	if (tsa_mitigation == TSA_MITIGATION_NONE)
		return;
	if (cpu_mitigations_off() || !boot_cpu_has_bug(X86_BUG_TSA)) {
		tsa_mitigation = TSA_MITIGATION_NONE;
		return;
	}

	if (!boot_cpu_has(X86_FEATURE_VERW_CLEAR)) {
		// This overwrites the "user" or "vm" choice, so a guest gets both kinds of clearing
		// whichever was asked for. On bare metal nothing is forced.
		tsa_mitigation = TSA_MITIGATION_UCODE_NEEDED;
		/* The host may have the microcode a guest cannot see. */
		if (boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
			pr_notice("Transient Scheduler Attacks: Forcing mitigation on in a VM\n");
			setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF);
			setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF_VM);
		}
		goto out;
	}

	// The two capabilities are separate: one covers the exit to user space, the other the entry to
	// a guest. Only the full state asks for both.
	switch (tsa_mitigation) {
	case TSA_MITIGATION_USER_KERNEL:
		setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF);
		break;
	case TSA_MITIGATION_VM:
		setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF_VM);
		break;
	case TSA_MITIGATION_FULL:
		setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF);
		setup_force_cpu_cap(X86_FEATURE_CLEAR_CPU_BUF_VM);
		break;
	default:
		break;
	}
out:
	pr_info("Transient Scheduler Attacks: %s\n", tsa_strings[tsa_mitigation]);
}
