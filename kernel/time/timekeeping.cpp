// The timekeeper: the system's clocks, advanced from the current clock
// source's counter, steered by NTP, and read without locks.
//
// Data model: tk_core holds the live timekeeper and the sequence count
// its readers retry on. The tick accumulates into shadow_timekeeper with
// only timekeeper_lock held and opens the write section just to copy the
// shadow into the live copy, so readers retry only during that copy; every
// other writer changes the live copy inside the write section and mirrors
// it into the shadow. After each publish the two are equal.
//
// Time is held as whole seconds plus nanoseconds shifted left by the clock
// source's shift, so that the multiplier steering of NTP never loses the
// fraction of a nanosecond. tk_fast_mono and tk_fast_raw are latched
// copies of the read bases for readers that cannot wait (NMI, tracing
// inside the writer).
//
// Locking: timekeeper_lock (raw, interrupts off) is taken by every writer,
// NTP included; inside it the tk_core.seq write section.
//
// Until the clock-source switch stops the machine: it runs on the calling
// CPU with interrupts off, under the sequence count (see
// timekeeping_notify). Until audit: setting the time and adjtimex are the
// core of their operations, without audit records; nor do they feed the
// random-number pool.
#define pr_fmt(fmt) fmt

#include <korvu/timerfd.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/clocksource.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/loadavg.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/time.h>
#include <korvu/clockchips.h>
#include <korvu/nmi.h>
#include <korvu/syscore_ops.h>
#include <korvu/timekeeper_internal.h>
#include <korvu/tick.h>
#include <korvu/timekeeping.h>
#include <korvu/timerfd.h>
#include <korvu/timex.h>

#include <korvu/vdso_datapage.h>

#include "tick-internal.h"

/* Before start-up sets a source, reads see this one: it reads 0, so every
 * clock reads 0. */
static u64 dummy_clock_read(struct clocksource *cs) { return 0; }

static struct clocksource dummy_clock = {
	.read = dummy_clock_read,
};

static struct {
	seqcount_t seq;
	struct timekeeper timekeeper;
} tk_core alignas(64) = {
	.seq = {0},
	.timekeeper = {
		.tkr_mono = {.clock = &dummy_clock},
		.tkr_raw = {.clock = &dummy_clock},
		.next_leap_ktime = KTIME_MAX,
	},
};

static DEFINE_RAW_SPINLOCK(timekeeper_lock);
static struct timekeeper shadow_timekeeper;

static struct tk_fast tk_fast_mono alignas(64) = {
	.seq = {0},
	.base = {{.clock = &dummy_clock}, {.clock = &dummy_clock}},
};
static struct tk_fast tk_fast_raw alignas(64) = {
	.seq = {0},
	.base = {{.clock = &dummy_clock}, {.clock = &dummy_clock}},
};

/* Listeners told about every update, called with timekeeper_lock held. */
static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

int timekeeping_suspended;
static bool persistent_clock_exists;

static const ktime_t *offsets[TK_OFFS_MAX] = {
	[TK_OFFS_REAL] = &tk_core.timekeeper.offs_real,
	[TK_OFFS_BOOT] = &tk_core.timekeeper.offs_boot,
	[TK_OFFS_TAI] = &tk_core.timekeeper.offs_tai,
};

static inline u64 tk_clock_read(const struct tk_read_base *tkr)
{
	struct clocksource *clock = READ_ONCE(tkr->clock);

	return clock->read(clock);
}

static void tk_normalize_xtime(struct timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
	while (tk->tkr_raw.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_raw.shift)) {
		tk->tkr_raw.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
		tk->raw_sec++;
	}
}

static struct timespec64 tk_xtime(const struct timekeeper *tk)
{
	struct timespec64 ts;

	ts.tv_sec = (time64_t)tk->xtime_sec;
	ts.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	return ts;
}

static void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
	tk_normalize_xtime(tk);
}

static void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;

	/* offs_real must stay minus wall_to_monotonic. */
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -(s64)tk->wall_to_monotonic.tv_nsec);
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
	/* Single stores: readers outside the sequence count see whole
	 * values. */
	WRITE_ONCE(tk->offs_real, timespec64_to_ktime(tmp));
	WRITE_ONCE(tk->offs_tai, ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0)));
}

static void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai_offset, 0));
}

/* Caller holds timekeeper_lock; tk is the live timekeeper. */
static void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	u64 interval, tmp, ntpinterval;
	struct clocksource *old_clock;

	++tk->cs_was_changed_seq;
	old_clock = tk->tkr_mono.clock == &dummy_clock ? nullptr : tk->tkr_mono.clock;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);

	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	/* Whole cycles per NTP interval, rounded to nearest. */
	tmp = (u64)NTP_INTERVAL_LENGTH << clock->shift;
	ntpinterval = tmp;
	tmp += clock->mult / 2;
	tmp /= clock->mult;
	if (tmp == 0)
		tmp = 1;
	interval = tmp;
	tk->cycle_interval = interval;

	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	/* Keep the accumulated fraction across a change of shift. */
	if (old_clock) {
		int shift_change = (int)clock->shift - (int)old_clock->shift;

		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}

	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;

	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;

	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

