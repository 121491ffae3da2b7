/* The FPU's part in the life of a task: the context switch, fork, exec and
 * exit.
 *
 * The switch code calls, with interrupts off:
 *   switch_fpu_prepare(prev, cpu)  before anything else of the switch, when
 *                                  prev is a user task without TF_FPU_RELOAD
 *                                  (its registers are live): saves them;
 *   switch_fpu_finish(next)        once next is current: marks next's
 *                                  registers for a reload before user mode.
 * Process creation calls fpu_clone() for every new task (after copying the
 * task record, whose fpstate pointer it resets), exec calls
 * fpu_flush_thread(), exit calls fpu__drop() and the release of the task
 * record calls fpstate_free(). */
#pragma once

#include <arch/fpu/types.h>
#include <korvu/percpu-defs.h>

struct task_struct;

extern "C" {
/* The fpu whose state this CPU's registers hold, or NULL (a CPU coming up
 * holds nobody's). */
DECLARE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);

/* Bytes of a task record: the register area is only as large as the
 * default state needs (set at boot). */
extern int arch_task_struct_size;

void switch_fpu_prepare(struct task_struct *old, int cpu);
void switch_fpu_finish(struct task_struct *new_task);
int fpu_clone(struct task_struct *dst, unsigned long clone_flags, bool minimal, unsigned long ssp);
void fpu_flush_thread(void);
void fpu__drop(struct fpu *fpu);
void fpstate_free(struct fpu *fpu);
void fpstate_reset(struct fpu *fpu);
void fpstate_init_user(struct fpstate *fpstate);
void save_fpregs_to_fpstate(struct fpu *fpu);
void restore_fpregs_from_fpstate(struct fpstate *fpstate, u64 mask);
}

/* switch_fpu_finish() inline, for the context switch itself. */
#define __switch_fpu_finish(new_task) set_tsk_thread_flag(new_task, TF_FPU_RELOAD)

/* The FPU record of a task. */
#define x86_task_fpu(task) (&(task)->thread.fpu)

/* A task with no reload pending has its state in this CPU's registers.
 * Inline: every return to user mode checks it. */
#define fpregs_assert_loaded(fpu, cpu)                                                                   \
	WARN_ON_ONCE((fpu) != this_cpu_read(fpu_fpregs_owner_ctx) || (unsigned int)(cpu) != (fpu)->last_cpu)
