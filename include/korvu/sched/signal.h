/* The records shared by threads: the thread-group record (signal_struct)
 * and the signal-handler table (sighand_struct), with the job-control state
 * of each thread.
 *
 * Locking: a group's siglock (in its handler table, always taken with
 * interrupts off) guards every pending set, mask, action and job-control
 * field of the threads that share the table, and the group's stop and exit
 * state. tasklist_lock is taken outside siglock; stats_lock inside it. A
 * thread never holds two siglocks. */
#pragma once

#include <korvu/acct.h>
#include <korvu/hrtimer.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/pid.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rwsem.h>
#include <korvu/task_io_accounting.h>
#include <korvu/sched.h>
#include <korvu/seqlock.h>
#include <korvu/signal.h>
#include <korvu/spinlock.h>
#include <korvu/wait.h>
#include <uapi/korvu/resource.h>

struct core_state;
struct tty_struct;
struct tty_audit_buf;
struct taskstats;

/* The signal-handler table, shared by threads cloned with shared handlers. */
struct sighand_struct {
	spinlock_t siglock;
	refcount_t count;
	wait_queue_head_t signalfd_wqh; /* signal-descriptor readers */
	struct k_sigaction action[_NSIG];
};

/* Signals sent to a process group or session while a fork runs; the child
 * starts with them pending. */
struct multiprocess_signals {
	sigset_t signal;
	struct hlist_node node;
};

/* A CPU-time interval timer: absolute expiry in ns of its clock (0: off)
 * and its period (0: one shot). */
struct cpu_itimer {
	u64 expires;
	u64 incr;
};

/* Group CPU totals, added to by every thread's accounting. */
struct task_cputime_atomic {
	atomic64_t utime;
	atomic64_t stime;
	atomic64_t sum_exec_runtime;
};

struct thread_group_cputimer {
	struct task_cputime_atomic cputime_atomic;
};

/* flags of signal_struct. */
#define SG_STOP_STOPPED 0x00000001   /* group stop completed */
#define SG_STOP_CONTINUED 0x00000002 /* continued after a stop */
#define SG_GROUP_EXIT 0x00000004     /* group exit in progress */
#define SG_CLD_STOPPED 0x00000010    /* the parent is owed a stopped notice */
#define SG_CLD_CONTINUED 0x00000020  /* the parent is owed a continued notice */
#define SG_UNKILLABLE 0x00000040     /* init of a PID namespace */
#define SG_STOP_MASK (SG_CLD_MASK | SG_STOP_STOPPED | SG_STOP_CONTINUED)
#define SG_CLD_MASK (SG_CLD_STOPPED | SG_CLD_CONTINUED)
static_assert(SG_STOP_MASK == 0x33);

/* The record shared by the threads of a process. */
struct signal_struct {
	refcount_t sigcnt; /* task records that point here */
	atomic_t live;	   /* threads not yet in do_exit */
	int nr_threads;
	int quick_threads; /* threads not yet past the group-exit check of do_exit */
	struct list_head thread_head; /* threads, through thread_node */

	wait_queue_head_t wait_chldexit; /* for wait4 and waitid */

	/* Where the last search for a thread to take a signal stopped. */
	struct task_struct *curr_target;
	struct sigpending shared_pending;
	struct hlist_head multiprocess; /* forks in progress */

	int group_exit_code;
	/* Exec's wait for the other threads: notify_count counts them down
	 * (negative: waiting for the leader), group_exec_task is woken. */
	int notify_count;
	struct task_struct *group_exec_task;
	int group_stop_count;
	unsigned int flags;
	struct core_state *core_state;

	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;

	/* The interval timer behind SIGALRM. */
	struct hrtimer real_timer;
	ktime_t it_real_incr;

	/* ITIMER_PROF and ITIMER_VIRTUAL, under siglock. */
	struct cpu_itimer it[2];
	/* The group's running CPU totals, kept while process timers exist. */
	struct thread_group_cputimer cputimer;
	/* The process's CPU timers and CPU limit, under siglock. */
	struct posix_cputimers posix_cputimers;

	/* The process's POSIX timers (under siglock) and the next id to try
	 * (under the timers' hash lock). */
	unsigned int next_posix_timer_id;
	struct list_head posix_timers;

