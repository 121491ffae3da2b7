// Alarm timers: timers on the real-time and boot-time clocks that are
// meant to fire even while the system sleeps.
//
// While the system runs, an alarm is a high-resolution timer on its
// base's clock; each base also keeps its queued alarms in a timerqueue so
// that suspend can find the earliest and program it into the claimed RTC
// as a wake alarm. A base's lock (interrupts saved) guards its queue and
// the alarms' state; user callbacks run without it, in the hrtimer's
// hard-interrupt context. The RTC, once claimed, is kept for good.
#include <korvu/alarmtimer.h>
#include <korvu/capability.h>
#include <korvu/device/class.h>
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/platform_device.h>
#include <korvu/posix-timers.h>
#include <korvu/printk.h>
#include <korvu/restart_block.h>
#include <korvu/rtc.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/spinlock.h>
#include <korvu/jiffies.h>
#include <korvu/time_namespace.h>
#include <korvu/timekeeping.h>

namespace {

struct alarm_base {
	spinlock_t lock;
	struct timerqueue_head timerqueue;
	// Host time of the base's clock, the scale on which expiries are kept, so all expiry
	// arithmetic uses this reader.
	ktime_t (*get_ktime)(void);
	// The time reported to callers of the clock; for boot time it includes the time namespace
	// offset, so it must not be mixed with expiries.
	void (*get_timespec)(struct timespec64 *tp);
	clockid_t base_clockid;
};

} // namespace

static ktime_t boottime_get(void) { return ktime_get_boottime(); }
static ktime_t realtime_get(void) { return ktime_get_real(); }

/* The boot time as the caller's time namespace sees it. */
static void get_boottime_timespec(struct timespec64 *tp)
{
	*tp = ns_to_timespec64((s64)timens_add_boottime_ns((u64)ktime_get_boottime()));
}

/* Ready before any initcall: timer files may arm alarms at any time. */
static struct alarm_base alarm_bases[ALARM_NUMTYPE] = {
	{.lock = __SPIN_LOCK_UNLOCKED(alarm_bases[0].lock), .timerqueue = {RB_ROOT_CACHED}, .get_ktime = realtime_get,
	 .get_timespec = ktime_get_real_ts64, .base_clockid = CLOCK_REALTIME},
	{.lock = __SPIN_LOCK_UNLOCKED(alarm_bases[1].lock), .timerqueue = {RB_ROOT_CACHED}, .get_ktime = boottime_get,
	 .get_timespec = get_boottime_timespec, .base_clockid = CLOCK_BOOTTIME},
};

/* The claimed RTC, under rtcdev_lock; never released. */
static struct rtc_device *rtcdev;
static DEFINE_SPINLOCK(rtcdev_lock);
static struct rtc_timer rtctimer;

/* The shortest interrupted alarm sleep of a task being frozen. */
static ktime_t freezer_delta;
static ktime_t freezer_expires;
static int freezer_alarmtype;
static DEFINE_SPINLOCK(freezer_delta_lock);

// The type indexes alarm_bases directly, so alarm_init() must have set it before any other call on
// the alarm.
static struct alarm_base *base_of(const struct alarm *alarm) { return &alarm_bases[alarm->type]; }

/* Caller holds the base's lock. */
static void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm)
{
	// A node that is still linked must leave the tree before it is added again. Removal does not
	// compare expiries, which is why alarm_start() may already have changed node.expires by now.
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &alarm->node);
	timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

