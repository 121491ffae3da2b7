// Signal records: which layout a signal's information uses, queue flushing,
// the pending-signals charge and the recomputation of the pending flag.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/ptrace.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>

#include "cred_fixture.h"

namespace signal_test {

namespace {

class SignalTest : public cred_fixture::CredTest {
protected:
	struct task_struct *t = current;
	struct rlimit saved_limit = {};

	void SetUp() override
	{
		CredTest::SetUp();
		static bool started = [] {
			signals_init();
			return true;
		}();
		(void)started;
		saved_limit = t->signal->rlim[RLIMIT_SIGPENDING];
		t->signal->rlim[RLIMIT_SIGPENDING] = { 16, 16 };
	}

	void TearDown() override
	{
		flush_signals(t);
		sigemptyset(&t->blocked);
		t->jobctl = 0;
		clear_tsk_thread_flag(t, TF_SIGPENDING);
		t->signal->rlim[RLIMIT_SIGPENDING] = saved_limit;
		EXPECT_EQ(pending_charge(), 0);
		CredTest::TearDown();
	}

	long pending_charge() { return get_rlimit_value(current_cred()->ucounts, UCOUNT_RLIMIT_SIGPENDING); }

	// Queues a record of sig with code on queue, as a sender would.
	struct sigqueue *queue(struct sigpending *pending, int sig, int code, int flags = 0)
	{
		struct sigqueue *q = __sigqueue_alloc(sig, t, GFP_KERNEL, 1, flags);

		EXPECT_NE(q, nullptr);
		if (!q)
			return nullptr;
		q->info.si_signo = sig;
		q->info.si_code = code;
		list_add_tail(&q->list, &pending->list);
		sigaddset(&pending->signal, sig);
		return q;
	}

