// In-kernel tests of the signal calls: which actions may change, how the
// blocked mask moves, the alternate-stack rules, what a delivery blocks,
// the user records of the calls, and a handler frame written and read back
// by rt_sigreturn.
//
// Each case changes only the calling thread's own signal state and puts
// it back before it ends.
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/sigframe.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/rseq.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>

namespace signal_calls_ktest {

/* The calling thread's signal state, put back as it was on scope exit. */
class SignalState {
public:
	// Construct this before the first change a test makes, since whatever the state is at that
	// moment is what comes back.
	SignalState()
	    : blocked_(current->blocked), usr1_(current->sighand->action[SIGUSR1 - 1]),
	      usr2_(current->sighand->action[SIGUSR2 - 1]), sas_sp_(current->sas_ss_sp),
	      sas_size_(current->sas_ss_size), sas_flags_(current->sas_ss_flags), user_sp_(task_pt_regs(current)->sp)
	{
	}
	// Actions, queue and mask are put back under one hold of siglock. recalc_sigpending comes last
	// because it works out the pending flag from the restored mask and the flushed queue.
	~SignalState()
	{
		spin_lock_irq(&current->sighand->siglock);
		current->sighand->action[SIGUSR1 - 1] = usr1_;
		current->sighand->action[SIGUSR2 - 1] = usr2_;
		sigset_t mask;
		// A test may end with one of these signals still queued, as user_records does with
		// SIGUSR1. Left there, it would become deliverable once the old mask is back.
		siginitset(&mask, sigmask(SIGUSR1) | sigmask(SIGUSR2));
		flush_sigqueue_mask(&mask, &current->pending);
		current->blocked = blocked_;
		// The delivery test sets this by hand; left set, it would ask for a mask restore that no
		// call requested.
		current->restore_sigmask = 0;
		recalc_sigpending();
		spin_unlock_irq(&current->sighand->siglock);
		current->sas_ss_sp = sas_sp_;
		current->sas_ss_size = sas_size_;
		current->sas_ss_flags = sas_flags_;
		task_pt_regs(current)->sp = user_sp_;
	}

private:
	sigset_t blocked_;
	// Only these two actions are saved. A test that installs an action for another signal has to
	// restore it itself.
	struct k_sigaction usr1_, usr2_;
	unsigned long sas_sp_;
	size_t sas_size_;
	unsigned int sas_flags_;
	unsigned long user_sp_;
};

// Neither function is called here: the tests store their addresses in actions and frames and
// compare them later.
static void dummy_handler(int) {}
static void dummy_restorer(void) {}

// Everything not passed in stays zero, so the restorer is null until a test sets it. The mask is
// given as one word of sigmask bits.
static struct k_sigaction action(__sighandler_t handler, unsigned long flags, unsigned long mask)
{
	struct k_sigaction ka = {};

