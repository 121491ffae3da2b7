// Signals: pending queues and their records, sending, job control and the
// notifications a parent receives, the end of a delivery, and the
// operations on actions, masks and the alternate stack that the system
// calls (kernel/signal_calls.cpp) and the frame code build on.
//
// Every pending set, queue, action and job-control field of a thread group
// is changed under the group's siglock with interrupts off. A queued record
// is charged to its receiver's user (the pending-signals count of its
// ucounts) for as long as it exists; a timer's preallocated record stays
// charged until the timer frees it.
#include <arch/syscall.h>
#include <korvu/audit.h>
#include <korvu/cn_proc.h>
#include <korvu/cred.h>
#include <korvu/coredump.h>
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/posix-timers.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/cgroup.h>
#include <korvu/ratelimit.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/task_work.h>
#include <korvu/slab.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/wait_bit.h>

extern "C" {

struct kmem_cache *sigqueue_cachep;
int print_fatal_signals;

/* --- Records and queues --- */

static void print_dropped_signal(int sig)
{
	static DEFINE_RATELIMIT_STATE(ratelimit_state, 5 * HZ, 10);

	if (!print_fatal_signals)
		return;
	if (!__ratelimit(&ratelimit_state))
		return;
	pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, task_pid_nr(current), sig);
}

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp, int override_rlimit,
				  unsigned int sigqueue_flags)
{
	struct sigqueue *q = nullptr;
	struct ucounts *ucounts;
	long sigpending;

	/* The charge comes first, so that the allocation itself needs no
	 * lock; it takes its own reference on the ucounts record. */
	rcu_read_lock();
	ucounts = __task_cred(t)->ucounts;
	sigpending = inc_rlimit_get_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING, override_rlimit);
	rcu_read_unlock();
	if (!sigpending)
		return nullptr;

	if (override_rlimit || (unsigned long)sigpending <= task_rlimit(t, RLIMIT_SIGPENDING))
		q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp);
	else
		print_dropped_signal(sig);

	if (unlikely(!q)) {
		dec_rlimit_put_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = sigqueue_flags;
	q->ucounts = ucounts;
	return q;
}

static void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SQ_PREALLOC)
		return;
	if (q->ucounts) {
		dec_rlimit_put_ucounts(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
		q->ucounts = nullptr;
	}
	kmem_cache_free(sigqueue_cachep, q);
}

struct sigqueue *sigqueue_alloc(void) { return __sigqueue_alloc(-1, current, GFP_KERNEL, 0, SQ_PREALLOC); }

void sigqueue_free(struct sigqueue *q)
{
	spinlock_t *lock = &current->sighand->siglock;
	unsigned long flags;
	bool queued;

	if (WARN_ON_ONCE(!(q->flags & SQ_PREALLOC)))
		return;
	/* A record still on a queue becomes an ordinary one, freed when it
	 * is dequeued or flushed. */
	spin_lock_irqsave(lock, flags);
	q->flags &= ~SQ_PREALLOC;
	queued = !list_empty(&q->list);
	spin_unlock_irqrestore(lock, flags);
	if (!queued)
		__sigqueue_free(q);
}

