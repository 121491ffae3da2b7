// Host tests of the RTC core's operations over a fake clock driver: an
// alarm that lacks fields is completed from the current time and rolled
// forward, the expanded range moves old hardware years into the new span,
// setting the time checks its range, and the rates of periodic events.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/ktime.h>
#include <korvu/rtc.h>
#include <korvu/string.h>
#include <korvu/time.h>
#include <korvu/workqueue.h>

namespace rtc_interface_test {

/* The driver's clock and alarm registers; -1 in the alarm: no register. */
struct FakeHw {
	struct rtc_time now;
	struct rtc_time alarm;
	int sets;
};

FakeHw hw;

int fake_read_time(struct device *, struct rtc_time *tm)
{
	*tm = hw.now;
	return 0;
}

int fake_set_time(struct device *, struct rtc_time *tm)
{
	hw.now = *tm;
	hw.sets++;
	return 0;
}

int fake_read_alarm(struct device *, struct rtc_wkalrm *a)
{
	/* Only the fields the hardware has; the core preset the rest. */
	if (hw.alarm.tm_sec >= 0)
		a->time.tm_sec = hw.alarm.tm_sec;
	if (hw.alarm.tm_min >= 0)
		a->time.tm_min = hw.alarm.tm_min;
	if (hw.alarm.tm_hour >= 0)
		a->time.tm_hour = hw.alarm.tm_hour;
	if (hw.alarm.tm_mday >= 0)
		a->time.tm_mday = hw.alarm.tm_mday;
	if (hw.alarm.tm_mon >= 0)
		a->time.tm_mon = hw.alarm.tm_mon;
	if (hw.alarm.tm_year >= 0)
		a->time.tm_year = hw.alarm.tm_year;
	a->enabled = 1;
	return 0;
}

int fake_set_alarm(struct device *, struct rtc_wkalrm *) { return 0; }

const struct rtc_class_ops fake_ops = {
	.ioctl = nullptr,
	.read_time = fake_read_time,
	.set_time = fake_set_time,
	.read_alarm = fake_read_alarm,
	.set_alarm = fake_set_alarm,
	.proc = nullptr,
	.alarm_irq_enable = nullptr,
	.read_offset = nullptr,
	.set_offset = nullptr,
	.param_get = nullptr,
	.param_set = nullptr,
};

struct rtc_time tm_of(int year, int mon, int mday, int hour, int min, int sec)
{
	struct rtc_time tm = {};

	tm.tm_year = year - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = mday;
	tm.tm_hour = hour;
	tm.tm_min = min;
	tm.tm_sec = sec;
	return tm;
}

struct rtc_time none() { return {-1, -1, -1, -1, -1, -1, -1, -1, -1}; }

class RtcCore : public ::testing::Test {
protected:
	struct rtc_device rtc = {};

	void SetUp() override
	{
		hw = {};
		mutex_init(&rtc.ops_lock);
		spin_lock_init(&rtc.irq_lock);
		init_waitqueue_head(&rtc.irq_queue);
		timerqueue_init_head(&rtc.timerqueue);
		INIT_WORK(&rtc.irqwork, rtc_timer_do_work);
		rtc.ops = &fake_ops;
		rtc.irq_freq = 1;
		set_bit(RTC_FEAT_ALARM, rtc.features);
	}

	/* Setting the time schedules the expiry work. */
	void TearDown() override { flush_work(&rtc.irqwork); }