/* Nanoseconds since the read base's second boundary at counter value
 * cycles. */
static inline u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles)
{
	u64 delta = (cycles - tkr->cycle_last) & tkr->mask;

	if (likely(delta <= tkr->clock->max_cycles))
		return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;

	/* Beyond half the counter: the counter is behind cycle_last (CPUs
	 * not quite in step), so no progress. */
	if (delta & ~(tkr->mask >> 1))
		return tkr->xtime_nsec >> tkr->shift;

	return (u64)((((unsigned __int128)delta * tkr->mult) + tkr->xtime_nsec) >> tkr->shift);
}

static inline u64 timekeeping_get_ns(const struct tk_read_base *tkr)
{
	return timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr));
}

/* Latch: readers move to base[1] while base[0] is rewritten, then back. */
static void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
	struct tk_read_base *base = tkf->base;

	WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
	smp_wmb();
	memcpy(base, tkr, sizeof(*base));
	smp_wmb();
	WRITE_ONCE(tkf->seq.sequence, tkf->seq.sequence + 1);
	smp_wmb();
	memcpy(base + 1, base, sizeof(*base));
}

static void tk_update_leap_state(struct timekeeper *tk)
{
	tk->next_leap_ktime = ntp_get_next_leap();
	if (tk->next_leap_ktime != KTIME_MAX)
		tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

static void tk_update_ktime_data(struct timekeeper *tk)
{
	u64 seconds;
	u32 nsec;

	seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	nsec = (u32)tk->wall_to_monotonic.tv_nsec;
	tk->tkr_mono.base = (ktime_t)(seconds * NSEC_PER_SEC + nsec);

	/* Whole monotonic seconds, for cheap second reads. */
	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = (unsigned long)seconds;

	tk->tkr_raw.base = (ktime_t)(tk->raw_sec * NSEC_PER_SEC);
}

static void call_pvclock_gtod_chain(struct timekeeper *tk, bool was_set)
{
	raw_notifier_call_chain(&pvclock_gtod_chain, was_set, tk);
}

/* Caller holds timekeeper_lock and the write section. */
static void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_ACT_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}

	tk_update_leap_state(tk);
	tk_update_ktime_data(tk);

	update_vsyscall(tk);
	call_pvclock_gtod_chain(tk, action & TK_ACT_CLOCK_WAS_SET);

	tk->tkr_mono.base_real = (u64)(tk->tkr_mono.base + tk->offs_real);
	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);

	if (action & TK_ACT_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	/* Last: the shadow must see everything above. */
	if (action & TK_ACT_MIRROR)
		memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));
}

/* Brings the live timekeeper's time up to now, without NTP. Caller holds
 * timekeeper_lock. */
static void timekeeping_forward_now(struct timekeeper *tk)
{
	u64 cycle_now, delta;

	cycle_now = tk_clock_read(&tk->tkr_mono);
	delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
	if (delta > tk->tkr_mono.clock->max_raw_delta)
		delta = 0;
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;

	/* In steps the multipliers cannot overflow on. */
	while (delta > 0) {
		u64 max = tk->tkr_mono.clock->max_cycles;
		u64 incr = delta < max || !max ? delta : max;

		tk->tkr_mono.xtime_nsec += incr * tk->tkr_mono.mult;
		tk->tkr_raw.xtime_nsec += incr * tk->tkr_raw.mult;
		tk_normalize_xtime(tk);
		delta -= incr;
	}
}

/* ---- reading ---- */

/* Runs body until it saw the live timekeeper between two updates. */
template <typename F> static inline void tk_read(F &&body)
{
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		body();
	} while (read_seqcount_retry(&tk_core.seq, seq));
}

/* base (plus an offset) and the nanoseconds since it, now. */
static ktime_t tk_read_now(const struct tk_read_base *tkr, const ktime_t *offs)
{
	ktime_t base;
	u64 nsecs;

	tk_read([&] {
		base = offs ? ktime_add(tkr->base, *offs) : tkr->base;
		nsecs = timekeeping_get_ns(tkr);
	});
	return ktime_add_ns(base, nsecs);
}

/* seconds plus nsecs nanoseconds, normalised. */
static void ts_set(struct timespec64 *ts, s64 sec, u64 nsecs)
{
	ts->tv_sec = sec + (s64)(nsecs / NSEC_PER_SEC);
	ts->tv_nsec = (long)(nsecs % NSEC_PER_SEC);
}

/* Whole seconds of a read base (plus an offset) and the nanoseconds since
 * them, now, as a timespec64. */
static void tk_read_ts(const struct tk_read_base *tkr, const u64 *sec, const struct timespec64 *offs,
		       struct timespec64 *ts)
{
	struct timespec64 off = {0, 0};
	u64 nsecs;
	s64 s;