/* Caller holds the base's lock. */
static void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm)
{
	// Cancelling an alarm that has already fired gets here with the node unlinked, because
	// alarmtimer_fired() removed it.
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// Runs when the hrtimer expires: takes the alarm off the queue, calls the user function, and
// queues it again only if that function asks for a restart. The function is expected to have moved
// node.expires forward, as alarm_forward() does.
static enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_base *base = base_of(alarm);
	enum alarmtimer_restart restart = ALARMTIMER_NORESTART;
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;

	spin_lock_irqsave(&base->lock, flags);
	alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);

	// The lock is dropped here, so the function may itself call alarm_start() or alarm_forward().
	// The dequeue above already keeps suspend from counting this expiry.
	if (alarm->function)
		restart = alarm->function(alarm, base->get_ktime());

	spin_lock_irqsave(&base->lock, flags);
	if (restart != ALARMTIMER_NORESTART) {
		// alarm_forward() changes only the node, so the new expiry has to be copied to the hrtimer
		// or it would restart at the old time.
		hrtimer_set_expires(&alarm->timer, alarm->node.expires);
		alarmtimer_enqueue(base, alarm);
		ret = HRTIMER_RESTART;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

extern "C" {

// Returns null until an RTC is claimed. No reference is taken for the caller; the pointer stays
// valid because the claim is permanent.
struct rtc_device *alarmtimer_get_rtcdev(void)
{
	unsigned long flags;
	struct rtc_device *ret;

	spin_lock_irqsave(&rtcdev_lock, flags);
	ret = rtcdev;
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	return ret;
}

// Must come before any other call on the alarm and must not be used on a queued one, since it
// resets the node and the state without unlinking anything.
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	timerqueue_init(&alarm->node);
	alarm->timer.function = alarmtimer_fired;
	alarm->function = function;
	alarm->type = type;
	alarm->state = ALARMTIMER_STATE_INACTIVE;
}

// Takes an absolute time on the base's clock. Queue and hrtimer are set under one lock hold so
// that suspend and the hrtimer agree on the expiry; starting a queued alarm again just moves it.
void alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = base_of(alarm);
	unsigned long flags;

	spin_lock_irqsave(&base->lock, flags);
	alarm->node.expires = start;
	alarmtimer_enqueue(base, alarm);
	hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
	spin_unlock_irqrestore(&base->lock, flags);
}

void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	// The safe addition saturates, so a huge delay becomes a very late expiry instead of wrapping
	// to a negative one that would fire at once.
	alarm_start(alarm, ktime_add_safe(start, base_of(alarm)->get_ktime()));
}

// Arms the alarm again at whatever node.expires holds, for instance after alarm_forward() has
// moved it.
void alarm_restart(struct alarm *alarm)
{
	struct alarm_base *base = base_of(alarm);
	unsigned long flags;

	spin_lock_irqsave(&base->lock, flags);
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	// The hrtimer may expire on another CPU before the enqueue below, but alarmtimer_fired() then
	// waits for the base's lock and so still finds the node queued.
	hrtimer_start_expires(&alarm->timer, HRTIMER_MODE_ABS);
	alarmtimer_enqueue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
}

// Returns 1 if the timer was pending, 0 if it was not, and -1 if its callback is running right
// now.
int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_base *base = base_of(alarm);
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&base->lock, flags);
	ret = hrtimer_try_to_cancel(&alarm->timer);
	// On -1 the queue is left alone, because the running callback does its own dequeue and may be
	// about to queue the alarm again.
	if (ret >= 0)
		alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

// Returns only once the callback is no longer running, so the alarm's memory may be reused
// afterwards. Calling it from the alarm's own function would spin forever.
int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		int ret = alarm_try_to_cancel(alarm);

		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

