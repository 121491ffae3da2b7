/* What the rest of the kernel may do with the FPU: borrow it for kernel
 * code, reach the current task's state, and the boot-time configuration.
 *
 * Kernel code is compiled for general registers only. Code that uses FPU,
 * SSE or AVX registers (in inline assembly) runs between
 * kernel_fpu_begin_mask() and kernel_fpu_end(), with pre-emption off; a
 * user task's registers are saved on the way in and restored on its way
 * back to user mode. */
#pragma once

#include <arch/fpu/types.h>
#include <korvu/bottom_half.h>
#include <korvu/preempt.h>

struct task_struct;
struct seq_file;
struct pid_namespace;
struct pid;
struct coredump_params;

/* kernel_fpu_begin_mask() flags. */
#define KFPU_387 0x1   /* reinitialise the x87 unit (FNINIT) */
#define KFPU_MXCSR 0x2 /* load the default MXCSR */

/* The arch_prctl codes of the dynamic-feature permissions. */
#define APRCTL_XCOMP_SUPPORTED 0x1021
#define APRCTL_XCOMP_PERMITTED 0x1022
#define APRCTL_XCOMP_REQUEST 0x1023
#define APRCTL_XCOMP_GUEST_PERMITTED 0x1024
#define APRCTL_XCOMP_GUEST_REQUEST 0x1025

/* Bottom halves off: the state changes of the current task's FPU, which a
 * soft interrupt's kernel_fpu_begin_mask() must not interleave with. */
static __always_inline void fpregs_lock(void)
{
	local_bh_disable();
}

static __always_inline void fpregs_unlock(void)
{
	local_bh_enable();
}

extern "C" {
extern struct fpu_state_config fpu_kernel_cfg, fpu_user_cfg;
extern struct fpstate init_fpstate;
extern u32 mxcsr_feature_mask;

/* Borrowing the registers. */
bool irq_fpu_usable(void);
void kernel_fpu_begin_mask(unsigned int kfpu_mask);
void kernel_fpu_end(void);

/* The current task's state. */
void fpregs_lock_and_load(void);
void fpregs_mark_activate(void);
void fpregs_assert_state_consistent(void);
void switch_fpu_return(void);
void fpu_sync_fpstate(struct fpu *fpu);
void fpu__clear_user_states(struct fpu *fpu);
int fpu__exception_code(struct fpu *fpu, int trap_nr);
void fpu_reset_from_exception_fixup(void);
void fpu_idle_fpregs(void);
void fpu_thread_struct_whitelist(unsigned long *offset, unsigned long *size);

/* Boot and CPU bring-up. */
void fpu__init_system(void);
void fpu__init_cpu(void);
void fpu__resume_cpu(void);
unsigned long fpu__get_fpstate_size(void);

/* Components and permissions. */
int cpu_has_xfeatures(u64 xfeatures_mask, const char **feature_name);
void *get_xsave_addr(struct xregs_state *xsave, int xfeature_nr);
void fpstate_clear_xstate_component(struct fpstate *fpstate, unsigned int xfeature);
int xfd_enable_feature(u64 xfd_err);
long fpu_xstate_prctl(int option, unsigned long arg2);
u64 xstate_get_guest_group_perm(void);
int arch_set_user_pkey_access(struct task_struct *tsk, int pkey, unsigned long init_val);
int proc_pid_arch_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);

/* A virtual-machine monitor's guest state. */
bool fpu_alloc_guest_fpstate(struct fpu_guest *gfpu);
void fpu_free_guest_fpstate(struct fpu_guest *gfpu);
int fpu_enable_guest_xfd_features(struct fpu_guest *guest_fpu, u64 xfeatures);
void fpu_update_guest_xfd(struct fpu_guest *guest_fpu, u64 xfd);
void fpu_sync_guest_vmexit_xfd_state(void);
int fpu_swap_kvm_fpstate(struct fpu_guest *gfpu, bool enter_guest);
void fpu_copy_guest_fpstate_to_uabi(struct fpu_guest *gfpu, void *buf, unsigned int size, u64 xfeatures,
				    u32 pkru);
int fpu_copy_uabi_to_guest_fpstate(struct fpu_guest *gfpu, const void *buf, u64 xcr0, u32 *vpkru);
}

static inline void kernel_fpu_begin(void) { kernel_fpu_begin_mask(KFPU_387 | KFPU_MXCSR); }
