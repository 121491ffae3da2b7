// The emulated tick: once a CPU's tick device runs one-shot, a per-CPU
// timer stands in for the periodic tick (an hrtimer in high-resolution
// mode, the device itself in low-resolution mode), and the jiffies update
// follows the monotonic clock instead of counting interrupts.
//
// A CPU's tick_sched is touched only on that CPU. jiffies_lock and
// jiffies_seq guard jiffies_64, tick_next_period and last_jiffies_update;
// the update's fast path reads tick_next_period alone, with acquire
// ordering, so that a CPU with nothing to do touches neither.
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/clockchips.h>
#include <korvu/cmdline.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>

#include "tick-internal.h"

/* The jiffies owner may stall (a stopped virtual CPU): after this many
 * ticks without movement another ticking CPU updates jiffies itself. */
#define TICK_STALL_LIMIT 5

extern "C" {

DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

DEFINE_RAW_SPINLOCK(jiffies_lock);
seqcount_t jiffies_seq;

/* The time of the last jiffies increment; 0 until the first CPU leaves
 * periodic mode. */
ktime_t last_jiffies_update;

bool tick_nohz_enabled = true;
unsigned long tick_nohz_active;
int sched_skew_tick;

} // extern "C"

namespace {

/* The first emulated tick: a multiple of the period in monotonic time, so
 * that every CPU ticks in step. */
ktime_t tick_init_jiffy_update(void)
{
	unsigned long flags;
	ktime_t period;

	raw_spin_lock_irqsave(&jiffies_lock, flags);
	write_seqcount_begin(&jiffies_seq);
	if (last_jiffies_update == 0) {
		u64 rem = (u64)tick_next_period % (u64)TICK_NSEC;

		if (rem)
			tick_next_period = ktime_add_ns(tick_next_period, (u64)TICK_NSEC - rem);
		last_jiffies_update = tick_next_period;
	}
	period = last_jiffies_update;
	write_seqcount_end(&jiffies_seq);
	raw_spin_unlock_irqrestore(&jiffies_lock, flags);
	return period;
}

void tick_sched_do_timer(struct tick_sched *ts, ktime_t now)
{
	int cpu = smp_processor_id();

	if (unlikely(READ_ONCE(tick_do_timer_cpu) == TICK_DUTY_NONE))
		WRITE_ONCE(tick_do_timer_cpu, cpu);

	if (READ_ONCE(tick_do_timer_cpu) == cpu)
		tick_do_update_jiffies64(now);

	/* Cover for an owner that stopped ticking. */
	if (ts->last_tick_jiffies != jiffies) {
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = READ_ONCE(jiffies);
	} else if (++ts->stalled_jiffies == TICK_STALL_LIMIT) {
		tick_do_update_jiffies64(now);
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = READ_ONCE(jiffies);
	}

	if (ts->flags & TICK_SCHED_INIDLE)
		ts->got_idle_tick = 1;
}

void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
	if (ts->flags & TICK_SCHED_STOPPED) {
		if (is_idle_task(current))
			ts->idle_jiffies++;
		/* The idle code must reprogram from scratch. */
		ts->next_tick = 0;
	}
	update_process_times(user_mode(regs));
}

} // namespace

