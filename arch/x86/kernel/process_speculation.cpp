// The speculation side of a context switch: a task's store-bypass and
// indirect-branch restrictions, kept in its thread flags, become this
// processor's SSBD and STIBP state when it runs.
//
// Runs with preemption off: the MSRs and this processor's SPEC_CTRL copy
// belong to the processor, not the task.
#include <arch/debugreg.h>
#include <arch/msr-index.h>
#include <arch/msr.h>
#include <arch/special_insns.h>
#include <arch/processor-flags.h>
#include <arch/tlbflush.h>
#include <arch/speculation-ctrl.h>
#include <arch/switch_to.h>
#include <arch/thread_info.h>
#include <korvu/bitops.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>

#include "cpu/bugs.h"

static_assert(SPEC_CTRL_SSBD == 1ULL << (TF_SSBD - 3));
static_assert(SPEC_CTRL_STIBP == 1ULL << (TF_SPEC_IB - 8));

static u64 ssbd_tif_to_spec_ctrl(unsigned long tif) { return (tif & _TF_SSBD) >> (TF_SSBD - 2); }

static u64 stibp_tif_to_spec_ctrl(unsigned long tif) { return (tif & _TF_SPEC_IB) >> (TF_SPEC_IB - 1); }

/* Brings this processor from the state of the flags tifp to that of tifn. */
static void __speculation_ctrl_update(unsigned long tifp, unsigned long tifn)
{
	unsigned long tif_diff = tifp ^ tifn;
	u64 msr = x86_spec_ctrl_base;
	bool updmsr = false;

	/* Store bypass: through SPEC_CTRL where it has the bit, else through
	 * the AMD controls. */
	if (tif_diff & _TF_SSBD) {
		if (boot_cpu_has(X86_FEATURE_VIRT_SSBD))
			wrmsrl(MSR_AMD64_VIRT_SPEC_CTRL, ssbd_tif_to_spec_ctrl(tifn));
		else if (boot_cpu_has(X86_FEATURE_LS_CFG_SSBD))
			wrmsrl(MSR_AMD64_LS_CFG, x86_amd_ls_cfg_base |
							 (tifn & _TF_SSBD ? x86_amd_ls_cfg_ssbd_mask : 0));
		else
			updmsr = true;
	}
	/* STIBP only follows the task while SMT makes it matter. */
	if (static_branch_unlikely(&switch_to_cond_stibp)) {
		updmsr |= !!(tif_diff & _TF_SPEC_IB);
		msr |= stibp_tif_to_spec_ctrl(tifn);
	}
	if (updmsr) {
		if (boot_cpu_has(X86_FEATURE_SPEC_CTRL_SSBD) || boot_cpu_has(X86_FEATURE_AMD_SSBD))
			msr |= ssbd_tif_to_spec_ctrl(tifn);
		update_spec_ctrl_cond(msr);
	}
}

/* Turns a task's speculation bits into its thread flags when it asked
 * for an update; returns the flags. */
static unsigned long speculation_ctrl_update_tif(struct task_struct *tsk)
{
	if (test_and_clear_tsk_thread_flag(tsk, TF_SPEC_FORCE_UPDATE)) {
		if (test_bit(PFA_SPEC_SSB_DISABLE, &tsk->atomic_flags))
			set_tsk_thread_flag(tsk, TF_SSBD);
		else
			clear_tsk_thread_flag(tsk, TF_SSBD);
		if (test_bit(PFA_SPEC_IB_DISABLE, &tsk->atomic_flags))
			set_tsk_thread_flag(tsk, TF_SPEC_IB);
		else
			clear_tsk_thread_flag(tsk, TF_SPEC_IB);
	}
	return task_thread_info(tsk)->flags;
}

extern "C" {

void speculation_ctrl_update(unsigned long tif)
{
	preempt_disable();
	/* Against the opposite state, so that every control is written. */
	__speculation_ctrl_update(~tif, tif);
	preempt_enable();
}

void speculation_ctrl_update_current(void)
{
	preempt_disable();
	speculation_ctrl_update(speculation_ctrl_update_tif(current));
	preempt_enable();
}

/* The rare per-task work of a switch: the I/O bitmap, speculation
 * control, branch stepping and the time-stamp counter's user access.
 * CPUID faulting has no users and is not switched here. */
void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p)
{
	unsigned long tifp = task_thread_info(prev_p)->flags;
	unsigned long tifn = task_thread_info(next_p)->flags;

	/* Next loads its own map on its way to user mode, if it has one. */
	if (tifp & _TF_IO_BITMAP)
		tss_invalidate_io_bitmap();

	if ((tifp ^ tifn) & _TF_BLOCKSTEP) {
		unsigned long debugctl;

		rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
		debugctl &= ~DEBUGCTLMSR_BTF;
		if (tifn & _TF_BLOCKSTEP)
			debugctl |= DEBUGCTLMSR_BTF;
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	}
	if ((tifp ^ tifn) & _TF_NO_TSC) {
		if (tifn & _TF_NO_TSC)
			cr4_set_bits(X86_CR4_TSD);
		else
			cr4_clear_bits(X86_CR4_TSD);
	}

	if (likely(!((tifp | tifn) & _TF_SPEC_FORCE_UPDATE))) {
		__speculation_ctrl_update(tifp, tifn);
	} else {
		speculation_ctrl_update_tif(prev_p);
		tifn = speculation_ctrl_update_tif(next_p);
		__speculation_ctrl_update(~tifn, tifn);
	}
}

} // extern "C"