	ka.sa_handler = handler;
	ka.sa_flags = flags;
	ka.sa_mask.sig = mask;
	return ka;
}

KTEST(signal_calls, sigaction_refuses_what_may_not_change)
{
	SignalState saved;
	struct k_sigaction ka = action(dummy_handler, 0, 0), old;
	// Valid numbers run from 1 to _NSIG, so 0 and _NSIG + 1 fail even as plain queries. SIGKILL
	// and SIGSTOP may be queried but not given a new action.
	const struct {
		int sig;
		bool with_new;
		int want;
	} cases[] = {
		{SIGKILL, true, -EINVAL}, {SIGSTOP, true, -EINVAL}, {SIGKILL, false, 0}, {SIGSTOP, false, 0},
		{0, false, -EINVAL},	  {_NSIG + 1, false, -EINVAL}, {_NSIG, false, 0},  {SIGUSR1, true, 0},
	};

	for (const auto &c : cases) {
		// Each case gets its own copy, so nothing the call does to its argument reaches the next
		// row.
		struct k_sigaction act = ka;

		KTEST_EXPECT_EQ(t, do_sigaction(c.sig, c.with_new ? &act : nullptr, &old), c.want);
	}
	/* SIGKILL's action was never replaced. */
	KTEST_EXPECT(t, current->sighand->action[SIGKILL - 1].sa_handler != dummy_handler);
}

KTEST(signal_calls, sigaction_clears_unknown_flags_and_unblockable_signals)
{
	SignalState saved;
	// The 0x400 bit must not survive the call, and of the three mask signals only SIGUSR2 may.
	struct k_sigaction act = action(dummy_handler, SA_SIGINFO | SA_RESTART | 0x400,
					sigmask(SIGKILL) | sigmask(SIGSTOP) | sigmask(SIGUSR2));
	struct k_sigaction old;

	KTEST_ASSERT_EQ(t, do_sigaction(SIGUSR1, &act, nullptr), 0);
	// A null new action makes this a pure query, which reads back what the call before it stored.
	KTEST_ASSERT_EQ(t, do_sigaction(SIGUSR1, nullptr, &old), 0);
	KTEST_EXPECT_EQ(t, old.sa_flags, (unsigned long)(SA_SIGINFO | SA_RESTART));
	KTEST_EXPECT_EQ(t, old.sa_mask.sig, sigmask(SIGUSR2));
	KTEST_EXPECT(t, old.sa_handler == dummy_handler);
}

KTEST(signal_calls, ignoring_a_signal_discards_it_even_when_blocked)
{
	SignalState saved;
	struct k_sigaction catch_it = action(dummy_handler, 0, 0), ignore = action(SIG_IGN, 0, 0);
	sigset_t block;

	// SIGUSR1 needs a handler first: the later switch to SIG_IGN is then a real change, and the
	// signal is queued whatever action was there before.
	KTEST_ASSERT_EQ(t, do_sigaction(SIGUSR1, &catch_it, nullptr), 0);
	siginitset(&block, sigmask(SIGUSR1));
	KTEST_ASSERT_EQ(t, sigprocmask(SIG_BLOCK, &block, nullptr), 0);
	// Being blocked, the signal stays pending instead of being delivered, which gives the next
	// do_sigaction something to discard.
	KTEST_ASSERT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
	KTEST_ASSERT(t, sigismember(&current->pending.signal, SIGUSR1));

	KTEST_ASSERT_EQ(t, do_sigaction(SIGUSR1, &ignore, nullptr), 0);
	KTEST_EXPECT(t, !sigismember(&current->pending.signal, SIGUSR1));
	// The bit in the set and the entry in the list have to go together; an entry without its bit
	// would be left behind in the queue.
	KTEST_EXPECT(t, list_empty(&current->pending.list));
}

KTEST(signal_calls, sigprocmask_adds_removes_and_replaces)
{
	SignalState saved;
	sigset_t set, old;
	// With these sets the mask goes from {USR1} to {USR1, USR2, RTMIN} after the block, and to
	// {USR2} after USR1 and RTMIN are removed.
	const unsigned long a = sigmask(SIGUSR1), b = sigmask(SIGUSR2) | sigmask(SIGRTMIN);

	siginitset(&set, a);
	KTEST_ASSERT_EQ(t, sigprocmask(SIG_SETMASK, &set, nullptr), 0);
	siginitset(&set, b);
	KTEST_ASSERT_EQ(t, sigprocmask(SIG_BLOCK, &set, &old), 0);
	// The old set is the mask as it was before this call's change, not after it.
	KTEST_EXPECT_EQ(t, old.sig, a);
	KTEST_EXPECT_EQ(t, current->blocked.sig, a | b);
	siginitset(&set, a | sigmask(SIGRTMIN));
	KTEST_ASSERT_EQ(t, sigprocmask(SIG_UNBLOCK, &set, nullptr), 0);
	KTEST_EXPECT_EQ(t, current->blocked.sig, sigmask(SIGUSR2));

	// A refused operation must leave the mask as it was, which the next check confirms.
	KTEST_EXPECT_EQ(t, sigprocmask(7, &set, &old), -EINVAL);
	KTEST_EXPECT_EQ(t, current->blocked.sig, sigmask(SIGUSR2));

	/* The blocked set never holds SIGKILL or SIGSTOP. */
	sigfillset(&set);
	set_current_blocked(&set);
	KTEST_EXPECT(t, !sigismember(&current->blocked, SIGKILL));
	KTEST_EXPECT(t, !sigismember(&current->blocked, SIGSTOP));
	KTEST_EXPECT(t, sigismember(&current->blocked, SIGTERM));
}

KTEST(signal_calls, rt_sigprocmask_checks_how_only_with_a_set)
{
	SignalState saved;
	// The call takes its arguments from these registers: di the operation, si the new set, dx the
	// old set, r10 the set size. Zeroed registers therefore mean no set in either direction.
	struct pt_regs regs = {};

	regs.di = 7; /* no such operation */
	regs.r10 = sizeof(sigset_t);
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigprocmask(&regs), 0L);
	// Unlike the operation, the size is checked even when no set is passed.
	regs.r10 = 4;
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigprocmask(&regs), (long)-EINVAL);
}

static stack_t altstack(unsigned long sp, size_t size, int flags)
{
	stack_t ss = {};

	ss.ss_sp = (void *)sp;
	ss.ss_size = size;
	ss.ss_flags = flags;
	return ss;
}

