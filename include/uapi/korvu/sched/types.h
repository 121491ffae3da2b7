/* Scheduling requests as programs pass them: the parameter record of the
 * older calls and the sized attribute record, little-endian. */
#pragma once

#include <korvu/types.h>

#ifndef __KORVU_HOST__
struct sched_param {
	int sched_priority;
};
#else
/* Host programs: the C library defines the same record. */
#include <sched.h>
#endif

struct sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
	u32 sched_util_min;
	u32 sched_util_max;
};

/* The record's sizes: up to the period, and with the utilisation clamps. */
#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_ATTR_SIZE_VER1 56

static_assert(sizeof(struct sched_attr) == SCHED_ATTR_SIZE_VER1);
static_assert(__builtin_offsetof(struct sched_attr, sched_runtime) == 24);
static_assert(__builtin_offsetof(struct sched_attr, sched_util_min) == 48);

/* Flags of sched_attr.sched_flags. */
#define SCHED_FLAG_RESET_ON_FORK 0x01
#define SCHED_FLAG_RECLAIM 0x02
#define SCHED_FLAG_DL_OVERRUN 0x04
#define SCHED_FLAG_KEEP_POLICY 0x08
#define SCHED_FLAG_KEEP_PARAMS 0x10
#define SCHED_FLAG_UTIL_CLAMP_MIN 0x20
#define SCHED_FLAG_UTIL_CLAMP_MAX 0x40
#define SCHED_FLAG_KEEP_ALL (SCHED_FLAG_KEEP_POLICY | SCHED_FLAG_KEEP_PARAMS)
#define SCHED_FLAG_UTIL_CLAMP (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX)
#define SCHED_FLAG_ALL 0x7f

/* The legacy form of reset-on-fork, added to the policy number. */
#define SCHED_RESET_ON_FORK 0x40000000