	long long alarm_secs()
	{
		struct rtc_wkalrm a = {};

		EXPECT_EQ(__rtc_read_alarm(&rtc, &a), 0);
		return rtc_tm_to_time64(&a.time);
	}
};

TEST_F(RtcCore, AlarmFieldsAreCompletedAndRolledForward)
{
	struct {
		const char *what;
		struct rtc_time now;
		struct rtc_time alarm; /* the hardware's fields */
		struct rtc_time want;
	} cases[] = {
		{"time of day later today", tm_of(2024, 5, 10, 12, 0, 0), none(), tm_of(2024, 5, 10, 13, 30, 0)},
		{"time of day already past: tomorrow", tm_of(2024, 5, 10, 12, 0, 0), none(), tm_of(2024, 5, 11, 7, 15, 0)},
		{"past, on the last day of a leap February", tm_of(2024, 2, 29, 23, 0, 0), none(),
		 tm_of(2024, 3, 1, 1, 0, 0)},
		{"day 3 without month or year, read on 31 January", tm_of(2024, 1, 31, 10, 0, 0), none(),
		 tm_of(2024, 2, 3, 9, 0, 0)},
		{"day 31 with no month: the next month that has one", tm_of(2024, 3, 31, 10, 0, 0), none(),
		 tm_of(2024, 5, 31, 9, 0, 0)},
		{"all given and in the future", tm_of(2024, 1, 1, 0, 0, 0), tm_of(2030, 6, 1, 2, 3, 4),
		 tm_of(2030, 6, 1, 2, 3, 4)},
	};
	/* The hardware alarm registers of each case, beside the table. */
	cases[0].alarm.tm_hour = 13, cases[0].alarm.tm_min = 30, cases[0].alarm.tm_sec = 0;
	cases[1].alarm.tm_hour = 7, cases[1].alarm.tm_min = 15, cases[1].alarm.tm_sec = 0;
	cases[2].alarm.tm_hour = 1, cases[2].alarm.tm_min = 0, cases[2].alarm.tm_sec = 0;
	cases[3].alarm.tm_mday = 3, cases[3].alarm.tm_hour = 9, cases[3].alarm.tm_min = 0, cases[3].alarm.tm_sec = 0;
	cases[4].alarm.tm_mday = 31, cases[4].alarm.tm_hour = 9, cases[4].alarm.tm_min = 0, cases[4].alarm.tm_sec = 0;

	for (auto &c : cases) {
		hw.now = c.now;
		hw.alarm = c.alarm;
		EXPECT_EQ(alarm_secs(), rtc_tm_to_time64(&c.want)) << c.what;
	}
}

// Hardware holding 1970..2069 with a start year of 2000: the overlap is
// taken as it is, and years read as 1970..1999 move up a century.
TEST_F(RtcCore, ExpandedRangeMovesOldYearsUp)
{
	struct rtc_time tm;

	rtc.range_min = 0;
	rtc.range_max = (timeu64_t)mktime64(2069, 12, 31, 23, 59, 59);
	rtc.start_secs = mktime64(2000, 1, 1, 0, 0, 0);
	rtc.set_start_time = true;
	rtc.offset_secs = (time64_t)(rtc.range_max - rtc.range_min + 1);

	struct {
		struct rtc_time hw_time, seen;
	} cases[] = {
		{tm_of(2000, 1, 1, 0, 0, 0), tm_of(2000, 1, 1, 0, 0, 0)},
		{tm_of(2069, 12, 31, 23, 59, 59), tm_of(2069, 12, 31, 23, 59, 59)},
		{tm_of(1970, 1, 1, 0, 0, 0), tm_of(2070, 1, 1, 0, 0, 0)},
		{tm_of(1999, 12, 31, 23, 59, 59), tm_of(2099, 12, 31, 23, 59, 59)},
	};
	for (auto &c : cases) {
		hw.now = c.hw_time;
		ASSERT_EQ(rtc_read_time(&rtc, &tm), 0);
		EXPECT_EQ(rtc_tm_to_time64(&tm), rtc_tm_to_time64(&c.seen));
	}

	/* Setting stores the hardware's value; outside the span: -ERANGE. */
	tm = tm_of(2085, 3, 4, 5, 6, 7);
	EXPECT_EQ(rtc_set_time(&rtc, &tm), 0);
	EXPECT_EQ(rtc_tm_to_time64(&hw.now), mktime64(1985, 3, 4, 5, 6, 7));
	int sets = hw.sets;
	tm = tm_of(2100, 1, 1, 0, 0, 0);
	EXPECT_EQ(rtc_set_time(&rtc, &tm), -ERANGE);
	tm = tm_of(1999, 12, 31, 0, 0, 0);
	EXPECT_EQ(rtc_set_time(&rtc, &tm), -ERANGE);
	tm.tm_mon = 12;
	EXPECT_EQ(rtc_set_time(&rtc, &tm), -EINVAL);
	EXPECT_EQ(hw.sets, sets);
}

TEST_F(RtcCore, PeriodicRateBounds)
{
	EXPECT_EQ(rtc_irq_set_freq(&rtc, 0), -EINVAL);
	EXPECT_EQ(rtc_irq_set_freq(&rtc, 8193), -EINVAL);
	EXPECT_EQ(rtc_irq_set_freq(&rtc, 8192), 0);
	EXPECT_EQ(rtc.irq_freq, 8192);
}

// An unregistered clock answers -ENODEV to everything.
TEST_F(RtcCore, GoneClockAnswersEnodev)
{
	struct rtc_time tm = tm_of(2024, 1, 1, 0, 0, 0);
	struct rtc_wkalrm a = {};

	rtc.ops = nullptr;
	EXPECT_EQ(rtc_read_time(&rtc, &tm), -ENODEV);
	EXPECT_EQ(rtc_set_time(&rtc, &tm), -ENODEV);
	EXPECT_EQ(rtc_read_alarm(&rtc, &a), -ENODEV);
	a.time = tm;
	EXPECT_EQ(rtc_set_alarm(&rtc, &a), -ENODEV);
}

} // namespace rtc_interface_test
