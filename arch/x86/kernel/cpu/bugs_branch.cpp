// Defences against branch-target and return-prediction weaknesses:
// Spectre v1 and v2 with branch-history injection, RSB filling and
// firmware-call protection, Retbleed, user-space isolation with STIBP and
// IBPB, SRSO, ITS and VMSCAPE. Each rule runs once during boot selection,
// sets its state, logs it and forces the capability bits that code
// patching and the entry code act on.
#include "bugs.h"

#include <arch/cmdline.h>
#include <arch/msr.h>
#include <arch/processor-flags.h>
#include <arch/setup.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/string.h>

extern "C" {

// Holds the request first and the outcome later: the boot option can lower it to NONE, and the
// selection step sets NONE on an unaffected CPU or with mitigations off.
enum spectre_v1_mitigation spectre_v1_mitigation = SPECTRE_V1_MITIGATION_AUTO;
// Stays NONE if the Spectre v2 step returns early. The Retbleed, user-space and ITS steps read it,
// so they have to run after that step.
enum spectre_v2_mitigation spectre_v2_enabled = SPECTRE_V2_NONE;
// Also stays NONE on an unaffected CPU in auto mode. The user-space step then takes NONE for
// itself without looking at its own option.
enum spectre_v2_mitigation_cmd spectre_v2_cmd = SPECTRE_V2_CMD_NONE;
// STIBP and IBPB have separate states because they can differ: "prctl,ibpb" sets IBPB to STRICT
// while STIBP can stay at PRCTL.
enum spectre_v2_user_mitigation spectre_v2_user_stibp = SPECTRE_V2_USER_NONE;
enum spectre_v2_user_mitigation spectre_v2_user_ibpb = SPECTRE_V2_USER_NONE;
enum bhi_mitigations bhi_mitigation = BHI_MITIGATION_ON;
// The Spectre v2 step reads this request before the Retbleed step has run, so it can't use
// retbleed_mitigation for the same purpose.
enum retbleed_mitigation_cmd retbleed_cmd = RETBLEED_CMD_AUTO;
// A conditional wish: SMT is turned off for it when the untrained thunk or IBPB was chosen and the
// CPU has no STIBP.
int retbleed_nosmt;
// The user-space, SRSO, ITS and VMSCAPE steps build on this result. ITS may still raise it from
// NONE to STUFF after the Retbleed step has logged its line.
enum retbleed_mitigation retbleed_mitigation = RETBLEED_MITIGATION_NONE;
enum srso_mitigation_cmd srso_cmd = SRSO_CMD_SAFE_RET;
enum srso_mitigation srso_mitigation = SRSO_MITIGATION_NONE;
enum its_mitigation_cmd its_cmd = ITS_CMD_ON;
// The initial value does not survive selection, since each path through the ITS step assigns a
// state before it ends.
enum its_mitigation its_mitigation = ITS_MITIGATION_ALIGNED_THUNKS;
// Serves as both request and result; AUTO is a request that the selection step replaces.
enum vmscape_mitigations vmscape_mitigation = VMSCAPE_MITIGATION_AUTO;

} // extern "C"

const char *const spectre_v1_strings[] = {
	[SPECTRE_V1_MITIGATION_NONE] = "Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers",
	[SPECTRE_V1_MITIGATION_AUTO] = "Mitigation: usercopy/swapgs barriers and __user pointer sanitization",
};

// These tables are indexed by the enum value with no bounds check. A new state needs its string in
// the matching table: a gap would yield a null pointer and a value past the end an out-of-bounds
// read.
const char *const spectre_v2_strings[] = {
	[SPECTRE_V2_NONE] = "Vulnerable",
	[SPECTRE_V2_RETPOLINE] = "Mitigation: Retpolines",
	[SPECTRE_V2_LFENCE] = "Vulnerable: LFENCE",
	[SPECTRE_V2_EIBRS] = "Mitigation: Enhanced / Automatic IBRS",
	[SPECTRE_V2_EIBRS_RETPOLINE] = "Mitigation: Enhanced / Automatic IBRS + Retpolines",
	[SPECTRE_V2_EIBRS_LFENCE] = "Mitigation: Enhanced / Automatic IBRS + LFENCE",
	[SPECTRE_V2_IBRS] = "Mitigation: IBRS",
};

const char *const spectre_v2_user_strings[] = {
	[SPECTRE_V2_USER_NONE] = "User space: Vulnerable",
	[SPECTRE_V2_USER_STRICT] = "User space: Mitigation: STIBP protection",
	[SPECTRE_V2_USER_STRICT_PREFERRED] = "User space: Mitigation: STIBP always-on protection",
	[SPECTRE_V2_USER_PRCTL] = "User space: Mitigation: STIBP via prctl",
	[SPECTRE_V2_USER_SECCOMP] = "User space: Mitigation: STIBP via seccomp and prctl",
};

const char *const retbleed_strings[] = {
	[RETBLEED_MITIGATION_NONE] = "Vulnerable",
	[RETBLEED_MITIGATION_UNRET] = "Mitigation: untrained return thunk",
	[RETBLEED_MITIGATION_IBPB] = "Mitigation: IBPB",
	[RETBLEED_MITIGATION_IBRS] = "Mitigation: IBRS",
	[RETBLEED_MITIGATION_EIBRS] = "Mitigation: Enhanced IBRS",
	[RETBLEED_MITIGATION_STUFF] = "Mitigation: Stuffing",
};

// Safe RET needs both the return thunk and the microcode, so a state with one half missing still
// reports Vulnerable.
const char *const srso_strings[] = {
	[SRSO_MITIGATION_NONE] = "Vulnerable",
	[SRSO_MITIGATION_UCODE_NEEDED] = "Vulnerable: No microcode",
	[SRSO_MITIGATION_SAFE_RET_UCODE_NEEDED] = "Vulnerable: Safe RET, no microcode",
	[SRSO_MITIGATION_MICROCODE] = "Vulnerable: Microcode, no safe RET",
	[SRSO_MITIGATION_SAFE_RET] = "Mitigation: Safe RET",
	[SRSO_MITIGATION_IBPB] = "Mitigation: IBPB",
	[SRSO_MITIGATION_IBPB_ON_VMEXIT] = "Mitigation: IBPB on VMEXIT only",
	[SRSO_MITIGATION_BP_SPEC_REDUCE] = "Mitigation: Reduced Speculation",
};