KTEST(signal_calls, sigaltstack_rules)
{
	SignalState saved;
	// This stack pointer lies far above base + 0x4000, so calls that pass it are not refused
	// because the stack is in use.
	const unsigned long base = 0x100000, user_sp = 0x7fff0000UL;
	stack_t ss, oss;

	// Starting without an alternate stack is what makes the first successful call report
	// SS_DISABLE as the old state.
	sas_ss_reset(current);
	ss = altstack(base, MIN_ALTSTACK_SIZE - 1, 0);
	KTEST_EXPECT_EQ(t, do_sigaltstack(&ss, nullptr, user_sp, MIN_ALTSTACK_SIZE), -ENOMEM);
	// The refused stack must not be installed, not even in part.
	KTEST_EXPECT_EQ(t, current->sas_ss_size, 0ul);
	ss = altstack(base, 0x4000, 5);
	KTEST_EXPECT_EQ(t, do_sigaltstack(&ss, nullptr, user_sp, MIN_ALTSTACK_SIZE), -EINVAL);

	ss = altstack(base, 0x4000, 0);
	KTEST_ASSERT_EQ(t, do_sigaltstack(&ss, &oss, user_sp, MIN_ALTSTACK_SIZE), 0);
	KTEST_EXPECT_EQ(t, oss.ss_flags, SS_DISABLE);
	KTEST_EXPECT_EQ(t, current->sas_ss_sp, base);
	KTEST_EXPECT_EQ(t, current->sas_ss_size, 0x4000ul);

	/* Reported as in use while sp is on it, and then it cannot change,
	 * not even to what it already is. */
	KTEST_ASSERT_EQ(t, do_sigaltstack(nullptr, &oss, base + 0x100, MIN_ALTSTACK_SIZE), 0);
	KTEST_EXPECT_EQ(t, oss.ss_flags, SS_ONSTACK);
	KTEST_EXPECT_EQ(t, do_sigaltstack(&ss, nullptr, base + 0x100, MIN_ALTSTACK_SIZE), -EPERM);
	ss = altstack(0, 0, SS_DISABLE);
	// The top address counts as on the stack, since the stack grows down and an empty one has its
	// pointer there. The range in use is therefore above base, up to and including base + 0x4000.
	KTEST_EXPECT_EQ(t, do_sigaltstack(&ss, nullptr, base + 0x4000, MIN_ALTSTACK_SIZE), -EPERM);
	/* Its base is below it: not on it. */
	KTEST_ASSERT_EQ(t, do_sigaltstack(nullptr, &oss, base, MIN_ALTSTACK_SIZE), 0);
	KTEST_EXPECT_EQ(t, oss.ss_flags, 0);

	/* A stack that disarms itself never counts as in use. */
	ss = altstack(base, 0x4000, SS_AUTODISARM);
	KTEST_ASSERT_EQ(t, do_sigaltstack(&ss, nullptr, user_sp, MIN_ALTSTACK_SIZE), 0);
	KTEST_ASSERT_EQ(t, do_sigaltstack(nullptr, &oss, base + 0x100, MIN_ALTSTACK_SIZE), 0);
	// The same pointer gave SS_ONSTACK above; here only the stored mode flag comes back.
	KTEST_EXPECT_EQ(t, (unsigned int)oss.ss_flags, SS_AUTODISARM);

	// Disabling ignores the address and size passed in and leaves both at zero. It succeeds with
	// the pointer inside the range because the stack being replaced disarms itself.
	ss = altstack(base, 0x4000, SS_DISABLE);
	KTEST_ASSERT_EQ(t, do_sigaltstack(&ss, nullptr, base + 0x100, MIN_ALTSTACK_SIZE), 0);
	KTEST_EXPECT_EQ(t, current->sas_ss_size, 0ul);
	KTEST_EXPECT_EQ(t, current->sas_ss_sp, 0ul);
}

