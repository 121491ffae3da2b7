// In-kernel tests of reading another task's system call and of asking
// whether the caller alone uses its address space.
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/thread_info.h>
#include <korvu/atomic.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>

namespace syscall_ktest {

static int sleeper(void *arg)
{
	while (!kthread_should_stop())
		schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
	return 0;
}

static int spinner(void *arg)
{
	atomic_t *go = (atomic_t *)arg;

	atomic_set(go, 1);
	/* Runnable throughout; giving way keeps a processor it shares with
	 * the test from being held without pre-emption. */
	while (atomic_read(go) == 1)
		cond_resched();
	return 0;
}

/* Waits until k sleeps off its processor. */
static bool wait_asleep(struct task_struct *k)
{
	for (int i = 0; i < 1000; i++) {
		if (READ_ONCE(k->__state) == TASK_INTERRUPTIBLE && wait_task_inactive(k, TASK_INTERRUPTIBLE))
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

KTEST(syscall_info, blocked_task_in_both_orders)
{
	struct task_struct *k = kthread_run(sleeper, nullptr, "syscall_ktest");
	struct syscall_info info;

	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT(t, wait_asleep(k));
	/* A kernel thread never returns to user mode, so its saved user
	 * registers may stand for a call. */
	struct pt_regs *regs = task_pt_regs(k), saved = *regs;
	regs->orig_ax = 42;
	regs->sp = 0x7ffd0000;
	regs->ip = 0x401000;
	regs->di = 1;
	regs->si = 2;
	regs->dx = 3;
	regs->r10 = 4;
	regs->r8 = 5;
	regs->r9 = 6;
	regs->bx = 11;
	regs->cx = 12;
	regs->bp = 16;
	KTEST_ASSERT_EQ(t, task_current_syscall(k, &info), 0);
	KTEST_EXPECT_EQ(t, info.data.nr, 42);
	KTEST_EXPECT_EQ(t, info.sp, 0x7ffd0000ULL);
	KTEST_EXPECT_EQ(t, info.data.instruction_pointer, 0x401000ULL);
	const u64 native[6] = {1, 2, 3, 4, 5, 6};
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, info.data.args[i], native[i]);

	/* A 32-bit call: bx, cx, dx, si, di, bp. */
	task_thread_info(k)->status |= TS_COMPAT;
	KTEST_ASSERT_EQ(t, task_current_syscall(k, &info), 0);
	task_thread_info(k)->status &= ~TS_COMPAT;
	const u64 compat[6] = {11, 12, 3, 2, 1, 16};
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, info.data.args[i], compat[i]);

	/* Not in a call: no arguments. */
	regs->orig_ax = (unsigned long)-1;
	KTEST_ASSERT_EQ(t, task_current_syscall(k, &info), 0);
	KTEST_EXPECT_EQ(t, info.data.nr, -1);
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, info.data.args[i], 0ULL);
	KTEST_EXPECT_EQ(t, info.sp, 0x7ffd0000ULL);
	*regs = saved;
	kthread_stop(k);
}

KTEST(syscall_info, running_task_is_refused)
{
	atomic_t go = ATOMIC_INIT(0);
	struct syscall_info info;
	struct task_struct *k;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor to spin on");
	k = kthread_run(spinner, &go, "syscall_spin");
	KTEST_ASSERT(t, !IS_ERR(k));
	while (!atomic_read(&go))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, task_current_syscall(k, &info), -EAGAIN);
	atomic_set(&go, 2);
	kthread_stop(k);
}

KTEST(syscall_info, task_without_a_stack)
{
	struct syscall_info info;
	struct task_struct *k = kthread_create(sleeper, nullptr, "syscall_gone");

	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	wake_up_process(k);
	kthread_stop(k);
	/* The stack goes once the dead thread is switched away from. */
	for (int i = 0; i < 1000 && refcount_read(&k->stack_refcount); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_ASSERT_EQ(t, refcount_read(&k->stack_refcount), 0u);
	memset(&info, 0x5a, sizeof(info));
	KTEST_EXPECT_EQ(t, task_current_syscall(k, &info), 0);
	KTEST_EXPECT_EQ(t, info.data.nr, -1);
	KTEST_EXPECT_EQ(t, info.sp, 0ULL);
	KTEST_EXPECT_EQ(t, info.data.instruction_pointer, 0ULL);
	KTEST_EXPECT_EQ(t, info.data.arch, 0u);
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, info.data.args[i], 0ULL);
	put_task_struct(k);
}

struct SingleResult {
	bool alone, with_second_user;
};

static void ask(struct mm_struct *mm, void *arg)
{
	SingleResult *r = (SingleResult *)arg;

	r->alone = current_is_single_threaded();
	/* Another user of the memory that no process runs on (kernel
	 * threads do not count) leaves the caller alone in it. */
	mmget(mm);
	r->with_second_user = current_is_single_threaded();
	mmput(mm);
}

KTEST(syscall_info, borrowed_address_space_is_single_threaded)
{
	SingleResult r = {false, false};

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(ask, &r));
	KTEST_EXPECT(t, r.alone);
	KTEST_EXPECT(t, r.with_second_user);
}

} // namespace syscall_ktest
