// The floating-point area of a signal frame: the user image in the
// standard XSAVE layout (or the FXSAVE image), written straight from the
// registers to the user stack and loaded straight back by sigreturn.
//
// The current task's registers are touched with bottom halves off (a soft
// interrupt may borrow the FPU) and page faults off around the instructions
// that reach user memory: a fault returns an error instead of sleeping with
// the FPU held, and the caller faults the pages in and tries again.
#include <arch/fpu/api.h>
#include <arch/fpu/insn.h>
#include <arch/fpu/regset.h>
#include <arch/fpu/sched.h>
#include <arch/sigframe.h>
#include <arch/special_insns.h>
#include <arch/traps.h>
#include <arch/uaccess.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/uaccess.h>

#include "internal.h"

namespace {

/* One instruction on a user image; 0 or the trap number of a fault. */
#define USER_FPU_INSN(insn, buf, mask, err)                                                      \
	asm volatile("1: " insn " (%%rdi)\n\t"                                                   \
		     "xor %%eax, %%eax\n"                                                        \
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_TRAPNR_MCE_SAFE)                     \
		     : "=a"(err)                                                                 \
		     : "D"(buf), "a"((u32)(mask)), "d"((u32)((u64)(mask) >> 32))                 \
		     : "memory")

int xsave_to_user(void __user *buf, u64 mask)
{
	int err;

	__uaccess_begin();
	USER_FPU_INSN("xsave64", buf, mask, err);
	__uaccess_end();
	return err;
}

int fxsave_to_user(void __user *buf)
{
	int err;

	__uaccess_begin();
	USER_FPU_INSN("fxsaveq", buf, 0, err);
	__uaccess_end();
	return err;
}

int xrstor_from_user(const void __user *buf, u64 mask)
{
	int err;

	__uaccess_begin();
	USER_FPU_INSN("xrstor64", buf, mask, err);
	__uaccess_end();
	return err;
}

int fxrstor_from_user(const void __user *buf)
{
	int err;

	__uaccess_begin();
	USER_FPU_INSN("fxrstorq", buf, 0, err);
	__uaccess_end();
	return err;
}

#undef USER_FPU_INSN

struct fpstate *current_fpstate(void) { return x86_task_fpu(current)->fpstate; }

/* The area with its trailing magic word. */
unsigned long sigframe_area_size(const struct fpstate *fps)
{
	return fps->user_size + (use_xsave() ? FP_XSTATE_MAGIC2_SIZE : 0);
}

/* Saves the live registers into the user image at buf_fx. */
int save_to_user(void __user *buf_fx)
{
	struct fpstate *fps = current_fpstate();

	if (!use_xsave())
		return fxsave_to_user(buf_fx);

	u64 mask = fps->user_xfeatures;
	/* Unused dynamic components (tile data) are not worth writing. */
	if (fpu_state_size_dynamic())
		mask &= xgetbv(XCR_XFEATURE_IN_USE_MASK) | 0x2FFULL;
	xfd_validate_state(fps, mask, false);
	return xsave_to_user(buf_fx, mask);
}

/* The software bytes and the trailing magic that mark the image as
 * extended, so that sigreturn trusts its header. */
bool write_sw_bytes(void __user *buf_fx, unsigned int size_extra)
{
	struct fpstate *fps = current_fpstate();
	struct _fpx_sw_bytes sw = {};
	u8 __user *fx = (u8 __user *)buf_fx;

	sw.magic1 = FP_XSTATE_MAGIC1;
	sw.extended_size = fps->user_size + FP_XSTATE_MAGIC2_SIZE + size_extra;
	sw.xfeatures = fps->user_xfeatures;
	sw.xstate_size = fps->user_size;
	if (copy_to_user(fx + FX_SW_BYTES_OFFSET, &sw, sizeof(sw)))
		return false;
	if (!use_xsave())
		return true;

	u64 __user *hdr_xfeatures = (u64 __user *)(fx + sizeof(struct fxregs_state));
	u64 xfeatures;

	if (put_user(FP_XSTATE_MAGIC2, (u32 __user *)(fx + fps->user_size)))
		return false;
	/* Programs that change x87 or SSE registers without touching the
	 * header get their changes restored. */
	if (get_user(xfeatures, hdr_xfeatures))
		return false;
	return !put_user(xfeatures | XFEATURE_MASK_FPSSE, hdr_xfeatures);
}

/* The protection-key value the frame records, and every key open while
 * the frame is written. */
