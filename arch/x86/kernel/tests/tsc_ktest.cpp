// In-kernel tests of the TSC on the machine: the scheduler clock runs on
// through a sleep at the rate the TSC counts, never going back, and the
// refined "tsc" clock source takes over from "tsc-early".
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/tsc.h>
#include <korvu/clocksource.h>
#include <korvu/ktest.h>
#include <korvu/sched/clock.h>
#include <korvu/string.h>
#include <korvu/time64.h>
#include <korvu/timer.h>

/* Whether the registry lists a clock source of exactly this name. */
static bool clocksource_listed(const char *name)
{
	static char buf[PAGE_SIZE];
	size_t len = strlen(name);
	ssize_t n = available_clocksource_show(nullptr, nullptr, buf);

	for (ssize_t i = 0; i + (ssize_t)len <= n; i++) {
		if ((i == 0 || buf[i - 1] == ' ') && !memcmp(buf + i, name, len) &&
		    (buf[i + len] == ' ' || buf[i + len] == '\n'))
			return true;
	}
	return false;
}

KTEST(tsc, sched_clock_runs_on_through_a_sleep)
{
	const unsigned int sleep_ms = 1200;
	u64 c0, c1, t0, t1, tsc_ns, last;

	if (!tsc_khz || check_tsc_unstable())
		KTEST_SKIP(t, "the scheduler clock does not run on the TSC");

	c0 = sched_clock();
	t0 = rdtsc_ordered();
	/* Long enough for the one-second refinement to change the scale on
	 * the way. */
	msleep(sleep_ms);
	c1 = sched_clock();
	t1 = rdtsc_ordered();

	KTEST_ASSERT_GT(t, c1, c0);
	KTEST_EXPECT_GE(t, c1 - c0, (u64)(sleep_ms - 10) * NSEC_PER_MSEC);
	/* The refinement moves the rate by 1 % at most. */
	tsc_ns = (t1 - t0) * 1000000 / tsc_khz;
	KTEST_EXPECT_LE(t, c1 - c0, tsc_ns + tsc_ns / 50);
	KTEST_EXPECT_GE(t, c1 - c0 + tsc_ns / 50, tsc_ns);

	last = sched_clock();
	for (int i = 0; i < 200000; i++) {
		u64 now = sched_clock();

		KTEST_ASSERT_GE(t, now, last);
		last = now;
	}
}

KTEST(tsc, refined_tsc_replaces_tsc_early)
{
	if (!tsc_khz || check_tsc_unstable())
		KTEST_SKIP(t, "the TSC is not a clock source here");

	/* The refinement runs one second after the device initcalls. */
	for (int i = 0; i < 30 && !clocksource_listed("tsc"); i++)
		msleep(100);
	KTEST_EXPECT(t, clocksource_listed("tsc"));
	KTEST_EXPECT(t, !clocksource_listed("tsc-early"));
}

/* A TSC_ADJUST moved behind the kernel's back (as firmware may do while a
 * processor sleeps) is put back when the processor next goes idle, at the
 * latest a second after the last check. */
KTEST(tsc_adjust, idle_entry_restores_the_recorded_value)
{
	s64 recorded, now;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		KTEST_SKIP(t, "no TSC_ADJUST");
	if (check_tsc_unstable())
		KTEST_SKIP(t, "TSC marked unstable");
	rdmsrl(MSR_IA32_TSC_ADJUST, recorded);
	/* A small step: the clocks hardly notice it. */
	wrmsrl(MSR_IA32_TSC_ADJUST, recorded + 1000);
	for (int i = 0; i < 30; i++) {
		msleep(100);
		rdmsrl(MSR_IA32_TSC_ADJUST, now);
		if (now == recorded)
			break;
	}
	KTEST_EXPECT_EQ(t, now, recorded);
}