KTEST(signal_calls, delivery_blocks_the_action_mask_and_the_signal)
{
	SignalState saved;
	struct ksignal ksig = {};
	sigset_t none;

	sigemptyset(&none);
	set_current_blocked(&none);
	ksig.sig = SIGUSR1;
	ksig.ka = action(dummy_handler, 0, sigmask(SIGUSR2) | sigmask(SIGKILL));
	// Stands for a mask restore still owed by an earlier call; a successful setup must clear the
	// request.
	current->restore_sigmask = 1;
	current->sas_ss_sp = 0x100000;
	current->sas_ss_size = 0x4000;
	current->sas_ss_flags = SS_AUTODISARM;
	// The first argument is the setup's failure code, and 0 takes the success path, the one that
	// updates the mask and the alternate stack.
	signal_setup_done(0, &ksig, 0);
	// SIGUSR1 is added though the action mask does not name it, and SIGKILL is dropped though it
	// does.
	KTEST_EXPECT_EQ(t, current->blocked.sig, sigmask(SIGUSR1) | sigmask(SIGUSR2));
	KTEST_EXPECT_EQ(t, (int)current->restore_sigmask, 0);
	/* The stack disarms itself once a handler runs. */
	KTEST_EXPECT_EQ(t, current->sas_ss_size, 0ul);
	KTEST_EXPECT_EQ(t, current->sas_ss_flags, (unsigned int)SS_DISABLE);

	// The first delivery left two signals blocked, so the mask is emptied again. With SA_NODEFER
	// and an empty action mask, a second delivery then has nothing to add.
	set_current_blocked(&none);
	ksig.ka = action(dummy_handler, SA_NODEFER, 0);
	signal_setup_done(0, &ksig, 0);
	KTEST_EXPECT_EQ(t, current->blocked.sig, 0ul);
}

KTEST(signal_calls, restart_syscall_without_a_restart_is_eintr)
{
	// SignalState does not cover the restart block, so it is saved and put back by hand.
	struct restart_block saved = current->restart_block;

	// A null function must be caught before it is called. The second case reaches the same -EINTR
	// through do_no_restart_syscall.
	current->restart_block.fn = nullptr;
	KTEST_EXPECT_EQ(t, __do_sys_restart_syscall(), (long)-EINTR);
	current->restart_block.fn = do_no_restart_syscall;
	KTEST_EXPECT_EQ(t, __do_sys_restart_syscall(), (long)-EINTR);
	current->restart_block = saved;
}

/* --- The calls on user memory --- */

struct UserCase {
	// Carries the test context through the void pointer that ktest_run_on_fresh_mm hands to the
	// body.
	struct ktest *t;
};

// Errors come back encoded in the address, so callers test it with IS_ERR_VALUE before use. A
// fresh anonymous page reads as zeros.
static unsigned long map_page(void)
{
	return vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
}