	tk_read([&] {
		s = (s64)*sec;
		nsecs = timekeeping_get_ns(tkr);
		if (offs)
			off = *offs;
	});
	ts_set(ts, s + off.tv_sec, nsecs + (u64)off.tv_nsec);
}

extern "C" {

ktime_t ktime_get(void)
{
	WARN_ON_ONCE(timekeeping_suspended);
	return tk_read_now(&tk_core.timekeeper.tkr_mono, nullptr);
}

ktime_t ktime_get_raw(void) { return tk_read_now(&tk_core.timekeeper.tkr_raw, nullptr); }

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	WARN_ON_ONCE(timekeeping_suspended);
	return tk_read_now(&tk_core.timekeeper.tkr_mono, offsets[offs]);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	WARN_ON_ONCE(timekeeping_suspended);
	tk_read_ts(&tk->tkr_mono, &tk->xtime_sec, nullptr, ts);
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	WARN_ON_ONCE(timekeeping_suspended);
	tk_read_ts(&tk->tkr_mono, &tk->xtime_sec, &tk->wall_to_monotonic, ts);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	tk_read_ts(&tk->tkr_raw, &tk->raw_sec, nullptr, ts);
}

void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base_raw, base_real;
	u64 nsec_raw, nsec_real, now;

	WARN_ON_ONCE(timekeeping_suspended);
	tk_read([&] {
		now = tk_clock_read(&tk->tkr_mono);
		systime_snapshot->cs_id = tk->tkr_mono.clock->id;
		systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
		systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
		base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, now);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, now);
	});
	systime_snapshot->cycles = now;
	systime_snapshot->real = ktime_add_ns(base_real, nsec_real);
	systime_snapshot->raw = ktime_add_ns(base_raw, nsec_raw);
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;

	tk_read([&] {
		base = ktime_add_ns(tk->tkr_mono.base, timekeeping_get_ns(&tk->tkr_mono));
		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}
		/* An inserted leap second is due before the tick applies it:
		 * real-time timers see it from the instant it is due. */
		if (unlikely(base >= tk->next_leap_ktime))
			*offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
	});
	return base;
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;
	u64 nsecs;

	WARN_ON_ONCE(timekeeping_suspended);
	tk_read([&] {
		base = ktime_add(tk->tkr_mono.base, *offsets[offs]);
		nsecs = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	});
	return ktime_add_ns(base, nsecs);
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	tk_read([&] { *ts = tk_xtime(&tk_core.timekeeper); });
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timespec64 now, mono;

	tk_read([&] {
		now = tk_xtime(&tk_core.timekeeper);
		mono = tk_core.timekeeper.wall_to_monotonic;
	});
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	ktime_t tconv;

	tk_read([&] { tconv = ktime_add(tmono, *offsets[offs]); });
	return tconv;
}

unsigned int ktime_get_resolution_ns(void)
{
	u32 nsecs;

	WARN_ON_ONCE(timekeeping_suspended);
	tk_read([&] { nsecs = tk_core.timekeeper.tkr_mono.mult >> tk_core.timekeeper.tkr_mono.shift; });
	return nsecs;
}

s64 ktime_get_seconds(void)
{
	WARN_ON_ONCE(timekeeping_suspended);
	return (s64)READ_ONCE(tk_core.timekeeper.ktime_sec);
}

s64 ktime_get_real_seconds(void) { return (s64)READ_ONCE(tk_core.timekeeper.xtime_sec); }

s64 __ktime_get_real_seconds(void) { return (s64)READ_ONCE(tk_core.timekeeper.xtime_sec); }

void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	*ts = ktime_to_timespec64(ktime_sub(tk->offs_real, tk->offs_boot));
}

/* One latched read: base[seq & 1] is never the half being written. */
static u64 fast_read(struct tk_fast *tkf, bool real)
{
	const struct tk_read_base *tkr;
	unsigned int seq;
	u64 now;

	do {
		seq = __atomic_load_n(&tkf->seq.sequence, __ATOMIC_ACQUIRE);
		tkr = tkf->base + (seq & 1);
		now = real ? tkr->base_real : (u64)tkr->base;
		now += timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr));
		smp_rmb();
	} while (seq != READ_ONCE(tkf->seq.sequence));
	return now;
}

u64 ktime_get_mono_fast_ns(void) { return fast_read(&tk_fast_mono, false); }

u64 ktime_get_raw_fast_ns(void) { return fast_read(&tk_fast_raw, false); }

u64 ktime_get_real_fast_ns(void) { return fast_read(&tk_fast_mono, true); }

u64 ktime_get_boot_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.timekeeper.offs_boot);
}

u64 ktime_get_tai_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.timekeeper.offs_tai);
}