void flush_sigqueue(struct sigpending *queue)
{
	struct sigqueue *q, *n;

	sigemptyset(&queue->signal);
	list_for_each_entry_safe(q, n, &queue->list, list) {
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

void flush_sigqueue_mask(sigset_t *mask, struct sigpending *s)
{
	struct sigqueue *q, *n;
	sigset_t m;

	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return;
	sigandnsets(&s->signal, &s->signal, mask);
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
}

void flush_signals(struct task_struct *t)
{
	unsigned long flags;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, TF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

/* Drops the timer-generated records of one queue; a signal that still has
 * another record stays pending. */
static void __flush_itimer_signals(struct sigpending *pending)
{
	sigset_t signal, retain;
	struct sigqueue *q, *n;

	signal = pending->signal;
	sigemptyset(&retain);
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;

		if (likely(q->info.si_code != SI_TIMER)) {
			sigaddset(&retain, sig);
		} else {
			sigdelset(&signal, sig);
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	sigorsets(&pending->signal, &signal, &retain);
}

void flush_itimer_signals(void)
{
	struct task_struct *tsk = current;
	unsigned long flags;

	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	__flush_itimer_signals(&tsk->pending);
	__flush_itimer_signals(&tsk->signal->shared_pending);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; ++i)
		t->sighand->action[i].sa_handler = SIG_IGN;
	flush_signals(t);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
	for (struct k_sigaction &ka : t->sighand->action) {
		if (force_default || ka.sa_handler != SIG_IGN)
			ka.sa_handler = SIG_DFL;
		ka.sa_flags = 0;
		ka.sa_restorer = nullptr;
		sigemptyset(&ka.sa_mask);
	}
}

static bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return signal->sig & ~blocked->sig;
}

/* Sets TF_SIGPENDING when t needs attention; never clears it. */
bool recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & (JC_PENDING_MASK | JC_TRAP_FREEZE)) || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked) || t->frozen) {
		set_tsk_thread_flag(t, TF_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending(void)
{
	/* A thread due to freeze keeps the flag, so that it reaches the
	 * freezer on its way out of the kernel. */
	if (!recalc_sigpending_tsk(current) && !freezing(current))
		clear_thread_flag(TF_SIGPENDING);
}

void calculate_sigpending(void)
{
	/* Signals and job-control events that arrived during the fork are
	 * noticed by the new thread. */
	spin_lock_irq(&current->sighand->siglock);
	set_tsk_thread_flag(current, TF_SIGPENDING);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

/* The highest code of each signal with codes of its own, and the layout
 * those codes use. */
struct sig_sicode {
	u8 limit = 0;
	u8 layout = 0;
};

struct sig_sicodes_table {
	struct sig_sicode entry[SIGRTMIN];

	constexpr sig_sicodes_table() : entry()
	{
		entry[SIGILL] = { ILL_NSIG, SIL_FAULT };
		entry[SIGTRAP] = { TRAP_NSIG, SIL_FAULT };
		entry[SIGBUS] = { BUS_NSIG, SIL_FAULT };
		entry[SIGFPE] = { FPE_NSIG, SIL_FAULT };
		entry[SIGSEGV] = { SEGV_NSIG, SIL_FAULT };
		entry[SIGCHLD] = { CLD_NSIG, SIL_CHLD };
		entry[SIGIO] = { POLL_NSIG, SIL_POLL };
		entry[SIGSYS] = { SYS_NSIG, SIL_SYS };
	}
	constexpr const struct sig_sicode &operator[](unsigned int sig) const { return entry[sig]; }
};

static constexpr sig_sicodes_table sig_sicodes;

static bool known_siginfo_code(unsigned int sig, int si_code)
{
	return sig < SIGRTMIN && si_code <= sig_sicodes[sig].limit;
}

enum siginfo_layout siginfo_layout(unsigned int sig, int si_code)
{
	enum siginfo_layout layout = SIL_KILL;

	if (si_code > SI_USER && si_code < SCODE_KERNEL) {
		if (known_siginfo_code(sig, si_code)) {
			layout = (enum siginfo_layout)sig_sicodes[sig].layout;
			if (sig == SIGBUS && (si_code == SCODE_BUS_MCEERR_AR || si_code == SCODE_BUS_MCEERR_AO))
				layout = SIL_FAULT_MCEERR;
			else if (sig == SIGSEGV && si_code == SCODE_SEGV_BNDERR)
				layout = SIL_FAULT_BNDERR;
			else if (sig == SIGSEGV && si_code == SCODE_SEGV_PKUERR)
				layout = SIL_FAULT_PKUERR;
			else if (sig == SIGTRAP && si_code == SCODE_TRAP_PERF)
				layout = SIL_FAULT_PERF_EVENT;
		} else if (si_code <= POLL_NSIG) {
			layout = SIL_POLL;
		}
	} else if (si_code == SI_TIMER) {
		layout = SIL_TIMER;
	} else if (si_code == SCODE_SIGIO) {
		layout = SIL_POLL;
	} else if (si_code < 0) {
		layout = SIL_RT;
	}
	return layout;
}

void copy_siginfo(kernel_siginfo_t *to, const kernel_siginfo_t *from) { memcpy(to, from, sizeof(*to)); }

void clear_siginfo(kernel_siginfo_t *info) { memset(info, 0, sizeof(*info)); }

void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 8, SLAB_PANIC | SLAB_ACCOUNT,
					    nullptr);
}

/* --- Sending --- */

static inline void __user *sig_handler_of(struct task_struct *t, int sig)
{
	return (void __user *)t->sighand->action[sig - 1].sa_handler;
}

static bool sig_handler_ignored(__sighandler_t handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static bool is_global_init(struct task_struct *t) { return task_tgid_nr(t) == 1; }

static bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	__sighandler_t handler = t->sighand->action[sig - 1].sa_handler;

	if (unlikely(is_global_init(t) && sig_kernel_only(sig)))
		return true;
	/* A namespace's init ignores default signals unless they come from
	 * an ancestor namespace or the kernel. */
	if (unlikely(t->signal->flags & SG_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
		return true;
	if (unlikely((t->flags & PF_KTHREAD) && handler == SIGH_KERNEL_ONLY && !force))
		return true;
	return sig_handler_ignored(handler, sig);
}

/* Whether sig sent to t may be dropped at once. */
static bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	/* A blocked signal stays: the handler may change before it is
	 * unblocked. */
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	/* A tracer sees every signal but SIGKILL. */
	if (t->ptrace && sig != SIGKILL)
		return false;
	return sig_task_ignored(t, sig, force);
}

static void signal_set_stop_flags(struct signal_struct *sig, unsigned int flags)
{
	WARN_ON(sig->flags & SG_GROUP_EXIT);
	sig->flags = (sig->flags & ~SG_STOP_MASK) | flags;
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	lockdep_assert_held(&t->sighand->siglock);
	set_tsk_thread_flag(t, TF_SIGPENDING);
	/* A thread that is not asleep may be in user mode on another
	 * processor: an interrupt makes it look at the flag. */
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

/* Wakes t to take a signal; a fatal one also ends its job-control and
 * ptrace stops, unless the tracer froze it. */
void wake_signal_target(struct task_struct *t, bool fatal)
{
	unsigned int state = 0;

	if (fatal && !(t->jobctl & JC_PTRACE_FROZEN)) {
		t->jobctl &= ~(JC_STOPPED | JC_TRACED);
		state = TASK_WAKEKILL | __TASK_TRACED;
	}
	signal_wake_up_state(t, state);
}

static void ptrace_signal_wake_up(struct task_struct *t, bool resume)
{
	unsigned int state = 0;

	if (resume) {
		t->jobctl &= ~JC_TRACED;
		state = __TASK_TRACED;
	}
	signal_wake_up_state(t, state);
}

/* Decides whether sig survives, and applies the interplay of stop signals
 * and SIGCONT, which act the moment they are sent. */
bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	sigset_t flush;

	if (signal->flags & SG_GROUP_EXIT) {
		/* Only SIGKILL still matters, to cut a core dump short. */
		return signal->core_state && sig == SIGKILL;
	} else if (sig_kernel_stop(sig)) {
		siginitset(&flush, sigmask(SIGCONT));
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		for_each_thread(p, t)
			flush_sigqueue_mask(&flush, &t->pending);
	} else if (sig == SIGCONT) {
		unsigned int why = 0;

		siginitset(&flush, STOP_SIGNALS_MASK);
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		for_each_thread(p, t) {
			flush_sigqueue_mask(&flush, &t->pending);
			task_clear_jobctl_pending(t, JC_STOP_PENDING);
			if (likely(!(t->ptrace & PT_SEIZED))) {
				t->jobctl &= ~JC_STOPPED;
				wake_up_state(t, __TASK_STOPPED);
			} else {
				ptrace_trap_notify(t);
			}
		}
		/* The parent is told of the continue by the first thread that
		 * looks for signals; a stop still in progress is reported as
		 * finished first. */
		if (signal->flags & SG_STOP_STOPPED)
			why = SG_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = SG_CLD_STOPPED;
		if (why) {
			signal_set_stop_flags(signal, why | SG_STOP_CONTINUED);
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

/* Whether w should be woken to take sig. */
static bool wants_signal(int sig, struct task_struct *w)
{
	if (sigismember(&w->blocked, sig))
		return false;
	if (w->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (w->jobctl & (JC_STOPPED | JC_TRACED))
		return false;
	return task_curr(w) || !task_sigpending(w);
}

static bool sig_fatal(struct task_struct *t, int sig)
{
	return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && t->sighand->action[sig - 1].sa_handler == SIG_DFL;
}

/* Picks the thread to wake for sig, and starts a group exit at once when
 * the signal is going to kill the whole group anyway. */
void complete_signal(int sig, struct task_struct *p, enum pid_type type)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PIDTYPE_PID || thread_group_empty(p)) {
		/* The thread finds the signal before it returns to user mode. */
		return;
	} else {
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}

	if (sig_fatal(p, sig) && (signal->core_state || !(signal->flags & SG_GROUP_EXIT)) &&
	    !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !p->ptrace)) {
		if (!sig_kernel_coredump(sig)) {
			signal->flags = SG_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			for_each_thread(p, t) {
				task_clear_jobctl_pending(t, JC_PENDING_MASK);
				sigaddset(&t->pending.signal, SIGKILL);
				wake_signal_target(t, true);
			}
			return;
		}
	}
	wake_signal_target(t, sig == SIGKILL);
}

static inline bool legacy_queue(struct sigpending *signals, int sig)
{
	return legacy_signal(sig) && sigismember(&signals->signal, sig);
}

static void signalfd_notify(struct task_struct *t, int sig)
{
	if (unlikely(waitqueue_active(&t->sighand->signalfd_wqh)))
		wake_up(&t->sighand->signalfd_wqh);
}

int __send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type,
			 bool force)
{
	struct multiprocess_signals *delayed;
	struct sigpending *pending;
	struct sigqueue *q;
	int override_rlimit;

	lockdep_assert_held(&t->sighand->siglock);

	if (!prepare_signal(sig, t, force))
		return 0;

	pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
	/* A legacy signal is pending at most once. */
	if (legacy_queue(pending, sig))
		return 0;

	/* SIGKILL and signals to kernel threads carry nothing worth a record. */
	if (sig == SIGKILL || (t->flags & PF_KTHREAD))
		goto out_set;

	/* Only real-time signals are refused a record over the limit; a
	 * legacy one from kill or from the kernel always gets one. */
	if (sig < SIGRTMIN)
		override_rlimit = siginfo_is_special(info) || info->si_code >= 0;
	else
		override_rlimit = 0;

	q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit, 0);
	if (q) {
		list_add_tail(&q->list, &pending->list);
		if (info == SINFO_NONE) {
			clear_siginfo(&q->info);
			q->info.si_signo = sig;
			q->info.si_code = SI_USER;
			rcu_read_lock();
			q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
			q->info.si_uid = from_kuid_munged(__task_cred(t)->user_ns, current_uid());
			rcu_read_unlock();
		} else if (info == SINFO_PRIV) {
			clear_siginfo(&q->info);
			q->info.si_signo = sig;
			q->info.si_code = SCODE_KERNEL;
		} else {
			copy_siginfo(&q->info, info);
		}
	} else if (!siginfo_is_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
		/* A real-time signal with information is not worth sending
		 * without it. */
		return -EAGAIN;
	}

out_set:
	signalfd_notify(t, sig);
	sigaddset(&pending->signal, sig);

	/* Forks in progress hand group-wide signals to their children. */
	if (type > PIDTYPE_TGID) {
		hlist_for_each_entry(delayed, &t->signal->multiprocess, node) {
			sigset_t *signal = &delayed->signal;

			if (sig == SIGCONT)
				sigdelsetmask(signal, STOP_SIGNALS_MASK);
			else if (sig_kernel_stop(sig))
				sigdelset(signal, SIGCONT);
			sigaddset(signal, sig);
		}
	}
	complete_signal(sig, t, type);
	return 0;
}

static bool has_si_pid_and_uid(struct kernel_siginfo *info)
{
	switch (siginfo_layout(info->si_signo, info->si_code)) {
	case SIL_KILL:
	case SIL_CHLD:
	case SIL_RT:
		return true;
	default:
		return false;
	}
}

int send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type)
{
	struct kernel_siginfo translated;
	bool force = false;

	if (info == SINFO_NONE) {
		/* A sender in an ancestor namespace may signal its init. */
		force = !task_pid_nr_ns(current, task_active_pid_ns(t));
	} else if (info == SINFO_PRIV) {
		force = true;
	} else if (has_si_pid_and_uid(info)) {
		struct user_namespace *t_user_ns;

		/* The receiver sees the sender's identity in its own
		 * namespaces; the caller's record stays as it was. */
		copy_siginfo(&translated, info);
		info = &translated;
		rcu_read_lock();
		t_user_ns = __task_cred(t)->user_ns;
		if (current_user_ns() != t_user_ns) {
			kuid_t uid = make_kuid(current_user_ns(), info->si_uid);

			info->si_uid = from_kuid_munged(t_user_ns, uid);
		}
		rcu_read_unlock();

		force = info->si_code == SCODE_KERNEL;
		if (!task_pid_nr_ns(current, task_active_pid_ns(t))) {
			info->si_pid = 0;
			force = true;
		}
	}
	return __send_signal_locked(sig, info, t, type, force);
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	struct sighand_struct *sighand;

	/* Exec may give the thread a new table, and release clears it: lock
	 * the table and check it is still the thread's. */
	rcu_read_lock();
	for (;;) {
		sighand = rcu_dereference(tsk->sighand);
		if (unlikely(!sighand))
			break;
		spin_lock_irqsave(&sighand->siglock, *flags);
		if (likely(sighand == rcu_access_pointer(tsk->sighand)))
			break;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	rcu_read_unlock();
	return sighand;
}

int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type)
{
	unsigned long flags;
	int ret = -ESRCH;

	if (lock_task_sighand(p, &flags)) {
		ret = send_signal_locked(sig, info, p, type);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

/* Whether the caller's credentials may signal t. */
static bool kill_ok_by_cred(struct task_struct *t)
{
	const struct cred *cred = current_cred();
	const struct cred *tcred = __task_cred(t);

	return uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->uid, tcred->suid) ||
	       uid_eq(cred->uid, tcred->uid) || ns_capable(tcred->user_ns, CAP_KILL);
}

/* Caller holds the RCU read lock. */
static int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t)
{
	struct pid *sid;

	if (!valid_signal(sig))
		return -EINVAL;
	if (info == SINFO_PRIV || (!siginfo_is_special(info) && SI_FROMKERNEL(info)))
		return 0;
	int err = audit_signal_info(sig, t);
	if (err)
		return err;
	if (!same_thread_group(current, t) && !kill_ok_by_cred(t)) {
		if (sig != SIGCONT)
			return -EPERM;
		/* Job control within a session needs no credentials. */
		sid = task_session(t);
		if (sid && sid != task_session(current))
			return -EPERM;
	}
	return security_task_kill(t, info, sig, nullptr);
}

