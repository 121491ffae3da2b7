/* Scheduler trace events; no trace buffer exists yet, so these compile to
 * nothing. */
#pragma once

struct task_struct;

static __always_inline void trace_sched_process_hang(struct task_struct *tsk) {}
