// The operations every user of a real-time clock goes through.
//
// The hardware has one alarm; each clock keeps a queue of rtc_timers by
// expiry and the hardware alarm always holds the earliest. ops_lock (a
// mutex) serialises every driver call and every change of the queue;
// irq_lock guards only the event word that readers take, so that hrtimer
// context can add events. Driver interrupts only schedule irqwork, which
// runs the expired timers under ops_lock.
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/kernel.h>
#include <korvu/ktime.h>
#include <korvu/printk.h>
#include <korvu/rtc.h>
#include <korvu/sched/signal.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>

/* The band code of a SIGIO that says data can be read. */
#ifndef POLL_IN
#define POLL_IN 1
#endif

extern "C" {

// Turns a raw hardware time into the expanded range. A hardware range of 100 to 199 with a start
// of 50 has offset -100 and covers 50 to 149: raw 120 lies in both spans and stays, while raw 170
// becomes 70.
static void rtc_add_offset(struct rtc_device *rtc, struct rtc_time *tm)
{
	time64_t secs;

	if (!rtc->offset_secs)
		return;
	secs = rtc_tm_to_time64(tm);
	/* The overlap of the hardware span and the expanded one is taken
	 * as it is. */
	if ((rtc->start_secs > rtc->range_min && secs >= rtc->start_secs) ||
	    (rtc->start_secs < rtc->range_min && secs <= (time64_t)(rtc->start_secs + rtc->range_max - rtc->range_min)))
		return;
	rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

// The way back, for times on their way to the driver. What the hardware range can hold goes
// through as it is: with the same numbers 120 stays and 70 becomes 170.
static void rtc_subtract_offset(struct rtc_device *rtc, struct rtc_time *tm)
{
	time64_t secs;

	if (!rtc->offset_secs)
		return;
	secs = rtc_tm_to_time64(tm);
	if (secs >= rtc->range_min && secs <= (time64_t)rtc->range_max)
		return;
	rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

// Checks a time as callers see it, so it has to run before the offset is taken off. A start moves
// the limits but keeps their width: 50 over a hardware range of 100 to 199 allows 50 to 149.
// Without a range from the driver any time passes.
static int rtc_valid_range(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (rtc->range_min != (time64_t)rtc->range_max) {
		time64_t time = rtc_tm_to_time64(tm);
		time64_t range_min = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
		timeu64_t range_max = rtc->set_start_time ? (rtc->start_secs + rtc->range_max - rtc->range_min)
							   : rtc->range_max;

		if (time < range_min || time > (time64_t)range_max)
			return -ERANGE;
	}
	return 0;
}

// Caller holds ops_lock. Code that already has the lock must use this one, as rtc_read_time would
// deadlock on it. The time is validated after the offset is added.
int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	err = rtc->ops->read_time(rtc->dev.parent, tm);
	if (err < 0) {
		dev_dbg(&rtc->dev, "read_time: fail to read: %d\n", err);
		return err;
	}
	rtc_add_offset(rtc, tm);
	err = rtc_valid_tm(tm);
	if (err < 0)
		dev_dbg(&rtc->dev, "read_time: rtc_time isn't valid\n");
	return err;
}

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	err = __rtc_read_time(rtc, tm);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// Works on the caller's tm in place: when an offset applies, tm comes back holding the hardware's
// value.
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err, uie;

	err = rtc_valid_tm(tm);
	if (err)
		return err;
	err = rtc_valid_range(rtc, tm);
	if (err)
		return err;
	rtc_subtract_offset(rtc, tm);

	uie = rtc->uie_rtctimer.enabled;
	// The update timer expires one second after the old time, which means nothing once the clock
	// jumps. It is stopped here and started again from the new time below. Both calls take
	// ops_lock themselves, so they stay outside the locked part.
	if (uie) {
		err = rtc_update_irq_enable(rtc, 0);
		if (err)
			return err;
	}

	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (!rtc->ops)
		err = -ENODEV;
	else if (rtc->ops->set_time)
		err = rtc->ops->set_time(rtc->dev.parent, tm);
	else
		err = -EINVAL;
	mutex_unlock(&rtc->ops_lock);

	/* Timers due at the new time run now. */
	schedule_work(&rtc->irqwork);

	if (uie) {
		int uerr = rtc_update_irq_enable(rtc, 1);

		// An error from setting the clock wins over one from restarting the update timer.
		return err ?: uerr;
	}
	return err;
}

static int rtc_read_alarm_internal(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!test_bit(RTC_FEAT_ALARM, rtc->features) || !rtc->ops->read_alarm) {
		err = -EINVAL;
	} else {
		// The -1 marks let __rtc_read_alarm tell which fields the driver left unfilled.
		alarm->enabled = 0;
		alarm->pending = 0;
		alarm->time.tm_sec = -1;
		alarm->time.tm_min = -1;
		alarm->time.tm_hour = -1;
		alarm->time.tm_mday = -1;
		alarm->time.tm_mon = -1;
		alarm->time.tm_year = -1;
		alarm->time.tm_wday = -1;
		alarm->time.tm_yday = -1;
		alarm->time.tm_isdst = -1;
		err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

/* Completes the fields a driver's alarm lacks from the current time, read
 * around the alarm so that a minute boundary in between is seen. */
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	enum { none, day, month, year } missing = none;
	struct rtc_time before, now;
	time64_t t_now, t_alm;
	bool first_time = true;
	int err;

	err = rtc_read_time(rtc, &before);
	if (err < 0)
		return err;
	do {
		if (!first_time)
			memcpy(&before, &now, sizeof(struct rtc_time));
		first_time = false;

		err = rtc_read_alarm_internal(rtc, alarm);
		if (err)
			return err;
		// A complete alarm needs nothing from the current time, only the offset.
		if (rtc_valid_tm(&alarm->time) == 0) {
			rtc_add_offset(rtc, &alarm->time);
			return 0;
		}
		err = rtc_read_time(rtc, &now);
		if (err < 0)
			return err;
	} while (before.tm_min != now.tm_min || before.tm_hour != now.tm_hour || before.tm_mon != now.tm_mon ||
		 before.tm_year != now.tm_year);

	if (alarm->time.tm_sec == -1)
		alarm->time.tm_sec = now.tm_sec;
	if (alarm->time.tm_min == -1)
		alarm->time.tm_min = now.tm_min;
	if (alarm->time.tm_hour == -1)
		alarm->time.tm_hour = now.tm_hour;
	// The variable missing keeps the smallest absent date unit, because that is the step by which
	// the alarm repeats. An alarm without day, month and year comes daily, so day is recorded here
	// and the two tests below leave it.
	if (alarm->time.tm_mday < 1 || alarm->time.tm_mday > 31) {
		alarm->time.tm_mday = now.tm_mday;
		missing = day;
	}
	if ((unsigned int)alarm->time.tm_mon >= 12) {
		alarm->time.tm_mon = now.tm_mon;
		if (missing == none)
			missing = month;
	}
	if (alarm->time.tm_year == -1) {
		alarm->time.tm_year = now.tm_year;
		if (missing == none)
			missing = year;
	}

	err = rtc_valid_tm(&alarm->time);
	if (err)
		goto done;
	t_now = rtc_tm_to_time64(&now);
	t_alm = rtc_tm_to_time64(&alarm->time);
	if (t_now < t_alm)
		goto done;

	switch (missing) {
	case day:
		dev_dbg(&rtc->dev, "alarm rollover: %s\n", "day");
		// An alarm for 06:00 without a date, read at 09:00, was given today's date and has passed,
		// so the next one is tomorrow.
		t_alm += 24 * 60 * 60;
		rtc_time64_to_tm(t_alm, &alarm->time);
		break;
	case month:
		dev_dbg(&rtc->dev, "alarm rollover: %s\n", "month");
		// Passes over months too short for the day: an alarm on the 31st that has gone by in
		// January skips February and lands on 31 March.
		do {
			if (alarm->time.tm_mon < 11) {
				alarm->time.tm_mon++;
			} else {
				alarm->time.tm_mon = 0;
				alarm->time.tm_year++;
			}
		} while (rtc_month_days(alarm->time.tm_mon, alarm->time.tm_year + 1900) < alarm->time.tm_mday);
		break;
	case year:
		dev_dbg(&rtc->dev, "alarm rollover: %s\n", "year");
		// The loop matters for 29 February: from 2024 it passes 2025 to 2027, where the date is
		// invalid, and stops at 2028. Other dates stop after one step.
		do {
			alarm->time.tm_year++;
		} while (!is_leap_year(alarm->time.tm_year + 1900) && rtc_valid_tm(&alarm->time) != 0);
		break;
	default:
		dev_warn(&rtc->dev, "alarm rollover not handled\n");
	}
	err = rtc_valid_tm(&alarm->time);

done:
	if (err && alarm->enabled)
		dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", &alarm->time);
	else
		rtc_add_offset(rtc, &alarm->time);
	return err;
}

// Answers from aie_timer without asking the driver, so it gives the alarm last stored through the
// core even when the hardware is programmed for another timer.
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!test_bit(RTC_FEAT_ALARM, rtc->features)) {
		err = -EINVAL;
	} else {
		memset(alarm, 0, sizeof(struct rtc_wkalrm));
		alarm->enabled = (unsigned char)rtc->aie_timer.enabled;
		alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

/* Programs the hardware alarm. Caller holds ops_lock. -ETIME: the alarm
 * is not in the future (or passed while it was written). */
static int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time tm;
	time64_t now, scheduled;
	int err;

	err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	// Computed before the offset comes off below, since it is compared with times that
	// __rtc_read_time has already expanded.
	scheduled = rtc_tm_to_time64(&alarm->time);
	err = __rtc_read_time(rtc, &tm);
	if (err)
		return err;
	now = rtc_tm_to_time64(&tm);
	if (scheduled <= now)
		return -ETIME;

	// Changes the struct passed in; the callers hand over a local copy, so the timer's own expiry
	// is not touched.
	rtc_subtract_offset(rtc, &alarm->time);
	if (!rtc->ops)
		err = -ENODEV;
	else if (!test_bit(RTC_FEAT_ALARM, rtc->features))
		err = -EINVAL;
	else
		err = rtc->ops->set_alarm(rtc->dev.parent, alarm);

	/* An alarm one second ahead may have passed while it was written. */
	if (!err && scheduled - now <= 1) {
		err = __rtc_read_time(rtc, &tm);
		if (err)
			return err;
		now = rtc_tm_to_time64(&tm);
		if (scheduled <= now)
			return -ETIME;
	}
	return err;
}