int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type)
{
	int ret;

	rcu_read_lock();
	ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, type);
	return ret;
}

int kill_pid_info_type(int sig, struct kernel_siginfo *info, struct pid *pid, enum pid_type type)
{
	struct task_struct *p;
	int error;

	for (;;) {
		error = -ESRCH;
		rcu_read_lock();
		p = pid_task(pid, PIDTYPE_PID);
		if (p)
			error = group_send_sig_info(sig, info, p, type);
		rcu_read_unlock();
		/* A thread unhashed meanwhile: a racing exec may have made a
		 * new leader of the number. */
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid)
{
	return kill_pid_info_type(sig, info, pid, PIDTYPE_TGID);
}

static struct kernel_siginfo *si_special(int priv) { return priv ? SINFO_PRIV : SINFO_NONE; }

int kill_pid(struct pid *pid, int sig, int priv) { return kill_pid_info(sig, si_special(priv), pid); }

/* Caller holds tasklist_lock for reading. */
int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp)
{
	struct task_struct *p;
	bool success = false;
	int retval = -ESRCH;

	if (unlikely(!pgrp))
		return -ESRCH;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);

		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	int ret;

	read_lock(&tasklist_lock);
	ret = __kill_pgrp_info(sig, si_special(priv), pid);
	read_unlock(&tasklist_lock);
	return ret;
}

