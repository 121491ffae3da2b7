/* Shared by the FPU files only: the component tables, the per-CPU
 * ownership and the save and restore primitives on a buffer. */
#pragma once

#include <arch/cpufeature.h>
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <korvu/bug.h>
#include <korvu/jump_label.h>
#include <korvu/percpu-defs.h>

#include <arch/fpu/insn.h>

struct membuf;

/* Which form copy-out writes. */
enum xstate_copy_mode {
	XSTATE_COPY_FP,
	XSTATE_COPY_FX,
	XSTATE_COPY_XSAVE,
};

extern "C" {
/* Per component: offset in the standard format, size, CPUID flags (bit 0
 * supervisor, bit 1 aligned to 64 bytes in the compacted format). */
extern u32 xstate_offsets[XFEATURE_MAX];
extern u32 xstate_sizes[XFEATURE_MAX];
extern u32 xstate_flags[XFEATURE_MAX];
/* The software bytes 464-511 of every user image; word 0 is the user
 * feature mask. */
extern u64 xstate_fx_sw_bytes[6];
extern struct static_key_false __fpu_state_size_dynamic;

DECLARE_PER_CPU(bool, in_kernel_fpu);
DECLARE_PER_CPU(u64, xfd_state);

void fpu__init_system_xstate(unsigned int legacy_size);
void fpu__init_cpu_xstate(void);
int xfeature_size(int xfeature_nr);
unsigned int xfeature_get_offset(u64 xcomp_bv, int xfeature);
unsigned int xstate_calculate_size(u64 xfeatures, bool compacted);
void *__raw_xsave_addr(struct xregs_state *xsave, int xfeature_nr);
void *get_xsave_addr_user(struct xregs_state *xsave, int xfeature_nr);
void xfd_validate_state(struct fpstate *fpstate, u64 mask, bool rstor);
int __xfd_enable_feature(u64 xfd_err, struct fpu_guest *guest_fpu);
void xsaves(struct xregs_state *xsave, u64 mask);
void xrstors(struct xregs_state *xsave, u64 mask);

void __copy_xstate_to_uabi_buf(struct membuf to, struct fpstate *fpstate, u64 xfeatures, u32 pkru_val,
			       enum xstate_copy_mode copy_mode);
void copy_xstate_to_uabi_buf(struct membuf to, struct task_struct *tsk, enum xstate_copy_mode copy_mode);
int copy_uabi_from_kernel_to_xstate(struct fpstate *fpstate, const void *kbuf, u32 *pkru);
int copy_sigframe_from_user_to_xstate(struct task_struct *tsk, const void __user *ubuf);

/* Set at boot by the register-set code. */
void update_regset_xstate_info(unsigned int size, u64 xstate_mask);

/* Load for the return to user mode when this CPU does not hold current's
 * state; clears TF_FPU_RELOAD. Caller holds fpregs_lock() or has
 * interrupts off. */
void fpregs_restore_userregs(void);
void fpstate_init_fx(struct fpstate *fpstate);
}

static inline bool use_xsave(void) { return boot_cpu_has(X86_FEATURE_XSAVE); }
static inline bool use_compacted(void) { return boot_cpu_has(X86_FEATURE_XCOMPACTED); }
static inline bool fpu_state_size_dynamic(void) { return static_branch_unlikely(&__fpu_state_size_dynamic); }

/* The components the kernel manages as supervisor state. */
static inline u64 xfeatures_mask_supervisor(void)
{
	return fpu_kernel_cfg.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED;
}

/* Independent components go into IA32_XSS only where the CPU really keeps
 * them there: LBR needs architectural LBR. */
static inline u64 xfeatures_mask_independent(void)
{
	if (!boot_cpu_has(X86_FEATURE_ARCH_LBR))
		return fpu_kernel_cfg.independent_features & ~XFEATURE_MASK_LBR;
	return fpu_kernel_cfg.independent_features;
}

/* Marks a compacted image as laying out mask. */
static inline void xstate_init_xcomp_bv(struct xregs_state *xsave, u64 mask)
{
	if (use_compacted())
		xsave->header.xcomp_bv = mask | XCOMP_BV_COMPACTED_FORMAT;
}

/* The registers hold this fpu's state on this CPU. */
static inline bool fpregs_state_valid(struct fpu *fpu, unsigned int cpu)
{
	return fpu == this_cpu_read(fpu_fpregs_owner_ctx) && cpu == fpu->last_cpu;
}

static inline void fpregs_deactivate(struct fpu *fpu) { this_cpu_write(fpu_fpregs_owner_ctx, nullptr); }
static inline void fpregs_activate(struct fpu *fpu) { this_cpu_write(fpu_fpregs_owner_ctx, fpu); }

/* Boot values of the configuration, the component tables and this CPU's
 * ownership; fpu__init_system() starts from them, so that the host tests
 * can boot the FPU more than once. */
void fpu_set_defaults(void);
void xstate_set_defaults(void);

/* Permissions of the current process for dynamic components. */
void fpu_inherit_perms(struct fpu *dst_fpu);
u64 fpu_lock_guest_permissions(void);
/* The XSAVE layout note of core dumps into buf; the bytes written, or -1. */
int xstate_layout_note(void *buf, size_t size);

/* Writes the XFD MSR when a buffer needs another value than this CPU has. */
void xfd_update_state(struct fpstate *fpstate);

/* Saves the components of fpstate->xfeatures with the best instruction. */
static inline void os_xsave(struct fpstate *fpstate)
{
	u64 mask = fpstate->xfeatures;
	int err;

	xfd_validate_state(fpstate, mask, false);
	err = os_xsave_err(&fpstate->regs.xsave, mask);
	WARN_ON_ONCE(err);
}

/* Restores; a fault (a corrupt image from outside) resets the registers to
 * their initial state. */
void os_xrstor(struct fpstate *fpstate, u64 mask);
void fxrstor(struct fxregs_state *fx);
