// FPU state ownership and switching.
//
// A user task's FPU and extended state lives either in the registers of
// one CPU or in its buffer (fpu->fpstate). The registers of this CPU hold
// the state of the fpu that fpu_fpregs_owner_ctx points at, as long as that
// fpu's last_cpu is this CPU. TF_FPU_RELOAD on a task says that its buffer
// is authoritative and the registers must be loaded before it returns to
// user mode; without it, a user task in the kernel has its state live in
// the registers.
//
// The switch saves the outgoing user task's registers into its buffer
// eagerly and marks the incoming task for a reload; the reload happens
// lazily on the way back to user mode, and not at all when the task comes
// back to the CPU it left with nobody having used the FPU in between (owner
// and last_cpu still match). Kernel threads never have their registers
// saved or restored: they always carry TF_FPU_RELOAD.
//
// All of this runs on the owning CPU: with pre-emption off (kernel use),
// with bottom halves off (fpregs_lock(): changes to the current task's
// state, so that a soft interrupt borrowing the FPU cannot interleave), or
// with interrupts off (the switch and the exit to user mode).
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/pkeys.h>
#include <arch/pkru.h>
#include <arch/processor.h>
#include <arch/traps.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/regset.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>

#include "internal.h"

extern "C" {

struct fpu_state_config fpu_kernel_cfg, fpu_user_cfg;
/* The initial register values: x87 control word 0x037F, MXCSR 0x1F80 and
 * every extended component in its initial state. */
struct fpstate init_fpstate;

DEFINE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);
DEFINE_PER_CPU(bool, in_kernel_fpu);
DEFINE_PER_CPU(u64, xfd_state);

} // extern "C"

/* Kernel threads and user workers never return to user mode. */
static bool fpu_task_is_kernel(struct task_struct *tsk) { return tsk->flags & (PF_KTHREAD | PF_USER_WORKER); }

/* A saved image that holds AVX-512 upper state dates the task's use of it
 * (/proc/PID/arch_status). */
static void update_avx_timestamp(struct fpu *fpu)
{
	if (fpu->fpstate->regs.xsave.header.xfeatures & (XFEATURE_MASK_ZMM_Hi256 | XFEATURE_MASK_Hi16_ZMM))
		fpu->avx512_timestamp = jiffies;
}

void os_xrstor(struct fpstate *fpstate, u64 mask)
{
	xfd_validate_state(fpstate, mask, true);
	xrstor_fixup(&fpstate->regs.xsave, mask);
}

void fxrstor(struct fxregs_state *fx) { fxrstor_fixup(fx); }

/* The copy of init_fpstate a fresh buffer needs: with XSAVE the legacy area
 * and the header (which lists no component in use) are enough. */
static unsigned int init_fpstate_copy_size(void)
{
	if (!use_xsave())
		return min(fpu_kernel_cfg.default_size, (unsigned int)sizeof(init_fpstate.regs));
	return sizeof(struct xregs_state);
}

static void fpstate_init_fxstate(struct fpstate *fpstate)
{
	fpstate->regs.fxsave.cwd = FCW_DEFAULT;
	fpstate->regs.fxsave.mxcsr = MXCSR_DEFAULT;
}

static void __fpstate_reset(struct fpstate *fpstate, u64 xfd)
{
	fpstate->size = fpu_kernel_cfg.default_size;
	fpstate->user_size = fpu_user_cfg.default_size;
	fpstate->xfeatures = fpu_kernel_cfg.default_features;
	fpstate->user_xfeatures = fpu_user_cfg.default_features;
	fpstate->xfd = xfd;
}

