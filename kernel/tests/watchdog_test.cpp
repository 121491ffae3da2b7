// The lockup detectors' decisions on one simulated CPU: the timer period
// and the soft-lockup test at their boundaries, the hard check through a
// lockup, recovery and touches, the NMI rate filter, the boot options and
// the /proc/sys files' range checks and read-back.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <host/log_capture.h>

#include <korvu/errno.h>
#include <korvu/nmi.h>
#include <korvu/sysctl.h>

#include "../watchdog_internal.h"
#include "../watchdog_perf.h"

namespace watchdog_test {

TEST(Watchdog, SamplePeriodIsTwoFifthsOfTheThreshold)
{
	static const struct {
		int thresh;
		u64 period_ns;
	} cases[] = {{10, 4000000000ULL}, {1, 400000000ULL}, {60, 24000000000ULL}, {0, 0}};

	for (const auto &c : cases)
		EXPECT_EQ(watchdog_sample_period(c.thresh), c.period_ns) << c.thresh;
}

/* A report comes once the period is more than twice the threshold old,
 * and says how long ago the stopper job last ran. */
TEST(Watchdog, SoftLockupBoundaries)
{
	const unsigned long soft = WATCHDOG_SOFTLOCKUP_ENABLED;
	static const struct {
		const char *name;
		unsigned long touch, period, now, enabled;
		int thresh;
		unsigned int duration;
	} cases[] = {
		{"exactly twice the threshold: not yet", 100, 100, 120, soft, 10, 0},
		{"one unit more: reported", 100, 100, 121, soft, 10, 21},
		{"period restarted by a report: the stuck time still counts", 100, 130, 151, soft, 10, 51},
		{"threshold 1", 7, 7, 10, soft, 1, 3},
		{"soft detector off", 100, 100, 500, WATCHDOG_HARDLOCKUP_ENABLED, 10, 0},
		{"threshold 0 turns the check off", 100, 100, 500, soft, 0, 0},
		{"the stamps wrap", ULONG_MAX - 5, ULONG_MAX - 5, 16, soft, 10, 22},
		{"the job ran just now", 121, 100, 121, soft, 10, 0},
	};

	for (const auto &c : cases)
		EXPECT_EQ(is_softlockup(c.touch, c.period, c.now, c.enabled, c.thresh), c.duration) << c.name;
}

bool reported(LogCapture &log)
{
	bool seen = log.text().find("watchdog: Watchdog detected hard LOCKUP on cpu 0") != std::string::npos;

	log.clear();
	return seen;
}

/* A CPU whose timer stopped running is reported once; once the timer runs
 * again it may be reported again; a touch skips one check. */
TEST(Watchdog, HardCheckReportsEachLockupOnce)
{
	LogCapture log;

	/* Start from a CPU seen alive. */
	watchdog_hardlockup_kick();
	watchdog_hardlockup_check(0, nullptr);
	log.clear();

	watchdog_hardlockup_check(0, nullptr);
	EXPECT_TRUE(reported(log));
	watchdog_hardlockup_check(0, nullptr);
	EXPECT_FALSE(reported(log)) << "reported twice";

	watchdog_hardlockup_kick();
	watchdog_hardlockup_check(0, nullptr);
	EXPECT_FALSE(reported(log)) << "the timer ran";
	watchdog_hardlockup_check(0, nullptr);
	EXPECT_TRUE(reported(log)) << "stuck again";

	watchdog_hardlockup_kick();
	watchdog_hardlockup_check(0, nullptr);
	arch_touch_nmi_watchdog();
	watchdog_hardlockup_check(0, nullptr);
	EXPECT_FALSE(reported(log)) << "touched";
	watchdog_hardlockup_touch_cpu(0);
	watchdog_hardlockup_check(0, nullptr);
	EXPECT_FALSE(reported(log)) << "touched from another CPU";
	watchdog_hardlockup_check(0, nullptr);
	EXPECT_TRUE(reported(log));
}

/* NMIs closer together than twice the timer period are ignored, up to
 * nine in a row; a run of early ones is still checked on the tenth. */
TEST(Watchdog, NmiRateFilter)
{
	watchdog_update_hrtimer_threshold(0);
	EXPECT_TRUE(watchdog_check_timestamp());
	EXPECT_TRUE(watchdog_check_timestamp());

	watchdog_update_hrtimer_threshold(1000000000000ULL);
	for (int round = 0; round < 2; round++) {
		for (int i = 1; i < 10; i++)
			EXPECT_FALSE(watchdog_check_timestamp()) << "early NMI " << i;
		EXPECT_TRUE(watchdog_check_timestamp()) << "tenth early NMI";
	}
	watchdog_update_hrtimer_threshold(watchdog_sample_period(10) * 2);
}

TEST(Watchdog, BootOptions)
{
	const struct watchdog_counter_attr saved_attr = wd_hw_attr;
	static const struct {
		const char *arg;
		unsigned int panic;
		int hard_enabled;
		u32 type;
		u64 config;
	} cases[] = {
		{"panic,0", 1, 0, WD_PERF_TYPE_HARDWARE, WD_PERF_COUNT_HW_CPU_CYCLES},
		{"nopanic,1", 0, 1, WD_PERF_TYPE_HARDWARE, WD_PERF_COUNT_HW_CPU_CYCLES},
		{"r3c", 0, 1, WD_PERF_TYPE_RAW, 0x3c},
		{"panic,r1f2,0", 1, 0, WD_PERF_TYPE_RAW, 0x1f2},
		{"rzz", 0, 1, WD_PERF_TYPE_HARDWARE, WD_PERF_COUNT_HW_CPU_CYCLES},
		{"r123456789012345678901234", 0, 1, WD_PERF_TYPE_HARDWARE, WD_PERF_COUNT_HW_CPU_CYCLES},
	};

	for (const auto &c : cases) {
		std::string arg = c.arg;

		hardlockup_panic = 0;
		watchdog_hardlockup_user_enabled = 1;
		wd_hw_attr = saved_attr;
		EXPECT_EQ(hardlockup_panic_setup(arg.data()), 1);
		EXPECT_EQ(hardlockup_panic, c.panic) << c.arg;
		EXPECT_EQ(watchdog_hardlockup_user_enabled, c.hard_enabled) << c.arg;
		EXPECT_EQ(wd_hw_attr.type, c.type) << c.arg;
		EXPECT_EQ(wd_hw_attr.config, c.config) << c.arg;
	}
	hardlockup_panic = 0;
	watchdog_hardlockup_user_enabled = 1;
	wd_hw_attr = saved_attr;

	std::string hex = "0x1", thresh = "1", bad = "x";
	EXPECT_EQ(softlockup_panic_setup(hex.data()), 1);
	EXPECT_EQ(softlockup_panic, 1u);
	EXPECT_EQ(softlockup_panic_setup(bad.data()), 1);
	EXPECT_EQ(softlockup_panic, 1u);
	softlockup_panic = 0;
	EXPECT_EQ(watchdog_thresh_setup(thresh.data()), 1);
	EXPECT_EQ(watchdog_thresh, 1);
	watchdog_thresh = 10;
}

struct Result {
	int ret;
	std::string text;
};

Result access_file(proc_handler *handler, int *data, bool write, const std::string &text = "")
{
	static const int sixty = 60;
	struct ctl_table table = {};
	std::string buffer = write ? text : std::string(64, '\0');
	size_t len = buffer.size();
	loff_t pos = 0;

	table.procname = "file";
	table.data = data;
	table.maxlen = sizeof(int);
	table.mode = 0644;
	table.proc_handler = handler;
	table.extra1 = SYSCTL_ZERO;
	table.extra2 = handler == proc_watchdog_thresh ? (void *)&sixty : SYSCTL_ONE;
	int ret = handler(&table, write, buffer.data(), &len, &pos);

	return {ret, write ? "" : buffer.substr(0, len)};
}

/* The threshold file takes 0 to 60 and applies a change at once; the
 * switches read back what runs: with no hard detector the "watchdog"
 * switch reads 1 for the soft one alone and "nmi_watchdog" reads 0 and
 * refuses writes. No CPU is in the detector mask here, so no timer
 * starts. */
TEST(Watchdog, ProcFiles)
{
	watchdog_hardlockup_available = 0;
	watchdog_user_enabled = 1;
	watchdog_softlockup_user_enabled = 1;
	lockup_detector_reconfigure();
	EXPECT_EQ(watchdog_enabled, WATCHDOG_SOFTLOCKUP_ENABLED);

	EXPECT_EQ(access_file(proc_watchdog_thresh, &watchdog_thresh_next, true, "61").ret, -EINVAL);
	EXPECT_EQ(watchdog_thresh, 10);
	EXPECT_EQ(access_file(proc_watchdog_thresh, &watchdog_thresh_next, true, "5").ret, 0);
	EXPECT_EQ(watchdog_thresh, 5);
	EXPECT_EQ(sample_period, 2000000000ULL);
	EXPECT_EQ(access_file(proc_watchdog_thresh, &watchdog_thresh_next, false).text, "5\n");

	watchdog_user_enabled = 0;
	Result r = access_file(proc_watchdog, &watchdog_user_enabled, false);
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.text, "1\n");
	EXPECT_EQ(watchdog_user_enabled, 1);

	r = access_file(proc_nmi_watchdog, &watchdog_hardlockup_user_enabled, false);
	EXPECT_EQ(r.text, "0\n");
	EXPECT_EQ(access_file(proc_nmi_watchdog, &watchdog_hardlockup_user_enabled, true, "1").ret, -ENOTSUPP);

	EXPECT_EQ(access_file(proc_soft_watchdog, &watchdog_softlockup_user_enabled, true, "0").ret, 0);
	EXPECT_EQ(watchdog_enabled, 0UL);
	EXPECT_EQ(access_file(proc_soft_watchdog, &watchdog_softlockup_user_enabled, true, "2").ret, -EINVAL);
	EXPECT_EQ(access_file(proc_soft_watchdog, &watchdog_softlockup_user_enabled, true, "1").ret, 0);
	EXPECT_EQ(watchdog_enabled, WATCHDOG_SOFTLOCKUP_ENABLED);

	EXPECT_EQ(access_file(proc_watchdog_thresh, &watchdog_thresh_next, true, "10").ret, 0);
	EXPECT_EQ(sample_period, 4000000000ULL);
	watchdog_hardlockup_user_enabled = 1;
}

} // namespace watchdog_test
