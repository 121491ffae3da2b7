// The soft-lockup detector in the running kernel: a thread that spins
// with pre-emption off keeps the stopper job from running, and the
// detector's timer reports it and taints the kernel. Run with a short
// "watchdog_thresh=" (the boot test uses 1 s); it names itself because it
// only makes sense there.
#include <korvu/ktest.h>
#include <korvu/ktime.h>
#include <korvu/nmi.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>
#include <arch/processor.h>
#include <korvu/timekeeping.h>

namespace watchdog_ktest {

KTEST_DESTRUCTIVE(watchdog, spinning_without_preemption_is_reported)
{
	if (!(watchdog_enabled & WATCHDOG_SOFTLOCKUP_ENABLED) || !watchdog_thresh)
		KTEST_SKIP(t, "soft-lockup detector off");
	KTEST_ASSERT(t, !test_taint(TAINT_SOFTLOCKUP));

	/* A report is due after twice the threshold in 1.07 s units, plus a
	 * timer period; give it twice that. */
	ktime_t limit = ktime_get() + (ktime_t)(2 * (2 * watchdog_thresh + 1) * (1LL << 30) + 2 * sample_period);

	preempt_disable();
	while (!test_taint(TAINT_SOFTLOCKUP) && ktime_get() < limit)
		cpu_relax();
	preempt_enable();
	KTEST_EXPECT(t, test_taint(TAINT_SOFTLOCKUP));
}

} // namespace watchdog_ktest