extern "C" {

void save_fpregs_to_fpstate(struct fpu *fpu)
{
	if (use_xsave()) {
		os_xsave(fpu->fpstate);
		update_avx_timestamp(fpu);
		return;
	}
	fxsave(&fpu->fpstate->regs.fxsave);
}

void restore_fpregs_from_fpstate(struct fpstate *fpstate, u64 mask)
{
	if (boot_cpu_has_bug(X86_BUG_FXSAVE_LEAK))
		fxsave_leak_fixup();

	if (use_xsave()) {
		/* Dynamic components are enabled in XCR0; XFD decides. */
		xfd_update_state(fpstate);
		os_xrstor(fpstate, mask & fpu_kernel_cfg.max_features);
	} else {
		fxrstor(&fpstate->regs.fxsave);
	}
}

void fpu_reset_from_exception_fixup(void) { restore_fpregs_from_fpstate(&init_fpstate, XFEATURE_MASK_FPSTATE); }

void fpstate_init_user(struct fpstate *fpstate)
{
	xstate_init_xcomp_bv(&fpstate->regs.xsave, fpstate->xfeatures);
	fpstate_init_fxstate(fpstate);
}

void fpstate_reset(struct fpu *fpu)
{
	fpu->fpstate = &fpu->__fpstate;
	__fpstate_reset(fpu->fpstate, init_fpstate.xfd);

	fpu->perm.__state_perm = fpu_kernel_cfg.default_features;
	fpu->perm.__state_size = fpu_kernel_cfg.default_size;
	fpu->perm.__user_state_size = fpu_user_cfg.default_size;
	fpu->guest_perm = fpu->perm;
}

void fpstate_free(struct fpu *fpu)
{
	if (fpu->fpstate && fpu->fpstate != &fpu->__fpstate)
		vfree(fpu->fpstate);
}

/* --- The registers and the current task --- */

void fpregs_restore_userregs(void)
{
	struct fpu *fpu = x86_task_fpu(current);
	int cpu = smp_processor_id();

	if (WARN_ON_ONCE(fpu_task_is_kernel(current)))
		return;

	if (!fpregs_state_valid(fpu, cpu)) {
		/* PKRU is not loaded from the buffer: the switch writes it. */
		restore_fpregs_from_fpstate(fpu->fpstate, XFEATURE_MASK_FPSTATE);
		fpregs_activate(fpu);
		fpu->last_cpu = cpu;
	}
	clear_thread_flag(TF_FPU_RELOAD);
}

void switch_fpu_return(void) { fpregs_restore_userregs(); }

void fpregs_mark_activate(void)
{
	struct fpu *fpu = x86_task_fpu(current);

	fpregs_activate(fpu);
	fpu->last_cpu = smp_processor_id();
	clear_thread_flag(TF_FPU_RELOAD);
}

void fpregs_assert_state_consistent(void)
{
	struct fpu *fpu = x86_task_fpu(current);

	if (test_thread_flag(TF_FPU_RELOAD))
		return;
	fpregs_assert_loaded(fpu, smp_processor_id());
}

void fpregs_lock_and_load(void)
{
	WARN_ON_ONCE(!irq_fpu_usable());
	WARN_ON_ONCE(current->flags & PF_KTHREAD);

	fpregs_lock();
	if (test_thread_flag(TF_FPU_RELOAD))
		fpregs_restore_userregs();
	else
		fpregs_assert_state_consistent();
}

void fpu_sync_fpstate(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu != x86_task_fpu(current));

	fpregs_lock();
	if (!test_thread_flag(TF_FPU_RELOAD))
		save_fpregs_to_fpstate(fpu);
	fpregs_unlock();
}

/* --- The context switch --- */

void switch_fpu_prepare(struct task_struct *old, int cpu)
{
	struct fpu *old_fpu = x86_task_fpu(old);

	if (test_tsk_thread_flag(old, TF_FPU_RELOAD) || fpu_task_is_kernel(old))
		return;
	save_fpregs_to_fpstate(old_fpu);
	/* The registers still equal the buffer and the owner pointer stays:
	 * a return to this CPU with nobody else using the FPU in between
	 * needs no load. */
	old_fpu->last_cpu = cpu;
}

void switch_fpu_finish(struct task_struct *new_task) { __switch_fpu_finish(new_task); }

/* --- Kernel use --- */

bool irq_fpu_usable(void)
{
	if (WARN_ON_ONCE(in_nmi()))
		return false;
	/* Nested use, or an interrupt that hit a kernel FPU section. */
	if (this_cpu_read(in_kernel_fpu))
		return false;
	if (!in_hardirq())
		return true;
	/* A hard interrupt is safe unless it hit a soft interrupt or a
	 * section with bottom halves off (fpregs_lock()). */
	return !(preempt_count() & SOFTIRQ_MASK);
}

