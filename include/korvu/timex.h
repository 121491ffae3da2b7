/* The NTP clock discipline: the tick length the timekeeper steers to, the
 * once-per-second work, and the state changes of adjtimex. */
#pragma once

#include <korvu/time64.h>
#include <korvu/types.h>
#include <uapi/korvu/timex.h>

/* NTP intervals per second: one per tick. */
#define NTP_INTERVAL_FREQ 250
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
#define NTP_SCALE_SHIFT 32
/* Time constant and frequency limits of the discipline. */
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define MAXTC 10
#define MINSEC 256
#define MAXSEC 2048
#define MAXPHASE 500000000L
#define MAXFREQ 500000
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define NTP_PHASE_LIMIT ((MAXPHASE / NSEC_PER_USEC) << 5)
#define MAXTAI_OFFSET 100000
/* ppm in the scale of the adjtimex frequency field. */
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV ((1LL << (PPM_SCALE_INV_SHIFT + NTP_SCALE_SHIFT)) / PPM_SCALE + 1)

struct audit_ntp_data;

extern "C" {
extern unsigned long tick_usec;
extern unsigned long tick_nsec;

void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(time64_t secs);
int __do_adjtimex(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai,
		  struct audit_ntp_data *ad);
void ntp_notify_cmos_timer(bool offset_set);
}
