// Speculative-execution mitigations: the shared machinery.
//
// The boot processor decides once, in cpu_select_mitigations, how the
// kernel defends against each speculation weakness the processor has. The
// rules of each family live in bugs_branch.cpp (branch prediction) and
// bugs_data.cpp (store bypass, L1TF, buffer sampling); this file holds the
// order of the decisions, the SPEC_CTRL base value and its per-CPU copies,
// the return thunk and the SMT-change hook.
//
// Every state here is written during single-threaded start-up, before
// other processors run, and only read afterwards; the exceptions are
// x86_spec_ctrl_base and the SMT-dependent switches, which
// cpu_bugs_smt_update changes under spec_ctrl_mutex.
#include "bugs.h"

#include <arch/msr.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/string.h>

extern "C" {

// This is the value a starting processor loads in x86_spec_ctrl_setup_ap. Changing it alone does
// not touch hardware: each running processor must also write its own register, as
// update_stibp_strict arranges with on_each_cpu.
u64 x86_spec_ctrl_base;
DEFINE_PER_CPU(u64, x86_spec_ctrl_current);
u64 x86_pred_cmd = PRED_CMD_IBPB;
u64 x86_arch_cap_msr;
void (*x86_return_thunk)(void) = __x86_return_thunk;
// True means nothing is left to do, either because the disable bit was set or because the
// processor does not report RRSBA at all.
bool rrsba_disabled;
bool spectre_v2_bad_module;

DEFINE_STATIC_KEY_FALSE(switch_mm_cond_ibpb);
DEFINE_STATIC_KEY_FALSE(switch_mm_always_ibpb);
DEFINE_STATIC_KEY_FALSE(switch_to_cond_stibp);
DEFINE_STATIC_KEY_FALSE(switch_mm_cond_l1d_flush);
DEFINE_STATIC_KEY_FALSE(cpu_buf_idle_clear);
DEFINE_STATIC_KEY_FALSE(mmio_stale_data_clear);
DEFINE_STATIC_KEY_FALSE(bpf_pred_flush_enabled);

} // extern "C"

static void bpf_no_pred_flush(void) {}
// Starts at an empty function rather than null, so a call through the pointer is valid before any
// flush is chosen.
void (*bpf_arch_pred_flush)(void) = bpf_no_pred_flush;

/* Serialises cpu_bugs_smt_update. */
static DEFINE_MUTEX(spec_ctrl_mutex);

// arglen bounds arg, so it need not be terminated, and a mere prefix does not match: "auto"
// against an arg of length 10, "auto,nosmt", fails on 4 != 10.
bool match_option(const char *arg, int arglen, const char *opt)
{
	int len = (int)strlen(opt);

	return len == arglen && !strncmp(arg, opt, len);
}

extern "C" {

// The per-CPU copy and the register must belong to the same processor, so the caller must not
// migrate between the two writes.
void update_spec_ctrl(u64 val)
{
	this_cpu_write(x86_spec_ctrl_current, val);
	wrmsrl(MSR_IA32_SPEC_CTRL, val);
}

void update_spec_ctrl_cond(u64 val)
{
	// Compares with the cached copy instead of reading the register, so an unchanged value costs
	// no MSR access. This holds only while SPEC_CTRL writers keep the copy current.
	if (this_cpu_read(x86_spec_ctrl_current) == val)
		return;
	this_cpu_write(x86_spec_ctrl_current, val);
	/* With kernel IBRS the exit to user mode writes the current value. */
	if (!cpu_feature_enabled(X86_FEATURE_KERNEL_IBRS))
		wrmsrl(MSR_IA32_SPEC_CTRL, val);
}

u64 spec_ctrl_current(void) { return this_cpu_read(x86_spec_ctrl_current); }

void x86_amd_ssb_disable(void)
{
	u64 msrval = x86_amd_ls_cfg_base | x86_amd_ls_cfg_ssbd_mask;

	// The virtualised interface takes precedence; LS_CFG is written only without it, as the
	// boot-time base plus the disable bit, so its other bits survive. With neither feature nothing
	// is written.
	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		wrmsrl(MSR_AMD64_VIRT_SPEC_CTRL, SPEC_CTRL_SSBD);
	else if (boot_cpu_has(X86_FEATURE_LS_CFG_SSBD))
		wrmsrl(MSR_AMD64_LS_CFG, msrval);
}

// Must run on the starting processor itself, since both steps write that processor's own
// registers. It repeats there what the boot processor already decided.
void x86_spec_ctrl_setup_ap(void)
{
	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL))
		update_spec_ctrl(x86_spec_ctrl_base);
	if (ssb_mode == SPEC_STORE_BYPASS_DISABLE)
		x86_amd_ssb_disable();
}

void set_return_thunk(void (*thunk)(void))
{
	x86_return_thunk = thunk;
	pr_info("active return thunk: %ps\n", (void *)thunk);
}