const char *const its_strings[] = {
	[ITS_MITIGATION_OFF] = "Vulnerable",
	[ITS_MITIGATION_VMEXIT_ONLY] = "Mitigation: Vulnerable, KVM: Not affected",
	[ITS_MITIGATION_ALIGNED_THUNKS] = "Mitigation: Aligned branch/return thunks",
	[ITS_MITIGATION_RETPOLINE_STUFF] = "Mitigation: Retpolines, Stuffing RSB",
};

const char *const vmscape_strings[] = {
	[VMSCAPE_MITIGATION_NONE] = "Vulnerable",
	[VMSCAPE_MITIGATION_AUTO] = nullptr, /* resolved before anyone reads it */
	[VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER] = "Mitigation: IBPB before exit to userspace",
	[VMSCAPE_MITIGATION_IBPB_ON_VMEXIT] = "Mitigation: IBPB on VMEXIT",
};

#define SRSO_NOTICE                                                                      \
	"Speculative Return Stack Overflow: WARNING: See "                               \
	"/usr/share/doc/korvu/hw-vuln/srso.txt for mitigation options.\n"
#define SPECTRE_V2_EIBRS_EBPF_MSG                                                        \
	"Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS on, data leaks "   \
	"possible via Spectre v2 BHB attacks!\n"

/* ---- boot options ---- */

static int __init nospectre_v1_cmdline(char *)
{
	// On an affected CPU the selection step still logs its line, with the NONE string, but skips
	// the swapgs fences.
	spectre_v1_mitigation = SPECTRE_V1_MITIGATION_NONE;
	return 0;
}
early_param("nospectre_v1", nospectre_v1_cmdline);

// Walks a comma-separated list in place, cutting it at each comma. A later command replaces an
// earlier one, while nosmt and force add to it. For "auto,nosmt" the first pass cuts out "auto"
// and sets the command, the second sets the SMT flag, and the null next pointer ends the loop.
static int __init retbleed_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	while (str) {
		char *next = strchr(str, ',');

		if (next)
			*next++ = '\0';
		if (!strcmp(str, "off"))
			retbleed_cmd = RETBLEED_CMD_OFF;
		else if (!strcmp(str, "auto"))
			retbleed_cmd = RETBLEED_CMD_AUTO;
		else if (!strcmp(str, "unret"))
			retbleed_cmd = RETBLEED_CMD_UNRET;
		else if (!strcmp(str, "ibpb"))
			retbleed_cmd = RETBLEED_CMD_IBPB;
		else if (!strcmp(str, "stuff"))
			retbleed_cmd = RETBLEED_CMD_STUFF;
		else if (!strcmp(str, "nosmt"))
			retbleed_nosmt = true;
		else if (!strcmp(str, "force"))
			setup_force_cpu_bug(X86_BUG_RETBLEED);
		else
			pr_err("RETBleed: Ignoring unknown retbleed option (%s).", str);
		str = next;
	}
	return 0;
}
early_param("retbleed", retbleed_parse_cmdline);

// Takes a single word, not a list. An unknown word is reported and leaves the previous setting,
// which is ON by default.
static int __init spectre_bhi_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		bhi_mitigation = BHI_MITIGATION_OFF;
	else if (!strcmp(str, "on"))
		bhi_mitigation = BHI_MITIGATION_ON;
	else if (!strcmp(str, "vmexit"))
		bhi_mitigation = BHI_MITIGATION_VMEXIT_ONLY;
	else
		pr_err("Spectre V2 : Ignoring unknown spectre_bhi option (%s)", str);
	return 0;
}
early_param("spectre_bhi", spectre_bhi_parse_cmdline);

// An unknown word leaves the command as it was, so by default safe RET is still attempted.
static int __init srso_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off"))
		srso_cmd = SRSO_CMD_OFF;
	else if (!strcmp(str, "microcode"))
		srso_cmd = SRSO_CMD_MICROCODE;
	else if (!strcmp(str, "safe-ret"))
		srso_cmd = SRSO_CMD_SAFE_RET;
	else if (!strcmp(str, "ibpb"))
		srso_cmd = SRSO_CMD_IBPB;
	else if (!strcmp(str, "ibpb-vmexit"))
		srso_cmd = SRSO_CMD_IBPB_ON_VMEXIT;
	else
		pr_err("Speculative Return Stack Overflow: Ignoring unknown SRSO option (%s).", str);
	return 0;
}
early_param("spec_rstack_overflow", srso_parse_cmdline);

static int __init its_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off")) {
		its_cmd = ITS_CMD_OFF;
	} else if (!strcmp(str, "on")) {
		its_cmd = ITS_CMD_ON;
	} else if (!strcmp(str, "force")) {
		// Replaces an earlier "off" as well; the bug bit set next keeps the selection step from
		// returning at its first test on a CPU not known to be affected.
		its_cmd = ITS_CMD_ON;
		setup_force_cpu_bug(X86_BUG_ITS);
	} else if (!strcmp(str, "vmexit")) {
		its_cmd = ITS_CMD_VMEXIT;
	} else if (!strcmp(str, "stuff")) {
		its_cmd = ITS_CMD_RSB_STUFF;
	} else {
		pr_err("ITS: Ignoring unknown indirect_target_selection option (%s).", str);
	}
	return 0;
}
early_param("indirect_target_selection", its_parse_cmdline);

static int __init vmscape_parse_cmdline(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "off")) {
		vmscape_mitigation = VMSCAPE_MITIGATION_NONE;
	} else if (!strcmp(str, "ibpb")) {
		vmscape_mitigation = VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER;
	} else if (!strcmp(str, "force")) {
		setup_force_cpu_bug(X86_BUG_VMSCAPE);
		// Going back to AUTO undoes an earlier "off" or "ibpb". The forced bug bit alone isn't
		// enough for protection, since the selection step also requires IBPB.
		vmscape_mitigation = VMSCAPE_MITIGATION_AUTO;
	} else {
		pr_err("VMSCAPE: Ignoring unknown vmscape=%s option.\n", str);
	}
	return 0;
}
early_param("vmscape", vmscape_parse_cmdline);

/* ---- Spectre v1 ---- */

