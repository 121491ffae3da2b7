/* A task's FS and GS bases: read from the registers when the task is the
 * current one, else from its saved thread state. */
#pragma once

struct task_struct;

extern "C" {
unsigned long x86_fsbase_read_task(struct task_struct *task);
unsigned long x86_gsbase_read_task(struct task_struct *task);
void x86_fsbase_write_task(struct task_struct *task, unsigned long fsbase);
void x86_gsbase_write_task(struct task_struct *task, unsigned long gsbase);
}
