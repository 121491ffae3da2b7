// The kernel side of the NTP clock discipline.
//
// The state here turns into the length of the next tick (nanoseconds << 32)
// that the timekeeper steers its multiplier towards; once per wall-clock
// second the pending phase offset and old-style adjustment are slewed in
// and leap seconds are handled. All state is written with the timekeeper
// lock held: second_overflow from the tick path, __do_adjtimex from
// adjtimex.
//
// The battery-backed clock is kept in step through a work item that writes
// the CMOS clock. Until the CMOS clock re-arm timer: its timer is a record
// here that nothing fires, so the clock is written once and again only
// after the clock is stepped, not every eleven minutes.
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/ktime.h>
#include <korvu/printk.h>
#include <korvu/time.h>
#include <korvu/timekeeper_internal.h>
#include <korvu/timekeeping.h>
#include <korvu/timex.h>
#include <korvu/workqueue.h>

#include <korvu/timekeeping.h>

/* 100 user ticks of 10 ms make a second. */
#define USER_TICK_USEC (USEC_PER_SEC / USER_HZ)
#define SECS_PER_DAY 86400
/* The old single-shot adjustment slews at most 500 us per second. */
#define MAX_TICKADJ 500L
#define MAX_TICKADJ_SCALED (((s64)(MAX_TICKADJ * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ)

extern "C" {
unsigned long tick_usec = USER_TICK_USEC;
unsigned long tick_nsec;
}

static u64 tick_length;
static u64 tick_length_base;
static int time_state = TIME_OK;
static int time_status = STA_UNSYNC;
/* Phase still to slew, nanoseconds << 32 per NTP interval. */
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
/* Frequency correction, nanoseconds per second << 32. */
static s64 time_freq;
static time64_t time_reftime;
static long time_adjust;
static s64 ntp_tick_adj;
static time64_t ntp_next_leap_sec = TIME64_MAX;

/* Either error bit means the clock cannot be trusted. */
static bool is_error_status(int status) { return status & (STA_UNSYNC | STA_CLOCKERR); }

/* Arithmetic shift right of the magnitude, so negative values truncate
 * towards zero as positive ones do. */
static s64 shift_right(s64 x, int s) { return x < 0 ? -(s64)((u64)-x >> s) : (s64)((u64)x >> s); }

static void ntp_update_frequency(void)
{
	u64 second_length, new_base;

	second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
	second_length += (u64)ntp_tick_adj;
	second_length += (u64)time_freq;

	new_base = second_length / NTP_INTERVAL_FREQ;
	tick_nsec = (unsigned long)(new_base >> NTP_SCALE_SHIFT);
	/* Applies now, not at the next second. */
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(time_status & STA_FLL) && secs <= MAXSEC)
		return 0;
	time_status |= STA_MODE;
	return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

static void ntp_update_offset(long offset)
{
	s64 freq_adj, offset64;
	long secs;

	if (!(time_status & STA_PLL))
		return;

	if (!(time_status & STA_NANO)) {
		offset = clamp(offset, -USEC_PER_SEC, USEC_PER_SEC);
		offset *= NSEC_PER_USEC;
	}
	offset = clamp(offset, -MAXPHASE, MAXPHASE);

	/* Frequency hold uses no elapsed interval. */
	secs = (long)(__ktime_get_real_seconds() - time_reftime);
	if (unlikely(time_status & STA_FREQHOLD))
		secs = 0;
	time_reftime = __ktime_get_real_seconds();

	offset64 = offset;
	freq_adj = ntp_update_offset_fll(offset64, secs);

	if (unlikely(secs > 1L << (SHIFT_PLL + 1 + time_constant)))
		secs = 1L << (SHIFT_PLL + 1 + time_constant);
	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));

	freq_adj = min(freq_adj + time_freq, MAXFREQ_SCALED);
	time_freq = max(freq_adj, -MAXFREQ_SCALED);
	time_offset = (offset64 << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

extern "C" {

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;

	ntp_update_frequency();

	tick_length = tick_length_base;
	time_offset = 0;
	ntp_next_leap_sec = TIME64_MAX;
}

u64 ntp_tick_length(void) { return tick_length; }

ktime_t ntp_get_next_leap(void)
{
	/* Only insertions: real-time timers must see the repeated second. */
	if (time_state == TIME_INS && (time_status & STA_INS))
		return ktime_set(ntp_next_leap_sec, 0);
	return KTIME_MAX;
}

int second_overflow(time64_t secs)
{
	s64 delta;
	int leap = 0;

	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS) {
			time_state = TIME_INS;
			/* At the next UTC midnight. */
			ntp_next_leap_sec = secs - secs % SECS_PER_DAY + SECS_PER_DAY;
		} else if (time_status & STA_DEL) {
			time_state = TIME_DEL;
			/* The day's last second. */
			ntp_next_leap_sec = secs - (secs + 1) % SECS_PER_DAY + SECS_PER_DAY;
		}
		break;
	case TIME_INS:
		if (!(time_status & STA_INS)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = -1;
			time_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(time_status & STA_DEL)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = 1;
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp_next_leap_sec = TIME64_MAX;
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	/* The error bound grows by the largest frequency error. */
	time_maxerror += MAXFREQ / NSEC_PER_USEC;
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= STA_UNSYNC;
	}

	/* Slew part of the remaining phase over the next second. */
	tick_length = tick_length_base;
	delta = shift_right(time_offset, SHIFT_PLL + (int)time_constant);
	time_offset -= delta;
	tick_length += (u64)delta;

	if (!time_adjust)
		return leap;
	if (time_adjust > MAX_TICKADJ) {
		time_adjust -= MAX_TICKADJ;
		tick_length += MAX_TICKADJ_SCALED;
		return leap;
	}
	if (time_adjust < -MAX_TICKADJ) {
		time_adjust += MAX_TICKADJ;
		tick_length -= MAX_TICKADJ_SCALED;
		return leap;
	}
	tick_length += (u64)((s64)(time_adjust * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT);
	time_adjust = 0;
	return leap;
}

} // extern "C"

