// Pressure-stall arithmetic on made-up timelines: the states a CPU's task
// counts put in force, the time they accrue, the weighting of CPUs by
// their busy time, the decaying averages against their definition in
// floating point, and the growth of a trigger's window.
#include <gtest/gtest.h>

#include <cmath>

#include "../psi.h"

namespace psi_test {

namespace {

constexpr u64 NS = 1;
constexpr u64 MS = 1000000 * NS;
constexpr u64 SEC = 1000 * MS;
constexpr u64 PERIOD = 2 * SEC + SEC / HZ;

u32 bit(int s) { return 1u << s; }

struct states_case {
	const char *what;
	unsigned int tasks[NR_PSI_TASK_COUNTS]; // iowait, memstall, running, memstall-running
	bool oncpu, curr_memstall;
	u32 expect;
};

const states_case states_cases[] = {
	{ "idle", { 0, 0, 0, 0 }, false, false, 0 },
	{ "one task in I/O wait, nothing runnable",
	  { 1, 0, 0, 0 }, false, false, bit(PSI_IO_SOME) | bit(PSI_IO_FULL) | bit(PSI_NONIDLE) },
	{ "I/O wait beside a running task",
	  { 1, 0, 1, 0 }, true, false, bit(PSI_IO_SOME) | bit(PSI_NONIDLE) },
	{ "one task running", { 0, 0, 1, 0 }, true, false, bit(PSI_NONIDLE) },
	{ "two runnable, one running",
	  { 0, 0, 2, 0 }, true, false, bit(PSI_CPU_SOME) | bit(PSI_NONIDLE) },
	{ "runnable but another group runs",
	  { 0, 0, 1, 0 }, false, false, bit(PSI_CPU_SOME) | bit(PSI_CPU_FULL) | bit(PSI_NONIDLE) },
	{ "the only runnable task reclaims",
	  { 0, 1, 1, 1 }, true, true, bit(PSI_MEM_SOME) | bit(PSI_MEM_FULL) | bit(PSI_NONIDLE) },
	{ "a task sleeps in a memory stall while another works",
	  { 0, 1, 1, 0 }, true, false, bit(PSI_MEM_SOME) | bit(PSI_NONIDLE) },
	{ "the running task reclaims while another waits",
	  { 0, 1, 2, 1 }, true, true,
	  bit(PSI_MEM_SOME) | bit(PSI_MEM_FULL) | bit(PSI_CPU_SOME) | bit(PSI_NONIDLE) },
	{ "a stalled task sleeps, nothing runnable",
	  { 0, 1, 0, 0 }, false, false, bit(PSI_MEM_SOME) | bit(PSI_MEM_FULL) | bit(PSI_NONIDLE) },
};

TEST(PsiTest, task_counts_give_the_states_of_the_table)
{
	for (const auto &c : states_cases)
		EXPECT_EQ(psi_counts_to_states(c.tasks, c.oncpu, c.curr_memstall), c.expect) << c.what;
}

TEST(PsiTest, full_time_accrues_only_with_some_time)
{
	struct psi_group_cpu groupc = {};

	// A "full" bit without its "some" bit (never made by the counters)
	// adds nothing; a whole state pair adds to both.
	groupc.state_mask = bit(PSI_IO_FULL) | bit(PSI_MEM_SOME) | bit(PSI_MEM_FULL) | bit(PSI_NONIDLE);
	groupc.state_start = 1000;
	psi_record_times(&groupc, 1500);
	EXPECT_EQ(groupc.times[PSI_IO_SOME], 0u);
	EXPECT_EQ(groupc.times[PSI_IO_FULL], 0u);
	EXPECT_EQ(groupc.times[PSI_MEM_SOME], 500u);
	EXPECT_EQ(groupc.times[PSI_MEM_FULL], 500u);
	EXPECT_EQ(groupc.times[PSI_NONIDLE], 500u);
	EXPECT_EQ(groupc.state_start, 1500u);
}

// One group on a few CPUs, driven through the group change as the
// scheduler would, read back through snapshots as the averaging work does.
struct timeline {
	struct psi_group group = {};
	struct psi_group_cpu cpus[2] = {};
	u64 now = 0;
	int underflows = 0;

	timeline()
	{
		group.avg_last_update = 0;
		group.avg_next_update = PERIOD;
	}