/* Unlike hrtimer_forward, the interval is not raised to the timer
 * resolution. */
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	// Moves the expiry past now in whole intervals and returns how many were added. With expiry
	// 100, interval 30 and now 175, delta is 75, two intervals give 160, and the final step gives
	// 190 and returns 3. If now is 110, only the final step runs: 130, returning 1.
	u64 overrun = 1;
	ktime_t delta;

	// A negative delta means the alarm is not due yet; the expiry stays as it is and 0 is
	// returned.
	delta = ktime_sub(now, alarm->node.expires);
	if (delta < 0)
		return 0;
	if (unlikely(delta >= interval)) {
		s64 incr = ktime_to_ns(interval);

		WARN_ON_ONCE(incr < 0);
		// Delta is at least 0 here, so every zero or negative interval enters this branch and
		// leaves before the division.
		if (incr <= 0)
			return 0;
		overrun = (u64)(ktime_to_ns(delta) / incr);
		alarm->node.expires = ktime_add_ns(alarm->node.expires, (u64)incr * overrun);
		if (alarm->node.expires > now)
			return overrun;
		/* This (and the ktime_add() below) is the correction for
		 * exact multiples. */
		overrun++;
	}
	alarm->node.expires = ktime_add_safe(alarm->node.expires, interval);
	return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	return alarm_forward(alarm, base_of(alarm)->get_ktime(), interval);
}

// Negative once the expiry has passed.
ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	return ktime_sub(alarm->node.expires, base_of(alarm)->get_ktime());
}

} // extern "C"

// ---- clocks 8 and 9 and their POSIX timers ----

static enum alarmtimer_type clock2alarm(clockid_t clockid)
{
	// Any id other than CLOCK_REALTIME_ALARM selects the boot-time base, so callers must pass only
	// the two alarm clocks.
	return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

// Alarm function of a POSIX timer. When the signal is queued the alarm stays stopped, and a
// periodic timer goes on through alarm_timer_rearm(); only an ignored signal makes it restart from
// here.
static enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
	struct k_itimer *ptr = container_of(alarm, struct k_itimer, it.alarm.alarmtimer);
	enum alarmtimer_restart result = ALARMTIMER_NORESTART;
	unsigned long flags;

	spin_lock_irqsave(&ptr->it_lock, flags);
	if (posix_timer_queue_signal(ptr) && ptr->it_interval) {
		/* An ignored signal: keep the timer going, but never faster
		 * than the tick. */
		if (ptr->it_interval < NSEC_PER_SEC / HZ)
			now = ktime_add(now, NSEC_PER_SEC / HZ);
		// With a 10 ms tick, a 1 ms interval and an alarm firing exactly on time, now has been
		// pushed 10 ms ahead, so the next expiry is 11 ms away and 11 overruns are added.
		ptr->it_overrun += (s64)alarm_forward(alarm, now, ptr->it_interval);
		++ptr->it_requeue_pending;
		ptr->it_active = 1;
		result = ALARMTIMER_RESTART;
	}
	spin_unlock_irqrestore(&ptr->it_lock, flags);
	return result;
}

// Adds the periods missed since the last expiry to the overrun count, then starts the alarm at the
// first expiry still ahead. This needs a non-zero interval, without which the expiry would not
// move.
static void alarm_timer_rearm(struct k_itimer *timr)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;

	timr->it_overrun += (s64)alarm_forward_now(alarm, timr->it_interval);
	alarm_start(alarm, alarm->node.expires);
}

// Moves only the stored expiry; the hrtimer is not started.
static s64 alarm_timer_forward(struct k_itimer *timr, ktime_t now)
{
	return (s64)alarm_forward(&timr->it.alarm.alarmtimer, now, timr->it_interval);
}

static ktime_t alarm_timer_remaining(struct k_itimer *timr, ktime_t now)
{
	return ktime_sub(timr->it.alarm.alarmtimer.node.expires, now);
}

static int alarm_timer_try_to_cancel(struct k_itimer *timr) { return alarm_try_to_cancel(&timr->it.alarm.alarmtimer); }

// Callbacks run in hard-interrupt context and are short, so this pauses once and does not itself
// wait for the callback to end.
static void alarm_timer_wait_running(struct k_itimer *timr) { cpu_relax(); }

static void alarm_timer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;
	struct alarm_base *base = base_of(alarm);

	if (!absolute)
		expires = ktime_add_safe(expires, base->get_ktime());
	// A timer that sends no signal is never armed; its expiry is only recorded so that
	// alarm_timer_remaining() and alarm_timer_forward() can work from it.
	if (sigev_none)
		alarm->node.expires = expires;
	else
		alarm_start(alarm, expires);
}

