/* Scheduler trace events (trace system "sched"): context switches,
 * wake-ups, and the birth and end of tasks. Defined in
 * kernel/sched/sched_events.cpp. */
#ifndef TRACE_EVENTS_SCHED_ONCE_H
#define TRACE_EVENTS_SCHED_ONCE_H
#include <korvu/compiler.h>

struct task_struct;

static __always_inline void trace_sched_process_hang(struct task_struct *tsk) {}

/* The state a switched-out task is reported in: its reportable bits, an
 * idle sleep as 128 (printed as the idle letter), a preempted task as
 * runnable. */
static inline long sched_switch_report_state(bool preempt, unsigned int state)
{
	if (preempt)
		return 0;
	if ((state & 0x402) == 0x402)
		return 128;
	return (long)(state & 0x7f);
}
#endif

#if !defined(TRACE_EVENTS_SCHED_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_SCHED_H

#include <korvu/trace_event_define.h>

/* prev_state: the state a task left the processor in; a preempted task
 * is still runnable. */
#define SCHED_SWITCH_FIELDS(F, A, S) \
	A(char, prev_comm, 16)       \
	F(int, prev_pid)             \
	F(int, prev_prio)            \
	F(long, prev_state)          \
	A(char, next_comm, 16)       \
	F(int, next_pid)             \
	F(int, next_prio)

TRACE_EVENT_SINGLE("sched", sched_switch,
		   TP_PROTO(bool preempt, struct task_struct *prev, struct task_struct *next, unsigned int prev_state),
		   TP_ARGS(preempt, prev, next, prev_state), SCHED_SWITCH_FIELDS,
		   TP_ASSIGN(memcpy(__entry->prev_comm, prev->comm, 16); __entry->prev_pid = prev->pid;
			     __entry->prev_prio = prev->prio;
			     __entry->prev_state = sched_switch_report_state(preempt, prev_state);
			     memcpy(__entry->next_comm, next->comm, 16); __entry->next_pid = next->pid;
			     __entry->next_prio = next->prio;),
		   TP_PRINT("prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s ==> next_comm=%s next_pid=%d next_prio=%d",
			    REC->prev_comm, REC->prev_pid, REC->prev_prio,
			    __print_symbolic(REC->prev_state, {0, "R"}, {1, "S"}, {2, "D"}, {4, "T"}, {8, "t"},
					     {16, "X"}, {32, "Z"}, {64, "P"}, {128, "I"}),
			    REC->next_comm, REC->next_pid, REC->next_prio))

/* A task being woken (sched_waking, in the waker's context) and one put
 * back on a run queue (sched_wakeup; sched_wakeup_new for a new task). */
#define SCHED_WAKEUP_FIELDS(F, A, S) \
	A(char, comm, 16)            \
	F(int, pid)                  \
	F(int, prio)                 \
	F(int, target_cpu)

TRACE_EVENT_CLASS("sched", sched_wakeup_template, TP_PROTO(struct task_struct *p), TP_ARGS(p), SCHED_WAKEUP_FIELDS,
		  TP_ASSIGN(memcpy(__entry->comm, p->comm, 16); __entry->pid = p->pid; __entry->prio = p->prio;
			    __entry->target_cpu = (int)task_cpu(p);),
		  TP_PRINT("comm=%s pid=%d prio=%d target_cpu=%03d", REC->comm, REC->pid, REC->prio, REC->target_cpu))
TRACE_EVENT_INSTANCE(sched_wakeup_template, sched_waking, TP_PROTO(struct task_struct *p), TP_ARGS(p))
TRACE_EVENT_INSTANCE(sched_wakeup_template, sched_wakeup, TP_PROTO(struct task_struct *p), TP_ARGS(p))
TRACE_EVENT_INSTANCE(sched_wakeup_template, sched_wakeup_new, TP_PROTO(struct task_struct *p), TP_ARGS(p))

#define SCHED_PROCESS_FORK_FIELDS(F, A, S) \
	A(char, parent_comm, 16)           \
	F(int, parent_pid)                 \
	A(char, child_comm, 16)            \
	F(int, child_pid)

TRACE_EVENT_SINGLE("sched", sched_process_fork, TP_PROTO(struct task_struct *parent, struct task_struct *child),
		   TP_ARGS(parent, child), SCHED_PROCESS_FORK_FIELDS,
		   TP_ASSIGN(memcpy(__entry->parent_comm, parent->comm, 16); __entry->parent_pid = parent->pid;
			     memcpy(__entry->child_comm, child->comm, 16); __entry->child_pid = child->pid;),
		   TP_PRINT("comm=%s pid=%d child_comm=%s child_pid=%d", REC->parent_comm, REC->parent_pid,
			    REC->child_comm, REC->child_pid))

#define SCHED_PROCESS_FIELDS(F, A, S) \
	A(char, comm, 16)             \
	F(int, pid)                   \
	F(int, prio)

TRACE_EVENT_SINGLE("sched", sched_process_free, TP_PROTO(struct task_struct *p), TP_ARGS(p), SCHED_PROCESS_FIELDS,
		   TP_ASSIGN(memcpy(__entry->comm, p->comm, 16); __entry->pid = p->pid; __entry->prio = p->prio;),
		   TP_PRINT("comm=%s pid=%d prio=%d", REC->comm, REC->pid, REC->prio))

#endif

