/* The time-stamp counter: its frequency, its clock sources and the
 * scheduler clock built on it. */
#pragma once

#include <korvu/types.h>

struct clocksource;
struct work_struct;

/* One processor's cycles-to-nanoseconds scale:
 * ns = cyc2ns_offset + ((cycles * cyc2ns_mul) >> cyc2ns_shift). */
struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};

/* Two copies behind a latch: the writer updates one while readers use the
 * other, chosen by the low bit of seq. */
struct cyc2ns {
	struct cyc2ns_data data[2];
	u32 seq;
};

static inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	return (u64)(((unsigned __int128)a * mul) >> shift);
}

extern "C" {
/* TSC and processor frequencies in kHz, 0 until known. */
extern unsigned int tsc_khz;
extern unsigned int cpu_khz;
extern int tsc_clocksource_reliable;
extern unsigned int tsc_early_khz;

u64 sched_clock_noinstr(void);
u64 native_sched_clock(void);
u64 native_sched_clock_from_tsc(u64 tsc);
bool using_native_sched_clock(void);

void cyc2ns_read_begin(struct cyc2ns_data *data);
void cyc2ns_read_end(void);
void __cyc2ns_read(struct cyc2ns_data *data);
void __set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now);

void mark_tsc_unstable(char *reason);
int check_tsc_unstable(void);
int unsynchronized_tsc(void);
void recalibrate_cpu_khz(void);
bool tsc_clocksource_watchdog_disabled(void);

void tsc_early_init(void);
void tsc_init(void);
int init_tsc_clocksource(void);
void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);

/* Frequency determination. */
bool determine_cpu_tsc_frequencies(bool early);
unsigned long native_calibrate_tsc(void);
unsigned long native_calibrate_cpu_early(void);
unsigned long native_calibrate_cpu(void);
unsigned long cpu_khz_from_msr(void);
unsigned long pit_hpet_ptimer_calibrate_cpu(void);
void tsc_refine_calibration_work(struct work_struct *work);

/* Keeping the processors' counters in step. */
extern bool tsc_async_resets;
bool tsc_store_and_check_tsc_adjust(bool bootcpu);
bool tsc_verify_tsc_adjust(bool resume);
void check_tsc_sync_target(void);
void mark_tsc_async_resets(char *reason);
}