static int alarm_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	// Until an RTC is claimed the alarm clocks count as absent: reading them gives -EINVAL, while
	// creating timers or sleeping on them gives -EOPNOTSUPP.
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	tp->tv_sec = 0;
	tp->tv_nsec = hrtimer_resolution;
	return 0;
}

static int alarm_clock_get_timespec(const clockid_t which_clock, struct timespec64 *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	alarm_bases[clock2alarm(which_clock)].get_timespec(tp);
	return 0;
}

static ktime_t alarm_clock_get_ktime(const clockid_t which_clock)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	// Host time, without the namespace offset that alarm_clock_get_timespec() applies to boot
	// time.
	return alarm_bases[clock2alarm(which_clock)].get_ktime();
}

static int alarm_timer_create(struct k_itimer *new_timer)
{
	// Tested before the capability, so without an RTC even an unprivileged caller gets
	// -EOPNOTSUPP, not -EPERM.
	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->it_clock), alarm_handle_timer);
	return 0;
}

static enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t now)
{
	struct task_struct *task = (struct task_struct *)alarm->data;

	// Null data is how the sleeper learns that the alarm fired, so it must be cleared before the
	// wake-up; otherwise the woken task could see it set and go back to sleep.
	alarm->data = nullptr;
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

/* Remembers an alarm sleep cut short by freezing, so that suspend still
 * programs a wake-up for it. */
static void alarmtimer_freezerset(ktime_t absexp, enum alarmtimer_type type)
{
	struct alarm_base *base;
	unsigned long flags;
	ktime_t delta;

	switch (type) {
	case ALARM_REALTIME:
		base = &alarm_bases[ALARM_REALTIME];
		type = ALARM_REALTIME_FREEZER;
		break;
	case ALARM_BOOTTIME:
		base = &alarm_bases[ALARM_BOOTTIME];
		type = ALARM_BOOTTIME_FREEZER;
		break;
	default:
		WARN_ONCE(1, "Invalid alarm type: %d\n", type);
		return;
	}
	// Stored as time left, not as a clock reading, so that sleeps on both clocks can be compared.
	delta = ktime_sub(absexp, base->get_ktime());
	spin_lock_irqsave(&freezer_delta_lock, flags);
	// Zero means nothing is recorded. With 30 s stored, a sleep with 10 s left replaces it and one
	// with 60 s left does not. An overdue sleep has a negative delta and wins, which makes
	// alarmtimer_suspend() refuse.
	if (!freezer_delta || delta < freezer_delta) {
		freezer_delta = delta;
		freezer_expires = absexp;
		freezer_alarmtype = type;
	}
	spin_unlock_irqrestore(&freezer_delta_lock, flags);
}

// Sleeps until the absolute host time absexp. Returns 0 when the time has come, otherwise a
// restart code or the result of copying the remaining time out.
static int alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp, enum alarmtimer_type type)
{
	struct restart_block *restart;

	alarm->data = (void *)current;
	// Other wake-ups can end schedule() early, so the alarm is armed again until it fires or a
	// signal is pending. The task state is set before arming, so an alarm firing ahead of
	// schedule() is not lost.
	do {
		/* Interruptible only: a freeze ends the sleep and is noted. */
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(alarm, absexp);
		if (likely(alarm->data))
			schedule();
		// The alarm lives on the caller's stack, so its callback must have finished before this
		// function may return.
		alarm_cancel(alarm);
	} while (alarm->data && !signal_pending(current));
	__set_current_state(TASK_RUNNING);

	// An alarm that fired counts as a full sleep even if a signal is pending too.
	if (!alarm->data)
		return 0;
	if (freezing(current))
		alarmtimer_freezerset(absexp, type);
	restart = &current->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		struct timespec64 rmt;
		ktime_t rem = ktime_sub(absexp, alarm_bases[type].get_ktime());

		// The time ran out between the signal and this check, so the sleep is complete and there
		// is nothing to report.
		if (rem <= 0)
			return 0;
		rmt = ktime_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

// Resumes an interrupted relative sleep with a fresh alarm but the original absolute expiry, so
// repeated interruptions do not lengthen it.
static long alarm_timer_nsleep_restart(struct restart_block *restart)
{
	// Despite its name, the field holds the alarm type that alarm_timer_nsleep() stored, not a
	// clock id.
	enum alarmtimer_type type = (enum alarmtimer_type)restart->nanosleep.clockid;
	ktime_t exp = (ktime_t)restart->nanosleep.expires;
	struct alarm alarm;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	return alarmtimer_do_nsleep(&alarm, exp, type);
}

static int alarm_timer_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *tsreq)
{
	enum alarmtimer_type type = clock2alarm(which_clock);
	struct restart_block *restart = &current->restart_block;
	struct alarm alarm;
	ktime_t exp;
	int ret;

	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	exp = timespec64_to_ktime(*tsreq);
	// Both cases end as an absolute host time: a relative delay is added to the current time, and
	// an absolute one is converted from the caller's time namespace.
	if (flags != TIMER_ABSTIME)
		exp = ktime_add_safe(alarm_bases[type].get_ktime(), exp);
	else
		exp = timens_ktime_to_host(which_clock, exp);

	ret = alarmtimer_do_nsleep(&alarm, exp, type);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	/* An absolute sleep is simply asked again. */
	if (flags == TIMER_ABSTIME)
		return -ERESTARTNOHAND;
	restart->nanosleep.clockid = type;
	// The end time is saved, not the remaining time: a 10 s sleep begun at 100 and interrupted at
	// 104 resumes towards 110, not 114.
	restart->nanosleep.expires = (u64)exp;
	restart->fn = alarm_timer_nsleep_restart;
	restart->arch_data = current->thread_info.status;
	return ret;
}

