// In-kernel tests of delay accounting: each bracket adds its interval to
// its own kind alone, nested thrashing waits count once, intervals that
// are not positive are dropped, block-I/O ticks are hundredths of a
// second, and a task sleeping in I/O wait through the scheduler is charged
// for it while a plain sleep is not.
#include <korvu/completion.h>
#include <korvu/delayacct.h>
#include <korvu/err.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>

namespace delayacct_ktest {

/* Gives the calling thread a fresh record for one case, and puts its own
 * (if any) back afterwards. */
struct own_record {
	struct task_delay_info *saved;

	own_record() : saved(current->delays)
	{
		current->delays = nullptr;
		__delayacct_tsk_init(current);
	}
	~own_record()
	{
		delayacct_tsk_free(current);
		current->delays = saved;
	}
};

static void spin_ns(u64 ns)
{
	u64 start = local_clock();

	while (local_clock() - start < ns)
		cpu_relax();
}

struct bracket {
	const char *name;
	void (*start)(void);
	void (*end)(void);
	size_t delay, count;
};

static void thrashing_start(void)
{
	bool nested;

	__delayacct_thrashing_start(&nested);
}

static void thrashing_end(void)
{
	bool nested = false;

	__delayacct_thrashing_end(&nested);
}

static void blkio_end(void) { __delayacct_blkio_end(current); }

#define KIND(n, s, e) {#n, s, e, offsetof(struct task_delay_info, n##_delay), offsetof(struct task_delay_info, n##_count)}
static const struct bracket brackets[] = {
	KIND(blkio, __delayacct_blkio_start, blkio_end),
	KIND(swapin, __delayacct_swapin_start, __delayacct_swapin_end),
	KIND(freepages, __delayacct_freepages_start, __delayacct_freepages_end),
	KIND(thrashing, thrashing_start, thrashing_end),
	KIND(compact, __delayacct_compact_start, __delayacct_compact_end),
	KIND(wpcopy, __delayacct_wpcopy_start, __delayacct_wpcopy_end),
};
#undef KIND

static u64 field64(const struct task_delay_info *d, size_t off) { return *(const u64 *)((const char *)d + off); }
static u32 field32(const struct task_delay_info *d, size_t off) { return *(const u32 *)((const char *)d + off); }

KTEST(delayacct, each_bracket_adds_its_interval_to_its_own_kind)
{
	for (const struct bracket &b : brackets) {
		own_record r;
		struct task_delay_info *d = current->delays;
		KTEST_ASSERT(t, d);

		u64 before = local_clock();
		b.start();
		spin_ns(200000);
		b.end();
		u64 span = local_clock() - before;

		KTEST_EXPECT_EQ(t, field32(d, b.count), 1U);
		KTEST_EXPECT_GE(t, field64(d, b.delay), 200000ULL);
		KTEST_EXPECT_LE(t, field64(d, b.delay), span);
		for (const struct bracket &o : brackets) {
			if (&o == &b)
				continue;
			KTEST_EXPECT_EQ(t, field32(d, o.count), 0U);
			KTEST_EXPECT_EQ(t, field64(d, o.delay), 0ULL);
		}
		KTEST_EXPECT_EQ(t, d->irq_delay, 0ULL);
		KTEST_EXPECT_EQ(t, d->irq_count, 0U);
		if (t->failures) {
			pr_err("delayacct_ktest: the %s bracket\n", b.name);
			return;
		}
	}
}

KTEST(delayacct, an_end_before_its_start_is_dropped)
{
	own_record r;
	struct task_delay_info *d = current->delays;
	KTEST_ASSERT(t, d);

	/* A start stamped later than the end reads the clock, as one taken
	 * on a processor whose clock runs ahead would be. */
	d->swapin_start = local_clock() + 1000000000ULL;
	__delayacct_swapin_end();
	KTEST_EXPECT_EQ(t, d->swapin_count, 0U);
	KTEST_EXPECT_EQ(t, d->swapin_delay, 0ULL);
}

KTEST(delayacct, a_nested_thrashing_wait_counts_once)
{
	own_record r;
	struct task_delay_info *d = current->delays;
	bool outer, inner;
	KTEST_ASSERT(t, d);

	u64 before = local_clock();
	__delayacct_thrashing_start(&outer);
	spin_ns(100000);
	__delayacct_thrashing_start(&inner);
	spin_ns(100000);
	__delayacct_thrashing_end(&inner);
	KTEST_EXPECT(t, !outer);
	KTEST_EXPECT(t, inner);
	KTEST_EXPECT_EQ(t, d->thrashing_count, 0U);
	KTEST_EXPECT(t, current->in_thrashing);
	spin_ns(100000);
	__delayacct_thrashing_end(&outer);
	u64 span = local_clock() - before;

	KTEST_EXPECT_EQ(t, d->thrashing_count, 1U);
	KTEST_EXPECT_GE(t, d->thrashing_delay, 300000ULL);
	KTEST_EXPECT_LE(t, d->thrashing_delay, span);
	KTEST_EXPECT(t, !current->in_thrashing);
}

KTEST(delayacct, block_io_ticks_are_hundredths_of_a_second)
{
	static const struct {
		u64 ns, ticks;
	} cases[] = {
		{0, 0},
		{9999999, 0},
		{10000000, 1},
		{29999999, 2},
		{30000000, 3},
		{~0ULL, ~0ULL / 10000000},
	};
	own_record r;
	KTEST_ASSERT(t, current->delays);

	for (const auto &c : cases) {
		current->delays->blkio_delay = c.ns;
		KTEST_EXPECT_EQ(t, delayacct_blkio_ticks(current), c.ticks);
	}
}

struct sleeper {
	struct completion done;
	bool had_record;
	struct task_delay_info after_io, after_sleep;
};

static int sleep_twice(void *arg)
{
	struct sleeper *s = (struct sleeper *)arg;

	s->had_record = current->delays;
	if (s->had_record) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		io_schedule_timeout(msecs_to_jiffies(20) + 1);
		s->after_io = *current->delays;
		schedule_timeout_uninterruptible(msecs_to_jiffies(20) + 1);
		s->after_sleep = *current->delays;
	}
	complete(&s->done);
	return 0;
}

