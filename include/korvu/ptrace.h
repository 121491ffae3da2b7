/* Process tracing: the access checks and the tracer links that exit and
 * the job-control code use. */
#pragma once

#include <korvu/sched.h>

struct cred;

/* ptrace of task_struct. */
#define PT_PTRACED 0x00000001
#define PT_SEIZED 0x00010000 /* the tracer attached by seizing */
#define PT_TRACE_EXIT 0x00000200
#define PT_EXITKILL 0x00800000 /* the tracee is killed when its tracer exits */

/* What a tracer may do with a task, and how its credentials are read. */
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10
#define PTRACE_MODE_READ_FSCREDS (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

/* The event of a job-control stop trap, in bits 8-15 of the exit code. */
#define PTRACE_EVENT_STOP 128
#define PTRACE_EVENT_EXIT 6

extern "C" {
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred);
void __ptrace_unlink(struct task_struct *child);
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
void ptrace_trap_notify(struct task_struct *t);
int ptrace_notify(int exit_code, unsigned long message);
}

static inline void ptrace_unlink(struct task_struct *child)
{
	if (unlikely(child->ptrace))
		__ptrace_unlink(child);
}