void put_pkru_in_image(void __user *buf_fx, u32 pkru)
{
	u8 __user *fx = (u8 __user *)buf_fx;
	u64 __user *hdr_xfeatures = (u64 __user *)(fx + sizeof(struct fxregs_state));
	u64 xfeatures;

	if (get_user(xfeatures, hdr_xfeatures))
		return;
	(void)put_user(xfeatures | XFEATURE_MASK_PKRU, hdr_xfeatures);
	(void)put_user(pkru, (u32 __user *)(fx + xstate_offsets[XFEATURE_PKRU]));
}

/* Loads the registers from the 64-bit user image; on a page fault the
 * pages are faulted in and the load tried again. */
bool restore_fpregs_from_user(void __user *buf, u64 xrestore, bool fx_only, unsigned int size)
{
	struct fpu *fpu = x86_task_fpu(current);
	int ret;

retry:
	fpregs_lock();
	xfd_update_state(fpu->fpstate);
	pagefault_disable();
	if (fx_only || !use_xsave())
		ret = fxrstor_from_user(buf);
	else
		ret = xrstor_from_user(buf, xrestore);
	pagefault_enable();

	if (!ret && use_xsave()) {
		/* Components the frame leaves out come back in their initial
		 * state. */
		u64 init_bv = fpu->fpstate->user_xfeatures & ~xrestore;

		if (fx_only)
			init_bv = fpu->fpstate->user_xfeatures & ~XFEATURE_MASK_FPSSE;
		if (init_bv)
			os_xrstor(&init_fpstate, init_bv);
	}

	if (unlikely(ret)) {
		/* The registers may be half loaded: nobody owns them now. */
		if (test_thread_flag(TF_FPU_RELOAD))
			fpregs_deactivate(fpu);
		fpregs_unlock();
		if (ret == X86_TRAP_PF && !fault_in_readable((const char __user *)buf, size))
			goto retry;
		return false;
	}

	/* Supervisor state is not in the frame: it comes from the buffer. */
	if (test_thread_flag(TF_FPU_RELOAD) && xfeatures_mask_supervisor())
		os_xrstor(fpu->fpstate, xfeatures_mask_supervisor());
	fpregs_mark_activate();
	fpregs_unlock();
	return true;
}

/* Whether the image at buf_fx carries valid software bytes; fills the
 * features it claims. A fault reading them is a failure (-1). */
int check_xstate_in_sigframe(const void __user *buf_fx, u64 *xfeatures)
{
	struct fpstate *fps = current_fpstate();
	const u8 __user *fx = (const u8 __user *)buf_fx;
	struct _fpx_sw_bytes sw;
	u32 magic2;

	if (copy_from_user(&sw, fx + FX_SW_BYTES_OFFSET, sizeof(sw)))
		return -1;
	if (sw.magic1 != FP_XSTATE_MAGIC1 || sw.xstate_size < sizeof(struct fxregs_state) + 64 ||
	    sw.xstate_size > fps->user_size || sw.xstate_size > sw.extended_size)
		goto fx_only;
	if (get_user(magic2, (u32 __user *)(fx + sw.xstate_size)))
		return -1;
	if (magic2 != FP_XSTATE_MAGIC2)
		goto fx_only;
	*xfeatures = sw.xfeatures;
	return 1;

fx_only:
	/* Not an error: a hand-made frame is restored as x87 and SSE only. */
	*xfeatures = XFEATURE_MASK_FPSSE;
	return 0;
}

/* A 32-bit frame's legacy header: the x87 environment and registers in
 * FSAVE form, taken from the task's FXSAVE image brought up to date. */
bool save_fsave_header(struct task_struct *tsk, void __user *buf)
{
	struct fpu *fpu = x86_task_fpu(tsk);
	struct _fpstate_32 __user *fp = (struct _fpstate_32 __user *)buf;
	struct user_i387_ia32_struct env;

	fpregs_lock();
	if (!test_thread_flag(TF_FPU_RELOAD))
		fxsave(&fpu->fpstate->regs.fxsave);
	fpregs_unlock();

	convert_from_fxsr(&env, tsk);
	static_assert(sizeof(env) == offsetof(struct _fpstate_32, status));
	if (copy_to_user(buf, &env, sizeof(env)) || put_user(fpu->fpstate->regs.fxsave.swd, &fp->status) ||
	    put_user((u16)0, &fp->magic))
		return false;
	return true;
}

/* Loads a 32-bit frame's state: the image goes into the task's buffer
 * first, so that the legacy header's environment can be folded into it,
 * then the whole buffer is loaded. */