// Used when the queue has run empty. For a driver without alarm_irq_enable the last alarm stays
// programmed, and an interrupt from it finds no timer to run.
static void rtc_alarm_disable(struct rtc_device *rtc)
{
	if (!rtc->ops || !test_bit(RTC_FEAT_ALARM, rtc->features) || !rtc->ops->alarm_irq_enable)
		return;
	rtc->ops->alarm_irq_enable(rtc->dev.parent, false);
}

/* Caller holds ops_lock. */
static int rtc_timer_enqueue(struct rtc_device *rtc, struct rtc_timer *timer)
{
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
	struct rtc_time tm;
	ktime_t now;
	int err;

	err = __rtc_read_time(rtc, &tm);
	if (err)
		return err;
	timer->enabled = 1;
	now = rtc_tm_to_ktime(tm);

	/* Skip the expired ones: the work item runs them. */
	while (next) {
		if (next->expires >= now)
			break;
		next = timerqueue_iterate_next(next);
	}

	timerqueue_add(&rtc->timerqueue, &timer->node);
	// The hardware is written only if the new timer comes first among those not yet expired. With
	// now at 100 and timers at 90 and 150 queued, one for 120 is compared with 150 and programmed,
	// while one for 200 just waits in the queue.
	if (!next || ktime_before(timer->node.expires, next->expires)) {
		struct rtc_wkalrm alarm;

		alarm.time = rtc_ktime_to_tm(timer->node.expires);
		alarm.enabled = 1;
		err = __rtc_set_alarm(rtc, &alarm);
		if (err == -ETIME) {
			// Already due. The timer stays queued for the work item to run, and the caller sees
			// success.
			schedule_work(&rtc->irqwork);
		} else if (err) {
			// Undoes the insertion, because enabled must say whether the timer is in the queue:
			// the other functions decide by it whether to remove it.
			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			return err;
		}
	}
	return 0;
}