static void user_records(struct mm_struct *, void *arg)
{
	struct ktest *t = ((UserCase *)arg)->t;
	SignalState saved;
	// One page serves all the calls, with separate places for each: actions at 0, the signal set
	// at 256, the pending set at 512, stack records at 1024 and the alternate stack itself at
	// 2048.
	unsigned long page = map_page();
	struct pt_regs regs = {};

	KTEST_ASSERT(t, !IS_ERR_VALUE(page));
	struct sigaction __user *uact = (struct sigaction __user *)page;
	struct sigaction __user *uoact = uact + 1;
	struct sigaction act = {dummy_handler, SA_RESTORER | 0x400, dummy_restorer, sigmask(SIGUSR2)};
	KTEST_ASSERT_EQ(t, copy_to_user(uact, &act, sizeof(act)), 0ul);

	// Register order for this call: signal, new action, old action, set size.
	regs.di = SIGUSR1;
	regs.si = (unsigned long)uact;
	regs.dx = (unsigned long)uoact;
	regs.r10 = sizeof(sigset_t);
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigaction(&regs), 0L);
	// Without a new action the call only reports, so uoact now holds what the first call installed
	// instead of the action that preceded it.
	regs.si = 0;
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigaction(&regs), 0L);
	struct sigaction got;
	KTEST_ASSERT_EQ(t, copy_from_user(&got, uoact, sizeof(got)), 0ul);
	KTEST_EXPECT(t, got.sa_handler == dummy_handler);
	// The unknown 0x400 bit is gone here as well, so the system call path applies the same flag
	// filter as do_sigaction.
	KTEST_EXPECT_EQ(t, got.sa_flags, (unsigned long)SA_RESTORER);
	KTEST_EXPECT_EQ(t, got.sa_mask, sigmask(SIGUSR2));

	regs.r10 = 4;
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigaction(&regs), (long)-EINVAL);
	regs.r10 = sizeof(sigset_t);
	regs.si = 0x1000; /* unmapped */
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigaction(&regs), (long)-EFAULT);

	/* A bad operation with a set is refused, and the mask stays. */
	sigset_t __user *uset = (sigset_t __user *)(page + 256);
	sigset_t set;
	siginitset(&set, sigmask(SIGUSR1));
	KTEST_ASSERT_EQ(t, copy_to_user(uset, &set, sizeof(set)), 0ul);
	sigset_t before = current->blocked;
	regs = {};
	regs.di = 7;
	regs.si = (unsigned long)uset;
	regs.r10 = sizeof(sigset_t);
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigprocmask(&regs), (long)-EINVAL);
	KTEST_EXPECT(t, sigequalsets(&before, &current->blocked));
	// Only the operation changes, which shows that it alone caused the refusal. SIGUSR1 stays
	// blocked from here on, and that keeps the signal sent below pending.
	regs.di = SIG_BLOCK;
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigprocmask(&regs), 0L);
	KTEST_EXPECT(t, sigismember(&current->blocked, SIGUSR1));

	/* rt_sigpending writes the size asked for, up to a whole set. */
	KTEST_ASSERT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
	unsigned char __user *upend = (unsigned char __user *)(page + 512);
	unsigned char pend[16];
	// The fill shows where the write stops: with a size of 4, byte 4 must still be 0xAA.
	memset(pend, 0xAA, sizeof(pend));
	KTEST_ASSERT_EQ(t, copy_to_user(upend, pend, sizeof(pend)), 0ul);
	regs = {};
	regs.di = (unsigned long)upend;
	regs.si = 4;
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigpending(&regs), 0L);
	KTEST_ASSERT_EQ(t, copy_from_user(pend, upend, sizeof(pend)), 0ul);
	u32 low;
	memcpy(&low, pend, sizeof(low));
	KTEST_EXPECT_EQ(t, low, (u32)sigmask(SIGUSR1));
	KTEST_EXPECT_EQ(t, pend[4], 0xAA);
	// A size larger than the set is refused rather than padded.
	regs.si = 16;
	KTEST_EXPECT_EQ(t, __x64_sys_rt_sigpending(&regs), (long)-EINVAL);

	/* sigaltstack through the call: too small, then a real one read back. */
	stack_t __user *uss = (stack_t __user *)(page + 1024);
	stack_t __user *uoss = uss + 1;
	stack_t ss = altstack(page + 2048, 2047, 0);
	KTEST_ASSERT_EQ(t, copy_to_user(uss, &ss, sizeof(ss)), 0ul);
	// The call takes the user stack pointer from the thread's saved registers, not from the local
	// regs. It is set to an address off the new stack so that the later calls are not refused, and
	// SignalState puts it back.
	task_pt_regs(current)->sp = 0x7fff0000UL;
	regs = {};
	regs.di = (unsigned long)uss;
	regs.si = (unsigned long)uoss;
	KTEST_EXPECT_EQ(t, __x64_sys_sigaltstack(&regs), (long)-ENOMEM);
	ss.ss_size = MIN_ALTSTACK_SIZE;
	KTEST_ASSERT_EQ(t, copy_to_user(uss, &ss, sizeof(ss)), 0ul);
	KTEST_EXPECT_EQ(t, __x64_sys_sigaltstack(&regs), 0L);
	// With no new stack the call only reports, so uoss receives the settings just installed.
	regs.di = 0;
	KTEST_EXPECT_EQ(t, __x64_sys_sigaltstack(&regs), 0L);
	stack_t old;
	KTEST_ASSERT_EQ(t, copy_from_user(&old, uoss, sizeof(old)), 0ul);
	KTEST_EXPECT_EQ(t, (unsigned long)old.ss_sp, page + 2048);
	KTEST_EXPECT_EQ(t, old.ss_size, (size_t)MIN_ALTSTACK_SIZE);
	KTEST_EXPECT_EQ(t, old.ss_flags, 0);
}

KTEST(signal_calls, user_records_of_the_calls)
{
	UserCase c = {t};

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(user_records, &c));
}

/* A frame written for a handler and read back by rt_sigreturn gives the
 * interrupted registers and mask back. */
/* Delivery and sigreturn as a user thread meets them: its registers saved
 * at each switch and loaded back before the frame takes them. A kernel
 * thread's registers are nobody's, and the FPU code will not load them
 * after a switch. */
struct AsUserThread {
	// This initializer runs before the constructor body, so it records the flags before any bit is
	// cleared.
	unsigned int flags = current->flags;
	AsUserThread()
	{
		// Preemption stays off until the whole change is made, so no context switch finds a thread
		// that counts as a user thread while its FPU registers are not yet marked as its own.
		preempt_disable();
		current->flags &= ~(PF_KTHREAD | PF_USER_WORKER);
		fpregs_mark_activate();
		clear_thread_flag(TF_FPU_RELOAD);
		preempt_enable();
	}
	~AsUserThread()
	{
		preempt_disable();
		current->flags = flags;
		// The registers on this CPU must no longer pass for the thread's valid state: the reload
		// flag is set and the CPU's owner record cleared, before a switch can happen.
		set_thread_flag(TF_FPU_RELOAD);
		this_cpu_write(fpu_fpregs_owner_ctx, nullptr);
		preempt_enable();
	}
};