void kernel_fpu_begin_mask(unsigned int kfpu_mask)
{
	preempt_disable();

	WARN_ON_ONCE(!irq_fpu_usable() || this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, true);

	if (!fpu_task_is_kernel(current) && !test_thread_flag(TF_FPU_RELOAD)) {
		set_thread_flag(TF_FPU_RELOAD);
		save_fpregs_to_fpstate(x86_task_fpu(current));
	}
	/* The registers belong to no task now. */
	this_cpu_write(fpu_fpregs_owner_ctx, nullptr);

	if (kfpu_mask & KFPU_MXCSR)
		ldmxcsr(MXCSR_DEFAULT);
	if (kfpu_mask & KFPU_387)
		fninit();
}

void kernel_fpu_end(void)
{
	WARN_ON_ONCE(!this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, false);
	preempt_enable();
}

/* --- Fork, exec, exit --- */

/* The shadow-stack pointer of a new thread goes into its CET state. */
static int update_fpu_shstk(struct task_struct *dst, unsigned long ssp)
{
	struct cet_user_state *xstate;

	if (!ssp)
		return 0;
	xstate = (struct cet_user_state *)get_xsave_addr(&x86_task_fpu(dst)->fpstate->regs.xsave,
							 XFEATURE_CET_USER);
	/* The state was just copied from a parent with a shadow stack: the
	 * component must be in use. */
	if (WARN_ON_ONCE(!xstate))
		return 1;
	xstate->user_ssp = (u64)ssp;
	return 0;
}

int fpu_clone(struct task_struct *dst, unsigned long clone_flags, bool minimal, unsigned long ssp)
{
	struct fpu *dst_fpu = x86_task_fpu(dst);

	/* The child's state is in no CPU's registers. */
	dst_fpu->last_cpu = -1;
	dst_fpu->__task_fpstate = nullptr;
	fpstate_reset(dst_fpu);
	/* A user task loads on its way to user mode; a kernel thread is
	 * never saved by the switch. */
	set_tsk_thread_flag(dst, TF_FPU_RELOAD);

	if (minimal) {
		memcpy(&dst_fpu->fpstate->regs, &init_fpstate.regs, init_fpstate_copy_size());
		return 0;
	}

	/* Save the parent's registers straight into the child with the
	 * default mask: dynamic components are caller-saved and start in
	 * their initial state in the child. */
	fpregs_lock();
	if (test_thread_flag(TF_FPU_RELOAD))
		fpregs_restore_userregs();
	save_fpregs_to_fpstate(dst_fpu);
	fpregs_unlock();

	if (!(clone_flags & CL_THREAD))
		fpu_inherit_perms(dst_fpu);

	/* Children never inherit PASID state. */
	if (use_xsave())
		dst_fpu->fpstate->regs.xsave.header.xfeatures &= ~XFEATURE_MASK_PASID;

	return update_fpu_shstk(dst, ssp);
}

void fpu_flush_thread(void)
{
	struct fpu *fpu = x86_task_fpu(current);
	struct fpstate *old;

	fpregs_lock();
	old = fpu->fpstate;
	fpstate_reset(fpu);
	/* The registers are left alone: the way back to user mode loads the
	 * initial image. */
	fpu->last_cpu = -1;
	memcpy(&fpu->fpstate->regs, &init_fpstate.regs, init_fpstate_copy_size());
	set_thread_flag(TF_FPU_RELOAD);
	fpregs_unlock();

	/* Nothing refers to an enlarged buffer of the old program now. */
	if (old != &fpu->__fpstate && old->is_valloc)
		vfree(old);
}

void fpu__drop(struct fpu *fpu)
{
	preempt_disable();
	if (fpu == x86_task_fpu(current)) {
		fwait_fixup();
		fpregs_deactivate(fpu);
	}
	preempt_enable();
}

/* --- Resets --- */