/* Caller holds ops_lock. */
static void rtc_timer_remove(struct rtc_device *rtc, struct rtc_timer *timer)
{
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);

	timerqueue_del(&rtc->timerqueue, &timer->node);
	timer->enabled = 0;
	// The hardware alarm belongs to the head of the queue, so it needs a new value only when the
	// head itself was removed.
	if (next == &timer->node) {
		struct rtc_wkalrm alarm;
		int err;

		next = timerqueue_getnext(&rtc->timerqueue);
		if (!next) {
			rtc_alarm_disable(rtc);
			return;
		}
		alarm.time = rtc_ktime_to_tm(next->expires);
		alarm.enabled = 1;
		err = __rtc_set_alarm(rtc, &alarm);
		if (err == -ETIME)
			schedule_work(&rtc->irqwork);
	}
}

// Replaces the single user alarm, aie_timer. The time is stored even when alarm->enabled is 0, so
// that rtc_alarm_irq_enable can arm it later.
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	ktime_t alarm_time;
	int err;

	if (!rtc->ops)
		return -ENODEV;
	if (!test_bit(RTC_FEAT_ALARM, rtc->features))
		return -EINVAL;
	err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	err = rtc_valid_range(rtc, &alarm->time);
	if (err)
		return err;

	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	// Has to leave the queue before its expiry changes, since the queue is ordered by that value.
	if (rtc->aie_timer.enabled)
		rtc_timer_remove(rtc, &rtc->aie_timer);

	// With RTC_FEAT_ALARM_MINUTES set, an alarm for 10:30:45 ends up stored as 10:30:00.
	alarm_time = rtc_tm_to_ktime(alarm->time);
	/* A clock that matches only minutes fires at the minute's start. */
	if (test_bit(RTC_FEAT_ALARM_MINUTES, rtc->features))
		alarm_time = ktime_sub_ns(alarm_time, (u64)alarm->time.tm_sec * NSEC_PER_SEC);
	rtc->aie_timer.node.expires = alarm_time;
	rtc->aie_timer.period = 0;
	if (alarm->enabled)
		err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

