/* The interval timers' user-record conversions and the rounding of what
 * alarm reports, shared with their tests. */
#pragma once

#include <korvu/time.h>
#include <korvu/time64.h>

extern "C" {
/* 0, -EFAULT, or -EINVAL for negative seconds or microseconds outside
 * 0-999,999 in either timeval. */
int get_itimerval(struct itimerspec64 *o, const struct __kernel_old_itimerval __user *i);
int put_itimerval(struct __kernel_old_itimerval __user *o, const struct itimerspec64 *i);
int get_old_itimerval32(struct itimerspec64 *o, const struct old_itimerval32 __user *i);
int put_old_itimerval32(struct old_itimerval32 __user *o, const struct itimerspec64 *i);
}

/* Whole seconds of an alarm's time left, rounded to the nearest; a
 * pending alarm is never reported as 0. */
static inline unsigned int alarm_seconds_left(const struct timespec64 *left)
{
	time64_t sec = left->tv_sec;

	if ((!sec && left->tv_nsec) || left->tv_nsec >= NSEC_PER_SEC / 2)
		sec++;
	return (unsigned int)sec;
}
