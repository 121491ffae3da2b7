/* What the process code needs of submission rings: a task's requests
 * are cancelled at exit and exec, and its ring context is freed with
 * the task. */
#pragma once

#include <korvu/types.h>

struct task_struct;
struct file;
struct pt_regs;

extern "C" {
/* Cancels the current task's requests and drops its registered ring
 * descriptors; cancel_all at exec (every request), false at exit (those
 * holding ring files). */
void __io_uring_cancel(bool cancel_all);
/* Frees the ring context of a task structure being freed. */
void __io_uring_free(struct task_struct *tsk);
/* The scheduler's reports for ring worker threads (PF_IO_WORKER): before
 * one that is not runnable switches away, and after it runs again. */
void io_wq_worker_sleeping(struct task_struct *tsk);
void io_wq_worker_running(struct task_struct *tsk);
/* The ring's system calls, for callers inside the kernel that make and
 * drive a ring as a program would. */
long __x64_sys_io_uring_setup(const struct pt_regs *regs);
long __x64_sys_io_uring_enter(const struct pt_regs *regs);
}
