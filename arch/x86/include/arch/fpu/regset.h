/* The FPU's register sets for ptrace and core dumps: whether each is
 * active, their get and set operations, and the conversions between the
 * FXSAVE image and the 32-bit i387 record. */
#pragma once

#include <korvu/regset.h>

struct fxregs_state;
struct task_struct;
struct user_i387_ia32_struct;

extern "C" {
int regset_fpregs_active(struct task_struct *target, const struct user_regset *regset);
int regset_xregset_fpregs_active(struct task_struct *target, const struct user_regset *regset);
int ssp_active(struct task_struct *target, const struct user_regset *regset);
user_regset_get2_fn xfpregs_get, xstateregs_get, fpregs_get, ssp_get;
user_regset_set_fn xfpregs_set, xstateregs_set, fpregs_set, ssp_set;
void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk);
void __convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk,
			 struct fxregs_state *fxsave);
void convert_to_fxsr(struct fxregs_state *fxsave, const struct user_i387_ia32_struct *env);
}
