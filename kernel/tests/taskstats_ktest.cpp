// In-kernel tests of the figures task statistics report: the memory
// integrals move only after a tick of CPU time and never without an
// address space, the integral units wrap as the counters do, a kernel
// thread reports no peak sizes, a start time before the epoch reads 0,
// and delay sums that overflow read 0 with their counts kept.
#include <korvu/delayacct.h>
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/taskstats.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/taskstats.h>

namespace taskstats_ktest {

constexpr u64 TICK_NS = 4000000;
constexpr long RSS_PAGES = 10;
constexpr unsigned long VM_PAGES = 100;

struct integral_step {
	u64 cputime;		   /* the thread's utime + stime */
	u64 timexpd, rss, vm;	   /* the integrals after the update */
};

/* Each step runs on the previous one's result. */
const struct integral_step steps[] = {
	{TICK_NS - 1, 0, 0, 0},
	{TICK_NS, TICK_NS, (TICK_NS * RSS_PAGES) >> 10, (TICK_NS * VM_PAGES) >> 10},
	{2 * TICK_NS - 1, TICK_NS, (TICK_NS * RSS_PAGES) >> 10, (TICK_NS * VM_PAGES) >> 10},
	{3 * TICK_NS, 3 * TICK_NS, ((TICK_NS * RSS_PAGES) >> 10) + ((2 * TICK_NS * RSS_PAGES) >> 10),
	 ((TICK_NS * VM_PAGES) >> 10) + ((2 * TICK_NS * VM_PAGES) >> 10)},
};

struct integral_result {
	u64 timexpd[ARRAY_SIZE(steps)], rss[ARRAY_SIZE(steps)], vm[ARRAY_SIZE(steps)];
	struct taskstats stats;
};

/* Runs in a kernel thread on a fresh address space that the test sizes
 * by hand (and puts back before it is torn down). */
static void integrate(struct mm_struct *mm, void *arg)
{
	auto *r = (struct integral_result *)arg;
	struct task_struct *tsk = current;
	unsigned long flags;

	add_mm_counter(mm, MM_ANONPAGES, RSS_PAGES);
	mm->total_vm = VM_PAGES;
	/* The tick charges the running thread its real time and moves the
	 * integrals too: none may come between the steps. */
	local_irq_save(flags);
	acct_clear_integrals(tsk);
	for (size_t i = 0; i < ARRAY_SIZE(steps); i++) {
		tsk->utime = steps[i].cputime / 2;
		tsk->stime = steps[i].cputime - tsk->utime;
		acct_account_cputime(tsk);
		r->timexpd[i] = tsk->acct_timexpd;
		r->rss[i] = tsk->acct_rss_mem1;
		r->vm[i] = tsk->acct_vm_mem1;
	}
	local_irq_restore(flags);
	/* Sized back to nothing first, so that a tick now moves no integral. */
	add_mm_counter(mm, MM_ANONPAGES, -RSS_PAGES);
	mm->total_vm = 0;
	/* The thread is a kernel thread even with an address space borrowed:
	 * no peak sizes. */
	tsk->acct_rss_mem1 = 1024000;
	tsk->acct_vm_mem1 = 1ULL << 62;
	memset(&r->stats, 0, sizeof(r->stats));
	xacct_add_tsk(&r->stats, tsk);
}

KTEST(taskstats, integrals_move_after_a_tick_of_cpu_time)
{
	struct integral_result r = {};

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(integrate, &r));
	for (size_t i = 0; i < ARRAY_SIZE(steps); i++) {
		KTEST_EXPECT_EQ(t, r.timexpd[i], steps[i].timexpd);
		KTEST_EXPECT_EQ(t, r.rss[i], steps[i].rss);
		KTEST_EXPECT_EQ(t, r.vm[i], steps[i].vm);
	}
	/* 1,024,000 x 4096 / 1,024,000; 2^62 x 4096 wraps to 0. */
	KTEST_EXPECT_EQ(t, r.stats.coremem, 4096ULL);
	KTEST_EXPECT_EQ(t, r.stats.virtmem, 0ULL);
	KTEST_EXPECT_EQ(t, r.stats.hiwater_rss, 0ULL);
	KTEST_EXPECT_EQ(t, r.stats.hiwater_vm, 0ULL);
}