void spec_ctrl_disable_kernel_rrsba(void)
{
	if (rrsba_disabled)
		return;
	// Relies on x86_arch_cap_msr having been read already: while it is still zero, this test would
	// record RRSBA as dealt with and later calls would return early.
	if (!(x86_arch_cap_msr & ARCH_CAP_RRSBA)) {
		rrsba_disabled = true;
		return;
	}
	// RRSBA is present but cannot be switched off here, so rrsba_disabled stays false.
	if (!boot_cpu_has(X86_FEATURE_RRSBA_CTRL))
		return;
	x86_spec_ctrl_base |= SPEC_CTRL_RRSBA_DIS_S;
	// Writes this processor only; those started later pick the bit up from the base value.
	update_spec_ctrl(x86_spec_ctrl_base);
	rrsba_disabled = true;
}

bool retpoline_module_ok(bool has_retpoline)
{
	// A module built without retpolines is refused only while a Spectre v2 mitigation is active.
	// The refusal is also remembered in spectre_v2_bad_module.
	if (spectre_v2_enabled == SPECTRE_V2_NONE || has_retpoline)
		return true;
	pr_err("Spectre V2 : System may be vulnerable to spectre v2\n");
	spectre_v2_bad_module = true;
	return false;
}

void unpriv_ebpf_notify(int new_state)
{
	// Zero is the state in which unprivileged eBPF is allowed, so any other value needs no
	// warning.
	if (new_state)
		return;
	if (spectre_v2_enabled == SPECTRE_V2_EIBRS)
		pr_err("Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS on, data leaks possible via Spectre v2 BHB attacks!\n");
	else if (spectre_v2_enabled == SPECTRE_V2_EIBRS_LFENCE && sched_smt_active())
		pr_err("Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS+LFENCE mitigation and SMT, data leaks possible via Spectre v2 BHB attacks!\n");
}

void indirect_branch_prediction_barrier(void)
{
	if (boot_cpu_has(X86_FEATURE_USE_IBPB))
		wrmsrl(MSR_IA32_PRED_CMD, x86_pred_cmd);
}

static void __bpf_arch_ibpb(void *) { indirect_branch_prediction_barrier(); }

// The final 1 makes the call wait, so every online processor has run the barrier on return.
void bpf_arch_ibpb(void) { on_each_cpu(__bpf_arch_ibpb, nullptr, 1); }

void __warn_thunk(void) { WARN_ONCE(1, "Unpatched return thunk in use. This should not happen!\n"); }

void handle_interrupted_saferet(struct pt_regs *regs)
{
	// Inside either safe-return routine the stack holds one extra 8-byte slot above the real
	// return address. With sp at 0x1000, this skips to 0x1008, the new ip is loaded from there and
	// sp ends at 0x1010, as if the return had completed. Elsewhere only the plain return is
	// emulated.
	if (regs->ip == (unsigned long)srso_safe_ret || regs->ip == (unsigned long)srso_alias_safe_ret)
		regs->sp += 8;
	regs->ip = *(unsigned long *)regs->sp;
	regs->sp += 8;
}

bool gds_ucode_mitigated(void)
{
	return gds_mitigation == GDS_MITIGATION_FULL || gds_mitigation == GDS_MITIGATION_FULL_LOCKED;
}

/* Boot processor only, once, before code patching: each step may read
 * what earlier steps decided. */
void __init cpu_select_mitigations(void)
{
	if (boot_cpu_has(X86_FEATURE_MSR_SPEC_CTRL)) {
		rdmsrl(MSR_IA32_SPEC_CTRL, x86_spec_ctrl_base);
		// Drops mitigation bits left by whatever ran earlier so the selections start clean, while
		// keeping the other bits, which later writes of the base must preserve.
		x86_spec_ctrl_base &= ~SPEC_CTRL_MITIGATIONS_MASK;
	}
	// Has to precede the selections, because helpers such as spec_ctrl_disable_kernel_rrsba test
	// these bits.
	x86_arch_cap_msr = x86_read_arch_cap_msr();

	spectre_v1_select_mitigation();
	spectre_v2_select_mitigation();
	retbleed_select_mitigation();
	spectre_v2_user_select_mitigation();
	ssb_select_mitigation();
	l1tf_select_mitigation();
	md_clear_select_mitigation();
	srbds_select_mitigation();
	l1d_flush_select_mitigation();
	srso_select_mitigation();
	gds_select_mitigation();
	its_select_mitigation();
	tsa_select_mitigation();
	vmscape_select_mitigation();
}

} // extern "C"

/* Adds the STIBP bit of the base value on this processor. A running
 * processor only ever gains STIBP this way. */
static void update_stibp_msr(void *)
{
	// Starts from this processor's current value, not the base, so bits set only here are not
	// lost.
	u64 val = spec_ctrl_current() | (x86_spec_ctrl_base & SPEC_CTRL_STIBP);

	update_spec_ctrl(val);
}

static void update_stibp_strict(void)
{
	// Computes the wanted base from scratch and stops if nothing changes. With a base of 0x1 and
	// STIBP as 0x2, SMT on gives 0x3 and an update; a second call finds 0x3 equal and returns.
	u64 mask = x86_spec_ctrl_base & ~SPEC_CTRL_STIBP;

	if (sched_smt_active())
		mask |= SPEC_CTRL_STIBP;
	if (mask == x86_spec_ctrl_base)
		return;
	pr_info("Spectre V2 : Update user space SMT mitigation: STIBP %s\n",
		mask & SPEC_CTRL_STIBP ? "always-on" : "off");
	// Stored before the cross-call because update_stibp_msr reads the base on each processor.
	x86_spec_ctrl_base = mask;
	on_each_cpu(update_stibp_msr, nullptr, 1);
}