void ktime_get_fast_timestamps(struct ktime_timestamps *snap)
{
	const struct tk_read_base *tkr;
	unsigned int seq;
	u64 delta;

	do {
		seq = __atomic_load_n(&tk_fast_mono.seq.sequence, __ATOMIC_ACQUIRE);
		tkr = tk_fast_mono.base + (seq & 1);
		delta = timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr));
		snap->mono = (u64)tkr->base + delta;
		snap->real = tkr->base_real + delta;
		smp_rmb();
	} while (seq != READ_ONCE(tk_fast_mono.seq.sequence));
	snap->boot = snap->mono + (u64)READ_ONCE(tk_core.timekeeper.offs_boot);
}

/* ---- correlation with device counters ---- */

/* value * mult / div without 128-bit arithmetic: -EOVERFLOW when the
 * split products would not fit. */
static int scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
	u64 tmp = *base, rem;

	if (!div)
		return -EOVERFLOW;
	rem = tmp % div;
	tmp /= div;
	if ((64 - fls64(mult) < fls64(tmp)) || (64 - fls64(mult) < fls64(rem)))
		return -EOVERFLOW;
	*base = tmp * mult + (rem * mult) / div;
	return 0;
}

/* Whether test lies in [before, after] of a counter that may have
 * wrapped in between. */
static bool cycle_between(u64 before, u64 test, u64 after)
{
	if (test >= before && test <= after)
		return true;
	if (before > after && (test >= before || test <= after))
		return true;
	return false;
}

bool timekeeping_clocksource_has_base(enum clocksource_ids id)
{
	struct clocksource_base *base = READ_ONCE(tk_core.timekeeper.tkr_mono.clock)->base;

	return base && base->id == id;
}

bool ktime_real_to_base_clock(ktime_t treal, enum clocksource_ids base_id, u64 *cycles)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource_base *base;
	unsigned int seq;
	u64 delta, c;
	s64 shifted;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		if ((u64)treal < tk->tkr_mono.base_real)
			return false;
		delta = (u64)treal - tk->tkr_mono.base_real;
		/* delta << shift must fit 64 bits. */
		if ((fls64(delta) + tk->tkr_mono.shift + 7) / 8 >= 8)
			return false;
		/* A time just after the second boundary lies before
		 * cycle_last: the division is signed. */
		shifted = (s64)((delta << tk->tkr_mono.shift) - tk->tkr_mono.xtime_nsec);
		c = tk->tkr_mono.cycle_last + (u64)(shifted / (s64)tk->tkr_mono.mult);
		base = tk->tkr_mono.clock->base;
	} while (read_seqcount_retry(&tk_core.seq, seq));

	if (!base || base->id != base_id)
		return false;
	c -= base->offset;
	if (!base->numerator || !base->denominator)
		return false;
	if (scale64_check_overflow(base->denominator, base->numerator, &c))
		return false;
	*cycles = c;
	return true;
}

/* A driver's counter value in the current source's cycles: either it is
 * the source's own counter, or the base clock the source derives from. */
static bool convert_base_to_cs(struct system_counterval_t *scv)
{
	struct clocksource *cs = tk_core.timekeeper.tkr_mono.clock;
	struct clocksource_base *base;
	u32 num, den;

	if (scv->cs_id == CSID_GENERIC)
		return false;
	if (scv->cs_id == cs->id)
		return true;
	base = cs->base;
	if (!base || base->id != scv->cs_id)
		return false;
	num = scv->use_nsecs ? cs->freq_khz : base->numerator;
	den = scv->use_nsecs ? USEC_PER_SEC : base->denominator;
	if (!num || !den)
		return false;
	if (scale64_check_overflow(num, den, &scv->cycles))
		return false;
	scv->cycles += base->offset;
	return true;
}

static int adjust_historical_crosststamp(struct system_time_snapshot *history, u64 partial_history_cycles,
					 u64 total_history_cycles, bool discontinuity,
					 struct system_device_crosststamp *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 corr_raw, corr_real;
	bool interp_forward;
	int ret;

	if (total_history_cycles == 0 || partial_history_cycles == 0)
		return 0;

	/* Interpolate from the nearer end. */
	interp_forward = partial_history_cycles > total_history_cycles / 2;
	partial_history_cycles = interp_forward ? total_history_cycles - partial_history_cycles : partial_history_cycles;

	corr_raw = (u64)ktime_sub(ts->sys_monoraw, history->raw);
	ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_raw);
	if (ret)
		return ret;

	/* A clock set in between makes the real-time difference
	 * meaningless: scale the raw one by the NTP steering instead. */
	if (discontinuity) {
		u32 mult = tk->tkr_mono.mult, div = tk->tkr_raw.mult;

		/* Split so that no 128-bit division is needed. */
		corr_real = corr_raw / div * mult + corr_raw % div * mult / div;
	} else {
		corr_real = (u64)ktime_sub(ts->sys_realtime, history->real);
		ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_real);
		if (ret)
			return ret;
	}

	if (interp_forward) {
		ts->sys_monoraw = ktime_add_ns(history->raw, corr_raw);
		ts->sys_realtime = ktime_add_ns(history->real, corr_real);
	} else {
		ts->sys_monoraw = ktime_sub_ns(ts->sys_monoraw, corr_raw);
		ts->sys_realtime = ktime_sub_ns(ts->sys_realtime, corr_real);
	}
	return 0;
}

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						     struct system_counterval_t *system_counterval, void *ctx),
				  void *ctx, struct system_time_snapshot *history_begin,
				  struct system_device_crosststamp *xtstamp)
{
	struct system_counterval_t system_counterval = {};
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 cycles, now, interval_start, nsec_real, nsec_raw;
	unsigned int clock_was_set_seq = 0;
	u8 cs_was_changed_seq = 0;
	ktime_t base_real, base_raw;
	bool do_interp;
	unsigned int seq;
	int ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = get_time_fn(&xtstamp->device, &system_counterval, ctx);
		if (ret)
			return ret;
		if (!convert_base_to_cs(&system_counterval))
			return -ENODEV;
		cycles = system_counterval.cycles;

