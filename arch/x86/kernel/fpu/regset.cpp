// FPU register sets for ptrace and core dumps: the 32-bit FSAVE view, the
// FXSAVE view, the full XSAVE view and the user shadow-stack pointer, and
// the conversions between the FXSAVE image and the 108-byte legacy
// environment that 32-bit signal frames use as well.
//
// A get of the current task first saves its live registers; a stopped
// tracee's buffer is current already. A set writes the buffer of a stopped
// tracee (never the current task) and forgets which CPU held its registers,
// so that they are loaded from the buffer when it runs again.
#include <arch/cpufeature.h>
#include <arch/fpu/regset.h>
#include <arch/special_insns.h>
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/regset.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>

#include "internal.h"

/* Shadow stack enabled in thread.features. */
#define ARCH_SHSTK_SHSTK (1UL << 0)
/* The first address above user space. */
#define USER_SPACE_END 0x7ffffffff000UL

/* An x87 register in the FSAVE image (10 bytes) and in an FXSAVE slot. */
struct fpreg {
	u16 significand[4];
	u16 exponent;
} __packed;

struct fpxreg {
	u16 significand[4];
	u16 exponent;
	u16 padding[3];
} __packed;

static_assert(sizeof(struct fpreg) == 10);
static_assert(sizeof(struct fpxreg) == 16);

/* Tags of the full x87 tag word. */
#define FP_EXP_TAG_VALID 0
#define FP_EXP_TAG_ZERO 1
#define FP_EXP_TAG_SPECIAL 2
#define FP_EXP_TAG_EMPTY 3

/* The number of 8-byte units of the XSAVE sets; the ptrace views read it
 * when they exist. */
unsigned int xstate_regset_n;

extern "C" void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
	xstate_regset_n = size / sizeof(u64);
	xstate_fx_sw_bytes[0] = xstate_mask;
}

static void sync_fpstate(struct fpu *fpu)
{
	if (fpu == x86_task_fpu(current))
		fpu_sync_fpstate(fpu);
}

/* The tracee's registers no longer match its buffer. */
static void fpu_force_restore(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu == x86_task_fpu(current));
	fpu->last_cpu = -1;
}

/* The whole write, from kernel or user memory. */
static int regset_copyin(void *dst, unsigned int count, const void *kbuf, const void __user *ubuf)
{
	if (kbuf) {
		memcpy(dst, kbuf, count);
		return 0;
	}
	return copy_from_user(dst, ubuf, count) ? -EFAULT : 0;
}

static bool in_ia32_syscall(void) { return task_thread_info(current)->status & TS_COMPAT; }

extern "C" {

int regset_fpregs_active(struct task_struct *target, const struct user_regset *regset) { return regset->n; }

int regset_xregset_fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	return regset->n;
}

int xfpregs_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	struct fpu *fpu = x86_task_fpu(target);

	sync_fpstate(fpu);
	if (!use_xsave())
		return membuf_write(&to, &fpu->fpstate->regs.fxsave, sizeof(fpu->fpstate->regs.fxsave));
	copy_xstate_to_uabi_buf(to, target, XSTATE_COPY_FX);
	return 0;
}

int xfpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct fpu *fpu = x86_task_fpu(target);
	struct fxregs_state newstate;
	int ret;

	if (pos != 0 || count != sizeof(newstate))
		return -EINVAL;
	ret = regset_copyin(&newstate, count, kbuf, ubuf);
	if (ret)
		return ret;
	if (newstate.mxcsr & ~mxcsr_feature_mask)
		return -EINVAL;

	fpu_force_restore(fpu);
	memcpy(&fpu->fpstate->regs.fxsave, &newstate, sizeof(newstate));
	/* A 32-bit view carries XMM0-XMM7 only. */
	if (in_ia32_syscall())
		memset(&fpu->fpstate->regs.fxsave.xmm_space[8 * 4], 0, 8 * 16);
	if (use_xsave())
		fpu->fpstate->regs.xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
	return 0;
}

