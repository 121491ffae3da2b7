/* Scheduler trace events. Until trace events: sched_switch,
 * sched_process_fork and sched_process_free are bare tracepoints with no
 * event record, for function tracing's probes; the others compile to
 * nothing. */
#pragma once

#include <korvu/tracepoint.h>

struct task_struct;

DECLARE_TRACE(sched_switch,
	      TP_PROTO(bool preempt, struct task_struct *prev, struct task_struct *next, unsigned int prev_state),
	      TP_ARGS(preempt, prev, next, prev_state));
DECLARE_TRACE(sched_process_fork, TP_PROTO(struct task_struct *parent, struct task_struct *child),
	      TP_ARGS(parent, child));
DECLARE_TRACE(sched_process_free, TP_PROTO(struct task_struct *p), TP_ARGS(p));

static __always_inline void trace_sched_process_hang(struct task_struct *tsk) {}