		/* A value before the last accumulation needs the history
		 * to interpolate from. */
		now = tk_clock_read(&tk->tkr_mono);
		interval_start = tk->tkr_mono.cycle_last;
		if (!cycle_between(interval_start, cycles, now)) {
			clock_was_set_seq = tk->clock_was_set_seq;
			cs_was_changed_seq = tk->cs_was_changed_seq;
			cycles = interval_start;
			do_interp = true;
		} else {
			do_interp = false;
		}

		base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, cycles);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, cycles);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	xtstamp->sys_realtime = ktime_add_ns(base_real, nsec_real);
	xtstamp->sys_monoraw = ktime_add_ns(base_raw, nsec_raw);

	if (do_interp) {
		u64 partial_history_cycles, total_history_cycles;

		if (!history_begin || !cycle_between(history_begin->cycles, system_counterval.cycles, cycles) ||
		    history_begin->cs_was_changed_seq != cs_was_changed_seq)
			return -EINVAL;
		partial_history_cycles = cycles - system_counterval.cycles;
		total_history_cycles = cycles - history_begin->cycles;
		return adjust_historical_crosststamp(history_begin, partial_history_cycles, total_history_cycles,
						     history_begin->clock_was_set_seq != clock_was_set_seq, xtstamp);
	}
	return 0;
}

} // extern "C"

/* ---- advancing ---- */

/* Carries whole seconds out of xtime_nsec, handing each to NTP; returns
 * TK_ACT_CLOCK_WAS_SET when a leap second was applied. */
static unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int clock_set = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		int leap;

		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;

		/* This second was already handed to NTP before an
		 * adjustment moved the clock back across it. */
		if (unlikely(tk->skip_second_overflow)) {
			tk->skip_second_overflow = 0;
			continue;
		}

		leap = second_overflow((time64_t)tk->xtime_sec);
		if (unlikely(leap)) {
			struct timespec64 ts = {leap, 0};

			tk->xtime_sec += (u64)(s64)leap;
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
			__timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
			clock_set = TK_ACT_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

static inline u64 abs_diff(s64 a, s64 b) { return a > b ? (u64)(a - b) : (u64)(b - a); }

/* Accumulates 2^shift intervals at once; returns the offset left. */
static u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, int shift, unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;
	u64 snsec_per_sec;

	if (offset < interval)
		return offset;

	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}

	/* What NTP wanted minus what the clock gave. */
	tk->ntp_error += (s64)(tk->ntp_tick << shift);
	tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder) << (tk->ntp_error_shift + shift));
	return offset;
}

/* Moves the multiplier by mult_adj, keeping the current time (offset
 * cycles into the interval) where it is. */
static void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = (s64)tk->cycle_interval;

	if (mult_adj == 0)
		return;
	interval *= mult_adj;
	offset *= mult_adj;

	if (mult_adj > 0 && WARN_ON_ONCE(tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj))
		return;

	tk->tkr_mono.mult += (u32)mult_adj;
	tk->xtime_interval += (u64)interval;
	tk->tkr_mono.xtime_nsec -= (u64)offset;
	tk->ntp_error += (s64)((u64)offset << tk->ntp_error_shift);
}

static void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	u64 ntp_tl = ntp_tick_length();
	u32 mult;

	/* The division only when NTP changed its tick length. */
	if (likely(tk->ntp_tick == ntp_tl)) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_tl;
		mult = (u32)(((tk->ntp_tick >> tk->ntp_error_shift) - (u64)tk->xtime_remainder) / tk->cycle_interval);
	}

	/* One step faster while the clock is behind NTP. */
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;

	timekeeping_apply_adjustment(tk, offset, (s32)(mult - tk->tkr_mono.mult));

	if (unlikely(tk->tkr_mono.clock->maxadj &&
		     abs_diff((s64)tk->tkr_mono.mult, (s64)tk->tkr_mono.clock->mult) > tk->tkr_mono.clock->maxadj)) {
		printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", tk->tkr_mono.clock->name,
			    (long)tk->tkr_mono.mult, (long)tk->tkr_mono.clock->mult + tk->tkr_mono.clock->maxadj);
	}

	/* The adjustment may have taken the clock back across a second
	 * already handed to NTP. */
	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