void fpu__clear_user_states(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu != x86_task_fpu(current));

	fpregs_lock();
	/* The shadow-stack state must survive: load current's supervisor
	 * components if the registers hold someone else's. */
	if (xfeatures_mask_supervisor() && !fpregs_state_valid(fpu, smp_processor_id()))
		os_xrstor(fpu->fpstate, xfeatures_mask_supervisor());

	if (use_xsave()) {
		xfd_update_state(fpu->fpstate);
		os_xrstor(&init_fpstate, XFEATURE_MASK_USER_RESTORE & fpu_kernel_cfg.max_features);
	} else {
		fxrstor(&init_fpstate.regs.fxsave);
	}
	if (boot_cpu_has(X86_FEATURE_OSPKE) && rdpkru() != pkru_get_init_value())
		wrpkru(pkru_get_init_value());

	/* The registers hold current's (reset) state; the buffer is stale
	 * and is written by the next save. */
	fpregs_mark_activate();
	fpregs_unlock();
}

int fpu__exception_code(struct fpu *fpu, int trap_nr)
{
	unsigned int err;

	if (trap_nr == X86_TRAP_MF) {
		/* An exception counts when it is flagged and not masked. */
		err = fpu->fpstate->regs.fxsave.swd & ~fpu->fpstate->regs.fxsave.cwd;
	} else {
		/* MXCSR: flags in bits 0-5, their masks in bits 7-12. */
		u32 mxcsr = fpu->fpstate->regs.fxsave.mxcsr;

		err = mxcsr & ~(mxcsr >> 7);
	}

	if (err & 0x001)
		return FPE_FLTINV;
	if (err & 0x004)
		return FPE_FLTDIV;
	if (err & 0x008)
		return FPE_FLTOVF;
	if (err & 0x012)
		return FPE_FLTUND;
	if (err & 0x020)
		return FPE_FLTRES;
	/* Spurious: the instruction runs again. */
	return 0;
}

void fpu_idle_fpregs(void)
{
	/* Tile registers in use keep a CPU out of its deep idle states. */
	if (boot_cpu_has(X86_FEATURE_AMX_TILE) &&
	    (xgetbv(XCR_XFEATURE_IN_USE_MASK) & XFEATURE_MASK_XTILE)) {
		tilerelease();
		this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
	}
}

/* The user-copy window of the thread record: its FPU register area. */
static_assert(offsetof(struct thread_struct, fpu.__fpstate.regs) == 0x140);

void fpu_thread_struct_whitelist(unsigned long *offset, unsigned long *size)
{
	*offset = offsetof(struct thread_struct, fpu.__fpstate.regs);
	*size = fpu_kernel_cfg.default_size;
}

/* --- Guest state for a virtual-machine monitor --- */

bool fpu_alloc_guest_fpstate(struct fpu_guest *gfpu)
{
	struct fpstate *fpstate;

	fpstate = (struct fpstate *)vzalloc(fpu_kernel_cfg.default_size + offsetof(struct fpstate, regs));
	if (!fpstate)
		return false;

	/* XFD starts at its reset value 0 for a guest. */
	__fpstate_reset(fpstate, 0);
	fpstate_init_user(fpstate);
	fpstate->is_valloc = true;
	fpstate->is_guest = true;

	gfpu->fpstate = fpstate;
	gfpu->xfeatures = fpu_kernel_cfg.default_features;
	/* The monitor's user image is 4,096 bytes. */
	gfpu->uabi_size = FP_REGS_SIZE;
	if (WARN_ON_ONCE(fpu_user_cfg.default_size > gfpu->uabi_size))
		gfpu->uabi_size = fpu_user_cfg.default_size;

	gfpu->perm = fpu_lock_guest_permissions() & ~FPU_GUEST_PERM_LOCKED;
	return true;
}

void fpu_free_guest_fpstate(struct fpu_guest *gfpu)
{
	struct fpstate *fps = gfpu->fpstate;

	if (!fps)
		return;
	if (WARN_ON_ONCE(!fps->is_valloc || !fps->is_guest || fps->in_use))
		return;
	gfpu->fpstate = nullptr;
	vfree(fps);
}

int fpu_enable_guest_xfd_features(struct fpu_guest *guest_fpu, u64 xfeatures)
{
	xfeatures &= ~guest_fpu->xfeatures;
	if (!xfeatures)
		return 0;
	return __xfd_enable_feature(xfeatures, guest_fpu);
}