int kill_something_info(int sig, struct kernel_siginfo *info, pid_t pid)
{
	int ret;

	if (pid > 0)
		return kill_pid_info_type(sig, info, find_vpid(pid), PIDTYPE_TGID);
	/* -INT_MIN is undefined. */
	if (pid == INT_MIN)
		return -ESRCH;

	read_lock(&tasklist_lock);
	if (pid != -1) {
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
	} else {
		struct task_struct *p;
		int retval = 0, count = 0;

		/* Refusals by some processes do not fail the call. */
		for_each_process(p) {
			if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);

				++count;
				if (err != -EPERM)
					retval = err;
			}
		}
		ret = count ? retval : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

/* User space may not pretend to be the kernel or a kill/tgkill, except to
 * itself. */
static bool forged_siginfo(struct kernel_siginfo *info, pid_t pid)
{
	return (info->si_code >= 0 || info->si_code == SCODE_TKILL) && task_pid_vnr(current) != pid;
}

int do_rt_sigqueueinfo(pid_t pid, int sig, struct kernel_siginfo *info)
{
	if (forged_siginfo(info, pid))
		return -EPERM;
	return kill_pid_info_type(sig, info, find_vpid(pid), PIDTYPE_TGID);
}

int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info)
{
	struct task_struct *p;
	int error = -ESRCH;

	rcu_read_lock();
	p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = check_kill_permission(sig, info, p);
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
			/* A thread that exited under the lock got the signal as
			 * far as the sender can tell. */
			if (unlikely(error == -ESRCH))
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if (forged_siginfo(info, pid))
		return -EPERM;
	return do_send_specific(tgid, pid, sig, info);
}

int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t, enum sig_handler handler)
{
	int sig = info->si_signo;
	struct k_sigaction *action = &t->sighand->action[sig - 1];
	unsigned long flags;
	bool blocked;
	int ret;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	blocked = sigismember(&t->blocked, sig);
	if (blocked || action->sa_handler == SIG_IGN || handler != HANDLER_CURRENT) {
		action->sa_handler = SIG_DFL;
		if (handler == HANDLER_EXIT)
			action->sa_flags |= SAF_IMMUTABLE;
		if (blocked)
			sigdelset(&t->blocked, sig);
	}
	/* A forced default signal kills even a namespace's init, unless a
	 * tracer is attached. */
	if (action->sa_handler == SIG_DFL && (!t->ptrace || handler == HANDLER_EXIT))
		t->signal->flags &= ~SG_UNKILLABLE;
	ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
	/* Already pending while blocked: nothing woke the thread. */
	if (!task_sigpending(t))
		wake_signal_target(t, false);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

int force_sig_info(struct kernel_siginfo *info) { return force_sig_info_to_task(info, current, HANDLER_CURRENT); }

/* A kernel-sent record of sig with no further fields. */
static void kernel_siginfo_of(struct kernel_siginfo *info, int sig)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_code = SCODE_KERNEL;
}

static void force_kernel_sig(int sig, enum sig_handler handler)
{
	struct kernel_siginfo info;

	kernel_siginfo_of(&info, sig);
	force_sig_info_to_task(&info, current, handler);
}

void force_sig(int sig) { force_kernel_sig(sig, HANDLER_CURRENT); }

void force_fatal_sig(int sig) { force_kernel_sig(sig, HANDLER_SIG_DFL); }

void force_exit_sig(int sig) { force_kernel_sig(sig, HANDLER_EXIT); }

void force_sigsegv(int sig) { force_kernel_sig(SIGSEGV, sig == SIGSEGV ? HANDLER_SIG_DFL : HANDLER_CURRENT); }

static void fault_siginfo_of(struct kernel_siginfo *info, int sig, int code, void __user *addr)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_code = code;
	info->si_addr = addr;
}

int force_sig_fault_to_task(int sig, int code, void __user *addr, struct task_struct *t)
{
	struct kernel_siginfo info;

	fault_siginfo_of(&info, sig, code, addr);
	return force_sig_info_to_task(&info, t, HANDLER_CURRENT);
}

int force_sig_fault(int sig, int code, void __user *addr)
{
	return force_sig_fault_to_task(sig, code, addr, current);
}

int force_sig_fault_trapno(int sig, int code, void __user *addr, int trapno)
{
	struct kernel_siginfo info;

	fault_siginfo_of(&info, sig, code, addr);
	info.si_trapno = trapno;
	return force_sig_info(&info);
}

static void mceerr_siginfo_of(struct kernel_siginfo *info, int code, void __user *addr, short lsb)
{
	WARN_ON(code != SCODE_BUS_MCEERR_AO && code != SCODE_BUS_MCEERR_AR);
	fault_siginfo_of(info, SIGBUS, code, addr);
	info->si_addr_lsb = lsb;
}

int force_sig_mceerr(int code, void __user *addr, short lsb)
{
	struct kernel_siginfo info;

	mceerr_siginfo_of(&info, code, addr, lsb);
	return force_sig_info(&info);
}

int force_sig_bnderr(void __user *addr, void __user *lower, void __user *upper)
{
	struct kernel_siginfo info;

	fault_siginfo_of(&info, SIGSEGV, SCODE_SEGV_BNDERR, addr);
	info.si_lower = lower;
	info.si_upper = upper;
	return force_sig_info(&info);
}

int force_sig_pkuerr(void __user *addr, u32 pkey)
{
	struct kernel_siginfo info;

	fault_siginfo_of(&info, SIGSEGV, SCODE_SEGV_PKUERR, addr);
	info.si_pkey = pkey;
	return force_sig_info(&info);
}

int force_sig_ptrace_errno_trap(int err, void __user *addr)
{
	struct kernel_siginfo info;

	fault_siginfo_of(&info, SIGTRAP, SCODE_TRAP_HWBKPT, addr);
	info.si_errno = err;
	return force_sig_info(&info);
}

/* A call a filter refused: SIGSYS with the call, its ABI and the filter's
 * data; a kill forces the default action so that the process dumps core. */
void force_sig_seccomp(int syscall, int reason, bool force_coredump)
{
	struct kernel_siginfo info;

	clear_siginfo(&info);
	info.si_signo = SIGSYS;
	info.si_code = SCODE_SYS_SECCOMP;
	info.si_call_addr = (void __user *)task_pt_regs(current)->ip;
	info.si_errno = reason;
	info.si_arch = syscall_get_arch(current);
	info.si_syscall = syscall;
	force_sig_info_to_task(&info, current, force_coredump ? HANDLER_EXIT : HANDLER_CURRENT);
}

int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, struct task_struct *p, int priv) { return send_sig_info(sig, si_special(priv), p); }

