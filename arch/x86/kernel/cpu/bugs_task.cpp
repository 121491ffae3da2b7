// Per-task speculation control: what the speculation prctl calls report
// and change for a task, what seccomp applies on entry into a filter, and
// the store-bypass switch between a host and its guest.
//
// A task may only change what boot handed to tasks (the prctl and seccomp
// modes). Every change is an atomic bit operation on the target and marks
// it for update; the context switch recomputes its MSR state the next time
// it runs, and the caller's own change takes effect at once.
#include "bugs.h"

#include <arch/msr.h>
#include <arch/thread_info.h>
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/sched.h>

static bool task_has(struct task_struct *t, int bit) { return test_bit(bit, &t->atomic_flags); }
static void task_set(struct task_struct *t, int bit) { set_bit(bit, &t->atomic_flags); }
static void task_clear(struct task_struct *t, int bit) { clear_bit(bit, &t->atomic_flags); }

// Call this after the control bits have changed. When the target is the caller, the refresh
// happens right here and would otherwise be computed from the old bits.
static void task_update_spec_tif(struct task_struct *tsk)
{
	set_tsk_thread_flag(tsk, TF_SPEC_FORCE_UPDATE);
	if (tsk == current)
		speculation_ctrl_update_current();
}

static bool ssb_task_controlled(void)
{
	return ssb_mode == SPEC_STORE_BYPASS_PRCTL || ssb_mode == SPEC_STORE_BYPASS_SECCOMP;
}

static bool user_mode_controlled(enum spectre_v2_user_mitigation mode)
{
	return mode == SPECTRE_V2_USER_PRCTL || mode == SPECTRE_V2_USER_SECCOMP;
}

// One mode left to tasks is enough, whatever the other one is. ib_unprotected() needs both to be
// off, so with IBPB at NONE and STIBP at PRCTL the task still has control.
static bool ib_task_controlled(void)
{
	return user_mode_controlled(spectre_v2_user_ibpb) || user_mode_controlled(spectre_v2_user_stibp);
}

static bool ib_unprotected(void)
{
	return spectre_v2_user_ibpb == SPECTRE_V2_USER_NONE && spectre_v2_user_stibp == SPECTRE_V2_USER_NONE;
}

// The FORCE bit is one-way: no request clears it, and ENABLE and DISABLE_NOEXEC fail with -EPERM
// once it is set. A plain DISABLE is still accepted and leaves it in place. An accepted request
// always rewrites the NOEXEC bit too, so an earlier choice does not linger.
static int ssb_prctl_set(struct task_struct *task, unsigned long ctrl)
{
	if (!ssb_task_controlled())
		return -ENXIO;

	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (task_has(task, PFA_SPEC_SSB_FORCE_DISABLE))
			return -EPERM;
		task_clear(task, PFA_SPEC_SSB_DISABLE);
		task_clear(task, PFA_SPEC_SSB_NOEXEC);
		break;
	case PR_SPEC_DISABLE:
		task_set(task, PFA_SPEC_SSB_DISABLE);
		task_clear(task, PFA_SPEC_SSB_NOEXEC);
		break;
	case PR_SPEC_FORCE_DISABLE:
		task_set(task, PFA_SPEC_SSB_DISABLE);
		task_set(task, PFA_SPEC_SSB_FORCE_DISABLE);
		task_clear(task, PFA_SPEC_SSB_NOEXEC);
		break;
	case PR_SPEC_DISABLE_NOEXEC:
		if (task_has(task, PFA_SPEC_SSB_FORCE_DISABLE))
			return -EPERM;
		task_set(task, PFA_SPEC_SSB_DISABLE);
		task_set(task, PFA_SPEC_SSB_NOEXEC);
		break;
	// Leaves before the update, since no bit was changed.
	default:
		return -ERANGE;
	}
	task_update_spec_tif(task);
	return 0;
}

// With both modes off, ENABLE succeeds as already true and DISABLE fails, because there is nothing
// to switch on. Under a strict mode with no task control it is the reverse: ENABLE fails and
// DISABLE returns 0 without touching a bit.
static int ib_prctl_set(struct task_struct *task, unsigned long ctrl)
{
	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (ib_unprotected())
			return 0;
		/* A strict mode protects every task; nothing to give up. */
		if (!ib_task_controlled() || task_has(task, PFA_SPEC_IB_FORCE_DISABLE))
			return -EPERM;
		task_clear(task, PFA_SPEC_IB_DISABLE);
		task_update_spec_tif(task);
		break;
	case PR_SPEC_DISABLE:
	case PR_SPEC_FORCE_DISABLE:
		if (ib_unprotected())
			return -EPERM;
		if (!ib_task_controlled())
			return 0;
		task_set(task, PFA_SPEC_IB_DISABLE);
		if (ctrl == PR_SPEC_FORCE_DISABLE)
			task_set(task, PFA_SPEC_IB_FORCE_DISABLE);
		task_update_spec_tif(task);
		// Predictions learned before the change could still steer the caller, so they are dropped
		// now. The barrier acts on the processor that runs it, so it is not issued for another
		// task.
		if (task == current)
			indirect_branch_prediction_barrier();
		break;
	default:
		return -ERANGE;
	}
	return 0;
}