static void frame_round_trip(struct mm_struct *, void *arg)
{
	struct ktest *t = ((UserCase *)arg)->t;
	// Declared before SignalState, so it is destroyed after it: the signal state goes back while
	// the thread still counts as a user thread.
	AsUserThread user;
	SignalState saved;
	unsigned long stack = vm_mmap(nullptr, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
				      MAP_PRIVATE | MAP_ANONYMOUS, 0);
	struct pt_regs regs = {}, orig;
	struct ksignal ksig = {};
	sigset_t mask;

	KTEST_ASSERT(t, !IS_ERR_VALUE(stack));
	// With no alternate stack the frame has to go below regs.sp, and the saved uc_stack reports
	// SS_DISABLE.
	sas_ss_reset(current);
	siginitset(&mask, sigmask(SIGUSR2));
	set_current_blocked(&mask);

	// Each register gets its own value, from 0x1111 for index 0 to 0x11110 for index 15, so two
	// registers swapped on the way would show. The stack pointer's value is replaced below.
	for (int i = 0; i < 16; i++)
		*pt_regs_nr(&regs, i) = 0x1111 * (i + 1);
	// Marks the thread as interrupted outside a system call, so there is no call to restart.
	regs.orig_ax = -1UL;
	regs.ip = 0x401000;
	regs.cs = __USER_CS;
	regs.ss = __USER_DS;
	// The direction flag is set so that the comparison after the return proves it was saved and
	// restored.
	regs.flags = 0x246 | X86_EFLAGS_DF;
	// The top is page-aligned, so subtracting 24 leaves a pointer that is 8 modulo 16. The frame
	// code has to align the frame itself.
	regs.sp = stack + 4 * PAGE_SIZE - 24;
	orig = regs;

	ksig.sig = SIGUSR1;
	ksig.ka = action(dummy_handler, SA_SIGINFO | SA_RESTORER, 0);
	ksig.ka.sa_restorer = dummy_restorer;
	ksig.info.si_signo = SIGUSR1;
	ksig.info.si_code = SI_QUEUE;
	ksig.info.si_int = 99;
	KTEST_ASSERT_EQ(t, x64_setup_rt_frame(&ksig, &regs), 0);

	unsigned long frame = regs.sp;
	// At function entry the x86-64 ABI wants sp + 8 to be a multiple of 16, as after a call
	// instruction has pushed a return address.
	KTEST_EXPECT_EQ(t, (frame + 8) % 16, 0ul);
	// The 128 bytes below the interrupted stack pointer are the ABI's red zone. Code may keep live
	// data there, so the frame must end beneath it.
	KTEST_EXPECT(t, frame + sizeof(struct rt_sigframe) <= orig.sp - 128);
	KTEST_EXPECT_EQ(t, regs.ip, (unsigned long)dummy_handler);
	// The handler's three arguments travel in di, si and dx: the signal, the address of the info
	// and the address of the context, the last two inside the frame.
	KTEST_EXPECT_EQ(t, regs.di, (unsigned long)SIGUSR1);
	KTEST_EXPECT_EQ(t, regs.si, frame + offsetof(struct rt_sigframe, info));
	KTEST_EXPECT_EQ(t, regs.dx, frame + offsetof(struct rt_sigframe, uc));
	KTEST_EXPECT_EQ(t, regs.ax, 0ul);

	struct rt_sigframe f;
	KTEST_ASSERT_EQ(t, copy_from_user(&f, (void __user *)frame, sizeof(f)), 0ul);
	KTEST_EXPECT_EQ(t, (unsigned long)f.pretcode, (unsigned long)dummy_restorer);
	KTEST_EXPECT_EQ(t, f.uc.uc_sigmask, sigmask(SIGUSR2));
	KTEST_EXPECT_EQ(t, f.uc.uc_mcontext.oldmask, sigmask(SIGUSR2));
	KTEST_EXPECT_EQ(t, f.uc.uc_mcontext.ip, orig.ip);
	KTEST_EXPECT_EQ(t, f.uc.uc_mcontext.bx, orig.bx);
	KTEST_EXPECT_EQ(t, f.uc.uc_flags & (UC_SIGCONTEXT_SS | UC_STRICT_RESTORE_SS),
			(unsigned long)(UC_SIGCONTEXT_SS | UC_STRICT_RESTORE_SS));
	KTEST_EXPECT_EQ(t, f.uc.uc_stack.ss_flags, SS_DISABLE);
	KTEST_EXPECT_EQ(t, f.info.si_int, 99);
	// Index 31 covers bytes 124 to 127 of the record, past the 48 the kernel keeps, so it shows
	// that delivery zeroes the tail too.
	KTEST_EXPECT_EQ(t, f.info._si_pad[31], 0);
	KTEST_EXPECT(t, f.uc.uc_mcontext.fpstate > frame + sizeof(f));
	// The XSAVE instructions need their save area aligned to 64 bytes.
	KTEST_EXPECT_EQ(t, f.uc.uc_mcontext.fpstate % 64, 0ul);

	/* What the handler would do: block more, change a register, return. */
	set_current_blocked(&mask);
	sigaddset(&current->blocked, SIGTERM);
	// The handler's return instruction pops the eight-byte pretcode, so the restorer enters the
	// kernel with sp at frame + 8. rt_sigreturn works back from there to the frame.
	regs.sp = frame + 8;
	// Any value other than -1 serves to show that the return resets it; otherwise the restored
	// registers could be taken for a system call to restart.
	regs.orig_ax = 15;
	long ret = __x64_sys_rt_sigreturn(&regs);
	// The result of a system call is written to ax, so rt_sigreturn has to return the saved ax or
	// the restored value would be lost.
	KTEST_EXPECT_EQ(t, (unsigned long)ret, orig.ax);
	for (int i = 0; i < 16; i++)
		KTEST_EXPECT_EQ(t, *pt_regs_nr(&regs, i), *pt_regs_nr(&orig, i));
	KTEST_EXPECT_EQ(t, regs.ip, orig.ip);
	KTEST_EXPECT_EQ(t, regs.sp, orig.sp);
	KTEST_EXPECT_EQ(t, regs.flags, orig.flags);
	KTEST_EXPECT_EQ(t, regs.orig_ax, -1UL);
	KTEST_EXPECT_EQ(t, current->blocked.sig, sigmask(SIGUSR2));
	// A frame that cannot be restored ends in a forced signal, so nothing pending means it was
	// accepted.
	KTEST_EXPECT(t, !signal_pending(current));
}

