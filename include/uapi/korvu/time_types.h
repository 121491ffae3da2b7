/* Time records as user programs pass them, in the native 64-bit layouts
 * and the old 32-bit compatibility layouts. */
#pragma once

#include <korvu/types.h>

struct __kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};

struct __kernel_itimerspec {
	struct __kernel_timespec it_interval;
	struct __kernel_timespec it_value;
};

struct __kernel_old_timeval {
	long tv_sec;
	long tv_usec;
};

struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};

struct old_itimerspec32 {
	struct old_timespec32 it_interval;
	struct old_timespec32 it_value;
};

struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};

/* The interval timers' record, and which timer (ITIMER_REAL counts
 * monotonic time, ITIMER_VIRTUAL user CPU time, ITIMER_PROF user + system
 * CPU time). */
struct __kernel_old_itimerval {
	struct __kernel_old_timeval it_interval;
	struct __kernel_old_timeval it_value;
};

struct old_itimerval32 {
	struct old_timeval32 it_interval;
	struct old_timeval32 it_value;
};

#ifndef __KORVU_HOST__
/* The host's C library names them, with the same values. */
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#endif

static_assert(sizeof(struct __kernel_timespec) == 16);
static_assert(sizeof(struct __kernel_itimerspec) == 32);
static_assert(sizeof(struct old_timespec32) == 8);
static_assert(sizeof(struct old_itimerspec32) == 16);
static_assert(sizeof(struct __kernel_old_timeval) == 16);
static_assert(sizeof(struct old_timeval32) == 8);
static_assert(sizeof(struct __kernel_old_itimerval) == 32);
static_assert(sizeof(struct old_itimerval32) == 16);
