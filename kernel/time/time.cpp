// Conversions between the units of time, copies of time records to and
// from user space, and the simple wall-clock system calls.
//
// The conversions are pure and saturate at their limits instead of
// failing: a time-out in ticks never comes out shorter than asked.
#include <arch/ptrace.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktime.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/vdso_datapage.h>
#include <uapi/korvu/timex.h>


static_assert(HZ == 250, "the conversions below are written for 250 ticks per second");

static constexpr u64 NSEC_PER_JIFFY = 1000000000ULL / HZ;
static constexpr unsigned int MSEC_PER_JIFFY = 1000 / HZ;
static constexpr unsigned int USEC_PER_JIFFY = 1000000 / HZ;
static constexpr u64 NSEC_PER_USER_TICK = 1000000000ULL / USER_HZ;
/* The largest seconds value timespec64_to_jiffies takes; beyond it the
 * tick count would not fit the scaled arithmetic. */
static constexpr u64 MAX_SEC_IN_JIFFIES = 2199023255ULL;
/* The largest microsecond value that converts without saturating: the
 * 32-bit microsecond view of the largest jiffies offset. */
static constexpr unsigned int MAX_USECS_UNSATURATED = 4294959296U;

extern "C" {

struct timezone sys_tz;

unsigned int jiffies_to_msecs(const unsigned long j) { return (unsigned int)(j * MSEC_PER_JIFFY); }

unsigned int jiffies_to_usecs(const unsigned long j) { return (unsigned int)(j * USEC_PER_JIFFY); }

u64 jiffies64_to_msecs(const u64 j) { return j * MSEC_PER_JIFFY; }

u64 jiffies64_to_nsecs(u64 j) { return j * NSEC_PER_JIFFY; }

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return JIFFY_OFFSET_MAX;
	return ((unsigned long)m + MSEC_PER_JIFFY - 1) / MSEC_PER_JIFFY;
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
	if (u > MAX_USECS_UNSATURATED)
		return JIFFY_OFFSET_MAX;
	return ((unsigned long)u + USEC_PER_JIFFY - 1) / USEC_PER_JIFFY;
}

u64 nsecs_to_jiffies64(u64 n) { return n / NSEC_PER_JIFFY; }

unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }

clock_t jiffies_to_clock_t(unsigned long x) { return (clock_t)((x * NSEC_PER_JIFFY) / NSEC_PER_USER_TICK); }

u64 jiffies_64_to_clock_t(u64 x) { return (x * NSEC_PER_JIFFY) / NSEC_PER_USER_TICK; }

u64 nsec_to_clock_t(u64 x) { return x / NSEC_PER_USER_TICK; }

unsigned long clock_t_to_jiffies(unsigned long x)
{
	/* x * HZ / USER_HZ is x * 5 / 2; split so that nothing overflows. */
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	return x / 2 * 5 + (x % 2) * 5 / 2;
}

void jiffies_to_timespec64(const unsigned long jiffies_value, struct timespec64 *value)
{
	u64 nsec = (u64)jiffies_value * NSEC_PER_JIFFY;

	value->tv_sec = (time64_t)(nsec / NSEC_PER_SEC);
	value->tv_nsec = (long)(nsec % NSEC_PER_SEC);
}

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	/* Fixed point with 24 fraction bits: 250 << 24 per second, and the
	 * reciprocal of a tick's nanoseconds (rounded up) << 53. */
	u64 sec = (u64)value->tv_sec;
	u64 nsec = (u64)value->tv_nsec + NSEC_PER_JIFFY - 1;

	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	}
	return (unsigned long)((sec * 4194304000ULL + ((nsec * 2251799814ULL) >> 29)) >> 24);
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = {0, 0};

	if (nsec > 0) {
		ts.tv_sec = nsec / NSEC_PER_SEC;
		ts.tv_nsec = (long)(nsec % NSEC_PER_SEC);
	} else if (nsec < 0) {
		/* Round towards minus infinity so the nanoseconds stay
		 * positive; -nsec - 1 cannot overflow. */
		u64 n = (u64)(-(nsec + 1));

		ts.tv_sec = -(s64)(n / NSEC_PER_SEC) - 1;
		ts.tv_nsec = (long)(NSEC_PER_SEC - (long)(n % NSEC_PER_SEC) - 1);
	}
	return ts;
}

struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);
	struct __kernel_old_timeval tv;

	tv.tv_sec = (long)ts.tv_sec;
	tv.tv_usec = ts.tv_nsec / 1000;
	return tv;
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	/* Subtraction, not division: callers pass values at most a few
	 * seconds out of range. The seconds wrap rather than overflow, so
	 * that timespec64_add_safe can see it. */
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		sec = (time64_t)((u64)sec + 1);
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		sec = (time64_t)((u64)sec - 1);
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs)
{
	struct timespec64 res;

	set_normalized_timespec64(&res, (time64_t)((u64)lhs.tv_sec + (u64)rhs.tv_sec),
				  (s64)lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

time64_t mktime64(const unsigned int year0, const unsigned int mon0, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec)
{
	unsigned int mon = mon0, year = year0;

	/* Count March as the first month, so February's leap day ends the
	 * year. */
	if ((int)(mon -= 2) <= 0) {
		mon += 12;
		year -= 1;
	}
	return ((((time64_t)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (time64_t)year * 365 -
		  719499) * 24 + hour) * 60 + min) * 60 + sec;
}

/* ---- user copies ---- */

int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec __user *uts)
{
	struct __kernel_timespec kts;

	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	/* A 32-bit caller's upper half is whatever its stack held. */
	if (in_compat_syscall())
		kts.tv_nsec &= 0xffffffffLL;
	ts->tv_nsec = (long)kts.tv_nsec;
	return 0;
}

int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec __user *uts)
{
	struct __kernel_timespec kts = {ts->tv_sec, ts->tv_nsec};

	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(struct timespec64 *ts, const void __user *uts)
{
	struct old_timespec32 t;

	if (copy_from_user(&t, uts, sizeof(t)))
		return -EFAULT;
	ts->tv_sec = t.tv_sec;
	ts->tv_nsec = t.tv_nsec;
	return 0;
}

int put_old_timespec32(const struct timespec64 *ts, void __user *uts)
{
	struct old_timespec32 t = {(s32)ts->tv_sec, (s32)ts->tv_nsec};

	return copy_to_user(uts, &t, sizeof(t)) ? -EFAULT : 0;
}

int get_itimerspec64(struct itimerspec64 *it, const struct __kernel_itimerspec __user *uit)
{
	int ret = get_timespec64(&it->it_interval, &uit->it_interval);

	if (ret)
		return ret;
	return get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const struct itimerspec64 *it, struct __kernel_itimerspec __user *uit)
{
	int ret = put_timespec64(&it->it_interval, &uit->it_interval);

	if (ret)
		return ret;
	return put_timespec64(&it->it_value, &uit->it_value);
}

int get_old_itimerspec32(struct itimerspec64 *its, const struct old_itimerspec32 __user *uits)
{
	if (get_old_timespec32(&its->it_interval, &uits->it_interval) ||
	    get_old_timespec32(&its->it_value, &uits->it_value))
		return -EFAULT;
	return 0;
}

int put_old_itimerspec32(const struct itimerspec64 *its, struct old_itimerspec32 __user *uits)
{
	if (put_old_timespec32(&its->it_interval, &uits->it_interval) ||
	    put_old_timespec32(&its->it_value, &uits->it_value))
		return -EFAULT;
	return 0;
}

} // extern "C"

/* Every field of one adjtimex layout into the other, widened (sign
 * extended) or truncated. */
template <typename D, typename S> static void copy_timex_fields(D *d, const S *s, bool tai)
{
#define F(f) d->f = (decltype(d->f))s->f
	F(modes);
	F(offset);
	F(freq);
	F(maxerror);
	F(esterror);
	F(status);
	F(constant);
	F(precision);
	F(tolerance);
	F(time.tv_sec);
	F(time.tv_usec);
	F(tick);
	F(ppsfreq);
	F(jitter);
	F(shift);
	F(stabil);
	F(jitcnt);
	F(calcnt);
	F(errcnt);
	F(stbcnt);
	if (tai)
		F(tai);
#undef F
}

