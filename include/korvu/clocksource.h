/* Clock sources: free-running counters that time keeping reads, with
 * their conversion to nanoseconds, and the registry that chooses one. */
#pragma once

#include <korvu/clocksource_ids.h>
#include <korvu/list.h>
#include <korvu/types.h>

struct module;

/* The hardware clock a counter is derived from: counter = offset + base
 * cycles * numerator / denominator. */
struct clocksource_base {
	enum clocksource_ids id;
	u32 freq_khz;
	u64 offset;
	u32 numerator;
	u32 denominator;
};

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u32 uncertainty_margin;
	u64 max_cycles;
	u64 max_raw_delta;
	const char *name;
	struct list_head list;
	u32 freq_khz;
	int rating;
	enum clocksource_ids id;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	struct clocksource_base *base;

	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);

	/* Watchdog state. */
	struct list_head wd_list;
	u64 cs_last;
	u64 wd_last;
	struct module *owner;
};

#define CLKSRC_CONTINUOUS 0x01
#define CLKSRC_MUST_VERIFY 0x02
#define CLKSRC_WATCHDOG_ARMED 0x10
#define CLKSRC_VALID_FOR_HRES 0x20
#define CLKSRC_UNSTABLE 0x40
#define CLKSRC_SUSPEND_NONSTOP 0x80
#define CLKSRC_RESELECT 0x100
#define CLKSRC_VERIFY_PERCPU 0x200

#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? (1ULL << (bits)) - 1 : ~0ULL))

/* The smallest read uncertainty the watchdog assumes, and the one of a
 * source whose frequency is unknown. */
#define WATCHDOG_MAX_SKEW (125 * 1000)
#define CLOCKSOURCE_UNCERTAINTY_MIN (2 * WATCHDOG_MAX_SKEW)
#define CLOCKSOURCE_UNCERTAINTY_UNKNOWN (1000000000 / 32)

/* Cycles to nanoseconds; exact while cycles stays within max_cycles. */
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return (s64)((cycles * mult) >> shift); }

extern "C" {
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
int clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_verify_percpu(struct clocksource *cs);
void clocksource_touch_watchdog(void);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now);
/* Architecture hook run before a source registers. */
void clocksource_arch_init(struct clocksource *cs);
/* Nanoseconds of a cycle delta: 0 for a delta that means the counter went
 * backwards, a 128-bit product beyond max_cycles. */
u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end);

/* The sysfs files of /sys/devices/system/clocksource/clocksource0. */
struct device;
struct device_attribute;
ssize_t current_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf);
/* Registers /sys/devices/system/clocksource/clocksource0 with its files. */
int init_clocksource_sysfs(void);
extern struct device device_clocksource;
ssize_t current_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
				  size_t count);
ssize_t available_clocksource_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t unbind_clocksource_store(struct device *dev, struct device_attribute *attr, const char *buf,
				 size_t count);
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

/* End of start-up: from here on the registry chooses the source. */
int clocksource_done_booting(void);
}

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}

static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}

static inline void __clocksource_update_freq_hz(struct clocksource *cs, u32 hz)
{
	__clocksource_update_freq_scale(cs, 1, hz);
}

static inline void __clocksource_update_freq_khz(struct clocksource *cs, u32 khz)
{
	__clocksource_update_freq_scale(cs, 1000, khz);
}

static inline int __clocksource_register(struct clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }
