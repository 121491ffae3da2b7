/* Until alarm timers: an alarm is a high-resolution timer on its clock; it
 * fires at the right time while the system runs, but nothing arms a
 * wake-up device when the system suspends, so an alarm does not wake a
 * suspended system (this system does not suspend yet either). Without
 * that device the alarm clocks of the POSIX clock calls refuse every call
 * (-EINVAL): they cannot be read, set, adjusted, slept on or armed. */
#include <korvu/alarmtimer.h>
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/posix-timers.h>
#include <korvu/timekeeping.h>

static ktime_t alarm_now(enum alarmtimer_type type)
{
	return type == ALARM_REALTIME ? ktime_get_real() : ktime_get_boottime();
}

static enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);

	if (alarm->function(alarm, alarm_now(alarm->type)) == ALARMTIMER_RESTART)
		return HRTIMER_RESTART;
	return HRTIMER_NORESTART;
}

static int alarm_refuse_res(const clockid_t which_clock, struct timespec64 *tp) { return -EINVAL; }
static int alarm_refuse_set(const clockid_t which_clock, const struct timespec64 *tp) { return -EINVAL; }
static int alarm_refuse_adj(const clockid_t which_clock, struct __kernel_timex *tx) { return -EINVAL; }
static int alarm_refuse_create(struct k_itimer *timer) { return -EINVAL; }
static int alarm_refuse_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *req)
{
	return -EINVAL;
}

extern "C" {

__weak void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		       enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	hrtimer_init(&alarm->timer, type == ALARM_REALTIME ? CLOCK_REALTIME : CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	alarm->function = function;
	alarm->type = type;
}

__weak void alarm_start(struct alarm *alarm, ktime_t start)
{
	hrtimer_start(&alarm->timer, start, HRTIMER_MODE_ABS);
}

__weak void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	alarm_start(alarm, ktime_add_safe(start, alarm_now(alarm->type)));
}

__weak void alarm_restart(struct alarm *alarm) { hrtimer_start_expires(&alarm->timer, HRTIMER_MODE_ABS); }

__weak int alarm_try_to_cancel(struct alarm *alarm) { return hrtimer_try_to_cancel(&alarm->timer); }

__weak int alarm_cancel(struct alarm *alarm) { return hrtimer_cancel(&alarm->timer); }

__weak u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	return hrtimer_forward(&alarm->timer, now, interval);
}

__weak u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	return alarm_forward(alarm, alarm_now(alarm->type), interval);
}

__weak ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	return ktime_sub(hrtimer_get_expires(&alarm->timer), alarm_now(alarm->type));
}

__weak extern const struct k_clock alarm_clock = {
	.clock_getres = alarm_refuse_res,
	.clock_set = alarm_refuse_set,
	.clock_get_timespec = alarm_refuse_res,
	.clock_adj = alarm_refuse_adj,
	.timer_create = alarm_refuse_create,
	.nsleep = alarm_refuse_nsleep,
};

} // extern "C"
