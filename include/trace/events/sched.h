/* Scheduler trace events. Until tracing: they compile to nothing. */
#pragma once

struct task_struct;

static __always_inline void trace_sched_process_hang(struct task_struct *tsk) {}