KTEST(signal_frame, rt_sigreturn_gives_back_what_delivery_saved)
{
	UserCase c = {t};

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(frame_round_trip, &c));
}


/* --- Restartable sequences --- */

namespace rseq_ktest {

// Has to match in two places: the value given at registration and the word stored just before a
// section's abort handler.
constexpr u32 SIG = 0x53053053;

// Passes the arguments the way the system call reads them: area, length, flags and signature in
// di, si, dx and r10.
static long rseq_call(unsigned long area, u32 len, int flags, u32 sig)
{
	struct pt_regs regs = {};

	regs.di = area;
	regs.si = len;
	regs.dx = (unsigned long)flags;
	regs.r10 = sig;
	return __x64_sys_rseq(&regs);
}

static void registration(struct mm_struct *, void *arg)
{
	struct ktest *t = ((UserCase *)arg)->t;
	unsigned long page = map_page();

	KTEST_ASSERT(t, !IS_ERR_VALUE(page));
	// One fault per call: an area that is not 32-byte aligned, a length that is too short, and an
	// unknown flag.
	KTEST_EXPECT_EQ(t, rseq_call(page + 16, 32, 0, SIG), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, rseq_call(page, 28, 0, SIG), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, rseq_call(page, 32, 2, SIG), (long)-EINVAL);

	/* A stale descriptor in the memory is cleared on registration. */
	u64 garbage = 0xdead0000beefUL, cs;
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(page + 8), &garbage, sizeof(garbage)), 0ul);
	KTEST_ASSERT_EQ(t, rseq_call(page, 32, 0, SIG), 0L);
	KTEST_ASSERT_EQ(t, copy_from_user(&cs, (void __user *)(page + 8), sizeof(cs)), 0ul);
	KTEST_EXPECT_EQ(t, cs, 0ul);

	// The errors tell repeated registrations apart: the same arguments give -EBUSY, another
	// signature -EPERM, another address -EINVAL.
	KTEST_EXPECT_EQ(t, rseq_call(page, 32, 0, SIG), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, rseq_call(page, 32, 0, SIG + 1), (long)-EPERM);
	KTEST_EXPECT_EQ(t, rseq_call(page + 32, 32, 0, SIG), (long)-EINVAL);

	// Unregistering must repeat the registered length and signature. After both refusals the area
	// must still be registered.
	KTEST_EXPECT_EQ(t, rseq_call(page, 64, RSEQ_FLAG_UNREGISTER, SIG), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, rseq_call(page, 32, RSEQ_FLAG_UNREGISTER, SIG + 1), (long)-EPERM);
	KTEST_EXPECT(t, current->rseq == (struct rseq __user *)page);
	KTEST_EXPECT_EQ(t, rseq_call(page, 32, RSEQ_FLAG_UNREGISTER, SIG), 0L);
	KTEST_EXPECT(t, current->rseq == nullptr);
	// Offset 4 holds cpu_id. It is reset on unregistering so that user code reading the old area
	// does not take a stale CPU number for a current one.
	s32 cpu_id;
	KTEST_ASSERT_EQ(t, copy_from_user(&cpu_id, (void __user *)(page + 4), sizeof(cpu_id)), 0ul);
	KTEST_EXPECT_EQ(t, cpu_id, RSEQ_CPU_ID_UNINITIALIZED);
	// Drops resume work the calls may have asked for, since no registered area is left for it to
	// update.
	clear_thread_flag(TF_NOTIFY_RESUME);
}

