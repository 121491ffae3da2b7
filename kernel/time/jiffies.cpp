// The tick counter, and the clock sources built on it: "jiffies", which
// time keeping starts on, and "refined-jiffies", whose rate comes from
// the real tick frequency of the timer that drives the tick.
#include <korvu/clocksource.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/time64.h>

/* Nanoseconds per jiffy, shifted so that the refined rate keeps its
 * fraction. */
#define JIFFIES_SHIFT 8
#define NSEC_PER_JIFFY ((u32)(NSEC_PER_SEC / HZ))

extern "C" {
/* Starts near the point where a 32-bit view wraps, so that wrap-around
 * bugs show early. */
u64 jiffies_64 = (u64)(unsigned int)(-300 * HZ);

/* A word read is atomic on this machine, so the word view needs no lock. */
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
}

static u64 jiffies_read(struct clocksource *cs) { return get_jiffies_64(); }

/* Neither verified nor valid for high resolution: it advances in steps of
 * one tick. */
static struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.uncertainty_margin = 32 * NSEC_PER_MSEC,
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};

static struct clocksource refined_jiffies;
static bool jiffies_registered;

extern "C" struct clocksource *clocksource_default_clock(void)
{
	if (!jiffies_registered) {
		jiffies_registered = true;
		__clocksource_register(&clocksource_jiffies);
	}
	return &clocksource_jiffies;
}

extern "C" int register_refined_jiffies(long cycles_per_second)
{
	u64 nsec_per_tick, shift_hz;
	long cycles_per_tick;

	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;
	refined_jiffies.list = {nullptr, nullptr};
	refined_jiffies.wd_list = {nullptr, nullptr};

	/* The tick's real length: whole timer cycles per tick at the timer's
	 * rate. */
	cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
	shift_hz = (u64)cycles_per_second << JIFFIES_SHIFT;
	shift_hz += (u64)cycles_per_tick / 2;
	shift_hz /= (u64)cycles_per_tick;
	nsec_per_tick = (u64)NSEC_PER_SEC << JIFFIES_SHIFT;
	nsec_per_tick += (u32)shift_hz / 2;
	nsec_per_tick /= (u32)shift_hz;

	refined_jiffies.mult = ((u32)nsec_per_tick) << JIFFIES_SHIFT;
	__clocksource_register(&refined_jiffies);
	return 0;
}
