/* The per-thread TLS slots of the GDT, for clone, ptrace and core dumps. */
#pragma once

#include <korvu/compiler.h>
#include <uapi/korvu/ldt.h>

struct desc_struct;
struct membuf;
struct task_struct;
struct user_regset;

extern "C" {
void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n);
int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info, int can_allocate);
int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info);
void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc);

int regset_tls_active(struct task_struct *target, const struct user_regset *regset);
int regset_tls_get(struct task_struct *target, const struct user_regset *regset, struct membuf to);
int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, const void __user *ubuf);
}

struct pt_regs;
/* The TLS calls' wrappers, for in-kernel tests. */
extern "C" {
long __x64_sys_set_thread_area(const struct pt_regs *regs);
long __x64_sys_get_thread_area(const struct pt_regs *regs);
/* The 32-bit entries of the descriptor calls. */
long __ia32_sys_set_thread_area(const struct pt_regs *regs);
long __ia32_sys_get_thread_area(const struct pt_regs *regs);
long __ia32_sys_modify_ldt(const struct pt_regs *regs);
}