void __init spectre_v1_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V1) || cpu_mitigations_off()) {
		// Without this the state would stay at AUTO, whose string reports barriers that were not
		// set up.
		spectre_v1_mitigation = SPECTRE_V1_MITIGATION_NONE;
		return;
	}

	// Speculation past swapgs matters when the wrong GS base can lead the kernel to user-chosen
	// memory. FSGSBASE lets user space load any base; without it, SMAP blocks the user access, but
	// SMAP is not counted on when it is absent or the CPU has the Meltdown bug.
	if (spectre_v1_mitigation == SPECTRE_V1_MITIGATION_AUTO &&
	    (boot_cpu_has(X86_FEATURE_FSGSBASE) || !boot_cpu_has(X86_FEATURE_SMAP) ||
	     boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))) {
		/* With page-table isolation the user entry already
		 * serialises on the CR3 write. */
		if (boot_cpu_has_bug(X86_BUG_SWAPGS) && !boot_cpu_has(X86_FEATURE_PTI))
			setup_force_cpu_cap(X86_FEATURE_FENCE_SWAPGS_USER);
		// This fence guards entries from kernel mode, where the CPU might speculatively skip a
		// swapgs it needed. No CR3 write happens there to serialise, so page-table isolation does
		// not make it unnecessary.
		setup_force_cpu_cap(X86_FEATURE_FENCE_SWAPGS_KERNEL);
	}
	pr_info("Spectre V1 : %s\n", spectre_v1_strings[spectre_v1_mitigation]);
}

/* ---- Spectre v2 ---- */

namespace {

struct v2_option {
	const char *option;
	enum spectre_v2_mitigation_cmd cmd;
	// Affects logging only: the choice is printed when this differs from the CPU having the bug.
	// On an affected CPU "on" (true) stays silent and "retpoline" (false) is logged; on an
	// unaffected one it is the reverse.
	bool secure;
};

// "retpoline,amd" and "retpoline,lfence" are two spellings of one command. Matching compares
// lengths, so the order of entries does not matter.
constexpr v2_option mitigation_options[] = {
	{"off", SPECTRE_V2_CMD_NONE, false},
	{"on", SPECTRE_V2_CMD_FORCE, true},
	{"retpoline", SPECTRE_V2_CMD_RETPOLINE, false},
	{"retpoline,amd", SPECTRE_V2_CMD_RETPOLINE_LFENCE, false},
	{"retpoline,lfence", SPECTRE_V2_CMD_RETPOLINE_LFENCE, false},
	{"retpoline,generic", SPECTRE_V2_CMD_RETPOLINE_GENERIC, false},
	{"eibrs", SPECTRE_V2_CMD_EIBRS, false},
	{"eibrs,lfence", SPECTRE_V2_CMD_EIBRS_LFENCE, false},
	{"eibrs,retpoline", SPECTRE_V2_CMD_EIBRS_RETPOLINE, false},
	{"auto", SPECTRE_V2_CMD_AUTO, false},
	{"ibrs", SPECTRE_V2_CMD_IBRS, false},
};

struct v2_user_option {
	const char *option;
	enum spectre_v2_user_cmd cmd;
	bool secure;
};

// The ",ibpb" forms keep the per-task choice for STIBP but make the IBPB on a task switch
// unconditional.
constexpr v2_user_option v2_user_options[] = {
	{"auto", SPECTRE_V2_USER_CMD_AUTO, false},
	{"off", SPECTRE_V2_USER_CMD_NONE, false},
	{"on", SPECTRE_V2_USER_CMD_FORCE, true},
	{"prctl", SPECTRE_V2_USER_CMD_PRCTL, false},
	{"prctl,ibpb", SPECTRE_V2_USER_CMD_PRCTL_IBPB, false},
	{"seccomp", SPECTRE_V2_USER_CMD_SECCOMP, false},
	{"seccomp,ibpb", SPECTRE_V2_USER_CMD_SECCOMP_IBPB, false},
};

} // namespace

// Reduces the command line to a command this CPU can carry out. A choice the CPU lacks support for
// falls back to AUTO with an error, so the switch in spectre_v2_select_mitigation need not test
// for support again. The two off switches win over any spectre_v2= value.
static enum spectre_v2_mitigation_cmd __init spectre_v2_parse_cmdline(void)
{
	enum spectre_v2_mitigation_cmd cmd;
	// The longest table entry, "retpoline,generic", has 17 characters; with its terminator it
	// takes 18 of the 20 bytes.
	char arg[20];
	int ret;
	size_t i;

	if (cmdline_find_option_bool(boot_command_line, "nospectre_v2") || cpu_mitigations_off())
		return SPECTRE_V2_CMD_NONE;

	ret = cmdline_find_option(boot_command_line, "spectre_v2", arg, sizeof(arg));
	if (ret < 0)
		return SPECTRE_V2_CMD_AUTO;

	for (i = 0; i < ARRAY_SIZE(mitigation_options); i++)
		if (match_option(arg, ret, mitigation_options[i].option))
			break;
	// The index reaches the table size only when no entry matched, so the table is not read at i
	// beyond this point without a match.
	if (i >= ARRAY_SIZE(mitigation_options)) {
		pr_err("Spectre V2 : unknown option (%s). Switching to default mode\n", arg);
		return SPECTRE_V2_CMD_AUTO;
	}
	cmd = mitigation_options[i].cmd;
	const char *opt = mitigation_options[i].option;

	if ((cmd == SPECTRE_V2_CMD_EIBRS || cmd == SPECTRE_V2_CMD_EIBRS_LFENCE ||
	     cmd == SPECTRE_V2_CMD_EIBRS_RETPOLINE) &&
	    !boot_cpu_has(X86_FEATURE_IBRS_ENHANCED)) {
		pr_err("Spectre V2 : %s selected but CPU doesn't have Enhanced or Automatic IBRS. Switching to AUTO select\n",
		       opt);
		return SPECTRE_V2_CMD_AUTO;
	}
	// "eibrs,lfence" has to pass two tests: enhanced IBRS above and a serialising LFENCE here.
	if ((cmd == SPECTRE_V2_CMD_RETPOLINE_LFENCE || cmd == SPECTRE_V2_CMD_EIBRS_LFENCE) &&
	    !boot_cpu_has(X86_FEATURE_LFENCE_RDTSC)) {
		pr_err("Spectre V2 : %s selected, but CPU doesn't have a serializing LFENCE. Switching to AUTO select\n",
		       opt);
		return SPECTRE_V2_CMD_AUTO;
	}
	if (cmd == SPECTRE_V2_CMD_IBRS && boot_cpu_data.x86_vendor != X86_VENDOR_INTEL) {
		pr_err("Spectre V2 : %s selected but not Intel CPU. Switching to AUTO select\n", opt);
		return SPECTRE_V2_CMD_AUTO;
	}
	if (cmd == SPECTRE_V2_CMD_IBRS && !boot_cpu_has(X86_FEATURE_IBRS)) {
		pr_err("Spectre V2 : %s selected but CPU doesn't have IBRS. Switching to AUTO select\n", opt);
		return SPECTRE_V2_CMD_AUTO;
	}
	if (cmd == SPECTRE_V2_CMD_IBRS && cpu_feature_enabled(X86_FEATURE_XENPV)) {
		pr_err("Spectre V2 : %s selected but running as XenPV guest. Switching to AUTO select\n", opt);
		return SPECTRE_V2_CMD_AUTO;
	}