static bool run_sleeper(struct sleeper *s)
{
	init_completion(&s->done);
	struct task_struct *k = kthread_run(sleep_twice, s, "ktest_delayacct");
	if (IS_ERR(k))
		return false;
	wait_for_completion(&s->done);
	return true;
}

/* Switches accounting as the sysctl does, and back at the end. */
struct accounting_on {
	int was;

	accounting_on() : was(delayacct_on)
	{
		static_branch_enable(&delayacct_key);
		delayacct_on = 1;
	}
	~accounting_on()
	{
		if (!was) {
			delayacct_on = 0;
			static_branch_disable(&delayacct_key);
		}
	}
};

KTEST(delayacct, an_io_wait_is_charged_through_the_scheduler_and_a_sleep_is_not)
{
	struct sleeper s = {};
	{
		accounting_on on;
		KTEST_ASSERT(t, run_sleeper(&s));
	}
	KTEST_ASSERT(t, s.had_record);
	KTEST_EXPECT_EQ(t, s.after_io.blkio_count, 1U);
	/* Twenty milliseconds and a jiffy: at least one full jiffy less. */
	KTEST_EXPECT_GE(t, s.after_io.blkio_delay, 20000000ULL - jiffies64_to_nsecs(1));
	KTEST_EXPECT_EQ(t, s.after_sleep.blkio_count, 1U);
	KTEST_EXPECT_EQ(t, s.after_sleep.blkio_delay, s.after_io.blkio_delay);
	KTEST_EXPECT_EQ(t, s.after_sleep.irq_delay, 0ULL);

	if (!delayacct_on) {
		struct sleeper off = {};
		KTEST_ASSERT(t, run_sleeper(&off));
		KTEST_EXPECT(t, !off.had_record);
	}
}

} // namespace delayacct_ktest