static void process_adj_status(const struct __kernel_timex *txc)
{
	/* Leaving PLL mode: the clock is unsynchronised and no leap is
	 * pending. */
	if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		ntp_next_leap_sec = TIME64_MAX;
	}
	/* Entering it: the next offset's interval starts now. */
	if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
		time_reftime = __ktime_get_real_seconds();

	time_status &= STA_RONLY;
	time_status |= txc->status & ~STA_RONLY;
}

static void process_adjtimex_modes(const struct __kernel_timex *txc, s32 *time_tai)
{
	if (txc->modes & TIMEX_STATUS)
		process_adj_status(txc);
	if (txc->modes & TIMEX_NANO)
		time_status |= STA_NANO;
	if (txc->modes & TIMEX_MICRO)
		time_status &= ~STA_NANO;
	if (txc->modes & TIMEX_FREQUENCY) {
		time_freq = txc->freq * PPM_SCALE;
		time_freq = min(time_freq, MAXFREQ_SCALED);
		time_freq = max(time_freq, -MAXFREQ_SCALED);
	}
	if (txc->modes & TIMEX_MAXERROR)
		time_maxerror = (long)clamp(txc->maxerror, 0LL, (long long)NTP_PHASE_LIMIT);
	if (txc->modes & TIMEX_ESTERROR)
		time_esterror = (long)clamp(txc->esterror, 0LL, (long long)NTP_PHASE_LIMIT);
	if (txc->modes & TIMEX_TIMECONST) {
		time_constant = (long)clamp(txc->constant, 0LL, (long long)MAXTC);
		if (!(time_status & STA_NANO))
			time_constant += 4;
		time_constant = clamp(time_constant, 0L, (long)MAXTC);
	}
	if ((txc->modes & TIMEX_TAI) && txc->constant >= 0 && txc->constant <= MAXTAI_OFFSET)
		*time_tai = (s32)txc->constant;
	if (txc->modes & TIMEX_OFFSET)
		ntp_update_offset((long)txc->offset);
	if (txc->modes & TIMEX_TICK)
		tick_usec = (unsigned long)txc->tick;

	if (txc->modes & (TIMEX_TICK | TIMEX_FREQUENCY | TIMEX_OFFSET))
		ntp_update_frequency();
}

extern "C" int __do_adjtimex(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai,
			     struct audit_ntp_data *ad)
{
	int result;