	if (mitigation_options[i].secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		pr_info("Spectre V2 : %s selected on command line.\n", opt);
	return cmd;
}

// Tries the cheapest cover first: retpolines with alternate return prediction disabled, then the
// hardware control, then the software clearing loop. It tests the retpoline bits, so
// spectre_v2_select_mitigation must force those before calling it.
static void __init bhi_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_BHI) || bhi_mitigation == BHI_MITIGATION_OFF)
		return;

	/* Retpolines keep the branch history out of indirect branches; what
	 * is left is RET prediction from the alternate predictors. */
	if (boot_cpu_has(X86_FEATURE_RETPOLINE) && !boot_cpu_has(X86_FEATURE_RETPOLINE_LFENCE)) {
		// The LFENCE variant is excluded above because it keeps a real indirect branch. If the
		// flag is still clear after this call, returns may be predicted from branch history and
		// the steps below are needed.
		spec_ctrl_disable_kernel_rrsba();
		if (rrsba_disabled)
			return;
	}

	// Comes before the test for "vmexit", so a CPU with this control uses it even when clearing
	// was requested for VM exits only.
	if (boot_cpu_has(X86_FEATURE_BHI_CTRL)) {
		// The bit goes into the base value, so that later register values built from the base keep
		// it.
		x86_spec_ctrl_base |= SPEC_CTRL_BHI_DIS_S;
		update_spec_ctrl(x86_spec_ctrl_base);
		setup_force_cpu_cap(X86_FEATURE_CLEAR_BHB_HW);
		return;
	}

	if (bhi_mitigation == BHI_MITIGATION_VMEXIT_ONLY) {
		pr_info("Spectre V2 : Spectre BHI mitigation: SW BHB clearing on VM exit only\n");
		setup_force_cpu_cap(X86_FEATURE_CLEAR_BHB_LOOP_ON_VMEXIT);
		return;
	}

	pr_info("Spectre V2 : Spectre BHI mitigation: SW BHB clearing on syscall and VM exit\n");
	setup_force_cpu_cap(X86_FEATURE_CLEAR_BHB_LOOP);
	setup_force_cpu_cap(X86_FEATURE_CLEAR_BHB_LOOP_ON_VMEXIT);
}

// Prefers enhanced IBRS, then IBRS for Intel parts with Retbleed, then retpolines. It leaves out
// IBRS for retbleed=stuff because the Retbleed step accepts stuffing only with
// SPECTRE_V2_RETPOLINE. An Intel part with Retbleed and plain IBRS thus gets IBRS by default, but
// retpolines with retbleed=stuff.
static enum spectre_v2_mitigation __init spectre_v2_auto_mode(void)
{
	if (boot_cpu_has(X86_FEATURE_IBRS_ENHANCED))
		return SPECTRE_V2_EIBRS;
	/* On Intel parts exposed to Retbleed, IBRS also covers returns. */
	if (boot_cpu_has_bug(X86_BUG_RETBLEED) && retbleed_cmd != RETBLEED_CMD_OFF &&
	    retbleed_cmd != RETBLEED_CMD_STUFF && boot_cpu_has(X86_FEATURE_IBRS) &&
	    boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
		return SPECTRE_V2_IBRS;
	return SPECTRE_V2_RETPOLINE;
}

// Picks a mode, programs IBRS and forces the thunk bits, then adds the BHI, return-stack, firmware
// and BPF measures that depend on them. A command other than NONE or AUTO is carried out even on a
// CPU without the bug.
void __init spectre_v2_select_mitigation(void)
{
	enum spectre_v2_mitigation_cmd cmd = spectre_v2_parse_cmdline();
	enum spectre_v2_mitigation mode = SPECTRE_V2_NONE;

	if (cmd == SPECTRE_V2_CMD_NONE ||
	    (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2) && cmd == SPECTRE_V2_CMD_AUTO))
		return;

	switch (cmd) {
	// The test above has already returned for this value; the case keeps the switch complete.
	case SPECTRE_V2_CMD_NONE:
		return;
	// FORCE gets the same mode as AUTO. It differs in not stopping on an unaffected CPU and in
	// making the user-space step strict.
	case SPECTRE_V2_CMD_FORCE:
	case SPECTRE_V2_CMD_AUTO:
		mode = spectre_v2_auto_mode();
		break;
	case SPECTRE_V2_CMD_RETPOLINE_LFENCE:
		pr_err("Spectre V2 : WARNING: LFENCE mitigation is not recommended for this CPU, data leaks possible!\n");
		mode = SPECTRE_V2_LFENCE;
		break;
	case SPECTRE_V2_CMD_RETPOLINE_GENERIC:
	case SPECTRE_V2_CMD_RETPOLINE:
		mode = SPECTRE_V2_RETPOLINE;
		break;
	case SPECTRE_V2_CMD_IBRS:
		mode = SPECTRE_V2_IBRS;
		break;
	case SPECTRE_V2_CMD_EIBRS:
		mode = SPECTRE_V2_EIBRS;
		break;
	case SPECTRE_V2_CMD_EIBRS_LFENCE:
		mode = SPECTRE_V2_EIBRS_LFENCE;
		break;
	case SPECTRE_V2_CMD_EIBRS_RETPOLINE:
		mode = SPECTRE_V2_EIBRS_RETPOLINE;
		break;
	}

	if (mode == SPECTRE_V2_EIBRS && unprivileged_ebpf_enabled())
		pr_err(SPECTRE_V2_EIBRS_EBPF_MSG);

	// Automatic IBRS is switched on by a bit in EFER, so on those parts SPEC_CTRL and its base
	// value do not get the IBRS bit here.
	if (spectre_v2_in_ibrs_mode(mode)) {
		if (boot_cpu_has(X86_FEATURE_AUTOIBRS)) {
			msr_set_bit(MSR_EFER, _EFER_AUTOIBRS);
		} else {
			x86_spec_ctrl_base |= SPEC_CTRL_IBRS;
			update_spec_ctrl(x86_spec_ctrl_base);
		}
	}