int xstateregs_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	if (!use_xsave())
		return -ENODEV;
	sync_fpstate(x86_task_fpu(target));
	copy_xstate_to_uabi_buf(to, target, XSTATE_COPY_XSAVE);
	return 0;
}

int xstateregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct fpu *fpu = x86_task_fpu(target);
	void *tmpbuf = nullptr;
	int ret;

	if (!use_xsave())
		return -ENODEV;
	/* Only a whole standard-format image. */
	if (pos != 0 || count != fpu_user_cfg.max_size)
		return -EFAULT;
	if (!kbuf) {
		tmpbuf = vmalloc(count);
		if (!tmpbuf)
			return -ENOMEM;
		if (copy_from_user(tmpbuf, ubuf, count)) {
			ret = -EFAULT;
			goto out;
		}
	}
	fpu_force_restore(fpu);
	ret = copy_uabi_from_kernel_to_xstate(fpu->fpstate, kbuf ? kbuf : tmpbuf, &target->thread.pkru);
out:
	vfree(tmpbuf);
	return ret;
}

} // extern "C"

/* --- The legacy environment --- */

/* The full tag word from the abridged one and the registers' contents. */
static u32 twd_fxsr_to_i387(struct fxregs_state *fxsave)
{
	u32 tos = (fxsave->swd >> 11) & 7;
	u32 twd = fxsave->twd;
	u32 ret = 0xffff0000u;

	for (int i = 0; i < 8; i++, twd >>= 1) {
		u32 tag;

		if (twd & 1) {
			const struct fpxreg *st = (const struct fpxreg *)fxsave->st_space + ((i - tos) & 7);

			switch (st->exponent & 0x7fff) {
			case 0x7fff:
				tag = FP_EXP_TAG_SPECIAL;
				break;
			case 0x0000:
				if (!st->significand[0] && !st->significand[1] && !st->significand[2] &&
				    !st->significand[3])
					tag = FP_EXP_TAG_ZERO;
				else
					tag = FP_EXP_TAG_SPECIAL;
				break;
			default:
				tag = (st->significand[3] & 0x8000) ? FP_EXP_TAG_VALID : FP_EXP_TAG_SPECIAL;
				break;
			}
		} else {
			tag = FP_EXP_TAG_EMPTY;
		}
		ret |= tag << (2 * i);
	}
	return ret;
}

/* One bit per register: set unless its two-bit tag says empty. */
static u16 twd_i387_to_fxsr(u16 twd)
{
	unsigned int tmp = ~twd;

	tmp = (tmp | (tmp >> 1)) & 0x5555;
	tmp = (tmp | (tmp >> 1)) & 0x3333;
	tmp = (tmp | (tmp >> 2)) & 0x0f0f;
	tmp = (tmp | (tmp >> 4)) & 0x00ff;
	return tmp;
}

extern "C" {

void __convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk,
			 struct fxregs_state *fxsave)
{
	struct fpreg *to = (struct fpreg *)&env->st_space[0];
	const struct fpxreg *from = (const struct fpxreg *)&fxsave->st_space[0];

	env->cwd = fxsave->cwd | 0xffff0000u;
	env->swd = fxsave->swd | 0xffff0000u;
	env->twd = twd_fxsr_to_i387(fxsave);
	env->fip = (u32)fxsave->rip;
	env->foo = (u32)fxsave->rdp;
	/* The selectors at the time of the exception are not kept in 64-bit
	 * mode; the task's own stand in. */
	env->fcs = task_pt_regs(tsk)->cs;
	env->fos = (tsk == current ? native_read_ds() : tsk->thread.ds) | 0xffff0000u;
	for (int i = 0; i < 8; i++)
		memcpy(&to[i], &from[i], sizeof(to[0]));
}

void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk)
{
	__convert_from_fxsr(env, tsk, &x86_task_fpu(tsk)->fpstate->regs.fxsave);
}

