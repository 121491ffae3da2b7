/* Alarm timers: timers on the real-time or boot-time clock that are
 * meant to fire even across a system suspend (waking the system through
 * the claimed RTC). */
#pragma once

#include <korvu/hrtimer.h>
#include <korvu/ktime.h>
#include <korvu/timerqueue.h>

enum alarmtimer_type {
	ALARM_REALTIME,
	ALARM_BOOTTIME,
	ALARM_NUMTYPE,
	/* Marks of a sleep cut short by freezing. */
	ALARM_REALTIME_FREEZER,
	ALARM_BOOTTIME_FREEZER,
};

enum alarmtimer_restart {
	ALARMTIMER_NORESTART,
	ALARMTIMER_RESTART,
};

#define ALARMTIMER_STATE_INACTIVE 0x00
#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
	struct timerqueue_node node; /* expires: absolute, on the base's clock */
	struct hrtimer timer;
	/* Runs in the timer's interrupt context with the time it fired at. */
	enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
	enum alarmtimer_type type;
	int state; /* under the base's lock */
	void *data;
};

struct device;
struct rtc_device;

extern "C" {
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
/* The RTC that wakes the system for alarms, or NULL. */
struct rtc_device *alarmtimer_get_rtcdev(void);
int alarmtimer_rtc_add_device(struct device *dev);
int alarmtimer_suspend(struct device *dev);
int alarmtimer_resume(struct device *dev);
}