static bool timekeeping_advance(enum timekeeping_adv_mode mode)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;
	unsigned long flags;
	int shift = 0, maxshift;
	u64 offset;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);

	/* Nothing to advance before start-up gives the timekeeper a
	 * source. */
	if (unlikely(timekeeping_suspended || tk->tkr_mono.clock == &dummy_clock))
		goto out;

	offset = (tk_clock_read(&tk->tkr_mono) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
	if (offset > tk->tkr_mono.clock->max_raw_delta)
		offset = 0;

	/* Less than one interval: nothing to accumulate yet. */
	if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
		goto out;

	/* Big chunks first, so a long idle costs O(log n) steps; the shift
	 * is bounded so that ntp_tick << shift fits 64 bits. */
	shift = ilog2(offset ? offset : 1) - ilog2(tk->cycle_interval);
	shift = max(0, shift);
	maxshift = 62 - ilog2(ntp_tick_length());
	shift = min(shift, maxshift);
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, shift, &clock_set);
		if (offset < tk->cycle_interval << shift)
			shift--;
	}

	timekeeping_adjust(tk, (s64)offset);

	write_seqcount_begin(&tk_core.seq);
	timekeeping_update(tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&tk_core.seq);
out:
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return !!clock_set;
}

extern "C" {

void update_wall_time(void)
{
	if (timekeeping_advance(TK_ADV_TICK))
		clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
	WRITE_ONCE(jiffies_64, jiffies_64 + ticks);
	calc_global_load();
}

/* ---- clock-source switch ---- */

static int change_clocksource(void *data)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *new_cs = (struct clocksource *)data, *old = nullptr;
	unsigned long flags;
	bool change = false;

	/* The source's module stays while it is in use; a source that
	 * refuses to start is not installed. */
	if (try_module_get(new_cs->owner)) {
		if (!new_cs->enable || new_cs->enable(new_cs) == 0)
			change = true;
		else
			module_put(new_cs->owner);
	}

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);
	if (change) {
		old = tk->tkr_mono.clock == &dummy_clock ? nullptr : tk->tkr_mono.clock;
		tk_setup_internals(tk, new_cs);
	}
	timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	if (old) {
		if (old->disable)
			old->disable(old);
		module_put(old->owner);
	}
	return 0;
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	if (tk->tkr_mono.clock == clock)
		return 0;
	/* Until the clock-source switch stops the machine: the bases change
	 * under the timekeeper's sequence count alone, which readers on the
	 * other processors retry on. */
	local_irq_save(flags);
	change_clocksource(clock);
	local_irq_restore(flags);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

u64 timekeeping_max_deferment(void)
{
	u64 ret;

	tk_read([&] { ret = tk_core.timekeeper.tkr_mono.clock->max_idle_ns; });
	return ret;
}

int timekeeping_valid_for_hres(void)
{
	int ret;

	tk_read([&] { ret = (tk_core.timekeeper.tkr_mono.clock->flags & CLKSRC_VALID_FOR_HRES) != 0; });
	return ret;
}

/* Declared with the tick's internals, its only user. */
bool timekeeping_clock_runs_alone(void)
{
	bool ret;

	tk_read([&] { ret = (tk_core.timekeeper.tkr_mono.clock->flags & CLKSRC_CONTINUOUS) != 0; });
	return ret;
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	/* The newcomer learns the current state at once. */
	call_pvclock_gtod_chain(tk, true);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

u64 random_get_entropy_fallback(void)
{
	struct tk_read_base *tkr = &tk_core.timekeeper.tkr_mono;
	struct clocksource *clock = READ_ONCE(tkr->clock);

	if (unlikely(timekeeping_suspended || clock == &dummy_clock))
		return 0;
	return clock->read(clock);
}

/* ---- start-up ---- */

void read_persistent_wall_and_boot_offset(struct timespec64 *wall_time, struct timespec64 *boot_offset)
{
	read_persistent_clock64(wall_time);
	*boot_offset = ns_to_timespec64((s64)local_clock());
}

void __init timekeeping_init(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 wall_time, boot_offset, wall_to_mono;
	struct clocksource *clock;
	unsigned long flags;


	read_persistent_wall_and_boot_offset(&wall_time, &boot_offset);
	if (timespec64_valid_settod(&wall_time) && timespec64_to_ns(&wall_time) > 0) {
		persistent_clock_exists = true;
	} else if (timespec64_to_ns(&wall_time) != 0) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = {0, 0};
	}

	/* A boot offset beyond the wall time would put boot before the
	 * epoch. */
	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = {0, 0};

	wall_to_mono = timespec64_sub(boot_offset, wall_time);

	clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();

	tk_setup_internals(tk, clock);
	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;
	tk_set_wall_to_mono(tk, wall_to_mono);
	timekeeping_update(tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}


/* ---- setting the time ---- */

/* a > b, seconds first. */
static bool ts_greater(const struct timespec64 *a, const struct timespec64 *b)
{
	return timespec64_compare(a, b) > 0;
}

} // extern "C"