void convert_to_fxsr(struct fxregs_state *fxsave, const struct user_i387_ia32_struct *env)
{
	const struct fpreg *from = (const struct fpreg *)&env->st_space[0];
	struct fpxreg *to = (struct fpxreg *)&fxsave->st_space[0];

	fxsave->cwd = env->cwd;
	fxsave->swd = env->swd;
	fxsave->twd = twd_i387_to_fxsr(env->twd);
	fxsave->fop = (u16)(env->fcs >> 16);
	fxsave->rip = env->fip;
	fxsave->rdp = env->foo;
	for (int i = 0; i < 8; i++)
		memcpy(&to[i], &from[i], sizeof(from[0]));
}

int fpregs_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	struct fpu *fpu = x86_task_fpu(target);
	struct user_i387_ia32_struct env;
	struct fxregs_state fxsave, *fx;

	sync_fpstate(fpu);
	if (use_xsave()) {
		/* The x87 part from the buffer, or the initial values when it
		 * is unused. */
		struct membuf mb = {&fxsave, sizeof(fxsave)};

		copy_xstate_to_uabi_buf(mb, target, XSTATE_COPY_FP);
		fx = &fxsave;
	} else {
		fx = &fpu->fpstate->regs.fxsave;
	}
	__convert_from_fxsr(&env, target, fx);
	return membuf_write(&to, &env, sizeof(env));
}

int fpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
	       unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct fpu *fpu = x86_task_fpu(target);
	struct user_i387_ia32_struct env;
	int ret;

	if (pos != 0 || count != sizeof(env))
		return -EINVAL;
	ret = regset_copyin(&env, count, kbuf, ubuf);
	if (ret)
		return ret;

	fpu_force_restore(fpu);
	convert_to_fxsr(&fpu->fpstate->regs.fxsave, &env);
	if (use_xsave())
		fpu->fpstate->regs.xsave.header.xfeatures |= XFEATURE_MASK_FP;
	return 0;
}

/* --- The user shadow-stack pointer --- */

int ssp_active(struct task_struct *target, const struct user_regset *regset)
{
	if (target->thread.features & ARCH_SHSTK_SHSTK)
		return regset->n;
	return 0;
}

int ssp_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	struct fpu *fpu = x86_task_fpu(target);
	struct cet_user_state *cetregs;

	if (!boot_cpu_has(X86_FEATURE_USER_SHSTK) || !ssp_active(target, regset))
		return -ENODEV;
	sync_fpstate(fpu);
	cetregs = (struct cet_user_state *)get_xsave_addr(&fpu->fpstate->regs.xsave, XFEATURE_CET_USER);
	/* An enabled shadow stack keeps the component in use. */
	if (WARN_ON_ONCE(!cetregs))
		return -ENODEV;
	return membuf_write(&to, &cetregs->user_ssp, sizeof(cetregs->user_ssp));
}

int ssp_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos, unsigned int count,
	    const void *kbuf, const void __user *ubuf)
{
	struct fpu *fpu = x86_task_fpu(target);
	struct cet_user_state *cetregs;
	u64 user_ssp;
	int ret;

	if (!boot_cpu_has(X86_FEATURE_USER_SHSTK) || !ssp_active(target, regset))
		return -ENODEV;
	if (pos != 0 || count != sizeof(user_ssp))
		return -EINVAL;
	ret = regset_copyin(&user_ssp, count, kbuf, ubuf);
	if (ret)
		return ret;
	/* Returning to user mode with such a value would fault in the
	 * kernel. */
	if (user_ssp >= USER_SPACE_END || (user_ssp & 7))
		return -EINVAL;

	fpu_force_restore(fpu);
	cetregs = (struct cet_user_state *)get_xsave_addr(&fpu->fpstate->regs.xsave, XFEATURE_CET_USER);
	if (WARN_ON_ONCE(!cetregs))
		return -ENODEV;
	cetregs->user_ssp = user_ssp;
	return 0;
}

} // extern "C"