	switch (mode) {
	case SPECTRE_V2_NONE:
	case SPECTRE_V2_EIBRS:
		break;
	case SPECTRE_V2_IBRS:
		// Enhanced IBRS can stay on once set, whereas plain IBRS has to be written on entry to the
		// kernel; this bit turns that entry code on.
		setup_force_cpu_cap(X86_FEATURE_KERNEL_IBRS);
		if (boot_cpu_has(X86_FEATURE_IBRS_ENHANCED))
			pr_warn("Spectre V2 : WARNING: IBRS mitigation selected on Enhanced IBRS CPU, this may cause unnecessary performance loss\n");
		break;
	case SPECTRE_V2_LFENCE:
	case SPECTRE_V2_EIBRS_LFENCE:
		// The LFENCE variant sets both bits, so RETPOLINE alone does not mean full retpolines.
		// Code that needs those must also check that RETPOLINE_LFENCE is clear, as the BHI and BPF
		// tests do.
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE_LFENCE);
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
		break;
	case SPECTRE_V2_RETPOLINE:
	case SPECTRE_V2_EIBRS_RETPOLINE:
		setup_force_cpu_cap(X86_FEATURE_RETPOLINE);
		break;
	}

	// With indirect branches covered in these modes, returns predicted from somewhere other than
	// the return stack remain a way in, hence the call.
	if (mode == SPECTRE_V2_RETPOLINE || mode == SPECTRE_V2_EIBRS_RETPOLINE ||
	    mode == SPECTRE_V2_EIBRS_LFENCE)
		spec_ctrl_disable_kernel_rrsba();

	// Must follow the switch above, which forces the retpoline bits it decides on.
	bhi_select_mitigation();

	spectre_v2_enabled = mode;
	pr_info("Spectre V2 : %s\n", spectre_v2_strings[mode]);

	/* A return stack left by user space or a guest must not steer kernel
	 * returns. */
	if (mode == SPECTRE_V2_RETPOLINE || mode == SPECTRE_V2_LFENCE || mode == SPECTRE_V2_IBRS) {
		pr_info("Spectre V2 : Spectre v2 / SpectreRSB: Filling RSB on context switch and VMEXIT\n");
		setup_force_cpu_cap(X86_FEATURE_RSB_CTXSW);
		setup_force_cpu_cap(X86_FEATURE_RSB_VMEXIT);
	} else if (spectre_v2_in_eibrs_mode(mode) && boot_cpu_has_bug(X86_BUG_EIBRS_PBRSB)) {
		// The enhanced modes do without the full fill. On parts with this bug, though, a return
		// after VM exit may use a stale prediction until a CALL has retired, so one CALL is
		// enough.
		pr_info("Spectre V2 : Spectre v2 / PBRSB-eIBRS: Retire a single CALL on VMEXIT\n");
		setup_force_cpu_cap(X86_FEATURE_RSB_VMEXIT_LITE);
	}

	if (vendor_amd_or_hygon() && boot_cpu_has_bug(X86_BUG_RETBLEED) &&
	    boot_cpu_has(X86_FEATURE_IBPB)) {
		/* With retbleed=ibpb every kernel entry already has one. */
		if (retbleed_cmd != RETBLEED_CMD_IBPB) {
			// Firmware is not built with the kernel's return thunks, so its returns need a barrier
			// before the call.
			setup_force_cpu_cap(X86_FEATURE_USE_IBPB_FW);
			pr_info("Spectre V2 : Enabling Speculation Barrier for firmware calls\n");
		}
	} else if (boot_cpu_has(X86_FEATURE_IBRS) && !spectre_v2_in_ibrs_mode(mode)) {
		// In the IBRS modes the restriction is already active while the kernel runs, so firmware
		// calls need no extra switch.
		setup_force_cpu_cap(X86_FEATURE_USE_IBRS_FW);
		pr_info("Spectre V2 : Enabling Restricted Speculation for firmware calls\n");
	}

	if (boot_cpu_has(X86_FEATURE_IBPB) &&
	    !(boot_cpu_has(X86_FEATURE_RETPOLINE) && !boot_cpu_has(X86_FEATURE_RETPOLINE_LFENCE))) {
		// The condition holds with no retpolines or with the LFENCE variant, not with full ones.
		// The handler is set before the static branch is enabled, so code that sees the branch on
		// also finds the handler.
		bpf_arch_pred_flush = bpf_arch_ibpb;
		static_branch_enable(&bpf_pred_flush_enabled);
		pr_info("Spectre V2 : Enabling IBPB for BPF\n");
	}

	// Stores the command after any fallback: an unsupported "ibrs" arrives in the user-space step
	// as AUTO.
	spectre_v2_cmd = cmd;
}

/* ---- Retbleed ---- */