	/* The group's records by pid type; the PIDTYPE_PID slot is unused
	 * (each thread's own record is its thread_pid). */
	struct pid *pids[PIDTYPE_MAX];

	struct tty_struct *tty; /* controlling terminal, counted; under siglock */
	/* Terminal-input auditing: bit 0 on, bit 1 also input typed with echo
	 * off; exchanged atomically, read without a lock. */
	unsigned int audit_tty;
	/* The input collected for its record; TTY_AUDIT_EXITED once the
	 * process left terminal auditing at exit. */
	struct tty_audit_buf *tty_audit_buf;
	int leader; /* non-zero in a session leader */
	/* The foreground group when the controlling terminal hung up, counted:
	 * the leader's exit still signals it. Under siglock. */
	struct pid *tty_old_pgrp;

	/* Totals of dead threads and of reaped children; written under
	 * stats_lock inside siglock, read under its sequence. */
	seqlock_t stats_lock;
	u64 utime, stime, cutime, cstime;
	u64 gtime;
	u64 cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;
	struct task_io_accounting ioac;
	unsigned long long sum_sched_runtime;
	/* What the accounting record reports, under siglock. */
	struct pacct_struct pacct;
	/* The task statistics of the group's exited threads (owned; made by
	 * the first thread of a multi-thread group to exit). */
	struct taskstats *stats;
	/* The user/system split last reported for the group. */
	struct prev_cputime prev_cputime;
	/* What needs the CPUs of this process's threads to tick. */
	atomic_t tick_dep_mask;

	/* Guarded by the group leader's alloc_lock. */
	struct rlimit rlim[RLIM_NLIMITS];

	short oom_score_adj;
	short oom_score_adj_min;
	/* The process is to be the first out-of-memory victim while it runs
	 * an operation that may allocate without bound. */
	bool oom_flag_origin;
	/* The address space of the process when it was first chosen as an
	 * out-of-memory victim, counted (mm_count) until the record goes. */
	struct mm_struct *oom_mm;

	/* Held by exec from credential preparation to the point of no return,
	 * and by a tracer attaching. */
	struct mutex cred_guard_mutex;
	struct rw_semaphore exec_update_lock;
};

/* jobctl of task_struct, changed under siglock. */
#define JC_STOP_DEQUEUED_BIT 16
#define JC_STOP_PENDING_BIT 17
#define JC_STOP_CONSUME_BIT 18
#define JC_TRAP_STOP_BIT 19
#define JC_TRAP_NOTIFY_BIT 20
#define JC_TRAPPING_BIT 21
#define JC_LISTENING_BIT 22
#define JC_TRAP_FREEZE_BIT 23
#define JC_PTRACE_FROZEN_BIT 24
#define JC_STOPPED_BIT 26
#define JC_TRACED_BIT 27

#define JC_STOP_SIGNR 0xffffUL
#define JC_STOP_DEQUEUED (1UL << JC_STOP_DEQUEUED_BIT)
#define JC_STOP_PENDING (1UL << JC_STOP_PENDING_BIT)
#define JC_STOP_CONSUME (1UL << JC_STOP_CONSUME_BIT)
#define JC_TRAP_STOP (1UL << JC_TRAP_STOP_BIT)
#define JC_TRAP_NOTIFY (1UL << JC_TRAP_NOTIFY_BIT)
#define JC_TRAPPING (1UL << JC_TRAPPING_BIT)
#define JC_LISTENING (1UL << JC_LISTENING_BIT)
#define JC_TRAP_FREEZE (1UL << JC_TRAP_FREEZE_BIT)
#define JC_PTRACE_FROZEN (1UL << JC_PTRACE_FROZEN_BIT)
#define JC_STOPPED (1UL << JC_STOPPED_BIT)
#define JC_TRACED (1UL << JC_TRACED_BIT)

/* In a traced stop, or a group stop (read under siglock for certainty). */
#define task_is_traced(task) ((READ_ONCE((task)->jobctl) & JC_TRACED) != 0)
#define task_is_stopped(task) ((READ_ONCE((task)->jobctl) & JC_STOPPED) != 0)

#define JC_TRAP_MASK (JC_TRAP_STOP | JC_TRAP_NOTIFY)
#define JC_PENDING_MASK (JC_STOP_PENDING | JC_TRAP_MASK)
static_assert(JC_PENDING_MASK == 0x1A0000);