KTEST(rseq, registration_rules)
{
	UserCase c = {t};

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(registration, &c));
}

/* A section interrupted by an event moves to its abort handler; without an
 * event, or outside it, the thread goes on where it was. */
/* A user thread on its way back to user mode holds a concurrency ID; a
 * kernel thread borrowing an address space holds none until given one, as
 * exec gives it. */
struct HoldsCid {
	HoldsCid() { sched_mm_cid_after_execve(current); }
	~HoldsCid() { sched_mm_cid_before_execve(current); }
};

static void abort_section(struct mm_struct *, void *arg)
{
	struct ktest *t = ((UserCase *)arg)->t;
	// Has to cover each __rseq_handle_notify_resume call below, because those run as if the thread
	// were returning to user mode.
	HoldsCid cid;
	unsigned long page = map_page();

	KTEST_ASSERT(t, !IS_ERR_VALUE(page));
	// Places in the page do not overlap: the area takes the first 32 bytes, the descriptor starts
	// at 0x40, the signature at 0x100 just before the abort handler, and the section covers 0x200
	// to 0x20f.
	const unsigned long desc = page + 0x40, start = page + 0x200, abort_ip = page + 0x104;
	struct rseq_cs cs = {0, 0, start, 0x10, abort_ip};
	u32 sig = SIG;
	u64 cs_ptr = desc;
	struct rseq area;

	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)desc, &cs, sizeof(cs)), 0ul);
	// The kernel moves a thread to the abort address only if the four bytes before it hold the
	// registered signature.
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(abort_ip - 4), &sig, sizeof(sig)), 0ul);
	KTEST_ASSERT_EQ(t, rseq_call(page, 32, 0, SIG), 0L);

	// Inside the section, start + 8 stays put without an event and goes to abort_ip with one. The
	// address start + 0x10 is the first past the section and start - 1 the last before it, so both
	// stay, but the descriptor pointer is cleared because it no longer applies.
	const struct {
		unsigned long ip, events;
		unsigned long want_ip;
		bool cs_cleared;
	} cases[] = {
		{start + 8, 0, start + 8, false},
		{start + 8, RSEQ_EVENT_PREEMPT, abort_ip, true},
		{start + 0x10, RSEQ_EVENT_SIGNAL, start + 0x10, true},
		{start - 1, RSEQ_EVENT_MIGRATE, start - 1, true},
	};
	for (const auto &c : cases) {
		struct pt_regs regs = {};

		// Written again for each case, since the handler clears the pointer in three of the four.
		KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(page + 8), &cs_ptr, sizeof(cs_ptr)), 0ul);
		regs.ip = c.ip;
		// Sets the event by hand instead of waiting for a real preemption, signal or migration.
		current->rseq_event_mask = c.events;
		__rseq_handle_notify_resume(nullptr, &regs);
		KTEST_EXPECT_EQ(t, regs.ip, c.want_ip);
		KTEST_ASSERT_EQ(t, copy_from_user(&area, (void __user *)page, sizeof(area)), 0ul);
		KTEST_EXPECT_EQ(t, area.rseq_cs, c.cs_cleared ? 0ul : desc);
		KTEST_EXPECT_EQ(t, area.cpu_id, area.cpu_id_start);
		KTEST_EXPECT(t, area.cpu_id < nr_cpu_ids);
	}
	// An unusable area or descriptor would have ended in a forced signal, so this confirms that
	// each case was handled normally.
	KTEST_EXPECT(t, !signal_pending(current));
	KTEST_EXPECT_EQ(t, rseq_call(page, 32, RSEQ_FLAG_UNREGISTER, SIG), 0L);
	current->rseq_event_mask = 0;
	clear_thread_flag(TF_NOTIFY_RESUME);
}

KTEST(rseq, interrupted_section_moves_to_its_abort_handler)
{
	UserCase c = {t};

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(abort_section, &c));
}

} // namespace rseq_ktest

} // namespace signal_calls_ktest
