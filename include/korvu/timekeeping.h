/* Reading and setting the system's clocks. */
#pragma once

#include <korvu/clocksource_ids.h>
#include <korvu/ktime.h>
#include <korvu/time64.h>
#include <korvu/types.h>

struct __kernel_timex;
struct notifier_block;

/* Offsets from monotonic time to the other clocks. */
enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
	TK_OFFS_MAX,
};

/* A counter reading together with the system times it stands for. */
struct system_time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	enum clocksource_ids cs_id;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
};

/* A device time paired with the system times at the same instant. */
struct system_device_crosststamp {
	ktime_t device;
	ktime_t sys_realtime;
	ktime_t sys_monoraw;
};

/* Filled by a device driver: a counter value and which counter it is. */
struct system_counterval_t {
	u64 cycles;
	enum clocksource_ids cs_id;
	bool use_nsecs;
};

struct ktime_timestamps {
	u64 mono;
	u64 boot;
	u64 real;
};

extern "C" {
/* The architecture's battery-backed clock, kept in step by NTP. */
int update_persistent_clock64(struct timespec64 now);
/* Precise reads. */
ktime_t ktime_get(void);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
void ktime_get_real_ts64(struct timespec64 *tv);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);

/* Coarse reads: the time of the last tick. */
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
unsigned int ktime_get_resolution_ns(void);
s64 ktime_get_seconds(void);
s64 ktime_get_real_seconds(void);
s64 __ktime_get_real_seconds(void);
void getboottime64(struct timespec64 *ts);

/* Fast reads, safe in any context, NMI included. */
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_tai_fast_ns(void);
void ktime_get_fast_timestamps(struct ktime_timestamps *snap);

/* Correlation with device and base-clock counters. */
bool ktime_real_to_base_clock(ktime_t treal, enum clocksource_ids base_id, u64 *cycles);
bool timekeeping_clocksource_has_base(enum clocksource_ids id);
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						     struct system_counterval_t *system_counterval, void *ctx),
				  void *ctx, struct system_time_snapshot *history_begin,
				  struct system_device_crosststamp *xtstamp);

/* The timekeeper's own interface. */
void update_wall_time(void);
void do_timer(unsigned long ticks);
struct clocksource;
int timekeeping_notify(struct clocksource *clock);
u64 timekeeping_max_deferment(void);
int timekeeping_valid_for_hres(void);
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);
u64 random_get_entropy_fallback(void);
void timekeeping_init(void);

/* Setting the clock. */
int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(const struct timespec64 *ts);
void timekeeping_warp_clock(void);
int do_adjtimex(struct __kernel_timex *txc);

/* The wall clock kept by the platform across power-off (zero when there
 * is none), and the time since boot at the moment it is read. */
void read_persistent_clock64(struct timespec64 *ts);
void read_persistent_wall_and_boot_offset(struct timespec64 *wall_clock, struct timespec64 *boot_offset);

/* Suspend and resume: the system-core hooks, and the sleep time the RTC
 * code measured when the clocks could not. */
int timekeeping_suspend(void);
void timekeeping_resume(void);
bool timekeeping_rtc_skipsuspend(void);
bool timekeeping_rtc_skipresume(void);
void timekeeping_inject_sleeptime64(const struct timespec64 *delta);
}

static inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get_raw(); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
static inline u64 ktime_get_boottime_ns(void) { return (u64)ktime_get_boottime(); }
static inline time64_t ktime_get_boottime_seconds(void) { return ktime_get_coarse_with_offset(TK_OFFS_BOOT) / NSEC_PER_SEC; }