	static size_t records(const struct sigpending *pending)
	{
		return list_count_nodes(&pending->list);
	}
};

TEST(SignalLayout, EachSignalAndCodeHasItsLayout)
{
	const struct {
		unsigned int sig;
		int code;
		enum siginfo_layout want;
	} cases[] = {
		{SIGSEGV, SEGV_MAPERR, SIL_FAULT},
		{SIGSEGV, SCODE_SEGV_BNDERR, SIL_FAULT_BNDERR},
		{SIGSEGV, SCODE_SEGV_PKUERR, SIL_FAULT_PKUERR},
		{SIGSEGV, SEGV_NSIG, SIL_FAULT},
		{SIGSEGV, SEGV_NSIG + 1, SIL_KILL},
		{SIGBUS, BUS_ADRALN, SIL_FAULT},
		{SIGBUS, SCODE_BUS_MCEERR_AR, SIL_FAULT_MCEERR},
		{SIGBUS, SCODE_BUS_MCEERR_AO, SIL_FAULT_MCEERR},
		{SIGTRAP, TRAP_BRKPT, SIL_FAULT},
		{SIGTRAP, SCODE_TRAP_PERF, SIL_FAULT_PERF_EVENT},
		{SIGILL, ILL_NSIG, SIL_FAULT},
		{SIGILL, 12, SIL_KILL},
		{SIGFPE, FPE_NSIG, SIL_FAULT},
		{SIGCHLD, CLD_EXITED, SIL_CHLD},
		{SIGCHLD, CLD_CONTINUED, SIL_CHLD},
		{SIGIO, 1, SIL_POLL},
		{SIGSYS, SCODE_SYS_SECCOMP, SIL_SYS},
		{SIGSYS, 3, SIL_POLL},
		{40, 3, SIL_POLL},
		{40, 6, SIL_POLL},
		{40, 7, SIL_KILL},
		{40, -1, SIL_RT},
		{SIGALRM, SI_TIMER, SIL_TIMER},
		{SIGIO, SCODE_SIGIO, SIL_POLL},
		{SIGUSR1, SCODE_TKILL, SIL_RT},
		{SIGKILL, SCODE_KERNEL, SIL_KILL},
		{SIGKILL, SI_USER, SIL_KILL},
		{SIGSEGV, 200, SIL_KILL},
	};

	for (const auto &c : cases)
		EXPECT_EQ(siginfo_layout(c.sig, c.code), c.want) << "signal " << c.sig << " code " << c.code;
}

TEST(SignalSets, FixedSetsHoldLegacySignalsOnly)
{
	for (int sig = 1; sig <= _NSIG; ++sig) {
		bool stop = sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
		bool ignore = sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;

		EXPECT_EQ(sig_kernel_stop(sig), stop) << sig;
		EXPECT_EQ(sig_kernel_ignore(sig), ignore) << sig;
		EXPECT_EQ(sig_kernel_only(sig), sig == SIGKILL || sig == SIGSTOP) << sig;
		if (sig >= SIGRTMIN) {
			EXPECT_FALSE(sig_kernel_coredump(sig) || sig_kernel_synchronous(sig)) << sig;
		}
	}
	EXPECT_TRUE(sig_kernel_coredump(SIGQUIT));
	EXPECT_FALSE(sig_kernel_coredump(SIGTERM));
}

TEST_F(SignalTest, FlushingADisjointMaskLeavesTheQueueAlone)
{
	sigset_t mask;

	queue(&t->pending, SIGUSR1, SI_USER);
	/* A record whose signal is not in the set: only a disjoint mask
	 * test keeps it. */
	queue(&t->pending, SIGUSR2, SI_USER);
	sigdelset(&t->pending.signal, SIGUSR2);

	siginitset(&mask, sigmask(SIGUSR2) | sigmask(SIGTERM));
	flush_sigqueue_mask(&mask, &t->pending);
	EXPECT_EQ(records(&t->pending), 2u);

	siginitset(&mask, sigmask(SIGUSR1) | sigmask(SIGUSR2));
	flush_sigqueue_mask(&mask, &t->pending);
	EXPECT_EQ(records(&t->pending), 0u);
	EXPECT_TRUE(sigisemptyset(&t->pending.signal));
	EXPECT_EQ(pending_charge(), 0);
}

TEST_F(SignalTest, TimerRecordsGoAndOthersOfTheSameSignalStay)
{
	queue(&t->pending, SIGALRM, SI_TIMER);
	queue(&t->pending, SIGALRM, SI_QUEUE);
	queue(&t->signal->shared_pending, SIGVTALRM, SI_TIMER);
	queue(&t->signal->shared_pending, SIGUSR1, SI_USER);

	flush_itimer_signals();
	EXPECT_EQ(records(&t->pending), 1u);
	EXPECT_TRUE(sigismember(&t->pending.signal, SIGALRM));
	EXPECT_FALSE(sigismember(&t->signal->shared_pending.signal, SIGVTALRM));
	EXPECT_TRUE(sigismember(&t->signal->shared_pending.signal, SIGUSR1));
	EXPECT_EQ(pending_charge(), 2);
}

TEST_F(SignalTest, APreallocatedRecordOutlivesFlushesUntilItsTimerFreesIt)
{
	struct sigqueue *q = sigqueue_alloc();

	ASSERT_NE(q, nullptr);
	q->info.si_signo = SIGALRM;
	q->info.si_code = SI_TIMER;
	list_add_tail(&q->list, &t->signal->shared_pending.list);
	sigaddset(&t->signal->shared_pending.signal, SIGALRM);

	flush_signals(t);
	EXPECT_TRUE(list_empty(&q->list));
	EXPECT_EQ(pending_charge(), 1);
	sigqueue_free(q);
	EXPECT_EQ(pending_charge(), 0);
}

TEST_F(SignalTest, FreeingAQueuedTimerRecordLeavesItToTheQueue)
{
	struct sigqueue *q = sigqueue_alloc();

	ASSERT_NE(q, nullptr);
	q->info.si_signo = SIGALRM;
	list_add_tail(&q->list, &t->pending.list);
	sigaddset(&t->pending.signal, SIGALRM);

	sigqueue_free(q);
	EXPECT_EQ(q->flags & SQ_PREALLOC, 0);
	EXPECT_EQ(pending_charge(), 1);
	flush_sigqueue(&t->pending);
	EXPECT_EQ(pending_charge(), 0);
}

TEST_F(SignalTest, TheLimitRefusesARecordUnlessOverridden)
{
	t->signal->rlim[RLIMIT_SIGPENDING] = { 1, 1 };
	struct sigqueue *first = __sigqueue_alloc(SIGUSR1, t, GFP_KERNEL, 0, 0);

	ASSERT_NE(first, nullptr);
	EXPECT_EQ(__sigqueue_alloc(SIGUSR2, t, GFP_KERNEL, 0, 0), nullptr);
	EXPECT_EQ(pending_charge(), 1);

	struct sigqueue *over = __sigqueue_alloc(SIGUSR2, t, GFP_KERNEL, 1, 0);
	ASSERT_NE(over, nullptr);
	EXPECT_EQ(pending_charge(), 2);

	list_add_tail(&first->list, &t->pending.list);
	list_add_tail(&over->list, &t->pending.list);
	flush_sigqueue(&t->pending);
}

TEST_F(SignalTest, ExecResetsHandlersButKeepsIgnoredOnesUnlessForced)
{
	struct k_sigaction *act = t->sighand->action;
	const struct k_sigaction saved = act[SIGUSR1 - 1], saved2 = act[SIGUSR2 - 1];

	for (int force : {0, 1}) {
		act[SIGUSR1 - 1] = { SIG_IGN, SA_RESTART, nullptr, { sigmask(SIGINT) } };
		act[SIGUSR2 - 1] = { (__sighandler_t)0x1000, SA_SIGINFO, nullptr, { sigmask(SIGINT) } };

		flush_signal_handlers(t, force);
		EXPECT_EQ(act[SIGUSR1 - 1].sa_handler, force ? SIG_DFL : SIG_IGN);
		EXPECT_EQ(act[SIGUSR2 - 1].sa_handler, SIG_DFL);
		for (int sig : {SIGUSR1, SIGUSR2}) {
			EXPECT_EQ(act[sig - 1].sa_flags, 0u);
			EXPECT_TRUE(sigisemptyset(&act[sig - 1].sa_mask));
		}
	}
	act[SIGUSR1 - 1] = saved;
	act[SIGUSR2 - 1] = saved2;
}

TEST_F(SignalTest, ThePendingFlagFollowsUnblockedSignalsAndStopWork)
{
	const struct {
		int sig;
		bool shared;
		bool blocked;
		unsigned long jobctl;
		bool want;
	} cases[] = {
		{0, false, false, 0, false},
		{SIGUSR1, false, false, 0, true},
		{SIGUSR1, true, false, 0, true},
		{SIGUSR1, false, true, 0, false},
		{SIGUSR1, true, true, 0, false},
		{0, false, false, JC_STOP_PENDING, true},
		{0, false, false, JC_TRAP_NOTIFY, true},
		{0, false, false, JC_TRAP_FREEZE, true},
		{0, false, false, JC_STOPPED, false},
	};

	for (const auto &c : cases) {
		struct sigpending *pending = c.shared ? &t->signal->shared_pending : &t->pending;

		set_tsk_thread_flag(t, TF_SIGPENDING);
		if (c.sig)
			sigaddset(&pending->signal, c.sig);
		if (c.blocked)
			sigaddset(&t->blocked, c.sig);
		t->jobctl = c.jobctl;

		recalc_sigpending();
		EXPECT_EQ(task_sigpending(t), c.want) << c.sig << " shared " << c.shared << " jobctl " << c.jobctl;

		sigemptyset(&pending->signal);
		sigemptyset(&t->blocked);
		t->jobctl = 0;
	}
}


// Sending to the current task as a user process would receive it.
class SendTest : public SignalTest {
protected:
	unsigned int saved_flags = 0;
	struct k_sigaction saved_actions[_NSIG] = {};