void __init retbleed_select_mitigation(void)
{
	// Returning here leaves the state at NONE and logs nothing. Otherwise the step works in three
	// stages: choose a mitigation, force its bits, then on Intel replace the result with what the
	// Spectre v2 mode provides.
	if (!boot_cpu_has_bug(X86_BUG_RETBLEED) || cpu_mitigations_off() ||
	    retbleed_cmd == RETBLEED_CMD_OFF)
		return;

	switch (retbleed_cmd) {
	case RETBLEED_CMD_OFF:
		return;
	case RETBLEED_CMD_IBPB:
		if (boot_cpu_has(X86_FEATURE_IBPB)) {
			retbleed_mitigation = RETBLEED_MITIGATION_IBPB;
			break;
		}
		pr_err("RETBleed: WARNING: CPU does not support IBPB.\n");
		goto do_auto;
	case RETBLEED_CMD_STUFF:
		// Stuffing protects returns and leaves indirect branches to retpolines. The comparison is
		// with one exact mode, so "eibrs,retpoline" does not qualify and falls back to auto.
		if (spectre_v2_enabled == SPECTRE_V2_RETPOLINE) {
			retbleed_mitigation = RETBLEED_MITIGATION_STUFF;
			break;
		}
		pr_err("RETBleed: WARNING: retbleed=stuff depends on spectre_v2=retpoline\n");
		goto do_auto;
	case RETBLEED_CMD_UNRET:
		retbleed_mitigation = RETBLEED_MITIGATION_UNRET;
		break;
	case RETBLEED_CMD_AUTO:
	do_auto:
		// On other vendors auto leaves NONE for now; for Intel the block at the end fills in the
		// result.
		if (vendor_amd_or_hygon())
			retbleed_mitigation = RETBLEED_MITIGATION_UNRET;
		break;
	}

	switch (retbleed_mitigation) {
	case RETBLEED_MITIGATION_UNRET:
		setup_force_cpu_cap(X86_FEATURE_RETHUNK);
		setup_force_cpu_cap(X86_FEATURE_UNRET);
		// If the SRSO step later settles on safe RET, it installs its own thunk in place of this
		// one.
		set_return_thunk(retbleed_return_thunk);
		if (!vendor_amd_or_hygon())
			pr_err("RETBleed: WARNING: BTB untrained return thunk mitigation is only effective on AMD/Hygon!\n");
		break;
	case RETBLEED_MITIGATION_IBPB:
		setup_force_cpu_cap(X86_FEATURE_IBPB_ON_ENTRY);
		setup_force_cpu_cap(X86_FEATURE_IBPB_ON_VMEXIT);
		// A barrier on each entry and VM exit clears the predictions that untraining and
		// return-stack filling deal with. The Spectre v2 step may already have forced RSB_VMEXIT,
		// so it is cleared rather than just not set.
		setup_clear_cpu_cap(X86_FEATURE_UNRET);
		setup_clear_cpu_cap(X86_FEATURE_RETHUNK);
		setup_clear_cpu_cap(X86_FEATURE_RSB_VMEXIT);
		break;
	case RETBLEED_MITIGATION_STUFF:
		setup_force_cpu_cap(X86_FEATURE_RETHUNK);
		// The ITS step later takes this bit together with RETPOLINE as proof that stuffing is in
		// place.
		setup_force_cpu_cap(X86_FEATURE_CALL_DEPTH);
		set_return_thunk(call_depth_return_thunk);
		break;
	default:
		break;
	}

	/* Without STIBP a sibling thread can still train the returns. */
	if ((retbleed_mitigation == RETBLEED_MITIGATION_UNRET ||
	     retbleed_mitigation == RETBLEED_MITIGATION_IBPB) &&
	    !boot_cpu_has(X86_FEATURE_STIBP) && (retbleed_nosmt || cpu_mitigations_auto_nosmt()))
		cpu_smt_disable(false);

	/* On Intel the Spectre v2 choice decides what covers returns. */
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL) {
		// Stuffing can't be overwritten by the first two branches, since it was accepted only with
		// SPECTRE_V2_RETPOLINE. With retpolines and no stuffing the result is NONE plus the
		// warning; with plain IBRS it becomes IBRS.
		if (spectre_v2_in_eibrs_mode(spectre_v2_enabled)) {
			retbleed_mitigation = RETBLEED_MITIGATION_EIBRS;
		} else if (spectre_v2_enabled == SPECTRE_V2_IBRS) {
			retbleed_mitigation = RETBLEED_MITIGATION_IBRS;
		} else if (retbleed_mitigation != RETBLEED_MITIGATION_STUFF) {
			pr_err("RETBleed: WARNING: Spectre v2 mitigation leaves CPU vulnerable to RETBleed attacks, data leaks possible!\n");
			retbleed_mitigation = RETBLEED_MITIGATION_NONE;
		}
	}

	pr_info("RETBleed: %s\n", retbleed_strings[retbleed_mitigation]);
}

/* ---- user-space isolation: STIBP and IBPB ---- */

static enum spectre_v2_user_cmd __init spectre_v2_parse_user_cmdline(void)
{
	char arg[20];
	int ret;

	// An overall "off" or "on" for Spectre v2 settles this too, and spectre_v2_user= is then not
	// read.
	switch (spectre_v2_cmd) {
	case SPECTRE_V2_CMD_NONE:
		return SPECTRE_V2_USER_CMD_NONE;
	case SPECTRE_V2_CMD_FORCE:
		return SPECTRE_V2_USER_CMD_FORCE;
	default:
		break;
	}

	ret = cmdline_find_option(boot_command_line, "spectre_v2_user", arg, sizeof(arg));
	if (ret < 0)
		return SPECTRE_V2_USER_CMD_AUTO;