extern "C" {
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_join_group_stop(struct task_struct *task);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
}

static inline struct sighand_struct *lock_task_sighand(struct task_struct *task, unsigned long *flags)
{
	return __lock_task_sighand(task, flags);
}

static inline void unlock_task_sighand(struct task_struct *task, unsigned long *flags)
{
	spin_unlock_irqrestore(&task->sighand->siglock, *flags);
}

static inline bool signal_group_exit(const struct signal_struct *sig)
{
	return (sig->flags & SG_GROUP_EXIT) || sig->group_exec_task;
}

static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }

/* The initial init process, by its thread-group id. */
static inline bool is_global_init(const struct task_struct *tsk) { return tsk->tgid == 1; }

static inline bool has_group_leader_pid(const struct task_struct *p) { return p->thread_pid == p->signal->pids[PIDTYPE_TGID]; }

static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

static inline bool thread_group_empty(const struct task_struct *p) { return list_is_singular(&p->signal->thread_head); }

/* The thread after t in its group, wrapping round to the first. */
static inline struct task_struct *next_thread(const struct task_struct *t)
{
	struct list_head *next = READ_ONCE(t->thread_node.next);

	if (next == &t->signal->thread_head)
		next = READ_ONCE(next->next);
	return list_entry(next, struct task_struct, thread_node);
}

/* Every process: the thread-group leaders on the task list. */
#define for_each_process(p) list_for_each_entry(p, &init_task.tasks, tasks)

/* Every thread of a group (under RCU, siglock or tasklist_lock). The head
 * is tested as a node, so that no task pointer is made from it. */
#define __for_each_thread(signal, t)                                                                  \
	for (struct list_head *__node_##t = READ_ONCE((signal)->thread_head.next);                      \
	     __node_##t != &(signal)->thread_head && ((t) = list_entry(__node_##t, struct task_struct, thread_node), true); \
	     __node_##t = READ_ONCE(__node_##t->next))
#define for_each_thread(p, t) __for_each_thread((p)->signal, t)

static inline int get_nr_threads(const struct task_struct *task) { return task->signal->nr_threads; }

/* Until release unhashes it. */
static inline bool pid_alive(const struct task_struct *p) { return p->thread_pid != nullptr; }

static inline struct pid *task_pid(struct task_struct *task) { return task->thread_pid; }
static inline struct pid *task_tgid(struct task_struct *task) { return task->signal->pids[PIDTYPE_TGID]; }
static inline struct pid *task_pgrp(struct task_struct *task) { return task->signal->pids[PIDTYPE_PGID]; }
static inline struct pid *task_session(struct task_struct *task) { return task->signal->pids[PIDTYPE_SID]; }

static inline pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_TGID, ns);
}
static inline pid_t task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PGID, ns);
}
static inline pid_t task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_SID, ns);
}

static inline unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_cur);
}
static inline unsigned long task_rlimit_max(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_max);
}
static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }
static inline unsigned long rlimit_max(unsigned int limit) { return task_rlimit_max(current, limit); }

static inline bool task_sigpending(struct task_struct *p) { return test_tsk_thread_flag(p, TF_SIGPENDING); }

/* --- The alternate signal stack of the current task --- */

/* Whether sp lies on the alternate stack. The stack grows down, so its top
 * address belongs to it and its base does not. A stack that disarms itself
 * on use never counts: a new signal starts again at its top. */
static inline bool on_sig_stack(unsigned long sp)
{
	if (current->sas_ss_flags & SS_AUTODISARM)
		return false;
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

/* The flags sigaltstack reports for the alternate stack at sp. */
static inline int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

static inline void sas_ss_reset(struct task_struct *p)
{
	p->sas_ss_sp = 0;
	p->sas_ss_size = 0;
	p->sas_ss_flags = SS_DISABLE;
}

/* After a wait under a temporary mask (set_user_sigmask): puts back the
 * caller's own mask unless a handler is about to run on the temporary
 * one, in which case the return to user mode restores it. */
static inline void restore_saved_sigmask_unless(bool interrupted)
{
	if (interrupted)
		return;
	if (current->restore_sigmask) {
		current->restore_sigmask = 0;
		set_current_blocked(&current->saved_sigmask);
	}
}