static void update_indir_branch_cond(void)
{
	if (sched_smt_active())
		static_branch_enable(&switch_to_cond_stibp);
	else
		static_branch_disable(&switch_to_cond_stibp);
}

/* Idle entry clears CPU buffers only where a sibling can sample them. */
static void update_mds_branch_idle(void)
{
	if (!boot_cpu_has_bug(X86_BUG_MSBDS_ONLY))
		return;
	if (sched_smt_active()) {
		// With SMT off the key is cleared only if the MMIO mitigation is off or the processor
		// reports FBSDP_NO; otherwise it keeps its state, as MMIO may still need the idle clear.
		static_branch_enable(&cpu_buf_idle_clear);
	} else if (mmio_mitigation == MMIO_MITIGATION_OFF ||
		   (x86_arch_cap_msr & ARCH_CAP_FBSDP_NO)) {
		static_branch_disable(&cpu_buf_idle_clear);
	}
}

#define HW_VULN_DOC "/usr/share/doc/korvu/hw-vuln/"

extern "C" void cpu_bugs_smt_update(void)
{
	// Held until return, so the SMT state is turned into base value, keys and warnings by one
	// caller at a time.
	Guard<struct mutex> guard(&spec_ctrl_mutex);

	if (sched_smt_active() && unprivileged_ebpf_enabled() &&
	    spectre_v2_enabled == SPECTRE_V2_EIBRS_LFENCE)
		pr_warn_once("WARNING: Unprivileged eBPF is enabled with eIBRS+LFENCE mitigation and SMT, data leaks possible via Spectre v2 BHB attacks!\n");

	switch (spectre_v2_user_stibp) {
	case SPECTRE_V2_USER_NONE:
		break;
	case SPECTRE_V2_USER_STRICT:
	case SPECTRE_V2_USER_STRICT_PREFERRED:
		update_stibp_strict();
		break;
	case SPECTRE_V2_USER_PRCTL:
	case SPECTRE_V2_USER_SECCOMP:
		// Here tasks opt in, so only the context-switch key follows SMT; the base value is left
		// alone.
		update_indir_branch_cond();
		break;
	}

	switch (mds_mitigation) {
	case MDS_MITIGATION_FULL:
	case MDS_MITIGATION_VMWERV:
		if (sched_smt_active() && !boot_cpu_has(X86_BUG_MSBDS_ONLY))
			pr_warn_once("MDS CPU bug present and SMT on, data leak possible. See " HW_VULN_DOC "mds.txt for more details.\n");
		update_mds_branch_idle();
		break;
	case MDS_MITIGATION_OFF:
		break;
	}

	switch (taa_mitigation) {
	case TAA_MITIGATION_VERW:
	case TAA_MITIGATION_UCODE_NEEDED:
		if (sched_smt_active())
			pr_warn_once("TAA CPU bug present and SMT on, data leak possible. See " HW_VULN_DOC "tsx_async_abort.txt for more details.\n");
		break;
	default:
		break;
	}

	switch (mmio_mitigation) {
	case MMIO_MITIGATION_VERW:
	case MMIO_MITIGATION_UCODE_NEEDED:
		if (sched_smt_active())
			pr_warn_once("MMIO Stale Data CPU bug present and SMT on, data leak possible. See " HW_VULN_DOC "processor_mmio_stale_data.txt for more details.\n");
		break;
	case MMIO_MITIGATION_OFF:
		break;
	}

	// Uses the same key as update_mds_branch_idle and runs after it, so when TSA is mitigated this
	// decision is the one that stands.
	if (tsa_mitigation != TSA_MITIGATION_NONE) {
		if (sched_smt_active())
			static_branch_enable(&cpu_buf_idle_clear);
		else
			static_branch_disable(&cpu_buf_idle_clear);
	}

	// Warns only if no system-wide sibling protection applies: strict STIBP modes are exempt, and
	// so is eIBRS unless it is AMD's automatic IBRS, which does not cover the sibling thread.
	if ((vmscape_mitigation == VMSCAPE_MITIGATION_IBPB_ON_VMEXIT ||
	     vmscape_mitigation == VMSCAPE_MITIGATION_IBPB_EXIT_TO_USER) &&
	    sched_smt_active() && spectre_v2_user_stibp != SPECTRE_V2_USER_STRICT &&
	    spectre_v2_user_stibp != SPECTRE_V2_USER_STRICT_PREFERRED &&
	    !(spectre_v2_in_eibrs_mode(spectre_v2_enabled) && !boot_cpu_has(X86_FEATURE_AUTOIBRS)))
		pr_warn_once("VMSCAPE: SMT on, STIBP is required for full protection. See " HW_VULN_DOC "vmscape.txt for more details.\n");
}
