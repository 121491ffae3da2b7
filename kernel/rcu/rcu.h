/* Grace-period sequence numbers, shared by every RCU flavour.
 *
 * Bits 0-1 are the phase (0 idle, non-zero while a grace period, barrier
 * or expedited grace period runs); bits 2-63 count completed ones. All
 * comparisons are wrap-aware: the counters start close to the top so that
 * a wrap happens soon after boot and is exercised. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/bug.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK ((1UL << RCU_SEQ_CTR_SHIFT) - 1)

/* a at or after b, and a strictly before b, allowing for wrap. */
#define ULONG_CMP_GE(a, b) (ULONG_MAX / 2 >= (unsigned long)((a) - (b)))
#define ULONG_CMP_LT(a, b) (ULONG_MAX / 2 < (unsigned long)((a) - (b)))
#define ULONG_CMP_GT(a, b) ULONG_CMP_LT(b, a)

/* A cookie kept this many counts behind the current value through a wrap
 * still reads as done. */
#define RCU_SEQ_DONE_EXACT_LAG (2 * (RCU_SEQ_STATE_MASK + 1) + 2)

static inline unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }

static inline int rcu_seq_state(unsigned long s) { return s & RCU_SEQ_STATE_MASK; }

static inline void rcu_seq_set_state(unsigned long *sp, int newstate)
{
	WRITE_ONCE(*sp, (*sp & ~RCU_SEQ_STATE_MASK) + newstate);
}

static inline void rcu_seq_start(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb(); /* the new phase is seen before the grace period's work */
	WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

static inline unsigned long rcu_seq_endval(unsigned long *sp)
{
	return (*sp | RCU_SEQ_STATE_MASK) + 1;
}

static inline void rcu_seq_end(unsigned long *sp)
{
	smp_mb(); /* the grace period's work is seen before its end */
	WARN_ON_ONCE(!rcu_seq_state(*sp));
	WRITE_ONCE(*sp, rcu_seq_endval(sp));
}

/* The value *sp reaches once a full grace period that had not started at
 * this read has ended. */
static inline unsigned long rcu_seq_snap(unsigned long *sp)
{
	smp_mb(); /* the caller's earlier accesses come before the read */
	return (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}

static inline unsigned long rcu_seq_current(unsigned long *sp) { return READ_ONCE(*sp); }

static inline bool rcu_seq_started(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}

static inline bool rcu_seq_done(unsigned long *sp, unsigned long s)
{
	return ULONG_CMP_GE(READ_ONCE(*sp), s);
}

/* As rcu_seq_done, and also true when the counter has run more than a
 * few grace periods past s through a wrap: false exactly when s - cur lies
 * in 1 .. RCU_SEQ_DONE_EXACT_LAG. */
static inline bool rcu_seq_done_exact(unsigned long *sp, unsigned long s)
{
	unsigned long lag = s - READ_ONCE(*sp);

	return lag == 0 || lag > RCU_SEQ_DONE_EXACT_LAG;
}

/* Has a grace period completed since the snapshot old of the counter? */
static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT(old, new_ & ~RCU_SEQ_STATE_MASK);
}

/* Has a grace period started since the snapshot old? */
static inline bool rcu_seq_new_gp(unsigned long old, unsigned long new_)
{
	return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_);
}

/* Grace periods between two values, rounded up, for diagnostics. */
static inline unsigned long rcu_seq_diff(unsigned long new_, unsigned long old)
{
	unsigned long rnd_diff;

	if (old == new_)
		return 0;
	rnd_diff = (new_ & ~RCU_SEQ_STATE_MASK) - ((old & ~RCU_SEQ_STATE_MASK) + 1) +
		   ((new_ & RCU_SEQ_STATE_MASK) || (old & RCU_SEQ_STATE_MASK));
	if (ULONG_CMP_GE(RCU_SEQ_STATE_MASK, rnd_diff))
		return 1;
	return (new_ - old) >> RCU_SEQ_CTR_SHIFT;
}

struct task_struct;
/* The tasks flavours' grace-period threads and state, for the stall and
 * torture reports and their tests. */
extern "C" {
struct task_struct *get_rcu_tasks_gp_kthread(void);
struct task_struct *get_rcu_tasks_rude_gp_kthread(void);
struct task_struct *get_rcu_tasks_trace_gp_kthread(void);
void rcu_tasks_get_gp_data(int *flags, unsigned long *gp_seq);
void rcu_tasks_rude_get_gp_data(int *flags, unsigned long *gp_seq);
void rcu_tasks_trace_get_gp_data(int *flags, unsigned long *gp_seq);
void rcu_tasks_torture_stats_print(const char *tt, const char *tf);
void rcu_tasks_rude_torture_stats_print(const char *tt, const char *tf);
void rcu_tasks_trace_torture_stats_print(const char *tt, const char *tf);
}

extern "C" {
/* The switches of /sys/kernel and the boot parameters of the same names:
 * every normal grace period expedited, or none. */
extern int rcu_expedited;
extern int rcu_normal;
}
