/* A task's FS and GS bases: read from the registers when the task is the
 * current one, else from its saved thread state. */
#pragma once

struct task_struct;

extern "C" {
unsigned long x86_fsbase_read_task(struct task_struct *task);
unsigned long x86_gsbase_read_task(struct task_struct *task);
void x86_fsbase_write_task(struct task_struct *task, unsigned long fsbase);
void x86_gsbase_write_task(struct task_struct *task, unsigned long gsbase);
/* The user GS base of this processor while the kernel's is loaded. */
unsigned long x86_gsbase_read_cpu_inactive(void);
/* The base a selector denotes for the task (a TLS or LDT entry), or 0. */
unsigned long x86_fsgsbase_read_task(struct task_struct *task, unsigned short selector);
/* A reaped task must have let go of its address space. */
void release_thread(struct task_struct *dead_task);
struct pt_regs;
/* arch_prctl from a 32-bit call: only the codes both widths share. */
long __ia32_compat_sys_arch_prctl(const struct pt_regs *regs);
}