/* A step of the live timekeeper: brought to now, changed by step (which
 * returns 0 or an error and may leave it unchanged), then published with
 * the NTP state cleared, whether or not the step succeeded. */
template <typename F> static int tk_step(F &&step)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	ret = step(tk);
	timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	/* Real-time and TAI bases. */
	clock_was_set(CLOCK_SET_WALL);
	return ret;
}

extern "C" {

int do_settimeofday64(const struct timespec64 *ts)
{
	if (!timespec64_valid_settod(ts))
		return -EINVAL;

	return tk_step([ts](struct timekeeper *tk) {
		struct timespec64 ts_delta = timespec64_sub(*ts, tk_xtime(tk));

		/* A time before boot would make monotonic time negative. */
		if (ts_greater(&tk->wall_to_monotonic, &ts_delta))
			return -EINVAL;
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
		tk_set_xtime(tk, ts);
		return 0;
	});
}

int timekeeping_inject_offset(const struct timespec64 *ts)
{
	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	return tk_step([ts](struct timekeeper *tk) {
		struct timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);

		if (ts_greater(&tk->wall_to_monotonic, ts) || !timespec64_valid_settod(&tmp))
			return -EINVAL;
		tk_xtime_add(tk, ts);
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
		return 0;
	});
}

int persistent_clock_is_local;

void timekeeping_warp_clock(void)
{
	if (sys_tz.tz_minuteswest != 0) {
		struct timespec64 adjust;

		persistent_clock_is_local = 1;
		adjust.tv_sec = sys_tz.tz_minuteswest * 60;
		adjust.tv_nsec = 0;
		timekeeping_inject_offset(&adjust);
	}
}