	void change(int cpu, unsigned int clear, unsigned int set, bool curr_memstall = false)
	{
		psi_groupc_change(&cpus[cpu], true, clear, set, now, curr_memstall, [&](int) { underflows++; });
	}

	void collect()
	{
		struct psi_fold fold = {};

		for (auto &c : cpus) {
			struct psi_cpu_snapshot snap;
			u32 delta[NR_PSI_STATES];

			memcpy(snap.times, c.times, sizeof(snap.times));
			snap.state_mask = c.state_mask;
			snap.state_start = c.state_start;
			snap.now = now;
			psi_snapshot_deltas(c.times_prev[PSI_AVGS], &snap, delta);
			psi_fold_cpu(&fold, delta);
		}
		psi_fold_into(&fold, group.total[PSI_AVGS]);
	}

	void update()
	{
		collect();
		if (now >= group.avg_next_update)
			group.avg_next_update = psi_update_averages(&group, now, PERIOD);
	}
};

const double factors[3] = { EXP_10s / 2048.0, EXP_60s / 2048.0, EXP_300s / 2048.0 };

TEST(PsiTest, a_steady_stall_share_converges_on_the_averages_of_the_definition)
{
	timeline tl;
	double model[3] = { 0, 0, 0 };

	// One task on CPU 0, running throughout; a quarter of every period
	// it reclaims (the only runnable task: some and full).
	tl.change(0, 0, TSK_RUNNING | TSK_ONCPU);
	for (int p = 1; p <= 40; p++) {
		u64 start = (u64)(p - 1) * PERIOD;

		tl.now = start + PERIOD / 2;
		tl.change(0, 0, TSK_MEMSTALL | TSK_MEMSTALL_RUNNING, true);
		tl.now += PERIOD / 4;
		tl.change(0, TSK_MEMSTALL | TSK_MEMSTALL_RUNNING, 0);
		tl.now = start + PERIOD;
		tl.update();
		for (int w = 0; w < 3; w++)
			model[w] = model[w] * factors[w] + 25.0 * (1 - factors[w]);
		for (int s : { PSI_MEM_SOME, PSI_MEM_FULL })
			for (int w = 0; w < 3; w++)
				EXPECT_NEAR(tl.group.avg[s][w] / 2048.0, model[w], 0.05) << "period " << p << " window " << w;
		EXPECT_EQ(tl.group.avg[PSI_CPU_SOME][0], 0u);
		EXPECT_EQ(tl.group.avg[PSI_IO_SOME][0], 0u);
	}
	EXPECT_EQ(tl.group.total[PSI_AVGS][PSI_MEM_SOME], 40 * (PERIOD / 4));
	EXPECT_EQ(tl.underflows, 0);
}

TEST(PsiTest, a_quiet_stretch_decays_the_averages_in_one_step_on_the_grid)
{
	timeline tl;

	// Ten periods of full memory stall, then 30 s of nothing read at once.
	tl.change(0, 0, TSK_MEMSTALL);
	for (int p = 1; p <= 10; p++) {
		tl.now = (u64)p * PERIOD;
		tl.update();
	}
	tl.change(0, TSK_MEMSTALL, 0);
	unsigned long before[3];
	for (int w = 0; w < 3; w++)
		before[w] = tl.group.avg[PSI_MEM_SOME][w];
	ASSERT_GT(before[0], 80u * 2048);

	u64 expires = tl.group.avg_next_update;
	tl.now = expires + 15 * PERIOD + PERIOD / 2;
	tl.update();
	// 15 periods missed, then the current one with zero input.
	for (int w = 0; w < 3; w++) {
		double f = std::pow(factors[w], 16);

		EXPECT_NEAR(tl.group.avg[PSI_MEM_SOME][w] / 2048.0, before[w] / 2048.0 * f, 0.05) << w;
	}
	EXPECT_EQ(tl.group.avg_next_update, expires + 16 * PERIOD);
}

TEST(PsiTest, stall_beyond_the_period_is_carried_over_never_above_100_percent)
{
	struct psi_group group = {};

	group.avg_next_update = PERIOD;
	group.total[PSI_AVGS][PSI_IO_SOME] = PERIOD + PERIOD / 2;
	group.avg_next_update = psi_update_averages(&group, PERIOD, PERIOD);
	EXPECT_EQ(group.avg_total[PSI_IO_SOME], PERIOD);
	// One period at 100 %: avg10 = 100 x (1 - e), rounded up while rising.
	EXPECT_NEAR(group.avg[PSI_IO_SOME][0] / 2048.0, 100.0 * (1 - factors[0]), 0.01);
	group.avg_next_update = psi_update_averages(&group, 2 * PERIOD, PERIOD);
	EXPECT_EQ(group.avg_total[PSI_IO_SOME], PERIOD + PERIOD / 2);
}

TEST(PsiTest, idle_cpus_do_not_dilute_a_busy_one)
{
	timeline tl;

	// CPU 1 is idle throughout; on CPU 0 a task waits for I/O half of
	// its non-idle time and runs the other half.
	tl.change(0, 0, TSK_RUNNING | TSK_ONCPU);
	tl.now = 500 * MS;
	tl.change(0, TSK_RUNNING | TSK_ONCPU, TSK_IOWAIT);
	tl.now = 1000 * MS;
	tl.collect();
	EXPECT_EQ(tl.group.total[PSI_AVGS][PSI_IO_SOME], 500 * MS);
	EXPECT_EQ(tl.group.total[PSI_AVGS][PSI_IO_FULL], 500 * MS);
	// Both CPUs equally busy, one stalled: the group's share is half.
	tl.change(0, TSK_IOWAIT, 0);
	tl.change(1, 0, TSK_RUNNING | TSK_ONCPU);
	tl.change(0, 0, TSK_IOWAIT);
	tl.now = 2000 * MS;
	tl.collect();
	EXPECT_EQ(tl.group.total[PSI_AVGS][PSI_IO_SOME], 1000 * MS);
}

TEST(PsiTest, underflow_is_reported_and_the_counter_stays_at_zero)
{
	timeline tl;

	tl.change(0, TSK_RUNNING, 0);
	EXPECT_EQ(tl.underflows, 1);
	EXPECT_EQ(tl.cpus[0].tasks[NR_RUNNING], 0u);
	tl.change(0, 0, TSK_RUNNING);
	EXPECT_EQ(tl.cpus[0].tasks[NR_RUNNING], 1u);
}

TEST(PsiTest, a_disabled_group_counts_but_concludes_its_last_state_only)
{
	struct psi_group_cpu groupc = {};
	auto none = [](int) {};

	psi_groupc_change(&groupc, true, 0, TSK_IOWAIT, 0, false, none);
	psi_groupc_change(&groupc, false, 0, TSK_RUNNING, 300, false, none);
	EXPECT_EQ(groupc.times[PSI_IO_SOME], 300u);
	EXPECT_EQ(groupc.state_mask, 0u);
	psi_groupc_change(&groupc, false, TSK_RUNNING, 0, 900, false, none);
	EXPECT_EQ(groupc.times[PSI_IO_SOME], 300u);
	EXPECT_EQ(groupc.tasks[NR_IOWAIT], 1u);
}

struct window_case {
	const char *what;
	u64 now, value;
	u64 growth;
};

TEST(PsiTest, window_growth_fills_the_uncovered_part_with_the_previous_window)
{
	// A 1 s window started at 0 with 100 ms of stall behind it in the
	// window before.
	const window_case cases[] = {
		{ "at the start: all of the previous window", 0, 0, 100 * MS },
		{ "a quarter in, 10 ms new", 250 * MS, 10 * MS, 10 * MS + 75 * MS },
		{ "at the end: only the new stall", 1000 * MS, 40 * MS, 40 * MS },
		{ "past the end: the window restarts", 1001 * MS, 60 * MS, 60 * MS },
	};

	for (const auto &c : cases) {
		struct psi_window win = { SEC, 0, 0, 100 * MS };

		EXPECT_EQ(psi_window_update(&win, c.now, c.value), c.growth) << c.what;
	}
	struct psi_window win = { SEC, 0, 0, 100 * MS };
	psi_window_update(&win, 1001 * MS, 60 * MS);
	EXPECT_EQ(win.start_time, 1001 * MS);
	EXPECT_EQ(win.start_value, 60 * MS);
	EXPECT_EQ(win.prev_growth, 60 * MS);
	// Window sizes near the 64-bit product's limit do not overflow.
	struct psi_window big = { 10 * SEC, 0, 0, ~0ull / 4 };
	EXPECT_EQ(psi_window_update(&big, 5 * SEC, 0), ~0ull / 8);
}

} // namespace

} // namespace psi_test