int send_sig_fault(int sig, int code, void __user *addr, struct task_struct *t)
{
	struct kernel_siginfo info;

	fault_siginfo_of(&info, sig, code, addr);
	return send_sig_info(info.si_signo, &info, t);
}

int send_sig_fault_trapno(int sig, int code, void __user *addr, int trapno, struct task_struct *t)
{
	struct kernel_siginfo info;

	fault_siginfo_of(&info, sig, code, addr);
	info.si_trapno = trapno;
	return send_sig_info(info.si_signo, &info, t);
}

int send_sig_mceerr(int code, void __user *addr, short lsb, struct task_struct *t)
{
	struct kernel_siginfo info;

	mceerr_siginfo_of(&info, code, addr, lsb);
	return send_sig_info(info.si_signo, &info, t);
}

int send_sig_perf(void __user *addr, u32 type, u64 sig_data)
{
	struct kernel_siginfo info;

	fault_siginfo_of(&info, SIGTRAP, SCODE_TRAP_PERF, addr);
	info.si_perf_data = sig_data;
	info.si_perf_type = type;
	/* A blocked SIGTRAP arrives later, not at the instruction. */
	info.si_perf_flags = sigismember(&current->blocked, info.si_signo) ? 1 : 0;
	return send_sig_info(info.si_signo, &info, current);
}

/* Caller holds p's siglock. */
int zap_other_threads(struct task_struct *p)
{
	struct task_struct *t;
	int count = 0;

	p->signal->group_stop_count = 0;
	task_clear_jobctl_pending(p, JC_PENDING_MASK);
	for_each_thread(p, t) {
		if (t == p)
			continue;
		task_clear_jobctl_pending(t, JC_PENDING_MASK);
		count++;
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		wake_signal_target(t, true);
	}
	return count;
}

int send_sigqueue(struct sigqueue *q, struct pid *pid, enum pid_type type)
{
	int sig = q->info.si_signo;
	struct sigpending *pending;
	struct task_struct *t;
	unsigned long flags;
	int ret = -1;

	if (WARN_ON_ONCE(!(q->flags & SQ_PREALLOC)) || WARN_ON_ONCE(q->info.si_code != SI_TIMER))
		return 0;

	rcu_read_lock();
	/* A process-directed timer prefers the running thread, so that no
	 * idle one is woken. */
	t = pid_task(pid, type);
	if (t && type != PIDTYPE_PID && same_thread_group(t, current) && !current->exit_state)
		t = current;
	if (!t || !lock_task_sighand(t, &flags))
		goto out_rcu;

	ret = 1;
	if (!prepare_signal(sig, t, false))
		goto out;
	ret = 0;
	if (unlikely(!list_empty(&q->list))) {
		q->info.si_overrun++;
		goto out;
	}
	q->info.si_overrun = 0;
	signalfd_notify(t, sig);
	pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
	list_add_tail(&q->list, &pending->list);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, type);
out:
	unlock_task_sighand(t, &flags);
out_rcu:
	rcu_read_unlock();
	return ret;
}


/* --- Job control --- */

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~(JC_STOP_SIGNR | JC_STOP_DEQUEUED | JC_STOP_PENDING | JC_STOP_CONSUME | JC_TRAP_STOP |
			JC_TRAP_NOTIFY | JC_TRAPPING));
	BUG_ON((mask & JC_TRAPPING) && !(mask & JC_PENDING_MASK));

	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JC_STOP_SIGNR)
		task->jobctl &= ~JC_STOP_SIGNR;
	task->jobctl |= mask;
	return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JC_TRAPPING)) {
		task->jobctl &= ~JC_TRAPPING;
		/* An attaching tracer waits on the bit without the lock. */
		smp_mb();
		wake_up_bit(&task->jobctl, JC_TRAPPING_BIT);
	}
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~JC_PENDING_MASK);

	if (mask & JC_STOP_PENDING)
		mask |= JC_STOP_CONSUME | JC_STOP_DEQUEUED;
	task->jobctl &= ~mask;
	if (!(task->jobctl & JC_PENDING_MASK))
		task_clear_jobctl_trapping(task);
}

/* Whether task completed a group stop by taking part; it then owes the
 * parent the notification. */
static bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JC_STOP_CONSUME;

	WARN_ON_ONCE(!(task->jobctl & JC_STOP_PENDING));
	task_clear_jobctl_pending(task, JC_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SG_STOP_STOPPED)) {
		signal_set_stop_flags(sig, SG_STOP_STOPPED);
		return true;
	}
	return false;
}

void task_join_group_stop(struct task_struct *task)
{
	unsigned long mask = current->jobctl & JC_STOP_SIGNR;
	struct signal_struct *sig = current->signal;

	if (sig->group_stop_count) {
		sig->group_stop_count++;
		mask |= JC_STOP_CONSUME;
	} else if (!(sig->flags & SG_STOP_STOPPED)) {
		return;
	}
	/* A thread born during or after a group stop stops too. */
	task_set_jobctl_pending(task, mask | JC_STOP_PENDING);
}

/* Wakes the parent's waiters; the child is the key their filters test. */
void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

/* The record of a SIGCHLD about tsk, as its parent sees it. */
static void child_siginfo_of(struct kernel_siginfo *info, struct task_struct *tsk, struct task_struct *parent,
			     int sig, int why, int status, u64 utime, u64 stime)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = why;
	rcu_read_lock();
	info->si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
	info->si_uid = from_kuid_munged(__task_cred(parent)->user_ns, __task_cred(tsk)->uid);
	rcu_read_unlock();
	info->si_utime = nsec_to_clock_t(utime);
	info->si_stime = nsec_to_clock_t(stime);
	info->si_status = status;
}

/* Caller holds tasklist_lock for reading. */
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct kernel_siginfo info;
	struct task_struct *parent;
	struct sighand_struct *sighand;
	unsigned long flags;
	int status;

	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}
	switch (why) {
	case CLD_CONTINUED:
		status = SIGCONT;
		break;
	case CLD_STOPPED:
		status = tsk->signal->group_exit_code & 0x7f;
		break;
	default:
		status = tsk->exit_code & 0x7f;
		break;
	}
	child_siginfo_of(&info, tsk, parent, SIGCHLD, why, status, tsk->utime, tsk->stime);

	sighand = parent->sighand;
	spin_lock_irqsave(&sighand->siglock, flags);
	if (sighand->action[SIGCHLD - 1].sa_handler != SIG_IGN &&
	    !(sighand->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP))
		send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
	/* Even without a signal, wait sees the change. */
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

/* The poll key of readable normal data. */
#define POLL_READABLE_NORMAL 0x41

void do_notify_pidfd(struct task_struct *task)
{
	struct pid *pid = task_pid(task);

	WARN_ON(task->exit_state == 0);
	if (pid)
		__wake_up(&pid->wait_pidfd, TASK_NORMAL, 0, (void *)(unsigned long)POLL_READABLE_NORMAL);
}

