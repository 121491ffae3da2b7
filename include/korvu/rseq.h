/* Restartable sequences: the events that may interrupt a thread's critical
 * section, and the work done for them on the way back to user mode. */
#pragma once

#include <korvu/sched.h>
#include <uapi/korvu/rseq.h>

struct ksignal;
struct pt_regs;

enum rseq_event_mask_bits {
	RSEQ_EVENT_PREEMPT_BIT = 0,
	RSEQ_EVENT_SIGNAL_BIT = 1,
	RSEQ_EVENT_MIGRATE_BIT = 2,
};

#define RSEQ_EVENT_PREEMPT (1UL << RSEQ_EVENT_PREEMPT_BIT)
#define RSEQ_EVENT_SIGNAL (1UL << RSEQ_EVENT_SIGNAL_BIT)
#define RSEQ_EVENT_MIGRATE (1UL << RSEQ_EVENT_MIGRATE_BIT)

extern "C" {
/* Refreshes the area's IDs and, with regs, moves an interrupted critical
 * section to its abort handler. Any fault forces SIGSEGV. */
void __rseq_handle_notify_resume(struct ksignal *ksig, struct pt_regs *regs);
}

static inline void rseq_set_notify_resume(struct task_struct *t)
{
	if (t->rseq)
		set_tsk_thread_flag(t, TF_NOTIFY_RESUME);
}

/* The scheduler's events: the thread was pre-empted (switched out), or
 * moved to another CPU, whose number its area must show next. */
static inline void rseq_preempt(struct task_struct *t)
{
	__set_bit(RSEQ_EVENT_PREEMPT_BIT, &t->rseq_event_mask);
	rseq_set_notify_resume(t);
}

static inline void rseq_migrate(struct task_struct *t)
{
	__set_bit(RSEQ_EVENT_MIGRATE_BIT, &t->rseq_event_mask);
	rseq_set_notify_resume(t);
}

static inline void rseq_handle_notify_resume(struct ksignal *ksig, struct pt_regs *regs)
{
	if (current->rseq)
		__rseq_handle_notify_resume(ksig, regs);
}

/* exec drops the registration: the new program has not made one. */
static inline void rseq_execve(struct task_struct *t)
{
	t->rseq = nullptr;
	t->rseq_len = 0;
	t->rseq_sig = 0;
	t->rseq_event_mask = 0;
}