extern "C" {

void tick_do_update_jiffies64(ktime_t now)
{
	unsigned long ticks = 1;
	ktime_t delta, nextp;

	if (ktime_before(now, smp_load_acquire(&tick_next_period)))
		return;

	raw_spin_lock(&jiffies_lock);
	/* Another CPU may have advanced it meanwhile. */
	if (ktime_before(now, tick_next_period)) {
		raw_spin_unlock(&jiffies_lock);
		return;
	}

	write_seqcount_begin(&jiffies_seq);
	delta = ktime_sub(now, tick_next_period);
	if (unlikely(delta >= TICK_NSEC))
		ticks += (unsigned long)(delta / TICK_NSEC);
	last_jiffies_update = ktime_add_ns(last_jiffies_update, (u64)TICK_NSEC * ticks);
	/* do_timer also runs the load average, still under the lock. */
	do_timer(ticks);
	nextp = ktime_add_ns(last_jiffies_update, TICK_NSEC);
	smp_store_release(&tick_next_period, nextp);
	write_seqcount_end(&jiffies_seq);
	raw_spin_unlock(&jiffies_lock);
	update_wall_time();
}

u64 get_jiffies_update(unsigned long *basej)
{
	unsigned long basejiff;
	unsigned int seq;
	u64 basemono;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		basemono = (u64)last_jiffies_update;
		basejiff = jiffies;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	*basej = basejiff;
	return basemono;
}

enum hrtimer_restart tick_nohz_handler(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	tick_sched_do_timer(ts, now);

	if (regs)
		tick_sched_handle(ts, regs);
	else
		ts->next_tick = 0;

	/* A stopped tick is restarted by whoever stopped it. */
	if (unlikely(ts->flags & TICK_SCHED_STOPPED))
		return HRTIMER_NORESTART;

	hrtimer_forward(timer, now, TICK_NSEC);
	return HRTIMER_RESTART;
}

void tick_nohz_lowres_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	dev->next_event = KTIME_MAX;
	if (likely(tick_nohz_handler(&ts->sched_timer) == HRTIMER_RESTART))
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

void tick_setup_sched_timer(bool hrtimer)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	if (hrtimer) {
		ts->flags |= TICK_SCHED_HIGHRES;
		ts->sched_timer.function = tick_nohz_handler;
	}

	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
	if (sched_skew_tick) {
		u64 offset = (u64)(TICK_NSEC >> 1) / num_possible_cpus();

		hrtimer_set_expires(&ts->sched_timer,
				    ktime_add_ns(hrtimer_get_expires(&ts->sched_timer), offset * (u64)smp_processor_id()));
	}
	hrtimer_forward(&ts->sched_timer, ktime_get(), TICK_NSEC);

	if (hrtimer)
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);

	/* Provisional: the first CPU here is to tell the timer wheel
	 * (timers_update_nohz), whose key switch runs as a work item. Until
	 * work items run in a worker thread it would run here, in the tick
	 * interrupt, and take a sleeping lock; no CPU stops its tick yet, so
	 * the wheel loses nothing by not knowing. */
	if (tick_nohz_enabled) {
		ts->flags |= TICK_SCHED_NOHZ;
		set_bit(0, &tick_nohz_active);
	}
}

int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->flags & TICK_SCHED_NOHZ)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;

	if (tick_nohz_enabled && !tick_switch_to_oneshot(tick_nohz_lowres_handler))
		tick_setup_sched_timer(false);
	return 0;
}

void tick_oneshot_notify(void) { set_bit(0, &this_cpu_ptr(&tick_cpu_sched)->check_clocks); }

void tick_clock_notify(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

void tick_sched_timer_dying(int cpu)
{
	struct tick_sched *ts = per_cpu_ptr(&tick_cpu_sched, cpu);
	struct clock_event_device *dev = per_cpu_ptr(&tick_cpu_device, cpu)->evtdev;
	ktime_t idle_sleeptime, iowait_sleeptime;
	unsigned long idle_calls, idle_sleeps;

	if (ts->flags & TICK_SCHED_HIGHRES)
		hrtimer_cancel(&ts->sched_timer);
	else if (ts->flags & TICK_SCHED_NOHZ)
		tick_program_event(KTIME_MAX, 0);
	if ((ts->flags & TICK_SCHED_NOHZ) && dev)
		dev->event_handler = clockevents_handle_noop;

	/* The idle statistics outlive the CPU's absence. */
	idle_sleeptime = ts->idle_sleeptime;
	iowait_sleeptime = ts->iowait_sleeptime;
	idle_calls = ts->idle_calls;
	idle_sleeps = ts->idle_sleeps;
	memset(static_cast<void *>(ts), 0, sizeof(*ts));
	ts->idle_sleeptime = idle_sleeptime;
	ts->iowait_sleeptime = iowait_sleeptime;
	ts->idle_calls = idle_calls;
	ts->idle_sleeps = idle_sleeps;
}

struct tick_sched *tick_get_tick_sched(int cpu) { return per_cpu_ptr(&tick_cpu_sched, cpu); }

int __init setup_tick_nohz(char *str)
{
	bool enabled;

	if (kstrtobool(str, &enabled))
		return 0;
	tick_nohz_enabled = enabled;
	return 1;
}

int __init skew_tick(char *str)
{
	return get_option(&str, &sched_skew_tick) ? 0 : -EINVAL;
}

} // extern "C"

__setup("nohz=", setup_tick_nohz);
early_param("skew_tick", skew_tick);