/* Caller holds tasklist_lock for writing. Returns whether the child reaps
 * itself. */
bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct kernel_siginfo info;
	struct sighand_struct *psig;
	unsigned long flags;
	bool autoreap = false;
	int why, status;

	WARN_ON_ONCE(sig == -1);
	WARN_ON_ONCE(READ_ONCE(tsk->__state) & (__TASK_STOPPED | __TASK_TRACED));
	WARN_ON_ONCE(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	if (thread_group_empty(tsk))
		do_notify_pidfd(tsk);

	/* A custom exit signal may not reach a program that did not ask for
	 * it: the parent ran a new one since the fork. */
	if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(tsk->parent->self_exec_id))
		sig = SIGCHLD;

	if (tsk->exit_code & 0x80) {
		why = CLD_DUMPED;
		status = tsk->exit_code & 0x7f;
	} else if (tsk->exit_code & 0x7f) {
		why = CLD_KILLED;
		status = tsk->exit_code & 0x7f;
	} else {
		why = CLD_EXITED;
		status = tsk->exit_code >> 8;
	}
	child_siginfo_of(&info, tsk, tsk->parent, sig, why, status, tsk->utime + tsk->signal->utime,
			 tsk->stime + tsk->signal->stime);

	psig = tsk->parent->sighand;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN || (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT))) {
		/* The parent does not wait: the child reaps itself, and with
		 * SIG_IGN nobody is told. */
		autoreap = true;
		if (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN)
			sig = 0;
	}
	if (valid_signal(sig) && sig)
		__send_signal_locked(sig, &info, tsk->parent, PIDTYPE_TGID, false);
	/* A blocked wait may now return -ECHILD. */
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

/* The thread stops for its tracer; called and returns with siglock held.
 * Returns the exit code as the tracer left it. */
static int ptrace_stop(int exit_code, int why, unsigned long message, kernel_siginfo_t *info)
{
	bool gstop_done = false;

	/* Nothing may sleep with a fatal signal pending. */
	if (!current->ptrace || __fatal_signal_pending(current))
		return exit_code;

	set_special_state(TASK_TRACED);
	current->jobctl |= JC_TRACED;
	/* A tracer that sees JC_TRAPPING cleared also sees the traced state. */
	smp_wmb();

	current->ptrace_message = message;
	current->last_siginfo = info;
	current->exit_code = exit_code;

	if (why == CLD_STOPPED && (current->jobctl & JC_STOP_PENDING))
		gstop_done = task_participate_group_stop(current);

	task_clear_jobctl_pending(current, JC_TRAP_STOP);
	if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
		task_clear_jobctl_pending(current, JC_TRAP_NOTIFY);
	task_clear_jobctl_trapping(current);

	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	if (current->ptrace)
		do_notify_parent_cldstop(current, true, why);
	if (gstop_done && (!current->ptrace || !same_thread_group(current->parent, current->real_parent)))
		do_notify_parent_cldstop(current, false, why);
	/* The tracer may be waiting for this thread to be really asleep. */
	preempt_disable();
	read_unlock(&tasklist_lock);
	preempt_enable_no_resched();
	schedule();

	spin_lock_irq(&current->sighand->siglock);
	exit_code = current->exit_code;
	current->last_siginfo = nullptr;
	current->ptrace_message = 0;
	current->exit_code = 0;
	current->jobctl &= ~(JC_LISTENING | JC_PTRACE_FROZEN);
	/* Signals that arrived meanwhile did not wake the thread. */
	recalc_sigpending_tsk(current);
	return exit_code;
}

static int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message)
{
	kernel_siginfo_t info;

	clear_siginfo(&info);
	info.si_signo = signr;
	info.si_code = exit_code;
	info.si_pid = task_pid_vnr(current);
	info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
	return ptrace_stop(exit_code, why, message, &info);
}

int ptrace_notify(int exit_code, unsigned long message)
{
	int signr;

	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	spin_lock_irq(&current->sighand->siglock);
	signr = ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED, message);
	spin_unlock_irq(&current->sighand->siglock);
	return signr;
}

/* Caller holds t's siglock. */
void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
	lockdep_assert_held(&t->sighand->siglock);

	task_set_jobctl_pending(t, JC_TRAP_NOTIFY);
	ptrace_signal_wake_up(t, t->jobctl & JC_LISTENING);
}

/* Runs the job-control trap the tracer asked for. Caller holds siglock. */
void do_jobctl_trap(void)
{
	struct signal_struct *signal = current->signal;
	int signr = current->jobctl & JC_STOP_SIGNR;

	if (current->ptrace & PT_SEIZED) {
		if (!signal->group_stop_count && !(signal->flags & SG_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED, 0);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
	}
}

bool do_signal_stop(int signr)
{
	struct signal_struct *sig = current->signal;

	if (!(current->jobctl & JC_STOP_PENDING)) {
		unsigned long gstop = JC_STOP_PENDING | JC_STOP_CONSUME;
		struct task_struct *t;

		/* SIGCONT or SIGKILL since the stop signal was taken cancels
		 * the stop. */
		if (!(current->jobctl & JC_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
			return false;
		/* A traced thread resumed inside an earlier stop keeps that
		 * stop's signal. */
		if (!(sig->flags & SG_STOP_STOPPED))
			sig->group_exit_code = signr;

		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, signr | gstop))
			sig->group_stop_count++;
		for_each_thread(current, t) {
			if (t == current || (t->jobctl & JC_STOPPED))
				continue;
			if (!task_set_jobctl_pending(t, signr | gstop))
				continue;
			sig->group_stop_count++;
			if (likely(!(t->ptrace & PT_SEIZED)))
				wake_signal_target(t, false);
			else
				ptrace_trap_notify(t);
		}
	}

	if (likely(!current->ptrace)) {
		bool notify = false;

		if (task_participate_group_stop(current))
			notify = true;
		current->jobctl |= JC_STOPPED;
		set_special_state(TASK_STOPPED);
		spin_unlock_irq(&current->sighand->siglock);

		if (notify) {
			read_lock(&tasklist_lock);
			do_notify_parent_cldstop(current, false, CLD_STOPPED);
			read_unlock(&tasklist_lock);
		}
		/* Until SIGCONT or SIGKILL. */
		schedule();
		return true;
	}
	/* The stop is reported through a trap. */
	task_set_jobctl_pending(current, JC_TRAP_STOP);
	return false;
}

/* --- Taking signals --- */

/* The first pending signal not in mask; synchronous ones come first. */
extern "C" int next_signal(struct sigpending *pending, sigset_t *mask)
{
	unsigned long x = pending->signal.sig & ~mask->sig;

	if (!x)
		return 0;
	if (x & SYNC_SIGNALS_MASK)
		x &= SYNC_SIGNALS_MASK;
	return __builtin_ctzl(x) + 1;
}

static void collect_signal(int sig, struct sigpending *list, kernel_siginfo_t *info, bool *resched_timer)
{
	struct sigqueue *q, *first = nullptr;

	/* Another record of the same signal keeps it pending. */
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first)
				goto still_pending;
			first = q;
		}
	}
	sigdelset(&list->signal, sig);
	if (!first) {
		/* Lost information, or sent without any. */
		clear_siginfo(info);
		info->si_signo = sig;
		info->si_code = SI_USER;
		return;
	}