extern "C" {

// One table serves both alarm clocks; the functions choose the base from the clock id through
// clock2alarm().
const struct k_clock alarm_clock = {
	.clock_getres = alarm_clock_getres,
	.clock_set = nullptr,
	.clock_get_timespec = alarm_clock_get_timespec,
	.clock_get_ktime = alarm_clock_get_ktime,
	.clock_adj = nullptr,
	.timer_create = alarm_timer_create,
	.nsleep = alarm_timer_nsleep,
	.timer_set = common_timer_set,
	.timer_del = common_timer_del,
	.timer_get = common_timer_get,
	.timer_rearm = alarm_timer_rearm,
	.timer_forward = alarm_timer_forward,
	.timer_remaining = alarm_timer_remaining,
	.timer_try_to_cancel = alarm_timer_try_to_cancel,
	.timer_arm = alarm_timer_arm,
	.timer_wait_running = alarm_timer_wait_running,
};

// ---- the wake-up RTC and suspend ----

/* Claims the first RTC that can raise alarms. Nothing here models a
 * device's wake-up capability (the system does not suspend), so any RTC
 * with an alarm serves. */
int alarmtimer_rtc_add_device(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct platform_device *pdev;
	unsigned long flags;
	int ret = 0;

	// A cheap early exit; the deciding test is repeated under rtcdev_lock below.
	if (rtcdev)
		return -EBUSY;
	if (!test_bit(RTC_FEAT_ALARM, rtc->features))
		return -1;

	// Registration may sleep, so it has to happen before the spinlock is taken, and is undone
	// below if another RTC was claimed meanwhile.
	pdev = platform_device_register_data(dev, "alarmtimer", PLATFORM_DEVID_AUTO, nullptr, 0);
	spin_lock_irqsave(&rtcdev_lock, flags);
	if (!IS_ERR(pdev) && !rtcdev) {
		rtcdev = rtc;
		/* The device is kept for good. */
		get_device(dev);
		// Clearing the pointer marks the platform device as kept, so the clean-up after the unlock
		// skips it.
		pdev = nullptr;
	} else {
		ret = -1;
	}
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	if (!IS_ERR_OR_NULL(pdev))
		platform_device_unregister(pdev);
	return ret;
}

/* Programs the earliest alarm into the RTC before the system sleeps;
 * refuses to sleep when it is due within two seconds. */
int alarmtimer_suspend(struct device *dev)
{
	ktime_t min, now;
	int i, ret;
	struct rtc_device *rtc;
	unsigned long flags;
	struct rtc_time tm;

	spin_lock_irqsave(&freezer_delta_lock, flags);
	// Read and cleared together, so a recorded sleep counts for one suspend attempt only. It is
	// the starting minimum, with 0 meaning none.
	min = freezer_delta;
	freezer_delta = 0;
	spin_unlock_irqrestore(&freezer_delta_lock, flags);

	rtc = alarmtimer_get_rtcdev();
	if (!rtc)
		return 0;

	for (i = 0; i < ALARM_NUMTYPE; i++) {
		struct alarm_base *base = &alarm_bases[i];
		struct timerqueue_node *next;
		ktime_t delta;

		spin_lock_irqsave(&base->lock, flags);
		next = timerqueue_getnext(&base->timerqueue);
		spin_unlock_irqrestore(&base->lock, flags);
		if (!next)
			continue;
		// The bases run on different clocks, so times left are compared, not expiries.
		delta = ktime_sub(next->expires, base->get_ktime());
		if (!min || delta < min)
			min = delta;
	}
	// No alarm is queued and no sleep was recorded, so the system may sleep without a wake alarm.
	if (min == 0)
		return 0;
	// Overdue alarms have a negative minimum and are refused too. With 1.5 s left the result is
	// -EBUSY; with exactly 2 s suspend goes on.
	if (ktime_to_ns(min) < 2 * NSEC_PER_SEC)
		return -EBUSY;

	rtc_timer_cancel(rtc, &rtctimer);
	rtc_read_time(rtc, &tm);
	// The RTC may show a different time from the system clocks, so the wake time is its own
	// reading plus the time left.
	now = rtc_tm_to_ktime(tm);

	/* The RTC may not reach that far: wake earlier then. */
	if (rtc->alarm_offset_max && (s64)rtc->alarm_offset_max * MSEC_PER_SEC < ktime_to_ms(min))
		min = ktime_set((s64)rtc->alarm_offset_max, 0);

	// With a limit of 86400 s and the earliest alarm 90000 s away, the RTC is set for 86400 s from
	// its present time.
	now = ktime_add(now, min);
	ret = rtc_timer_start(rtc, &rtctimer, now, 0);
	// Only a negative result is an error; positive ones are reported as success.
	return ret < 0 ? ret : 0;
}

int alarmtimer_resume(struct device *dev)
{
	struct rtc_device *rtc = alarmtimer_get_rtcdev();

	// Once the system runs again the hrtimers deliver the alarms, so the RTC's wake alarm is
	// dropped.
	if (rtc)
		rtc_timer_cancel(rtc, &rtctimer);
	return 0;
}

} // extern "C"

static struct class_interface alarmtimer_rtc_interface = {};

static int alarmtimer_rtc_add(struct device *dev) { return alarmtimer_rtc_add_device(dev); }

static int __init alarmtimer_init(void)
{
	int error;

	// No callback is needed, as the expiry serves only as a wake-up. The timer and the interface's
	// fields must be ready before registration, which may call add_dev at once for RTCs already
	// present.
	rtc_timer_init(&rtctimer, nullptr, nullptr);
	alarmtimer_rtc_interface.add_dev = alarmtimer_rtc_add;
	alarmtimer_rtc_interface.class_ = &rtc_class;
	error = class_interface_register(&alarmtimer_rtc_interface);
	return error;
}
device_initcall(alarmtimer_init);