bool restore_ia32_fpregs(void __user *buf, void __user *buf_fx, u64 user_xfeatures, bool fx_only)
{
	struct fpu *fpu = x86_task_fpu(current);
	struct fpstate *fps = fpu->fpstate;
	struct user_i387_ia32_struct env;

	if (copy_from_user(&env, buf, sizeof(env)))
		return false;

	fpregs_lock();
	/* Supervisor components are not in the frame: they must survive in
	 * the buffer the registers are loaded from. */
	if (!test_thread_flag(TF_FPU_RELOAD)) {
		if (xfeatures_mask_supervisor())
			os_xsave(fps);
		set_thread_flag(TF_FPU_RELOAD);
	}
	fpu->last_cpu = (unsigned int)-1;
	fpregs_deactivate(fpu);
	fpregs_unlock();

	if (use_xsave() && !fx_only) {
		if (copy_sigframe_from_user_to_xstate(current, buf_fx))
			return false;
	} else {
		if (copy_from_user(&fps->regs.fxsave, buf_fx, sizeof(fps->regs.fxsave)))
			return false;
		if (fps->regs.fxsave.mxcsr & ~mxcsr_feature_mask)
			return false;
		if (use_xsave())
			fps->regs.xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
	}
	convert_to_fxsr(&fps->regs.fxsave, &env);

	fpregs_lock();
	if (use_xsave())
		fps->regs.xsave.header.xfeatures &= user_xfeatures | xfeatures_mask_supervisor();
	restore_fpregs_from_fpstate(fps, fpu_kernel_cfg.max_features);
	fpregs_mark_activate();
	fpregs_unlock();
	return true;
}

} // namespace

extern "C" {

unsigned long fpu__alloc_mathframe(unsigned long sp, int ia32_frame, unsigned long *buf_fx, unsigned long *size)
{
	return mathframe_place(sp, sigframe_area_size(current_fpstate()), ia32_frame, buf_fx, size);
}

bool copy_fpstate_to_sigframe(void __user *buf, void __user *buf_fx, int size, u32 pkru)
{
	struct fpstate *fps = current_fpstate();
	u8 __user *fx = (u8 __user *)buf_fx;
	/* A 32-bit frame's area starts with its legacy header. */
	bool ia32_fxstate = buf != buf_fx;
	int err;

	if (!access_ok(buf, size))
		return false;
	/* XSAVE leaves the header's reserved words alone: they must read 0. */
	if (use_xsave() && clear_user(fx + sizeof(struct fxregs_state), sizeof(struct xstate_header)))
		return false;

retry:
	fpregs_lock();
	if (test_thread_flag(TF_FPU_RELOAD))
		fpregs_restore_userregs();
	pagefault_disable();
	err = save_to_user(buf_fx);
	pagefault_enable();
	fpregs_unlock();

	if (unlikely(err)) {
		/* Clearing the image faults its pages in. */
		if (!clear_user(buf_fx, fps->user_size))
			goto retry;
		return false;
	}
	if (use_xsave() && boot_cpu_has(X86_FEATURE_OSPKE))
		put_pkru_in_image(buf_fx, pkru);
	if (ia32_fxstate && !save_fsave_header(current, buf))
		return false;
	return write_sw_bytes(buf_fx, ia32_fxstate ? FPSTATE_32_HEADER_SIZE : 0);
}

bool fpu__restore_sig(void __user *buf, int ia32_frame)
{
	struct fpu *fpu = x86_task_fpu(current);
	unsigned int size = sigframe_area_size(fpu->fpstate);
	void __user *buf_fx = buf;
	u64 user_xfeatures = XFEATURE_MASK_FPSSE;
	bool fx_only = true;
	bool success = false;

	if (!buf) {
		fpu__clear_user_states(fpu);
		return true;
	}
	if (ia32_frame) {
		buf_fx = (u8 __user *)buf + FPSTATE_32_HEADER_SIZE;
		size += FPSTATE_32_HEADER_SIZE;
	}
	if (!access_ok(buf, size))
		goto out;

	if (use_xsave()) {
		int ret = check_xstate_in_sigframe(buf_fx, &user_xfeatures);

		if (ret < 0)
			goto out;
		fx_only = !ret;
	}
	if (ia32_frame)
		success = restore_ia32_fpregs(buf, buf_fx, user_xfeatures, fx_only);
	else
		success = restore_fpregs_from_user(buf, user_xfeatures & fpu->fpstate->user_xfeatures, fx_only, size);
out:
	if (unlikely(!success))
		fpu__clear_user_states(fpu);
	return success;
}

} // extern "C"
