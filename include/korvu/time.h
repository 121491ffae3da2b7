/* Calendar time, the time zone and the copies of time records between user
 * space and the kernel. */
#pragma once

#include <korvu/time64.h>
#include <korvu/types.h>
#include <uapi/korvu/time_types.h>

#ifdef __KORVU_HOST__
/* The host test programs see the C library's struct tm and struct
 * timezone in the same units (through the C++ library): the kernel takes
 * those, whose fields begin as below (tm_year an int there). */
#include <sys/time.h>
#include <time.h>
#else
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;   /* 0-11 */
	long tm_year; /* years since 1900 */
	int tm_wday;  /* 0 is Sunday */
	int tm_yday;  /* 0-365 */
};

struct timezone {
	int tz_minuteswest; /* minutes west of Greenwich */
	int tz_dsttime;
};
#endif

struct __kernel_timex;
struct old_timex32;

extern "C" {
extern struct timezone sys_tz;

/* Seconds since 1970-01-01 00:00 UTC, plus offset seconds, as calendar
 * time (proleptic Gregorian, negative times allowed). */
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

time64_t mktime64(const unsigned int year, const unsigned int mon, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec);

struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);

int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec __user *uts);
int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec __user *uts);
int get_old_timespec32(struct timespec64 *ts, const void __user *uts);
int put_old_timespec32(const struct timespec64 *ts, void __user *uts);
int get_itimerspec64(struct itimerspec64 *it, const struct __kernel_itimerspec __user *uit);
int put_itimerspec64(const struct itimerspec64 *it, struct __kernel_itimerspec __user *uit);
int get_old_itimerspec32(struct itimerspec64 *its, const struct old_itimerspec32 __user *uits);
int put_old_itimerspec32(const struct itimerspec64 *its, struct old_itimerspec32 __user *uits);
int get_old_timex32(struct __kernel_timex *txc, const struct old_timex32 __user *utp);
int put_old_timex32(struct old_timex32 __user *utp, const struct __kernel_timex *txc);

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);

/* System-call entries. */
struct pt_regs;
long __x64_sys_time(const struct pt_regs *regs);
long __ia32_sys_time32(const struct pt_regs *regs);
long __ia32_sys_stime32(const struct pt_regs *regs);
long __x64_sys_gettimeofday(const struct pt_regs *regs);
long __ia32_compat_sys_gettimeofday(const struct pt_regs *regs);
long __x64_sys_settimeofday(const struct pt_regs *regs);
long __ia32_compat_sys_settimeofday(const struct pt_regs *regs);
long __x64_sys_adjtimex(const struct pt_regs *regs);
long __ia32_sys_adjtimex_time32(const struct pt_regs *regs);
}

/* The 32-bit entries of the interval timers, alarm and nanosleep, and the
 * 64-bit form of the 32-bit time nanosleep. */
extern "C" {
long __ia32_sys_getitimer(const struct pt_regs *regs);
long __ia32_compat_sys_getitimer(const struct pt_regs *regs);
long __ia32_sys_setitimer(const struct pt_regs *regs);
long __ia32_compat_sys_setitimer(const struct pt_regs *regs);
long __ia32_sys_alarm(const struct pt_regs *regs);
long __ia32_sys_nanosleep(const struct pt_regs *regs);
long __x64_sys_nanosleep_time32(const struct pt_regs *regs);
long __ia32_sys_nanosleep_time32(const struct pt_regs *regs);
}