	if (txc->modes & TIMEX_ADJTIME) {
		long save_adjust = time_adjust;

		/* TIMEX_OFFSET_SS_READ only reads. */
		if (!(txc->modes & TIMEX_NANO)) {
			time_adjust = (long)txc->offset;
			ntp_update_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, time_tai);
		txc->offset = shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(time_status & STA_NANO))
			txc->offset = txc->offset / NSEC_PER_USEC;
	}

	result = time_state;
	if (is_error_status(time_status))
		result = TIME_ERROR;

	txc->freq = shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
	txc->tick = (long long)tick_usec;
	txc->tai = *time_tai;

	/* No pulse-per-second discipline here. */
	txc->ppsfreq = 0;
	txc->jitter = 0;
	txc->shift = 0;
	txc->stabil = 0;
	txc->jitcnt = 0;
	txc->calcnt = 0;
	txc->errcnt = 0;
	txc->stbcnt = 0;

	txc->time.tv_sec = ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(time_status & STA_NANO))
		txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

	/* During a leap the caller sees 23:59:60 (or skips 23:59:59)
	 * before the tick applies it. */
	if (unlikely(ts->tv_sec >= ntp_next_leap_sec)) {
		if (time_state == TIME_INS && (time_status & STA_INS)) {
			result = TIME_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if (time_state == TIME_DEL && (time_status & STA_DEL)) {
			result = TIME_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec)
			result = TIME_WAIT;
	}
	return result;
}

/* ---- keeping the battery-backed clock in step ---- */

/* The time from a write until the CMOS clock first advances its
 * seconds. */
#define RTC_UPDATE_OFFSET_NSEC (NSEC_PER_SEC / 2)
/* Five ticks either side of the wanted instant still count. */
#define RTC_SYNC_WINDOW_NSEC (5 * (NSEC_PER_SEC / HZ))

static void sync_hw_clock(struct work_struct *work);
static DECLARE_WORK(sync_work, sync_hw_clock);

/* Until the CMOS clock re-arm timer: a record of the high-resolution timer
 * that would queue sync_work, the real time it would fire at and whether
 * it is armed. */
static struct {
	ktime_t expires;
	bool queued;
} sync_timer;

static void sched_sync_hw_clock(unsigned long offset_nsec, bool retry)
{
	ktime_t exp = ktime_set(ktime_get_real_seconds(), 0);

	if (retry)
		exp = ktime_add_ns(exp, 2ULL * NSEC_PER_SEC - offset_nsec);
	else
		exp = ktime_add_ns(exp, 660ULL * NSEC_PER_SEC - offset_nsec);
	sync_timer.expires = exp;
	sync_timer.queued = true;
}

/* The second to write so that the clock chip reaches the next second
 * together with the system clock; false when the window was missed. */
static bool rtc_tv_nsec_ok(unsigned long set_offset_nsec, struct timespec64 *to_set,
			   const struct timespec64 *now)
{
	struct timespec64 delay = {0, (long)set_offset_nsec};

	*to_set = timespec64_add(*now, delay);
	to_set->tv_sec -= 1;
	if (to_set->tv_nsec < (long)RTC_SYNC_WINDOW_NSEC) {
		to_set->tv_nsec = 0;
		return true;
	}
	if (to_set->tv_nsec > (long)(NSEC_PER_SEC - RTC_SYNC_WINDOW_NSEC)) {
		to_set->tv_sec++;
		to_set->tv_nsec = 0;
		return true;
	}
	return false;
}

static void sync_hw_clock(struct work_struct *work)
{
	static unsigned long offset_nsec = RTC_UPDATE_OFFSET_NSEC;
	struct timespec64 now, target;
	int res;

	if (is_error_status(time_status) || sync_timer.queued)
		return;

	ktime_get_real_ts64(&now);
	if (!rtc_tv_nsec_ok(offset_nsec, &target, &now)) {
		sched_sync_hw_clock(offset_nsec, true);
		return;
	}
	if (sys_tz.tz_minuteswest && persistent_clock_is_local)
		target.tv_sec -= sys_tz.tz_minuteswest * 60;

	res = update_persistent_clock64(target);
	/* No CMOS clock and no RTC device: stop for good. */
	if (res == -ENODEV)
		return;
	sched_sync_hw_clock(offset_nsec, res != 0);
}

extern "C" void ntp_notify_cmos_timer(bool offset_set)
{
	/* A stepped clock makes the planned instant wrong. */
	if (offset_set)
		sync_timer.queued = false;
	if (!is_error_status(time_status) && !sync_timer.queued)
		queue_work(system_wq, &sync_work);
}

extern "C" void ntp_init(void)
{
	ntp_clear();
	sync_timer.queued = false;
}

static int __init ntp_tick_adj_setup(char *str)
{
	long long adj;

	if (kstrtoll(str, 0, &adj))
		return 1;
	ntp_tick_adj = adj << NTP_SCALE_SHIFT;
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