static int timekeeping_validate_timex(const struct __kernel_timex *txc)
{
	if (txc->modes & TIMEX_ADJTIME) {
		/* Single-shot mode is the only one of the old form. */
		if (!(txc->modes & TIMEX_OFFSET_SINGLESHOT & ~TIMEX_ADJTIME))
			return -EINVAL;
		if (!(txc->modes & TIMEX_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		/* Within 10 % of 100 user ticks per second. */
		if (txc->modes & TIMEX_TICK && (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
			return -EINVAL;
	}

	if (txc->modes & TIMEX_SETOFFSET) {
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		if (txc->time.tv_usec < 0)
			return -EINVAL;
		if (txc->modes & TIMEX_NANO) {
			if (txc->time.tv_usec >= NSEC_PER_SEC)
				return -EINVAL;
		} else {
			if (txc->time.tv_usec >= USEC_PER_SEC)
				return -EINVAL;
		}
	}

	/* The scaled frequency must not overflow. */
	if (txc->modes & TIMEX_FREQUENCY) {
		if (txc->freq > S64_MAX / PPM_SCALE || txc->freq < -(S64_MAX / PPM_SCALE))
			return -EINVAL;
	}
	return 0;
}

int do_adjtimex(struct __kernel_timex *txc)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	bool offset_set = false, clock_set = false;
	struct timespec64 ts;
	unsigned long flags;
	s32 orig_tai, tai;
	int ret;

	ret = timekeeping_validate_timex(txc);
	if (ret)
		return ret;

	if (txc->modes & TIMEX_SETOFFSET) {
		struct timespec64 delta;

		delta.tv_sec = txc->time.tv_sec;
		delta.tv_nsec = (long)txc->time.tv_usec;
		if (!(txc->modes & TIMEX_NANO))
			delta.tv_nsec *= 1000;
		ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
		offset_set = delta.tv_sec != 0;
	}

	ktime_get_real_ts64(&ts);

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	orig_tai = tai = tk->tai_offset;
	ret = __do_adjtimex(txc, &ts, &tai, nullptr);

	if (tai != orig_tai) {
		__timekeeping_set_tai_offset(tk, tai);
		timekeeping_update(tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
		clock_set = true;
	}
	tk_update_leap_state(tk);
	shadow_timekeeper.next_leap_ktime = tk->next_leap_ktime;

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	/* A new frequency applies at once. */
	if (txc->modes & (TIMEX_FREQUENCY | TIMEX_TICK))
		clock_set |= timekeeping_advance(TK_ADV_FREQ);
	if (clock_set)
		clock_was_set(CLOCK_SET_WALL);

	ntp_notify_cmos_timer(offset_set);
	return ret;
}

} // extern "C"

/* ---- suspend and resume ---- */

/* No sleep time has been injected since the last suspend. */
static bool suspend_timing_needed;
/* The persistent clock at suspend, drift-corrected, and the offset of the
 * system time from it at an earlier suspend. */
static struct timespec64 timekeeping_suspend_time;
static struct timespec64 old_delta;
static u64 cycles_at_suspend;
/* How many sleeps fell into each power-of-two length in seconds. */
static unsigned int sleep_time_bin[32];

static u64 dummy_clock_read_suspended(struct clocksource *cs) { return cycles_at_suspend; }

static struct clocksource dummy_clock_suspended = {
	.read = dummy_clock_read_suspended,
};

static void tk_debug_account_sleep_time(const struct timespec64 *t)
{
	u32 secs = (u32)t->tv_sec;
	unsigned int bin = secs ? 32 - __builtin_clz(secs) : 0;

	sleep_time_bin[bin < 31 ? bin : 31]++;
	pr_debug("Timekeeping suspended for %lld.%03lu seconds\n", (long long)t->tv_sec,
		 t->tv_nsec / NSEC_PER_MSEC);
}

/* Caller holds timekeeper_lock and the write section. */
static void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk->offs_boot = ktime_add(tk->offs_boot, timespec64_to_ktime(*delta));
	tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
	tk_debug_account_sleep_time(delta);
}

/* A fast copy frozen at the counter value of suspend, so that readers
 * during suspend see time stand still instead of reading a stopped
 * clock. */
static void halt_fast_timekeeper(const struct timekeeper *tk)
{
	static struct tk_read_base tkr_dummy;
	const struct tk_read_base *tkr = &tk->tkr_mono;

	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	cycles_at_suspend = tk_clock_read(tkr);
	tkr_dummy.clock = &dummy_clock_suspended;
	tkr_dummy.base_real = (u64)(tkr->base + tk->offs_real);
	update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);

	tkr = &tk->tkr_raw;
	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	tkr_dummy.clock = &dummy_clock_suspended;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

extern "C" {

bool timekeeping_rtc_skipsuspend(void) { return persistent_clock_exists; }

bool timekeeping_rtc_skipresume(void) { return !suspend_timing_needed; }

void timekeeping_inject_sleeptime64(const struct timespec64 *delta)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	suspend_timing_needed = false;
	timekeeping_forward_now(tk);
	__timekeeping_inject_sleeptime(tk, delta);
	timekeeping_update(tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	/* Real-time, TAI and boot-time bases. */
	clock_was_set(CLOCK_SET_WALL | CLOCK_SET_BOOT);
}

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	struct timespec64 delta, delta_delta;
	struct clocksource *curr_clock;
	u64 cycle_now;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;
	suspend_timing_needed = true;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	timekeeping_suspended = 1;

	curr_clock = tk->tkr_mono.clock;
	cycle_now = tk->tkr_mono.cycle_last;
	clocksource_start_suspend_timing(curr_clock, cycle_now);

	if (persistent_clock_exists) {
		/* The persistent clock reads whole seconds: carry the
		 * difference over, so that repeated suspends do not add up
		 * its truncation, unless the time was set meanwhile. */
		delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
		delta_delta = timespec64_sub(delta, old_delta);
		if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2) {
			old_delta = delta;
		} else {
			timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
		}
	}

	timekeeping_update(tk, TK_ACT_MIRROR);
	halt_fast_timekeeper(tk);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock = tk->tkr_mono.clock;
	struct timespec64 ts_new, ts_delta;
	bool inject_sleeptime = false;
	unsigned long flags;
	u64 cycle_now, nsec;

	read_persistent_clock64(&ts_new);
	clockevents_resume();
	clocksource_resume();

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	/* A clock source that kept counting through suspend measures the
	 * sleep best; the persistent clock is the fallback; otherwise the
	 * RTC code may inject it later. */
	cycle_now = tk_clock_read(&tk->tkr_mono);
	nsec = clocksource_stop_suspend_timing(clock, cycle_now);
	if (nsec > 0) {
		ts_delta = ns_to_timespec64((s64)nsec);
		inject_sleeptime = true;
	} else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
		ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
		inject_sleeptime = true;
	}
	if (inject_sleeptime) {
		suspend_timing_needed = false;
		__timekeeping_inject_sleeptime(tk, &ts_delta);
	}

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->ntp_error = 0;
	timekeeping_suspended = 0;
	timekeeping_update(tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	touch_softlockup_watchdog();
	tick_resume();
	/* A resume counts as a clock change for timer files. */
	timerfd_resume();
}

static struct syscore_ops timekeeping_syscore_ops = {
	.node = {nullptr, nullptr},
	.suspend = timekeeping_suspend,
	.resume = timekeeping_resume,
	.shutdown = nullptr,
};

static int __init timekeeping_init_ops(void)
{
	register_syscore_ops(&timekeeping_syscore_ops);
	return 0;
}
device_initcall(timekeeping_init_ops);

} // extern "C"