	void SetUp() override
	{
		SignalTest::SetUp();
		saved_flags = t->flags;
		t->flags &= ~PF_KTHREAD;
		memcpy(saved_actions, t->sighand->action, sizeof(saved_actions));
		memset(t->sighand->action, 0, sizeof(saved_actions));
	}

	void TearDown() override
	{
		t->flags = saved_flags;
		t->ptrace = 0;
		t->signal->flags = 0;
		t->signal->group_exit_code = 0;
		t->signal->group_stop_count = 0;
		memcpy(t->sighand->action, saved_actions, sizeof(saved_actions));
		SignalTest::TearDown();
	}

	void set_handler(int sig, __sighandler_t handler) { t->sighand->action[sig - 1].sa_handler = handler; }

	int send(int sig, struct kernel_siginfo *info = SINFO_PRIV, enum pid_type type = PIDTYPE_PID,
		 bool force = false)
	{
		unsigned long flags;
		int ret;

		spin_lock_irqsave(&t->sighand->siglock, flags);
		ret = __send_signal_locked(sig, info, t, type, force);
		spin_unlock_irqrestore(&t->sighand->siglock, flags);
		return ret;
	}

	bool pending(int sig)
	{
		return sigismember(&t->pending.signal, sig) || sigismember(&t->signal->shared_pending.signal, sig);
	}
};

TEST_F(SendTest, IgnoredSignalsAreDroppedAndOthersKept)
{
	const __sighandler_t handler = (__sighandler_t)0x4000;
	const struct {
		int sig;
		__sighandler_t action;
		bool blocked;
		bool traced;
		bool unkillable;
		bool force;
		bool kept;
	} cases[] = {
		{SIGTERM, SIG_DFL, false, false, false, false, true},
		{SIGTERM, SIG_IGN, false, false, false, false, false},
		{SIGTERM, SIG_IGN, true, false, false, false, true},   /* blocked: the handler may change */
		{SIGTERM, SIG_IGN, false, true, false, false, true},   /* the tracer sees it */
		{SIGCHLD, SIG_DFL, false, false, false, false, false}, /* ignored by default */
		{SIGCHLD, handler, false, false, false, false, true},
		{SIGWINCH, SIG_DFL, false, false, false, false, false},
		{SIGURG, SIG_DFL, true, false, false, false, true},
		{40, SIG_DFL, false, false, false, false, true},
		{40, SIG_IGN, false, false, false, false, false},
		{SIGTERM, SIG_DFL, false, false, true, false, false},  /* a namespace's init */
		{SIGTERM, handler, false, false, true, false, true},
		{SIGKILL, SIG_DFL, false, false, true, false, false},
		{SIGKILL, SIG_DFL, false, false, true, true, true},    /* from an ancestor namespace */
		{SIGTERM, SIG_DFL, false, false, true, true, false},
	};

	for (const auto &c : cases) {
		set_handler(c.sig, c.action);
		if (c.blocked)
			sigaddset(&t->blocked, c.sig);
		t->ptrace = c.traced ? PT_PTRACED : 0;
		t->signal->flags = c.unkillable ? SG_UNKILLABLE : 0;

		EXPECT_EQ(send(c.sig, SINFO_PRIV, PIDTYPE_TGID, c.force), 0);
		EXPECT_EQ(pending(c.sig), c.kept) << "signal " << c.sig << " blocked " << c.blocked << " traced "
						  << c.traced << " unkillable " << c.unkillable << " force " << c.force;

		flush_signals(t);
		set_handler(c.sig, SIG_DFL);
		sigemptyset(&t->blocked);
		t->signal->flags = 0;
		t->signal->group_exit_code = 0;
	}
}

TEST_F(SendTest, AKernelThreadIgnoresKernelOnlySignalsUnlessForced)
{
	t->flags |= PF_KTHREAD;
	set_handler(SIGTERM, SIGH_KERNEL_ONLY);

	EXPECT_EQ(send(SIGTERM, SINFO_PRIV, PIDTYPE_PID, false), 0);
	EXPECT_FALSE(pending(SIGTERM));
	EXPECT_EQ(send(SIGTERM, SINFO_PRIV, PIDTYPE_PID, true), 0);
	EXPECT_TRUE(pending(SIGTERM));
	/* No record for a kernel thread. */
	EXPECT_EQ(records(&t->pending), 0u);
}

TEST_F(SendTest, ALegacySignalIsQueuedOnceARealTimeOneEveryTime)
{
	sigaddset(&t->blocked, SIGUSR1);
	sigaddset(&t->blocked, 40);
	for (int i = 0; i < 3; ++i) {
		EXPECT_EQ(send(SIGUSR1), 0);
		EXPECT_EQ(send(40), 0);
	}
	EXPECT_EQ(records(&t->pending), 4u);
	EXPECT_EQ(pending_charge(), 4);
}

TEST_F(SendTest, OverTheLimitARealTimeSignalWithInformationFails)
{
	struct kernel_siginfo queued = {};

	t->signal->rlim[RLIMIT_SIGPENDING] = { 0, 0 };
	sigaddset(&t->blocked, 40);
	sigaddset(&t->blocked, SIGUSR1);

	queued.si_signo = 40;
	queued.si_code = SI_QUEUE;
	EXPECT_EQ(send(40, &queued), -EAGAIN);
	EXPECT_FALSE(pending(40));

	/* From kill, the signal goes without its information. */
	queued.si_code = SI_USER;
	EXPECT_EQ(send(40, &queued), 0);
	EXPECT_TRUE(pending(40));
	EXPECT_EQ(records(&t->pending), 0u);

	/* A legacy signal from the kernel overrides the limit. */
	EXPECT_EQ(send(SIGUSR1), 0);
	EXPECT_EQ(records(&t->pending), 1u);
	queued.si_signo = SIGUSR2;
	queued.si_code = SCODE_TKILL;
	sigaddset(&t->blocked, SIGUSR2);
	EXPECT_EQ(send(SIGUSR2, &queued), 0);
	EXPECT_TRUE(pending(SIGUSR2));
	EXPECT_EQ(records(&t->pending), 1u);
}

TEST_F(SendTest, StopAndContinueCancelEachOther)
{
	for (int sig : {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU})
		sigaddset(&t->blocked, sig);
	sigaddset(&t->blocked, SIGCONT);

	EXPECT_EQ(send(SIGTSTP), 0);
	EXPECT_EQ(send(SIGTTIN, SINFO_PRIV, PIDTYPE_TGID), 0);
	EXPECT_EQ(send(SIGCONT), 0);
	EXPECT_FALSE(pending(SIGTSTP));
	EXPECT_FALSE(pending(SIGTTIN));
	EXPECT_TRUE(pending(SIGCONT));
	EXPECT_EQ(send(SIGSTOP), 0);
	EXPECT_FALSE(pending(SIGCONT));
	EXPECT_TRUE(pending(SIGSTOP));
}

TEST_F(SendTest, ContinuingAStoppedGroupOwesTheParentANotice)
{
	const struct {
		unsigned int flags;
		int stop_count;
		unsigned int want;
	} cases[] = {
		{SG_STOP_STOPPED, 0, SG_CLD_CONTINUED | SG_STOP_CONTINUED},
		{0, 2, SG_CLD_STOPPED | SG_STOP_CONTINUED},
		{0, 0, 0},
	};

	for (const auto &c : cases) {
		t->signal->flags = c.flags;
		t->signal->group_stop_count = c.stop_count;
		t->signal->group_exit_code = SIGSTOP;
		t->jobctl = JC_STOPPED | JC_STOP_PENDING | SIGSTOP;

		EXPECT_EQ(send(SIGCONT), 0);
		EXPECT_EQ(t->signal->flags, c.want);
		EXPECT_EQ(t->jobctl & (JC_STOPPED | JC_STOP_PENDING), 0u);
		if (c.want) {
			EXPECT_EQ(t->signal->group_stop_count, 0);
			EXPECT_EQ(t->signal->group_exit_code, 0);
		}
		flush_signals(t);
	}
}

TEST_F(SendTest, AFatalSignalStartsTheGroupExitUnlessItDumpsCore)
{
	EXPECT_EQ(send(SIGTERM, SINFO_PRIV, PIDTYPE_TGID), 0);
	EXPECT_EQ(t->signal->flags, (unsigned int)SG_GROUP_EXIT);
	EXPECT_EQ(t->signal->group_exit_code, SIGTERM);
	EXPECT_TRUE(sigismember(&t->pending.signal, SIGKILL));
	EXPECT_TRUE(fatal_signal_pending(t));

	/* A dying group takes nothing more, not even SIGKILL. */
	flush_signals(t);
	EXPECT_EQ(send(SIGKILL), 0);
	EXPECT_FALSE(pending(SIGKILL));

	t->signal->flags = 0;
	EXPECT_EQ(send(SIGQUIT, SINFO_PRIV, PIDTYPE_TGID), 0);
	EXPECT_EQ(t->signal->flags, 0u);
	EXPECT_FALSE(sigismember(&t->pending.signal, SIGKILL));
}

TEST_F(SendTest, ForcingABlockedIgnoredSignalMakesItDeliverable)
{
	set_handler(SIGSEGV, SIG_IGN);
	sigaddset(&t->blocked, SIGSEGV);
	t->signal->flags = SG_UNKILLABLE;

	force_sig(SIGSEGV);
	EXPECT_EQ(t->sighand->action[SIGSEGV - 1].sa_handler, SIG_DFL);
	EXPECT_FALSE(sigismember(&t->blocked, SIGSEGV));
	EXPECT_EQ(t->signal->flags & SG_UNKILLABLE, 0u);
	EXPECT_TRUE(sigismember(&t->pending.signal, SIGSEGV));
	EXPECT_TRUE(task_sigpending(t));

	/* A tracer keeps a namespace's init alive. */
	flush_signals(t);
	t->signal->flags = SG_UNKILLABLE;
	t->ptrace = PT_PTRACED;
	force_sig(SIGSEGV);
	EXPECT_EQ(t->signal->flags & SG_UNKILLABLE, (unsigned int)SG_UNKILLABLE);

	force_exit_sig(SIGSEGV);
	EXPECT_EQ(t->signal->flags & SG_UNKILLABLE, 0u);
	EXPECT_TRUE(t->sighand->action[SIGSEGV - 1].sa_flags & SAF_IMMUTABLE);
}

TEST_F(SendTest, ASingleThreadHasNoOtherThreadsToKill)
{
	unsigned long flags;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	EXPECT_EQ(zap_other_threads(t), 0);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	EXPECT_FALSE(pending(SIGKILL));
}

TEST_F(SendTest, TakingSignalsServesFaultsFirstAndKeepsRepeatsPending)
{
	struct kernel_siginfo info;
	enum pid_type type;
	sigset_t none;

	sigemptyset(&none);
	/* Caught, so that none of them ends the group. */
	for (int sig : {SIGUSR1, 40, SIGSEGV})
		set_handler(sig, (__sighandler_t)0x4000);
	for (int sig : {SIGUSR1, 40, 40, SIGSEGV})
		EXPECT_EQ(send(sig, SINFO_PRIV, sig == SIGUSR1 ? PIDTYPE_TGID : PIDTYPE_PID), 0);
	set_tsk_thread_flag(t, TF_SIGPENDING);

	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	EXPECT_EQ(dequeue_signal(&none, &info, &type), SIGSEGV);
	EXPECT_EQ(type, PIDTYPE_PID);
	EXPECT_EQ(info.si_code, SCODE_KERNEL);
	EXPECT_EQ(dequeue_signal(&none, &info, &type), 40);
	EXPECT_TRUE(sigismember(&t->pending.signal, 40));
	EXPECT_EQ(dequeue_signal(&none, &info, &type), 40);
	/* The thread's own signals before the group's. */
	EXPECT_EQ(dequeue_signal(&none, &info, &type), SIGUSR1);
	EXPECT_EQ(type, PIDTYPE_TGID);
	EXPECT_FALSE(task_sigpending(t));
	EXPECT_EQ(dequeue_signal(&none, &info, &type), 0);

	/* Taking a stop signal marks it taken, for the stop to come. */
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	sigaddset(&t->blocked, SIGTSTP);
	EXPECT_EQ(send(SIGTSTP), 0);
	spin_lock_irqsave(&t->sighand->siglock, flags);
	EXPECT_EQ(dequeue_signal(&t->blocked, &info, &type), 0);
	EXPECT_EQ(dequeue_signal(&none, &info, &type), SIGTSTP);
	EXPECT_TRUE(t->jobctl & JC_STOP_DEQUEUED);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	EXPECT_EQ(pending_charge(), 0);
}

} // namespace

} // namespace signal_test
