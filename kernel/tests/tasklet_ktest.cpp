// In-kernel tests of tasklets: each case schedules with bottom halves
// disabled, so that nothing runs before the case says so, and lets them
// run by enabling bottom halves again (or by waiting for ksoftirqd).
#include <korvu/bottom_half.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>

namespace tasklet_ktest {

/* What one test tasklet saw. */
struct Probe {
	struct tasklet_struct t;
	int runs;
	int reschedule; /* times it schedules itself again */
	bool in_softirq;
	bool sched_clear; /* SCHED was clear while it ran */
	bool run_set;	  /* and RUN set */
	char name;
};

/* The order tasklets ran in, by name. */
static char order[16];
static unsigned int order_len;

static void probe_callback(struct tasklet_struct *t)
{
	Probe *p = container_of(t, Probe, t);

	p->runs++;
	p->in_softirq = in_serving_softirq();
	p->sched_clear = !test_bit(TASKLET_STATE_SCHED, &t->state);
	p->run_set = test_bit(TASKLET_STATE_RUN, &t->state);
	if (order_len < sizeof(order) - 1)
		order[order_len++] = p->name;
	if (p->reschedule > 0) {
		p->reschedule--;
		tasklet_schedule(t);
	}
}

static void probe_init(Probe *p, char name)
{
	*p = {};
	p->name = name;
	tasklet_setup(&p->t, probe_callback);
}

static void order_reset(void)
{
	order_len = 0;
	order[0] = 0;
}

/* Waits up to a second for the tasklet to have run n times, then a few
 * ticks more, so that a surplus run shows. */
static int runs_after_wait(Probe *p, int n)
{
	for (int i = 0; i < HZ && READ_ONCE(p->runs) < n; i++)
		schedule_timeout_uninterruptible(1);
	schedule_timeout_uninterruptible(3);
	return READ_ONCE(p->runs);
}

/* For runs that must not come: the count after a few ticks. */
static int runs_a_little_later(Probe *p)
{
	schedule_timeout_uninterruptible(5);
	return READ_ONCE(p->runs);
}

/* The func form: data reaches the function. */
static unsigned long func_data;
static void func_form(unsigned long data) { func_data = data; }

} // namespace tasklet_ktest

using namespace tasklet_ktest;

KTEST(tasklet, scheduled_twice_runs_once_in_softirq)
{
	Probe p;

	probe_init(&p, 'a');
	local_bh_disable();
	tasklet_schedule(&p.t);
	tasklet_schedule(&p.t);
	KTEST_EXPECT(t, test_bit(TASKLET_STATE_SCHED, &p.t.state));
	KTEST_EXPECT_EQ(t, p.runs, 0);
	local_bh_enable();

	KTEST_EXPECT_EQ(t, runs_after_wait(&p, 1), 1);
	KTEST_EXPECT(t, p.in_softirq);
	KTEST_EXPECT(t, p.sched_clear);
	KTEST_EXPECT(t, p.run_set);
	KTEST_EXPECT_EQ(t, p.t.state, 0UL);
	tasklet_kill(&p.t);
}

KTEST(tasklet, func_form_gets_its_data)
{
	struct tasklet_struct ts;

	func_data = 0;
	tasklet_init(&ts, func_form, 0x5eed);
	local_bh_disable();
	tasklet_schedule(&ts);
	local_bh_enable();
	for (int i = 0; i < HZ && READ_ONCE(func_data) != 0x5eed; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, func_data, 0x5eedUL);
	tasklet_kill(&ts);
}

KTEST(tasklet, high_priority_runs_before_normal)
{
	Probe normal, hi;

	probe_init(&normal, 'n');
	probe_init(&hi, 'h');
	order_reset();
	local_bh_disable();
	tasklet_schedule(&normal.t);
	tasklet_hi_schedule(&hi.t);
	local_bh_enable();

	runs_after_wait(&normal, 1);
	runs_after_wait(&hi, 1);
	order[order_len] = 0;
	KTEST_EXPECT_STREQ(t, order, "hn");
	tasklet_kill(&normal.t);
	tasklet_kill(&hi.t);
}

KTEST(tasklet, same_kind_runs_in_scheduling_order)
{
	Probe a, b, c;

	probe_init(&a, 'a');
	probe_init(&b, 'b');
	probe_init(&c, 'c');
	order_reset();
	local_bh_disable();
	tasklet_schedule(&b.t);
	tasklet_schedule(&a.t);
	tasklet_schedule(&c.t);
	tasklet_schedule(&b.t);
	local_bh_enable();

	runs_after_wait(&a, 1);
	runs_after_wait(&b, 1);
	runs_after_wait(&c, 1);
	order[order_len] = 0;
	KTEST_EXPECT_STREQ(t, order, "bac");
	tasklet_kill(&a.t);
	tasklet_kill(&b.t);
	tasklet_kill(&c.t);
}

KTEST(tasklet, disabled_runs_once_after_enable)
{
	Probe p;

	probe_init(&p, 'd');
	tasklet_disable(&p.t);
	tasklet_disable(&p.t);
	local_bh_disable();
	tasklet_schedule(&p.t);
	tasklet_schedule(&p.t);
	local_bh_enable();

	/* It circulates, still scheduled, while any disable is left. */
	KTEST_EXPECT_EQ(t, runs_a_little_later(&p), 0);
	KTEST_EXPECT(t, test_bit(TASKLET_STATE_SCHED, &p.t.state));
	tasklet_enable(&p.t);
	KTEST_EXPECT_EQ(t, runs_a_little_later(&p), 0);
	tasklet_enable(&p.t);
	KTEST_EXPECT_EQ(t, runs_after_wait(&p, 1), 1);
	KTEST_EXPECT_EQ(t, p.t.state, 0UL);
	tasklet_kill(&p.t);
}

KTEST(tasklet, rescheduled_from_its_callback_runs_again)
{
	Probe p;

	probe_init(&p, 'r');
	p.reschedule = 2;
	local_bh_disable();
	tasklet_schedule(&p.t);
	local_bh_enable();

	KTEST_EXPECT_EQ(t, runs_after_wait(&p, 3), 3);
	KTEST_EXPECT_EQ(t, p.reschedule, 0);
	KTEST_EXPECT_EQ(t, p.t.state, 0UL);
	tasklet_kill(&p.t);
}

/* Scheduled from task context with bottom halves enabled, the tasklet waits
 * for ksoftirqd; the kill waits for that run, and for the runs it
 * schedules from its callback, and leaves it idle. */
KTEST(tasklet, kill_while_scheduled_waits_for_every_run)
{
	static const int reschedules[] = {0, 1, 4};

	for (int n : reschedules) {
		Probe p;

		probe_init(&p, 'k');
		p.reschedule = n;
		tasklet_schedule(&p.t);
		tasklet_kill(&p.t);
		KTEST_EXPECT_EQ(t, p.runs, n + 1);
		KTEST_EXPECT_EQ(t, p.t.state, 0UL);
		KTEST_EXPECT_EQ(t, runs_a_little_later(&p), n + 1);

		/* Killed is idle, not dead: it can be scheduled again. */
		tasklet_schedule(&p.t);
		KTEST_EXPECT_EQ(t, runs_after_wait(&p, n + 2), n + 2);
		tasklet_kill(&p.t);
	}
}

KTEST(tasklet, kill_of_an_idle_tasklet_returns_at_once)
{
	Probe p;

	probe_init(&p, 'i');
	tasklet_kill(&p.t);
	KTEST_EXPECT_EQ(t, p.t.state, 0UL);
	KTEST_EXPECT_EQ(t, p.runs, 0);
}