/* Adopts an alarm the hardware already holds, at registration. */
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time now;
	int err;

	err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	err = rtc_read_time(rtc, &now);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	// Goes into the queue directly and not through rtc_timer_enqueue, since the hardware is
	// already programmed with it. An alarm that is disabled or past leaves only its time in
	// aie_timer.
	if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
		rtc->aie_timer.enabled = 1;
		timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	// The argument must be 0 or 1, as it is compared with the stored flag. The queue changes only
	// when the state does, but the driver is told either way.
	if (rtc->aie_timer.enabled != (int)enabled) {
		if (enabled)
			err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
		else
			rtc_timer_remove(rtc, &rtc->aie_timer);
	}
	if (!err && !rtc->ops)
		err = -ENODEV;
	else if (!err && (!test_bit(RTC_FEAT_ALARM, rtc->features) || !rtc->ops->alarm_irq_enable))
		err = -EINVAL;
	else if (!err)
		err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// Makes update events out of the alarm: uie_rtctimer expires at the next second and repeats each
// second, so it shares the queue and the hardware alarm with the other timers.
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	// Asking for the present state succeeds even on a clock without the features, so turning
	// updates off when they are not on is harmless.
	if (rtc->uie_rtctimer.enabled == (int)enabled)
		goto out;
	if (!test_bit(RTC_FEAT_UPDATE_IRQ, rtc->features) || !test_bit(RTC_FEAT_ALARM, rtc->features)) {
		err = -EINVAL;
		goto out;
	}
	if (enabled) {
		struct rtc_time tm;
		ktime_t now, onesec;

		err = __rtc_read_time(rtc, &tm);
		if (err)
			goto out;
		onesec = ktime_set(1, 0);
		now = rtc_tm_to_ktime(tm);
		rtc->uie_rtctimer.node.expires = ktime_add(now, onesec);
		rtc->uie_rtctimer.period = ktime_set(1, 0);
		err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
		if (!err && rtc->ops && rtc->ops->alarm_irq_enable)
			err = rtc->ops->alarm_irq_enable(rtc->dev.parent, 1);
	} else {
		rtc_timer_remove(rtc, &rtc->uie_rtctimer);
	}
out:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

/* Adds num events of one kind to the word readers take, and wakes one. */
static void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc->irq_lock, flags);
	// The event count sits from bit 8 up, with the flags below it. Three periodic ticks on an
	// empty word give 0x300 plus RTC_IRQF and RTC_PF; one alarm more makes the count 0x400 and
	// adds RTC_AF. The count grows until a reader clears the word.
	rtc->irq_data = (rtc->irq_data + ((unsigned long)num << 8)) | (RTC_IRQF | mode);
	spin_unlock_irqrestore(&rtc->irq_lock, flags);
	wake_up_interruptible(&rtc->irq_queue);
	kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}

void rtc_aie_update_irq(struct rtc_device *rtc) { rtc_handle_legacy_irq(rtc, 1, RTC_AF); }

void rtc_uie_update_irq(struct rtc_device *rtc) { rtc_handle_legacy_irq(rtc, 1, RTC_UF); }

// hrtimer_forward_now moves the expiry past the present and returns how many periods that took, so
// a late callback still counts the ticks it missed. At 64 Hz the period is 15625000 ns. The
// callback must not take ops_lock, because a mutex may sleep.
enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer)
{
	struct rtc_device *rtc = container_of(timer, struct rtc_device, pie_timer);
	ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
	int count = (int)hrtimer_forward_now(timer, period);

	rtc_handle_legacy_irq(rtc, count, RTC_PF);
	return HRTIMER_RESTART;
}

// The work item finds out what has expired by reading the clock, so a call with no timer due only
// sets up the next alarm again. An error pointer or null is ignored.
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events)
{
	if (IS_ERR_OR_NULL(rtc))
		return;
	schedule_work(&rtc->irqwork);
}

