/* What the tracing files share among themselves. */
#pragma once

struct task_struct;

extern "C" {
/* Detaches p from tracer; true when p is a zombie nobody else will reap.
 * Caller holds tasklist_lock for writing. */
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p);
}
