/* Until trace events: the scheduler's switch, fork and free tracepoints
 * are defined here, without event records, for the function-graph
 * engine's sleep-time probe and the function pid filters. */
#include <korvu/sched.h>
#include <trace/events/sched.h>

DEFINE_TRACE(sched_switch,
	     TP_PROTO(bool preempt, struct task_struct *prev, struct task_struct *next, unsigned int prev_state),
	     TP_ARGS(preempt, prev, next, prev_state));
DEFINE_TRACE(sched_process_fork, TP_PROTO(struct task_struct *parent, struct task_struct *child),
	     TP_ARGS(parent, child));
DEFINE_TRACE(sched_process_free, TP_PROTO(struct task_struct *p), TP_ARGS(p));
