/* CPU time of tasks and thread groups: the sampled user/system split and
 * the monotonic times reported to user space. */
#pragma once

#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

/* Raw times of a task or group, in ns. */
struct task_cputime {
	u64 stime;
	u64 utime;
	unsigned long long sum_exec_runtime;
};

static inline void prev_cputime_init(struct prev_cputime *prev)
{
	prev->utime = prev->stime = 0;
	raw_spin_lock_init(&prev->lock);
}

/* The group totals of tsk's process while its CPU timers need them
 * (timers_active), else NULL: accounting pays for them only then. */
static inline struct thread_group_cputimer *get_running_cputimer(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;

	/* A bare scheduling entity (tests build such) belongs to no group. */
	if (unlikely(!sig) || !READ_ONCE(sig->posix_cputimers.timers_active))
		return nullptr;
	/* A task past release no longer belongs to the group's totals. */
	if (unlikely(!tsk->sighand))
		return nullptr;
	return &sig->cputimer;
}

static inline void account_group_user_time(struct task_struct *tsk, u64 cputime)
{
	struct thread_group_cputimer *cputimer = get_running_cputimer(tsk);

	if (cputimer)
		atomic64_add((s64)cputime, &cputimer->cputime_atomic.utime);
}

static inline void account_group_system_time(struct task_struct *tsk, u64 cputime)
{
	struct thread_group_cputimer *cputimer = get_running_cputimer(tsk);

	if (cputimer)
		atomic64_add((s64)cputime, &cputimer->cputime_atomic.stime);
}

static inline void account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns)
{
	struct thread_group_cputimer *cputimer = get_running_cputimer(tsk);

	if (cputimer)
		atomic64_add((s64)ns, &cputimer->cputime_atomic.sum_exec_runtime);
}

extern "C" {
/* utime and stime with unflushed exact-mode time; true when the task is
 * accounted exactly and running (its sum_exec_runtime may be stale). */
bool task_cputime(struct task_struct *t, u64 *utime, u64 *stime);
u64 task_gtime(struct task_struct *t);
/* The sum over a thread group: the threads that exited and the live ones. */
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
/* The sampled split scaled to the exact run time, never decreasing. */
void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
/* The task's CPU time including the unaccounted part of a running turn. */
unsigned long long task_sched_runtime(struct task_struct *p);

/* Exact accounting on a CPU in full tickless mode. */
void vtime_user_enter(struct task_struct *tsk);
void vtime_user_exit(struct task_struct *tsk);
void vtime_guest_enter(struct task_struct *tsk);
void vtime_guest_exit(struct task_struct *tsk);
void vtime_account_kernel(struct task_struct *tsk);
void vtime_account_idle(struct task_struct *tsk);
void vtime_task_switch_generic(struct task_struct *prev);
void vtime_init_idle(struct task_struct *t, int cpu);
}