// hrtimer_try_to_cancel is negative while the callback runs, so the loop repeats until it has
// ended and can no longer restart the timer. Enabling a timer that already runs restarts it with
// the present irq_freq.
static void rtc_update_hrtimer(struct rtc_device *rtc, int enabled)
{
	/* Never wait for the callback: cancel only when it is not running. */
	while (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
		cpu_relax();
	if (enabled) {
		ktime_t period = NSEC_PER_SEC / rtc->irq_freq;

		hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
	}
}

// Periodic events come from the hrtimer alone, so this needs neither the driver nor ops_lock.
int rtc_irq_set_state(struct rtc_device *rtc, int enabled)
{
	rtc_update_hrtimer(rtc, enabled);
	rtc->pie_enabled = enabled;
	return 0;
}

int rtc_irq_set_freq(struct rtc_device *rtc, int freq)
{
	// Zero must not get through, because the period is a division by irq_freq.
	if (freq <= 0 || freq > RTC_MAX_FREQ)
		return -EINVAL;
	rtc->irq_freq = freq;
	if (rtc->pie_enabled)
		rtc_update_hrtimer(rtc, 1);
	return 0;
}

// Runs the expired timers, then programs the hardware for the next one or switches the alarm off.
// Callbacks run with ops_lock held, so they must not call anything that takes it, such as
// rtc_read_time or rtc_timer_start. If the clock can't be read, the queue stays as it was.
void rtc_timer_do_work(struct work_struct *work)
{
	struct rtc_device *rtc = container_of(work, struct rtc_device, irqwork);
	struct timerqueue_node *next;
	struct rtc_time tm;
	ktime_t now;
	int err, retry = 3;

	mutex_lock(&rtc->ops_lock);
again:
	err = __rtc_read_time(rtc, &tm);
	if (err) {
		mutex_unlock(&rtc->ops_lock);
		return;
	}
	now = rtc_tm_to_ktime(tm);
	while ((next = timerqueue_getnext(&rtc->timerqueue))) {
		struct rtc_timer *timer;

		if (next->expires > now)
			break;
		timer = container_of(next, struct rtc_timer, node);
		timerqueue_del(&rtc->timerqueue, &timer->node);
		timer->enabled = 0;
		if (timer->func)
			timer->func(timer->rtc);
		// The period is added to the old expiry and not to now, so no event is dropped. With
		// expiry 10, period 1 and now 13 (in seconds), the callback runs for 10, 11, 12 and 13,
		// and the timer is queued for 14.
		if (timer->period) {
			timer->node.expires = ktime_add(timer->node.expires, timer->period);
			timer->enabled = 1;
			timerqueue_add(&rtc->timerqueue, &timer->node);
		}
	}

	if (next) {
		struct rtc_wkalrm alarm;

reprogram:
		alarm.time = rtc_ktime_to_tm(next->expires);
		alarm.enabled = 1;
		err = __rtc_set_alarm(rtc, &alarm);
		// The next timer fell due while the earlier ones ran, so the clock is read again and that
		// timer is run too.
		if (err == -ETIME) {
			goto again;
		} else if (err) {
			// The three retries cover the whole run and are not refilled. A timer that fails from
			// the start is tried four times and then dropped; once the retries are used up, a
			// later one gets a single try. Dropping it lets the timers behind it be programmed.
			if (retry-- > 0)
				goto reprogram;
			struct rtc_timer *timer = container_of(next, struct rtc_timer, node);

			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
			goto again;
		}
	} else {
		rtc_alarm_disable(rtc);
	}
	mutex_unlock(&rtc->ops_lock);
}

void rtc_timer_init(struct rtc_timer *timer, void (*f)(struct rtc_device *r), struct rtc_device *rtc)
{
	timerqueue_init(&timer->node);
	timer->enabled = 0;
	timer->func = f;
	timer->rtc = rtc;
}

// Starting a timer that is already queued moves it. The expiry is in the clock's own time, as from
// rtc_tm_to_ktime, and a period of 0 makes the timer fire once.
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
	int ret;

	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	ret = rtc_timer_enqueue(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
	return ret;
}

// Once this returns the timer is out of the queue and its callback is not running, because
// callbacks run under the same lock. For that reason a callback must not call it.
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
}

// Has nothing to do with offset_secs: the value is the driver's own and passes through unchanged,
// here and in rtc_set_offset.
int rtc_read_offset(struct rtc_device *rtc, long *offset)
{
	int ret;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_offset)
		return -EINVAL;
	mutex_lock(&rtc->ops_lock);
	ret = rtc->ops->read_offset(rtc->dev.parent, offset);
	mutex_unlock(&rtc->ops_lock);
	return ret;
}

int rtc_set_offset(struct rtc_device *rtc, long offset)
{
	int ret;

	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_offset)
		return -EINVAL;
	mutex_lock(&rtc->ops_lock);
	ret = rtc->ops->set_offset(rtc->dev.parent, offset);
	mutex_unlock(&rtc->ops_lock);
	return ret;
}

} // extern "C"
