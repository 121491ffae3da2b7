/* The time-keeping state: what turns a counter reading into every clock
 * of the system. Readers go through <korvu/timekeeping.h>; this layout is
 * for the time-keeping code and the listeners told about each update. */
#pragma once

#include <korvu/clocksource.h>
#include <korvu/seqlock.h>
#include <korvu/time64.h>
#include <korvu/types.h>

/* Everything needed to turn a counter reading into nanoseconds. */
struct tk_read_base {
	struct clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	/* Nanoseconds << shift accumulated into the current second. */
	u64 xtime_nsec;
	/* Monotonic nanoseconds at the current second boundary. */
	ktime_t base;
	u64 base_real;
};

struct timekeeper {
	struct tk_read_base tkr_mono;
	struct tk_read_base tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	struct timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;
	u64 raw_sec;
	struct timespec64 monotonic_to_boot;

	/* Accumulation and NTP steering. */
	u64 cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u64 raw_interval;
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_err_mult;
	u32 skip_second_overflow;
};

/* An NMI-safe copy: readers use base[seq & 1] while the other is
 * rewritten. */
struct tk_fast {
	seqcount_t seq;
	struct tk_read_base base[2];
};

/* What an update publishes besides the new state. */
#define TK_ACT_CLEAR_NTP 1
#define TK_ACT_MIRROR 2
#define TK_ACT_CLOCK_WAS_SET 4

enum timekeeping_adv_mode {
	TK_ADV_TICK = 0,
	TK_ADV_FREQ = 1,
};

extern "C" {
/* The persistent clock keeps local time, not UTC. */
extern int persistent_clock_is_local;
}