still_pending:
	list_del_init(&first->list);
	copy_siginfo(info, &first->info);
	*resched_timer = (first->flags & SQ_PREALLOC) && info->si_code == SI_TIMER && info->si_sys_private;
	__sigqueue_free(first);
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, kernel_siginfo_t *info,
			    bool *resched_timer)
{
	int sig = next_signal(pending, mask);

	if (sig)
		collect_signal(sig, pending, info, resched_timer);
	return sig;
}

/* Caller holds siglock. */
int dequeue_signal(sigset_t *mask, kernel_siginfo_t *info, enum pid_type *type)
{
	struct task_struct *tsk = current;
	bool resched_timer = false;
	int signr;

	*type = PIDTYPE_PID;
	signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
	if (!signr) {
		*type = PIDTYPE_TGID;
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
		/* A periodic ITIMER_REAL restarts when its signal is taken, at
		 * the next period boundary: periods that passed meanwhile are
		 * neither counted nor delivered. */
		if (unlikely(signr == SIGALRM)) {
			struct hrtimer *tmr = &tsk->signal->real_timer;

			if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
				hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->it_real_incr);
				hrtimer_start_expires(tmr, HRTIMER_MODE_ABS);
			}
		}
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	/* A later SIGCONT or SIGKILL clears this, cancelling the stop. */
	if (unlikely(sig_kernel_stop(signr)))
		current->jobctl |= JC_STOP_DEQUEUED;
	/* A periodic timer re-arms when its signal is taken. The timer's
	 * lock comes before siglock, so siglock is dropped around it; the
	 * private field is then hidden from user space. */
	if (unlikely(resched_timer)) {
		spin_unlock(&tsk->sighand->siglock);
		posixtimer_rearm(info);
		spin_lock(&tsk->sighand->siglock);
		info->si_sys_private = 0;
	}
	return signr;
}

/* Hands the shared signals in which that tsk will not take to threads that
 * can. Caller holds siglock. */
static void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	sigset_t retarget;
	struct task_struct *t;

	sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
	if (sigisemptyset(&retarget))
		return;
	t = tsk;
	while ((t = next_thread(t)) != tsk) {
		if (t->flags & PF_EXITING)
			continue;
		if (!has_pending_signals(&retarget, &t->blocked))
			continue;
		/* Remove the signals this thread can take. */
		sigandsets(&retarget, &retarget, &t->blocked);
		if (!task_sigpending(t))
			wake_signal_target(t, false);
		if (sigisemptyset(&retarget))
			break;
	}
}

void exit_signals(struct task_struct *tsk)
{
	int group_stop = 0;
	sigset_t unblocked;

	/* A migration that collected this thread commits before it exits. */
	cgroup_threadgroup_change_begin(tsk);
	if (thread_group_empty(tsk) || (tsk->signal->flags & SG_GROUP_EXIT)) {
		sched_mm_cid_exit_signals(tsk);
		tsk->flags |= PF_EXITING;
		cgroup_threadgroup_change_end(tsk);
		return;
	}

	spin_lock_irq(&tsk->sighand->siglock);
	sched_mm_cid_exit_signals(tsk);
	/* From here process-directed signals pass this thread by. */
	tsk->flags |= PF_EXITING;
	cgroup_threadgroup_change_end(tsk);
	if (task_sigpending(tsk)) {
		unblocked = tsk->blocked;
		signotset(&unblocked);
		retarget_shared_pending(tsk, &unblocked);
		if (unlikely(tsk->jobctl & JC_STOP_PENDING) && task_participate_group_stop(tsk))
			group_stop = CLD_STOPPED;
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	if (unlikely(group_stop)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, group_stop);
		read_unlock(&tasklist_lock);
	}
}

/* The tracer's chance to see, change or cancel sig. Caller holds siglock. */
static int ptrace_signal(int signr, kernel_siginfo_t *info, enum pid_type type)
{
	current->jobctl |= JC_STOP_DEQUEUED;
	signr = ptrace_stop(signr, CLD_TRAPPED, 0, info);
	if (signr == 0)
		return signr;

	/* Another signal from the tracer: it is its own sender. */
	if (signr != info->si_signo) {
		clear_siginfo(info);
		info->si_signo = signr;
		info->si_code = SI_USER;
		rcu_read_lock();
		info->si_pid = task_pid_vnr(current->parent);
		info->si_uid = from_kuid_munged(current_user_ns(), task_uid(current->parent));
		rcu_read_unlock();
	}
	if (sigismember(&current->blocked, signr) || fatal_signal_pending(current)) {
		send_signal_locked(signr, info, current, type);
		signr = 0;
	}
	return signr;
}

} // extern "C"

/* The freezer trap: a thread of a freezing control group parks here like a
 * stopped one, until the group thaws. Called with siglock held; drops it. */
static void do_freezer_trap(void)
{
	/* Other job-control work goes first. */
	if ((current->jobctl & (JC_PENDING_MASK | JC_TRAP_FREEZE)) != JC_TRAP_FREEZE) {
		spin_unlock_irq(&current->sighand->siglock);
		return;
	}
	__set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	clear_thread_flag(TF_SIGPENDING);
	spin_unlock_irq(&current->sighand->siglock);
	cgroup_enter_frozen();
	schedule();
	clear_thread_flag(TF_NOTIFY_SIGNAL);
	if (unlikely(current->task_works))
		task_work_run();
}

