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

static_assert(sizeof(struct __kernel_timespec) == 16);
static_assert(sizeof(struct __kernel_itimerspec) == 32);
static_assert(sizeof(struct old_timespec32) == 8);
static_assert(sizeof(struct old_itimerspec32) == 16);
static_assert(sizeof(struct __kernel_old_timeval) == 16);
static_assert(sizeof(struct old_timeval32) == 8);