KTEST(taskstats, no_address_space_no_integrals)
{
	struct task_struct *tsk = current;
	u64 utime = tsk->utime, stime = tsk->stime;

	KTEST_ASSERT(t, !tsk->mm);
	acct_clear_integrals(tsk);
	tsk->utime += 100 * TICK_NS;
	acct_account_cputime(tsk);
	acct_update_integrals(tsk);
	KTEST_EXPECT_EQ(t, tsk->acct_timexpd, 0ULL);
	KTEST_EXPECT_EQ(t, tsk->acct_rss_mem1, 0ULL);
	KTEST_EXPECT_EQ(t, tsk->acct_vm_mem1, 0ULL);
	tsk->utime = utime;
	tsk->stime = stime;
}

KTEST(taskstats, a_start_before_the_epoch_reads_zero)
{
	struct task_struct *tsk = current;
	u64 start = tsk->start_time;
	struct taskstats ts = {};

	/* A start that the elapsed time puts centuries before the epoch. */
	tsk->start_time = start + (1ULL << 63);
	bacct_add_tsk(&init_user_ns, &init_pid_ns, &ts, tsk);
	tsk->start_time = start;
	KTEST_EXPECT_EQ(t, ts.ac_btime, 0U);
	KTEST_EXPECT(t, (s64)ts.ac_btime64 < 0);

	memset(&ts, 0, sizeof(ts));
	bacct_add_tsk(&init_user_ns, &init_pid_ns, &ts, tsk);
	KTEST_EXPECT(t, ts.ac_btime > 1700000000U);
	KTEST_EXPECT_EQ(t, ts.ac_btime64, (u64)ts.ac_btime);
	KTEST_EXPECT_EQ(t, ts.ac_pid, (u32)tsk->pid);
	KTEST_EXPECT_EQ(t, ts.ac_ppid, (u32)task_tgid_nr(tsk->real_parent));
	KTEST_EXPECT(t, strcmp(ts.ac_comm, tsk->comm) == 0);
}

KTEST(taskstats, overflowing_sums_read_zero_and_keep_their_counts)
{
	struct task_struct *tsk = current;
	struct task_delay_info *saved = tsk->delays;
	struct taskstats ts = {};

	tsk->delays = nullptr;
	__delayacct_tsk_init(tsk);
	KTEST_ASSERT(t, tsk->delays);
	tsk->delays->blkio_delay = ~0ULL - 5;
	tsk->delays->blkio_count = 2;
	tsk->delays->swapin_delay = 7;
	tsk->delays->swapin_count = 1;
	ts.blkio_delay_total = 10;
	ts.blkio_count = 1;
	ts.swapin_delay_total = 3;
	/* Signed totals: past 2^63 - 1 they read 0 as well. */
	ts.cpu_run_virtual_total = (1ULL << 63) - 1;
	delayacct_add_tsk(&ts, tsk);
	delayacct_tsk_free(tsk);
	tsk->delays = saved;

	KTEST_EXPECT_EQ(t, ts.blkio_delay_total, 0ULL);
	KTEST_EXPECT_EQ(t, ts.blkio_count, 3ULL);
	KTEST_EXPECT_EQ(t, ts.swapin_delay_total, 10ULL);
	KTEST_EXPECT_EQ(t, ts.swapin_count, 1ULL);
	KTEST_EXPECT_EQ(t, ts.cpu_run_virtual_total, 0ULL);
	KTEST_EXPECT(t, ts.cpu_count >= 1);

	/* Without a record only the processor figures are added. */
	struct taskstats bare = {};
	tsk->delays = nullptr;
	delayacct_add_tsk(&bare, tsk);
	tsk->delays = saved;
	KTEST_EXPECT(t, bare.cpu_run_virtual_total > 0);
	KTEST_EXPECT_EQ(t, bare.blkio_count, 0ULL);
}

} // namespace taskstats_ktest