// ENABLE here means enabling the flush, not a kind of speculation, so it sets the flag. The state
// is the thread flag itself rather than a bit in atomic_flags. While the static key is off, any
// request gets -EPERM, even one with an unknown value.
static int l1d_flush_prctl_set(struct task_struct *task, unsigned long ctrl)
{
	if (!static_key_enabled(&switch_mm_cond_l1d_flush))
		return -EPERM;

	switch (ctrl) {
	case PR_SPEC_ENABLE:
		set_tsk_thread_flag(task, TF_SPEC_L1D_FLUSH);
		return 0;
	case PR_SPEC_DISABLE:
		clear_tsk_thread_flag(task, TF_SPEC_L1D_FLUSH);
		return 0;
	default:
		return -ERANGE;
	}
}

extern "C" {

int arch_prctl_spec_ctrl_set(struct task_struct *task, unsigned long which, unsigned long ctrl)
{
	switch (which) {
	case PR_SPEC_STORE_BYPASS:
		return ssb_prctl_set(task, ctrl);
	case PR_SPEC_INDIRECT_BRANCH:
		return ib_prctl_set(task, ctrl);
	case PR_SPEC_L1D_FLUSH:
		return l1d_flush_prctl_set(task, ctrl);
	default:
		return -ENODEV;
	}
}

static int ssb_prctl_get(struct task_struct *task)
{
	switch (ssb_mode) {
	case SPEC_STORE_BYPASS_DISABLE:
		return PR_SPEC_DISABLE;
	case SPEC_STORE_BYPASS_SECCOMP:
	case SPEC_STORE_BYPASS_PRCTL:
		// Tested from the strictest down, because the bits overlap: a forced disable and a NOEXEC
		// disable both have SSB_DISABLE set as well. Testing that bit first would report either
		// one as a plain disable.
		if (task_has(task, PFA_SPEC_SSB_FORCE_DISABLE))
			return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
		if (task_has(task, PFA_SPEC_SSB_NOEXEC))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC;
		if (task_has(task, PFA_SPEC_SSB_DISABLE))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
		return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
	case SPEC_STORE_BYPASS_NONE:
		break;
	}
	return boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS) ? PR_SPEC_ENABLE : PR_SPEC_NOT_AFFECTED;
}

static int ib_prctl_get(struct task_struct *task)
{
	if (!boot_cpu_has_bug(X86_BUG_SPECTRE_V2))
		return PR_SPEC_NOT_AFFECTED;
	if (ib_unprotected())
		return PR_SPEC_ENABLE;
	// Asked before the strict modes, so a mix such as strict IBPB with STIBP under prctl is
	// reported as task control.
	if (ib_task_controlled()) {
		if (task_has(task, PFA_SPEC_IB_FORCE_DISABLE))
			return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
		if (task_has(task, PFA_SPEC_IB_DISABLE))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
		return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
	}
	if (spectre_v2_user_ibpb == SPECTRE_V2_USER_STRICT ||
	    spectre_v2_user_stibp == SPECTRE_V2_USER_STRICT ||
	    spectre_v2_user_stibp == SPECTRE_V2_USER_STRICT_PREFERRED)
		return PR_SPEC_DISABLE;
	return PR_SPEC_NOT_AFFECTED;
}

static int l1d_flush_prctl_get(struct task_struct *task)
{
	// The missing PR_SPEC_PRCTL bit tells the caller that it cannot change this, in line with the
	// -EPERM from l1d_flush_prctl_set().
	if (!static_key_enabled(&switch_mm_cond_l1d_flush))
		return PR_SPEC_FORCE_DISABLE;
	if (test_tsk_thread_flag(task, TF_SPEC_L1D_FLUSH))
		return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
	return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
}

int arch_prctl_spec_ctrl_get(struct task_struct *task, unsigned long which)
{
	switch (which) {
	case PR_SPEC_STORE_BYPASS:
		return ssb_prctl_get(task);
	case PR_SPEC_INDIRECT_BRANCH:
		return ib_prctl_get(task);
	case PR_SPEC_L1D_FLUSH:
		return l1d_flush_prctl_get(task);
	default:
		return -ENODEV;
	}
}

// The forced variant keeps the task from undoing this later through prctl. Under the modes tested
// here neither call can fail, so the results are dropped.
void arch_seccomp_spec_mitigate(struct task_struct *task)
{
	if (ssb_mode == SPEC_STORE_BYPASS_SECCOMP)
		ssb_prctl_set(task, PR_SPEC_FORCE_DISABLE);
	if (spectre_v2_user_ibpb == SPECTRE_V2_USER_SECCOMP ||
	    spectre_v2_user_stibp == SPECTRE_V2_USER_SECCOMP)
		ib_prctl_set(task, PR_SPEC_FORCE_DISABLE);
}

// With setguest the guest's choice is loaded, without it the host's is put back. Both are compared
// as SPEC_CTRL values, and nothing is written when they agree.
void x86_virt_spec_ctrl(u64 guest_virt_spec_ctrl, bool setguest)
{
	u64 guestval, hostval;
	struct thread_info *ti = task_thread_info(current);

	if (!boot_cpu_has(X86_FEATURE_LS_CFG_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		return;

	/* The host's choice: system-wide, or the running task's. */
	if (boot_cpu_has(X86_FEATURE_SSBD_ACTIVE))
		hostval = SPEC_CTRL_SSBD;
	else
		hostval = (ti->flags & _TF_SSBD) >> (TF_SSBD - 2);
	guestval = guest_virt_spec_ctrl & SPEC_CTRL_SSBD;

	if (hostval != guestval) {
		// speculation_ctrl_update() takes thread flags, so the value moves from bit 2, the place
		// of SPEC_CTRL_SSBD, back up to bit TF_SSBD.
		unsigned long tif = setguest ? guestval << (TF_SSBD - 2) : hostval << (TF_SSBD - 2);

		speculation_ctrl_update(tif);
	}
}

} // extern "C"
