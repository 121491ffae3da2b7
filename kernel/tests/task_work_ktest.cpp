// In-kernel tests of task work: the order items run in, cancelling, the
// end-of-life marker, and waking a sleeping target.
#include <korvu/completion.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/task_work.h>

namespace task_work_ktest {

/* A work item that writes its letter to a shared trace when it runs. */
struct Item {
	struct callback_head cb;
	char letter;
};

struct Trace {
	char seq[16];
	int n;
};

static Trace trace;
static struct callback_head late;

static void note(struct callback_head *cb)
{
	auto *it = container_of(cb, Item, cb);

	if (trace.n < (int)sizeof(trace.seq) - 1)
		trace.seq[trace.n++] = it->letter;
}

static void note_late(struct callback_head *cb) { trace.seq[trace.n++] = '+'; }

/* Adds a work item from inside a running one. */
static void add_late(struct callback_head *cb)
{
	note(cb);
	init_task_work(&late, note_late);
	task_work_add(current, &late, TWA_NONE);
}

static void other_func(struct callback_head *cb) { note(cb); }

/* What the exiting thread below saw. */
struct ExitRun {
	int add_before;
	int add_after;
	char seq[8];
	struct completion done;
};

static int exiting_thread(void *arg)
{
	auto *r = (ExitRun *)arg;
	Item a = {.cb = {nullptr, note}, .letter = 'x'};
	Item b = {.cb = {nullptr, note}, .letter = 'y'};

	trace = {};
	r->add_before = task_work_add(current, &a.cb, TWA_NONE);
	/* The final run of an exiting task: it runs what is there and then
	 * closes the list. */
	current->flags |= PF_EXITING;
	task_work_run();
	r->add_after = task_work_add(current, &b.cb, TWA_NONE);
	task_work_run();
	current->flags &= ~PF_EXITING;
	memcpy(r->seq, trace.seq, sizeof(r->seq));
	complete(&r->done);
	return 0;
}

/* Sleeps interruptibly until it has work, then runs it. */
struct Sleeper {
	struct completion ran;
	bool woke;
};

static void sleeper_done(struct callback_head *cb) {}

static int sleeper_thread(void *arg)
{
	auto *s = (Sleeper *)arg;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (task_work_pending(current)) {
			__set_current_state(TASK_RUNNING);
			s->woke = true;
			task_work_run();
			clear_thread_flag(TF_NOTIFY_SIGNAL);
			complete(&s->ran);
			continue;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

} // namespace task_work_ktest

using namespace task_work_ktest;

KTEST(task_work, runs_newest_first_then_what_the_items_added)
{
	Item a = {.cb = {nullptr, note}, .letter = 'A'};
	Item b = {.cb = {nullptr, add_late}, .letter = 'B'};
	Item c = {.cb = {nullptr, note}, .letter = 'C'};

	Item *items[] = {&a, &b, &c};

	trace = {};
	for (Item *it : items)
		KTEST_EXPECT_EQ(t, task_work_add(current, &it->cb, TWA_NONE), 0);
	KTEST_EXPECT(t, task_work_pending(current));
	task_work_run();
	KTEST_EXPECT_STREQ(t, trace.seq, "CBA+");
	KTEST_EXPECT(t, !task_work_pending(current));
}

KTEST(task_work, cancelled_items_do_not_run)
{
	Item a = {.cb = {nullptr, note}, .letter = 'A'};
	Item b = {.cb = {nullptr, note}, .letter = 'B'};
	Item c = {.cb = {nullptr, other_func}, .letter = 'C'};
	Item d = {.cb = {nullptr, note}, .letter = 'D'};

	Item *items[] = {&a, &b, &c, &d};

	trace = {};
	for (Item *it : items)
		KTEST_EXPECT_EQ(t, task_work_add(current, &it->cb, TWA_NONE), 0);
	/* The head, an inner item, and one found by its function. */
	KTEST_EXPECT(t, task_work_cancel(current, &d.cb));
	KTEST_EXPECT(t, task_work_cancel(current, &b.cb));
	KTEST_EXPECT(t, task_work_cancel_func(current, other_func) == &c.cb);
	/* Gone already, or never added. */
	KTEST_EXPECT(t, !task_work_cancel(current, &b.cb));
	KTEST_EXPECT(t, task_work_cancel_func(current, other_func) == nullptr);
	task_work_run();
	KTEST_EXPECT_STREQ(t, trace.seq, "A");
	/* Nothing left to cancel once the list ran. */
	KTEST_EXPECT(t, !task_work_cancel(current, &a.cb));
}

KTEST(task_work, nmi_mode_is_for_the_current_task_only)
{
	ktest_expect_warnings(t, 1); /* NMI mode asked for another task */
	struct task_struct *other = kthread_run(sleeper_thread, nullptr, "ktest_tw_nmi");
	Item a = {.cb = {nullptr, note}, .letter = 'A'};

	KTEST_ASSERT(t, !IS_ERR(other));
	KTEST_EXPECT_EQ(t, task_work_add(other, &a.cb, TWA_NMI_CURRENT), -EINVAL);
	KTEST_EXPECT(t, !task_work_pending(other));
	kthread_stop(other);
}

KTEST(task_work, an_exited_task_takes_no_more_work)
{
	ExitRun r = {};
	struct task_struct *k;

	init_completion(&r.done);
	k = kthread_run(exiting_thread, &r, "ktest_tw_exit");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&r.done);
	KTEST_EXPECT_EQ(t, r.add_before, 0);
	KTEST_EXPECT_EQ(t, r.add_after, -ESRCH);
	KTEST_EXPECT_STREQ(t, r.seq, "x");
}

KTEST(task_work, signal_mode_wakes_an_interruptible_sleeper)
{
	Sleeper s = {};
	struct callback_head cb = {nullptr, sleeper_done};
	struct task_struct *k;

	init_completion(&s.ran);
	k = kthread_run(sleeper_thread, &s, "ktest_tw_sleep");
	KTEST_ASSERT(t, !IS_ERR(k));
	while (!wait_task_inactive(k, TASK_INTERRUPTIBLE))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, task_work_add(k, &cb, TWA_SIGNAL), 0);
	KTEST_EXPECT(t, test_tsk_thread_flag(k, TF_NOTIFY_SIGNAL));
	KTEST_EXPECT_NE(t, wait_for_completion_timeout(&s.ran, 5 * HZ), 0UL);
	KTEST_EXPECT(t, s.woke);
	kthread_stop(k);
}
