// In-kernel tests of favoured-core scheduling: the switch answers only
// while a driver has declared the system capable, takes 0 or 1, and its
// value reaches the scheduling-domain flags. (No driver declares it in
// the guest: the user test sees no sysctl file.)
#include <arch/smp.h>
#include <arch/topology.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/string.h>
#include <korvu/sched/topology.h>
#include <korvu/sysctl.h>

namespace {

/* Runs the handler as a read or write of the sysctl file would. */
int handler(const char *text, int write)
{
	static char buf[16];
	struct ctl_table t = {
		.procname = "sched_itmt_enabled",
		.data = &sysctl_sched_itmt_enabled,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sched_itmt_update_handler,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	};
	size_t len = strscpy(buf, text, sizeof(buf));
	loff_t pos = 0;

	return sched_itmt_update_handler(&t, write, buf, &len, &pos);
}

} // namespace

KTEST(itmt, switch_exists_while_capable)
{
	int saved = arch_asym_cpu_priority(0);

	KTEST_ASSERT_EQ(t, sysctl_sched_itmt_enabled, 0);
	KTEST_EXPECT_EQ(t, handler("1", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, x86_sched_itmt_flags(), 0);

	KTEST_ASSERT_EQ(t, sched_set_itmt_support(), 0);
	KTEST_EXPECT_EQ(t, sysctl_sched_itmt_enabled, 1);
	KTEST_EXPECT_EQ(t, x86_sched_itmt_flags(), SD_ASYM_PACKING);
	/* A second declaration changes nothing. */
	KTEST_EXPECT_EQ(t, sched_set_itmt_support(), 0);

	/* Out of bounds is refused and the value kept. */
	KTEST_EXPECT_EQ(t, handler("2", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sysctl_sched_itmt_enabled, 1);
	KTEST_EXPECT_EQ(t, handler("1", 1), 0);
	KTEST_EXPECT_EQ(t, handler("0", 1), 0);
	KTEST_EXPECT_EQ(t, sysctl_sched_itmt_enabled, 0);
	KTEST_EXPECT_EQ(t, x86_sched_itmt_flags(), 0);
	KTEST_EXPECT_EQ(t, handler("1", 1), 0);
	KTEST_EXPECT_EQ(t, x86_sched_itmt_flags(), SD_ASYM_PACKING);

	sched_set_itmt_core_prio(37, 0);
	KTEST_EXPECT_EQ(t, arch_asym_cpu_priority(0), 37);
	sched_set_itmt_core_prio(saved, 0);

	/* Withdrawn: the switch goes off; a handler still running refuses. */
	sched_clear_itmt_support();
	KTEST_EXPECT_EQ(t, sysctl_sched_itmt_enabled, 0);
	KTEST_EXPECT_EQ(t, handler("1", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, x86_sched_itmt_flags(), 0);
}