extern "C" {

bool get_signal(struct ksignal *ksig)
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	int signr;

	clear_thread_flag(TF_NOTIFY_SIGNAL);
	if (unlikely(current->task_works))
		task_work_run();
	if (!task_sigpending(current))
		return false;
	try_to_freeze();

relock:
	spin_lock_irq(&sighand->siglock);

	/* The parent is owed a stop or continue notice. */
	if (unlikely(signal->flags & SG_CLD_MASK)) {
		int why = (signal->flags & SG_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		struct task_struct *leader;

		signal->flags &= ~SG_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, why);
		leader = current->group_leader;
		if (leader->ptrace && !same_thread_group(leader->parent, leader->real_parent))
			do_notify_parent_cldstop(leader, true, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	for (;;) {
		struct k_sigaction *ka;
		enum pid_type type;

		if ((signal->flags & SG_GROUP_EXIT) || signal->group_exec_task) {
			signr = SIGKILL;
			sigdelset(&current->pending.signal, SIGKILL);
			recalc_sigpending();
			goto fatal;
		}
		if (unlikely(current->jobctl & JC_STOP_PENDING) && do_signal_stop(0))
			goto relock;
		if (unlikely(current->jobctl & (JC_TRAP_MASK | JC_TRAP_FREEZE))) {
			if (current->jobctl & JC_TRAP_MASK) {
				do_jobctl_trap();
				spin_unlock_irq(&sighand->siglock);
			} else {
				do_freezer_trap();
			}
			goto relock;
		}
		/* Woken from the trap: leave the frozen state unless the group
		 * still freezes. */
		if (unlikely(current->frozen)) {
			spin_unlock_irq(&sighand->siglock);
			cgroup_leave_frozen(false);
			goto relock;
		}

		signr = dequeue_signal(&current->blocked, &ksig->info, &type);
		if (!signr)
			break;

		if (unlikely(current->ptrace) && signr != SIGKILL &&
		    !(sighand->action[signr - 1].sa_flags & SAF_IMMUTABLE)) {
			signr = ptrace_signal(signr, &ksig->info, type);
			if (!signr)
				continue;
		}

		ka = &sighand->action[signr - 1];
		if (ka->sa_handler == SIG_IGN)
			continue;
		if (ka->sa_handler != SIG_DFL) {
			ksig->ka = *ka;
			if (ka->sa_flags & SA_RESETHAND)
				ka->sa_handler = SIG_DFL;
			break;
		}

		if (sig_kernel_ignore(signr))
			continue;
		/* A namespace's init keeps only what the kernel or an ancestor
		 * namespace sent it. */
		if (unlikely(signal->flags & SG_UNKILLABLE) && !sig_kernel_only(signr))
			continue;
		if (sig_kernel_stop(signr)) {
			/* Stops from the terminal do not stop an orphaned group:
			 * nobody would continue it. */
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(signr)))
				goto relock;
			continue;
		}
	fatal:
		spin_unlock_irq(&sighand->siglock);
		if (unlikely(current->frozen))
			cgroup_leave_frozen(true);
		current->flags |= PF_SIGNALED;
		if (current->flags & PF_USER_WORKER)
			goto out;
		if (sig_kernel_coredump(signr)) {
			proc_coredump_connector(current);
			do_coredump(&ksig->info);
		}
		do_group_exit(signr);
	}
	spin_unlock_irq(&sighand->siglock);
out:
	ksig->sig = signr;
	return signr > 0;
}

/* --- The end of a delivery --- */

/* The handler's frame is built: block what the action asks for while it
 * runs. The old mask is in the frame now, and sigreturn puts it back. */
static void signal_delivered(struct ksignal *ksig, int stepping)
{
	sigset_t blocked;

	current->restore_sigmask = 0;
	sigorsets(&blocked, &current->blocked, &ksig->ka.sa_mask);
	if (!(ksig->ka.sa_flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	set_current_blocked(&blocked);
	if (current->sas_ss_flags & SS_AUTODISARM)
		sas_ss_reset(current);
	if (stepping) {
		if (unlikely(current->task_works))
			task_work_run();
		spin_lock_irq(&current->sighand->siglock);
		ptrace_do_notify(SIGTRAP, SIGTRAP, CLD_TRAPPED, 0);
		spin_unlock_irq(&current->sighand->siglock);
	}
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	if (failed)
		force_sigsegv(ksig->sig);
	else
		signal_delivered(ksig, stepping);
}

bool unhandled_signal(struct task_struct *tsk, int sig)
{
	__sighandler_t handler = tsk->sighand->action[sig - 1].sa_handler;

	if (is_global_init(tsk))
		return true;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return false;
	if (fatal_signal_pending(tsk))
		return false;
	/* A tracer may still make something of it. */
	return !tsk->ptrace;
}

long do_no_restart_syscall(struct restart_block *) { return -EINTR; }

long __do_sys_restart_syscall(void)
{
	struct restart_block *restart = &current->restart_block;

	/* A task that never had a call to restart has no function yet. */
	if (!restart->fn)
		return do_no_restart_syscall(restart);
	return restart->fn(restart);
}

/* --- Actions and masks --- */

/* Caller holds siglock. */
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	/* Shared signals this thread stops taking go to a thread that can. */
	if (task_sigpending(tsk) && !thread_group_empty(tsk)) {
		sigset_t newblocked;

		sigandnsets(&newblocked, newset, &tsk->blocked);
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;

	if (sigequalsets(&tsk->blocked, newset))
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
	spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
	__set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	sigset_t newset;

	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigandnsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

/* The flags a program may set; the others are cleared so that it can tell
 * which flags this kernel knows. */
#define UAPI_SA_FLAGS                                                                                   \
	(SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO | SAF_EXPOSE_TAGBITS | SA_RESTORER | SA_ONSTACK |   \
	 SA_RESTART | SA_NODEFER | SA_RESETHAND)
static_assert(UAPI_SA_FLAGS == 0xDC000807UL);

/* Drops sig from the shared queue and every thread's own. Caller holds
 * siglock. */
static void discard_signal(struct task_struct *p, int sig)
{
	struct task_struct *t = p;
	sigset_t mask;

	sigemptyset(&mask);
	sigaddset(&mask, sig);
	flush_sigqueue_mask(&mask, &p->signal->shared_pending);
	do {
		flush_sigqueue_mask(&mask, &t->pending);
	} while ((t = next_thread(t)) != p);
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current;
	struct k_sigaction *k;

	if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;
	k = &p->sighand->action[sig - 1];

	spin_lock_irq(&p->sighand->siglock);
	if (k->sa_flags & SAF_IMMUTABLE) {
		spin_unlock_irq(&p->sighand->siglock);
		return -EINVAL;
	}
	if (oact) {
		*oact = *k;
		oact->sa_flags &= UAPI_SA_FLAGS;
	}
	if (act)
		act->sa_flags &= UAPI_SA_FLAGS;
	sigaction_compat_abi(act, oact);

	if (act) {
		sigdelsetmask(&act->sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		*k = *act;
		/* POSIX: setting a pending signal to be ignored discards it,
		 * blocked or not, in every thread. */
		if (sig_handler_ignored(k->sa_handler, sig)) {
			discard_signal(p, sig);
			recalc_sigpending();
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

void kernel_sigaction(int sig, __sighandler_t action)
{
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[sig - 1].sa_handler = action;
	if (action == SIG_IGN) {
		sigset_t mask;

		sigemptyset(&mask);
		sigaddset(&mask, sig);
		flush_sigqueue_mask(&mask, &current->signal->shared_pending);
		flush_sigqueue_mask(&mask, &current->pending);
		recalc_sigpending();
	}
	spin_unlock_irq(&current->sighand->siglock);
}

} // extern "C"
