// In-kernel tests of the task freezer with a real kernel thread.
#include <korvu/freezer.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>

namespace freezer_ktest {

/* Sleeps freezably until stopped; kernel threads are created not
 * freezable and opt in. */
static int sleeper_fn(void *arg)
{
	if (arg)
		set_freezable();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* The freezing conditions, restored on every return. */
struct Conditions {
	Conditions(bool pm, bool nosig)
	{
		pm_freezing = pm;
		pm_nosig_freezing = nosig;
		freezer_active = pm || nosig;
	}
	~Conditions() { pm_freezing = pm_nosig_freezing = freezer_active = false; }
};

} // namespace freezer_ktest

using namespace freezer_ktest;

KTEST(freezer, kernel_threads_freeze_only_for_nosig)
{
	struct task_struct *k = kthread_run(sleeper_fn, (void *)1, "freezable");
	struct task_struct *nofreeze = kthread_run(sleeper_fn, nullptr, "nofreeze");

	KTEST_ASSERT(t, !IS_ERR(k) && !IS_ERR(nofreeze));
	while (!wait_task_inactive(k, TASK_INTERRUPTIBLE) || !wait_task_inactive(nofreeze, TASK_INTERRUPTIBLE))
		schedule_timeout_uninterruptible(1);
	{
		Conditions user_only(true, false);

		KTEST_EXPECT(t, !freezing(k));
		KTEST_EXPECT(t, !freeze_task(k));
		KTEST_EXPECT(t, !frozen(k));
	}
	{
		Conditions all(false, true);

		KTEST_EXPECT(t, freezing(k));
		KTEST_EXPECT(t, !freezing(nofreeze));
		KTEST_EXPECT(t, !freeze_task(nofreeze));
		KTEST_EXPECT(t, !frozen(nofreeze));
		/* Asleep in a freezable state: frozen at once, no wake-up. */
		KTEST_EXPECT(t, !freeze_task(k));
		KTEST_EXPECT(t, frozen(k));
		KTEST_EXPECT_EQ(t, k->saved_state, (unsigned)(TASK_INTERRUPTIBLE | TASK_FREEZABLE));
		KTEST_EXPECT_EQ(t, task_state_to_char(k), 'D');
		/* Thawing puts back exactly the old sleep, without a wake-up. */
		__thaw_task(k);
		KTEST_EXPECT_EQ(t, READ_ONCE(k->__state), (unsigned)(TASK_INTERRUPTIBLE | TASK_FREEZABLE));
		KTEST_EXPECT_EQ(t, k->saved_state, (unsigned)TASK_RUNNING);

		/* A wake-up meant for the old sleep, while frozen, is kept for
		 * after the thaw: the task stays frozen, then runs. */
		KTEST_EXPECT(t, !freeze_task(k));
		KTEST_EXPECT_EQ(t, wake_up_process(k), 1);
		KTEST_EXPECT(t, frozen(k));
		KTEST_EXPECT_EQ(t, k->saved_state, (unsigned)TASK_RUNNING);
		__thaw_task(k);
		KTEST_EXPECT(t, !frozen(k));
	}
	KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
	KTEST_EXPECT_EQ(t, kthread_stop(nofreeze), 0);
}