void fpu_update_guest_xfd(struct fpu_guest *guest_fpu, u64 xfd)
{
	struct fpstate *fpstate = guest_fpu->fpstate;

	fpregs_lock();
	fpstate->xfd = xfd;
	/* With the state in the buffer, a component XFD now disables must
	 * not be loaded from it (the load would fault in the host). */
	if (xfd && test_thread_flag(TF_FPU_RELOAD))
		fpstate->regs.xsave.header.xfeatures &= ~xfd;
	if (fpstate->in_use)
		xfd_update_state(fpstate);
	fpregs_unlock();
}

void fpu_sync_guest_vmexit_xfd_state(void)
{
	struct fpstate *fps = x86_task_fpu(current)->fpstate;

	if (fpu_state_size_dynamic()) {
		rdmsrl(MSR_IA32_XFD, fps->xfd);
		this_cpu_write(xfd_state, fps->xfd);
	}
}

int fpu_swap_kvm_fpstate(struct fpu_guest *guest_fpu, bool enter_guest)
{
	struct fpstate *guest_fps = guest_fpu->fpstate;
	struct fpu *fpu = x86_task_fpu(current);
	struct fpstate *cur_fps = fpu->fpstate;

	/* Entering twice would lose the task's buffer, leaving without
	 * entering would install none. */
	if (WARN_ON_ONCE(enter_guest == (fpu->__task_fpstate != nullptr)))
		return -EINVAL;

	fpregs_lock();
	if (!cur_fps->is_confidential && !test_thread_flag(TF_FPU_RELOAD))
		save_fpregs_to_fpstate(fpu);

	if (enter_guest) {
		fpu->__task_fpstate = cur_fps;
		fpu->fpstate = guest_fps;
		guest_fps->in_use = true;
	} else {
		guest_fps->in_use = false;
		fpu->fpstate = fpu->__task_fpstate;
		fpu->__task_fpstate = nullptr;
	}

	cur_fps = fpu->fpstate;
	if (!cur_fps->is_confidential)
		restore_fpregs_from_fpstate(cur_fps, XFEATURE_MASK_FPSTATE);
	else
		/* The firmware loads confidential state; XFD must match. */
		xfd_update_state(cur_fps);

	fpregs_mark_activate();
	fpregs_unlock();
	return 0;
}

void fpu_copy_guest_fpstate_to_uabi(struct fpu_guest *gfpu, void *buf, unsigned int size, u64 xfeatures,
				    u32 pkru)
{
	struct fpstate *kstate = gfpu->fpstate;
	struct membuf mb = {buf, size};

	if (use_xsave()) {
		__copy_xstate_to_uabi_buf(mb, kstate, xfeatures, pkru, XSTATE_COPY_XSAVE);
		return;
	}
	/* An FXSAVE image with a header that lists x87 and SSE, so that an
	 * XSAVE host can load it. */
	membuf_write(&mb, &kstate->regs.fxsave, sizeof(kstate->regs.fxsave));
	if (mb.left >= sizeof(u64)) {
		u64 xfeatures_fpsse = XFEATURE_MASK_FPSSE;

		membuf_write(&mb, &xfeatures_fpsse, sizeof(xfeatures_fpsse));
	}
}

int fpu_copy_uabi_to_guest_fpstate(struct fpu_guest *gfpu, const void *buf, u64 xcr0, u32 *vpkru)
{
	struct fpstate *kstate = gfpu->fpstate;
	const union fpregs_state *ustate = (const union fpregs_state *)buf;

	if (!use_xsave()) {
		if (ustate->xsave.header.xfeatures & ~XFEATURE_MASK_FPSSE)
			return -EINVAL;
		if (ustate->fxsave.mxcsr & ~mxcsr_feature_mask)
			return -EINVAL;
		memcpy(&kstate->regs.fxsave, &ustate->fxsave, sizeof(ustate->fxsave));
		return 0;
	}

	if (ustate->xsave.header.xfeatures & ~xcr0)
		return -EINVAL;
	/* A component XFD disables must be in its initial state, or the
	 * load faults. */
	if (WARN_ON_ONCE(ustate->xsave.header.xfeatures & kstate->xfd))
		return -EINVAL;
	/* Without PKRU in the image the guest's PKRU stays as it is. */
	if (!(ustate->xsave.header.xfeatures & XFEATURE_MASK_PKRU))
		vpkru = nullptr;
	return copy_uabi_from_kernel_to_xstate(kstate, ustate, vpkru);
}

} // extern "C"