extern "C" {

int get_old_timex32(struct __kernel_timex *txc, const struct old_timex32 __user *utp)
{
	struct old_timex32 tx32;

	memset(txc, 0, sizeof(*txc));
	if (copy_from_user(&tx32, utp, sizeof(tx32)))
		return -EFAULT;
	/* The TAI offset is output only. */
	copy_timex_fields(txc, &tx32, false);
	return 0;
}

int put_old_timex32(struct old_timex32 __user *utp, const struct __kernel_timex *txc)
{
	struct old_timex32 tx32;

	memset(&tx32, 0, sizeof(tx32));
	copy_timex_fields(&tx32, txc, true);
	return copy_to_user(utp, &tx32, sizeof(tx32)) ? -EFAULT : 0;
}

/* ---- setting the clock ---- */

/* Set once the first time zone has been set since boot. */
static int firsttime = 1;

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz)
{
	int error;

	if (tv && !timespec64_valid_settod(tv))
		return -EINVAL;

	error = security_settime64(tv, tz);
	if (error)
		return error;

	if (tz) {
		/* At most 15 hours either side of UTC. */
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;
		sys_tz = *tz;
		update_vsyscall_tz();
		if (firsttime) {
			firsttime = 0;
			if (!tv)
				timekeeping_warp_clock();
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

} // extern "C"

/* ---- system calls ---- */

static long sys_time(time64_t __user *tloc)
{
	time64_t t = ktime_get_real_seconds();

	if (tloc && put_user(t, tloc))
		return -EFAULT;
	return (long)t;
}

static long sys_time32(s32 __user *tloc)
{
	s32 t = (s32)ktime_get_real_seconds();

	if (tloc && put_user(t, tloc))
		return -EFAULT;
	return t;
}

static long sys_stime32(s32 __user *tptr)
{
	struct timespec64 tv;
	s32 t;
	int err;

	if (get_user(t, tptr))
		return -EFAULT;
	tv.tv_sec = t;
	tv.tv_nsec = 0;
	err = security_settime64(&tv, nullptr);
	if (err)
		return err;
	do_settimeofday64(&tv);
	return 0;
}

/* Both layouts of the time value: 64-bit longs or 32-bit fields. */
template <typename TV> static long sys_gettimeofday(TV __user *tv, struct timezone __user *tz)
{
	if (tv) {
		struct timespec64 ts;
		TV v;

		ktime_get_real_ts64(&ts);
		v.tv_sec = (decltype(v.tv_sec))ts.tv_sec;
		v.tv_usec = (decltype(v.tv_usec))(ts.tv_nsec / 1000);
		if (copy_to_user(tv, &v, sizeof(v)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

template <typename TV> static long sys_settimeofday(TV __user *tv, struct timezone __user *tz)
{
	struct timespec64 new_ts;
	struct timezone new_tz;
	TV v;

	if (tv) {
		if (copy_from_user(&v, tv, sizeof(v)))
			return -EFAULT;
		if (v.tv_usec < 0 || v.tv_usec >= USEC_PER_SEC)
			return -EINVAL;
		new_ts.tv_sec = v.tv_sec;
		new_ts.tv_nsec = (long)v.tv_usec * NSEC_PER_USEC;
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
		return -EFAULT;
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

static long sys_adjtimex(struct __kernel_timex __user *txc_p)
{
	struct __kernel_timex txc;
	int ret;

	if (copy_from_user(&txc, txc_p, sizeof(txc)))
		return -EFAULT;
	ret = do_adjtimex(&txc);
	/* The adjustment has taken effect even when the copy back fails. */
	return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

static long sys_adjtimex_time32(struct old_timex32 __user *utp)
{
	struct __kernel_timex txc;
	int err, ret;

	err = get_old_timex32(&txc, utp);
	if (err)
		return err;
	ret = do_adjtimex(&txc);
	err = put_old_timex32(utp, &txc);
	return err ? err : ret;
}

extern "C" {

/* The entries take their arguments from the saved registers: di, si for
 * 64-bit callers, bx, cx (32 bits wide) for 32-bit ones. */
#define ARG64(regs, n) ((regs)->n)
#define ARG32(regs, n) ((unsigned long)(u32)(regs)->n)
#define UPTR(type, v) ((type __user *)(v))

long __x64_sys_time(const struct pt_regs *regs) { return sys_time(UPTR(time64_t, ARG64(regs, di))); }
long __ia32_sys_time32(const struct pt_regs *regs) { return sys_time32(UPTR(s32, ARG32(regs, bx))); }
long __ia32_sys_stime32(const struct pt_regs *regs) { return sys_stime32(UPTR(s32, ARG32(regs, bx))); }

long __x64_sys_gettimeofday(const struct pt_regs *regs)
{
	return sys_gettimeofday(UPTR(struct __kernel_old_timeval, ARG64(regs, di)),
				UPTR(struct timezone, ARG64(regs, si)));
}

long __ia32_compat_sys_gettimeofday(const struct pt_regs *regs)
{
	return sys_gettimeofday(UPTR(struct old_timeval32, ARG32(regs, bx)), UPTR(struct timezone, ARG32(regs, cx)));
}

long __x64_sys_settimeofday(const struct pt_regs *regs)
{
	return sys_settimeofday(UPTR(struct __kernel_old_timeval, ARG64(regs, di)),
				UPTR(struct timezone, ARG64(regs, si)));
}

long __ia32_compat_sys_settimeofday(const struct pt_regs *regs)
{
	return sys_settimeofday(UPTR(struct old_timeval32, ARG32(regs, bx)), UPTR(struct timezone, ARG32(regs, cx)));
}

long __x64_sys_adjtimex(const struct pt_regs *regs)
{
	return sys_adjtimex(UPTR(struct __kernel_timex, ARG64(regs, di)));
}

long __ia32_sys_adjtimex_time32(const struct pt_regs *regs)
{
	return sys_adjtimex_time32(UPTR(struct old_timex32, ARG32(regs, bx)));
}

#undef ARG64
#undef ARG32
#undef UPTR

} // extern "C"