	for (const v2_user_option &o : v2_user_options) {
		if (match_option(arg, ret, o.option)) {
			if (o.secure != boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
				pr_info("Spectre V2 : spectre_v2_user=%s forced on command line.\n", o.option);
			return o.cmd;
		}
	}
	pr_err("Spectre V2 : Unknown user space protection option (%s). Switching to default\n", arg);
	return SPECTRE_V2_USER_CMD_AUTO;
}

// Sets up IBPB first and STIBP second, so a return from the STIBP part leaves the IBPB settings in
// force. It has to follow the Retbleed step, whose choice can demand always-on STIBP.
void __init spectre_v2_user_select_mitigation(void)
{
	enum spectre_v2_user_mitigation mode = SPECTRE_V2_USER_NONE;
	// SMT that is merely switched off counts as possible, because sibling threads can be brought
	// up later.
	bool smt_possible = !(cpu_smt_control == CPU_SMT_FORCE_DISABLED ||
			      cpu_smt_control == CPU_SMT_NOT_SUPPORTED);
	enum spectre_v2_user_cmd cmd;

	if (!boot_cpu_has(X86_FEATURE_IBPB) && !boot_cpu_has(X86_FEATURE_STIBP))
		return;

	cmd = spectre_v2_parse_user_cmdline();
	switch (cmd) {
	case SPECTRE_V2_USER_CMD_NONE:
		pr_info("Spectre V2 : %s\n", spectre_v2_user_strings[SPECTRE_V2_USER_NONE]);
		return;
	case SPECTRE_V2_USER_CMD_FORCE:
		mode = SPECTRE_V2_USER_STRICT;
		break;
	case SPECTRE_V2_USER_CMD_AUTO:
	case SPECTRE_V2_USER_CMD_PRCTL:
	case SPECTRE_V2_USER_CMD_PRCTL_IBPB:
		mode = SPECTRE_V2_USER_PRCTL;
		break;
	case SPECTRE_V2_USER_CMD_SECCOMP:
	case SPECTRE_V2_USER_CMD_SECCOMP_IBPB:
		mode = SPECTRE_V2_USER_SECCOMP;
		break;
	}

	if (boot_cpu_has(X86_FEATURE_IBPB)) {
		setup_force_cpu_cap(X86_FEATURE_USE_IBPB);
		// A starting value: the commands that want a barrier on each switch raise it to STRICT
		// below, leaving the mode used for STIBP unchanged.
		spectre_v2_user_ibpb = mode;
		switch (cmd) {
		case SPECTRE_V2_USER_CMD_NONE:
			break;
		case SPECTRE_V2_USER_CMD_FORCE:
		case SPECTRE_V2_USER_CMD_PRCTL_IBPB:
		case SPECTRE_V2_USER_CMD_SECCOMP_IBPB:
			static_branch_enable(&switch_mm_always_ibpb);
			spectre_v2_user_ibpb = SPECTRE_V2_USER_STRICT;
			break;
		case SPECTRE_V2_USER_CMD_AUTO:
		case SPECTRE_V2_USER_CMD_PRCTL:
		case SPECTRE_V2_USER_CMD_SECCOMP:
			// Here the barrier is decided at the switch from what the tasks involved have asked
			// for, so spectre_v2_user_ibpb keeps the prctl or seccomp mode.
			static_branch_enable(&switch_mm_cond_ibpb);
			break;
		}
		pr_info("Spectre V2 : mitigation: Enabling %s Indirect Branch Prediction Barrier\n",
			static_key_enabled(&switch_mm_always_ibpb) ? "always-on" : "conditional");
	}

	/* Automatic IBRS covers the sibling thread too; plain enhanced IBRS
	 * does not need STIBP either. */
	if (!boot_cpu_has(X86_FEATURE_STIBP) || !smt_possible ||
	    (spectre_v2_in_eibrs_mode(spectre_v2_enabled) && !boot_cpu_has(X86_FEATURE_AUTOIBRS)))
		return;

	// Reached with STIBP available and SMT possible. An enhanced mode gets this far only with
	// Automatic IBRS, which does not protect user mode against the sibling, so STIBP is still
	// chosen there.
	if (mode != SPECTRE_V2_USER_STRICT && boot_cpu_has(X86_FEATURE_AMD_STIBP_ALWAYS_ON))
		mode = SPECTRE_V2_USER_STRICT_PREFERRED;

	// Neither the untrained thunk nor an IBPB on entry stops a sibling from training predictions
	// while this thread runs, so STIBP stays on whatever mode was asked for. Even STRICT becomes
	// STRICT_PREFERRED; the message appears only when the mode was a per-task one.
	if (retbleed_mitigation == RETBLEED_MITIGATION_UNRET ||
	    retbleed_mitigation == RETBLEED_MITIGATION_IBPB) {
		if (mode != SPECTRE_V2_USER_STRICT && mode != SPECTRE_V2_USER_STRICT_PREFERRED)
			pr_info("Spectre V2 : Selecting STIBP always-on mode to complement retbleed mitigation\n");
		mode = SPECTRE_V2_USER_STRICT_PREFERRED;
	}

	// The early returns above skip this, which leaves the STIBP state at NONE.
	spectre_v2_user_stibp = mode;
	pr_info("Spectre V2 : %s\n", spectre_v2_user_strings[mode]);
}

/* ---- SRSO ---- */

void __init srso_select_mitigation(void)
{
	// This feature means IBPB also flushes branch-type predictions, which the IBPB-based choices
	// below rely on.
	bool has_microcode = boot_cpu_has(X86_FEATURE_IBPB_BRTYPE);

	// With no SRSO handling wanted, the barrier need not flush branch types, so the lighter SBPB
	// command replaces IBPB where available.
	if (!boot_cpu_has_bug(X86_BUG_SRSO) || cpu_mitigations_off() || srso_cmd == SRSO_CMD_OFF) {
		if (boot_cpu_has(X86_FEATURE_SBPB))
			x86_pred_cmd = PRED_CMD_SBPB;
		goto out;
	}

	if (has_microcode) {
		/* Up to family 0x18 the weakness needs a sibling thread. */
		if (boot_cpu_data.x86 <= 0x18 && !cpu_smt_possible()) {
			// The state stays NONE, so no SRSO line is logged on this path.
			setup_force_cpu_cap(X86_FEATURE_SRSO_NO);
			goto out;
		}
		// The Retbleed step has already forced the barriers on entry and VM exit, so recording the
		// state is enough.
		if (retbleed_mitigation == RETBLEED_MITIGATION_IBPB) {
			srso_mitigation = SRSO_MITIGATION_IBPB;
			goto out;
		}
	} else {
		pr_warn("Speculative Return Stack Overflow: IBPB-extending microcode not applied!\n");
		pr_warn(SRSO_NOTICE);
		// Provisional: safe RET or reduced speculation can still replace it, while the choices
		// that need the microcode leave it in place.
		srso_mitigation = SRSO_MITIGATION_UCODE_NEEDED;
	}

	switch (srso_cmd) {
	case SRSO_CMD_OFF:
		break;
	case SRSO_CMD_MICROCODE:
		if (has_microcode) {
			srso_mitigation = SRSO_MITIGATION_MICROCODE;
			pr_warn(SRSO_NOTICE);
		}
		break;
	case SRSO_CMD_SAFE_RET:
		if (boot_cpu_has(X86_FEATURE_SRSO_USER_KERNEL_NO))
			goto ibpb_on_vmexit;
		setup_force_cpu_cap(X86_FEATURE_RETHUNK);
		setup_force_cpu_cap(X86_FEATURE_UNRET);
		// The thunk depends on the family: 0x19 uses the alias variant, while 0x17 or 0x1a takes
		// the other branch.
		if (boot_cpu_data.x86 == 0x19) {
			setup_force_cpu_cap(X86_FEATURE_SRSO_ALIAS_SAFE_RET);
			set_return_thunk(srso_alias_return_thunk);
		} else {
			setup_force_cpu_cap(X86_FEATURE_SRSO_SAFE_RET);
			set_return_thunk(srso_return_thunk);
		}
		srso_mitigation = has_microcode ? SRSO_MITIGATION_SAFE_RET
						: SRSO_MITIGATION_SAFE_RET_UCODE_NEEDED;
		break;
	case SRSO_CMD_IBPB:
		if (has_microcode) {
			setup_force_cpu_cap(X86_FEATURE_IBPB_ON_ENTRY);
			setup_force_cpu_cap(X86_FEATURE_IBPB_ON_VMEXIT);
			srso_mitigation = SRSO_MITIGATION_IBPB;
			// The Retbleed step may have forced the first two bits and the Spectre v2 step the
			// last; with a barrier on every entry and VM exit they are redundant.
			setup_clear_cpu_cap(X86_FEATURE_UNRET);
			setup_clear_cpu_cap(X86_FEATURE_RETHUNK);
			setup_clear_cpu_cap(X86_FEATURE_RSB_VMEXIT);
		}
		break;
	case SRSO_CMD_IBPB_ON_VMEXIT:
	ibpb_on_vmexit:
		// Tested before the microcode because this choice does not depend on it. It is also
		// reached from safe RET when user-to-kernel attacks don't apply and the guest boundary is
		// what remains.
		if (boot_cpu_has(X86_FEATURE_SRSO_BP_SPEC_REDUCE)) {
			pr_notice("Speculative Return Stack Overflow: Reducing speculation to address VM/HV SRSO attack vector.\n");
			srso_mitigation = SRSO_MITIGATION_BP_SPEC_REDUCE;
			break;
		}
		if (has_microcode) {
			setup_force_cpu_cap(X86_FEATURE_IBPB_ON_VMEXIT);
			srso_mitigation = SRSO_MITIGATION_IBPB_ON_VMEXIT;
			// The barrier replaces the return-stack fill at VM exit. UNRET and RETHUNK stay as
			// they are, since kernel entry from user space gets no barrier here and may still need
			// the Retbleed thunk.
			setup_clear_cpu_cap(X86_FEATURE_RSB_VMEXIT);
		}
		break;
	}

// Every path ends here, so the reduced-speculation feature stays visible only if it was chosen;
// code keyed to it would otherwise act on the CPU's support alone.
out:
	if (srso_mitigation != SRSO_MITIGATION_BP_SPEC_REDUCE)
		setup_clear_cpu_cap(X86_FEATURE_SRSO_BP_SPEC_REDUCE);
	if (srso_mitigation != SRSO_MITIGATION_NONE)
		pr_info("Speculative Return Stack Overflow: %s\n", srso_strings[srso_mitigation]);
}

/* ---- ITS ---- */

void __init its_select_mitigation(void)
{
	if (!boot_cpu_has_bug(X86_BUG_ITS) || cpu_mitigations_off()) {
		its_mitigation = ITS_MITIGATION_OFF;
		return;
	}

	// Tested ahead of "off": if retbleed=stuff has already set up stuffing with retpolines, ITS is
	// covered and reported as such whatever was requested.
	if (boot_cpu_has(X86_FEATURE_RETPOLINE) && boot_cpu_has(X86_FEATURE_CALL_DEPTH)) {
		its_mitigation = ITS_MITIGATION_RETPOLINE_STUFF;
		goto out;
	}
	if (its_cmd == ITS_CMD_OFF) {
		its_mitigation = ITS_MITIGATION_OFF;
		goto out;
	}
	if (spectre_v2_enabled == SPECTRE_V2_NONE) {
		pr_err("ITS: WARNING: Spectre-v2 mitigation is off, disabling ITS\n");
		its_mitigation = ITS_MITIGATION_OFF;
		goto out;
	}
	// The LFENCE variant sets RETPOLINE too, so it must be turned away before the switch, which
	// takes that bit to mean full retpolines.
	if (boot_cpu_has(X86_FEATURE_RETPOLINE_LFENCE)) {
		pr_err("ITS: WARNING: ITS mitigation is not compatible with lfence mitigation\n");
		its_mitigation = ITS_MITIGATION_OFF;
		goto out;
	}

	switch (its_cmd) {
	case ITS_CMD_OFF:
		break;
	case ITS_CMD_RSB_STUFF:
		if (boot_cpu_has(X86_FEATURE_RETPOLINE)) {
			its_mitigation = ITS_MITIGATION_RETPOLINE_STUFF;
			setup_force_cpu_cap(X86_FEATURE_RETHUNK);
			setup_force_cpu_cap(X86_FEATURE_CALL_DEPTH);
			set_return_thunk(call_depth_return_thunk);
			// Stuffing covers Retbleed as well, so a NONE left by that step is corrected here; any
			// other result is kept.
			if (retbleed_mitigation == RETBLEED_MITIGATION_NONE) {
				retbleed_mitigation = RETBLEED_MITIGATION_STUFF;
				pr_info("ITS: Retbleed mitigation updated to stuffing\n");
			}
			break;
		}
		pr_err("ITS: RSB stuff mitigation not supported, using default\n");
		goto aligned_thunks;
	case ITS_CMD_VMEXIT:
		// Leaving only VM exits covered is acceptable on parts marked native-only, where guests
		// can't exploit the host; other parts get the aligned thunks despite the request.
		if (boot_cpu_has_bug(X86_BUG_ITS_NATIVE_ONLY)) {
			its_mitigation = ITS_MITIGATION_VMEXIT_ONLY;
			break;
		}
		goto aligned_thunks;
	case ITS_CMD_ON:
	aligned_thunks:
		its_mitigation = ITS_MITIGATION_ALIGNED_THUNKS;
		// With retpolines, indirect branches no longer run in their plain form, so only returns
		// need the aligned thunk. Without them, both do.
		if (!boot_cpu_has(X86_FEATURE_RETPOLINE))
			setup_force_cpu_cap(X86_FEATURE_INDIRECT_THUNK_ITS);
		setup_force_cpu_cap(X86_FEATURE_RETHUNK);
		set_return_thunk(its_return_thunk);
		break;
	}
out:
	pr_info("ITS: %s\n", its_strings[its_mitigation]);
}

/* ---- VMSCAPE ---- */

void __init vmscape_select_mitigation(void)
{
	// Both remedies are built on IBPB, so a CPU without it ends at NONE even when the option was
	// "force".
	if (cpu_mitigations_off() || !boot_cpu_has_bug(X86_BUG_VMSCAPE) ||
	    !boot_cpu_has(X86_FEATURE_IBPB)) {
		vmscape_mitigation = VMSCAPE_MITIGATION_NONE;
		return;
	}

	// After this AUTO is gone, so the string lookup at the end can't hit the null entry.
	if (vmscape_mitigation == VMSCAPE_MITIGATION_AUTO)
		vmscape_mitigation = VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER;
	/* An IBPB on every VM exit already separates guest and host. */
	if (retbleed_mitigation == RETBLEED_MITIGATION_IBPB ||
	    srso_mitigation == SRSO_MITIGATION_IBPB_ON_VMEXIT)
		vmscape_mitigation = VMSCAPE_MITIGATION_IBPB_ON_VMEXIT;
	// Tested after the override above, so no second barrier is added. With AUTO and SRSO set to a
	// barrier on VM exit, the state goes from AUTO to IBPB_EXIT_TO_USER to IBPB_ON_VMEXIT and this
	// bit is not forced.
	if (vmscape_mitigation == VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER)
		setup_force_cpu_cap(X86_FEATURE_IBPB_EXIT_TO_USER);

	pr_info("VMSCAPE: %s\n", vmscape_strings[vmscape_mitigation]);
}
