// The emulated tick: once a CPU's tick device runs one-shot, a per-CPU
// timer stands in for the periodic tick (an hrtimer in high-resolution
// mode, the device itself in low-resolution mode), and the jiffies update
// follows the monotonic clock instead of counting interrupts.
//
// A CPU's tick_sched is touched only on that CPU. jiffies_lock and
// jiffies_seq guard jiffies_64, tick_next_period and last_jiffies_update;
// the update's fast path reads tick_next_period alone, with acquire
// ordering, so that a CPU with nothing to do touches neither.
//
// In idle, a CPU with the dynamic tick stops the emulation and programs its
// next real event instead; interrupts that arrive meanwhile catch jiffies
// up, and the idle exit restarts the tick in step with the others and
// accounts the idle ticks it missed. The idle and I/O-wait sleep times are
// written only by their CPU with interrupts off, inside idle_sleeptime_seq,
// and read from any CPU.
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/clockchips.h>
#include <korvu/cmdline.h>
#include <korvu/context_tracking.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/hardirq.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irq_work.h>
#include <korvu/jiffies.h>
#include <korvu/kernel_stat.h>
#include <korvu/kstrtox.h>
#include <korvu/nmi.h>
#include <korvu/printk.h>
#include <korvu/profile.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/loadavg.h>
#include <korvu/sched/signal.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>
#include <korvu/vmstat.h>
#include <trace/events/timer.h>

#include "tick-internal.h"
#include <korvu/sched/idle.h>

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

/* Full tickless operation: off, and its CPU set empty, until "nohz_full="
 * sets it up. */
bool tick_nohz_full_running;
struct cpumask *tick_nohz_full_mask;
/* Dependencies that need every full tickless CPU to tick. */
atomic_t tick_dep_mask;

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
		/* The periodic tick leaves tick_next_period at the start of
		 * the last period it counted: the one-shot tick takes it over
		 * as counted, and must not count it again. Aligning moves it later, never earlier, so
		 * jiffies may fall a fraction of a period behind the clock but
		 * never run ahead of it. */
		ktime_t last = tick_next_period;
		u64 rem = (u64)last % (u64)TICK_NSEC;

		if (rem)
			last = ktime_add_ns(last, (u64)TICK_NSEC - rem);
		last_jiffies_update = last;
		smp_store_release(&tick_next_period, ktime_add_ns(last, TICK_NSEC));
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
		/* A long idle stop is not a lock-up. */
		touch_softlockup_watchdog_sched();
		if (is_idle_task(current))
			ts->idle_jiffies++;
		/* The idle code must reprogram from scratch. */
		ts->next_tick = 0;
	}
	update_process_times(user_mode(regs));
	profile_tick(CPU_PROFILING);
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

	/* The first CPU here tells the timer wheel, which from then on wakes
	 * an idle CPU that gets a new timer. */
	if (tick_nohz_enabled) {
		ts->flags |= TICK_SCHED_NOHZ;
		if (!test_and_set_bit(0, &tick_nohz_active))
			timers_update_nohz();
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

} // extern "C"

/* --- The dynamic tick in idle --- */

namespace {

/* Soft interrupts an inactive (dying) CPU may leave pending: another CPU
 * takes them over. */
constexpr unsigned int SOFTIRQ_IDLE_IGNORED =
	(1U << TIMER_SOFTIRQ) | (1U << IRQ_POLL_SOFTIRQ) | (1U << HRTIMER_SOFTIRQ) | (1U << RCU_SOFTIRQ);
constexpr int SOFTIRQ_REPORT_LIMIT = 10;

int ratelimit_softirq_reports;

void tick_nohz_start_idle(struct tick_sched *ts)
{
	write_seqcount_begin(&ts->idle_sleeptime_seq);
	ts->idle_entrytime = ktime_get();
	ts->flags |= TICK_SCHED_IDLE_ACTIVE;
	write_seqcount_end(&ts->idle_sleeptime_seq);
	sched_clock_idle_sleep_event();
}

void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	ktime_t delta;

	if (WARN_ON_ONCE(!(ts->flags & TICK_SCHED_IDLE_ACTIVE)))
		return;
	delta = ktime_sub(now, ts->idle_entrytime);
	write_seqcount_begin(&ts->idle_sleeptime_seq);
	if (nr_iowait_cpu(smp_processor_id()) > 0)
		ts->iowait_sleeptime = ktime_add(ts->iowait_sleeptime, delta);
	else
		ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, delta);
	ts->idle_entrytime = now;
	ts->flags &= ~TICK_SCHED_IDLE_ACTIVE;
	write_seqcount_end(&ts->idle_sleeptime_seq);
	sched_clock_idle_wakeup_event();
}

/* Catches jiffies up after a sleep with the tick stopped. */
void tick_nohz_update_jiffies(ktime_t now)
{
	unsigned long flags;

	__this_cpu_write(tick_cpu_sched.idle_waketime, now);
	local_irq_save(flags);
	tick_do_update_jiffies64(now);
	local_irq_restore(flags);
	touch_softlockup_watchdog_sched();
}

/* Pending soft interrupts keep the tick, and are reported a few times:
 * they should have run before the CPU went idle. */
bool report_idle_softirq(void)
{
	unsigned int pending = local_softirq_pending();

	if (likely(!pending))
		return false;
	if (!cpu_active(smp_processor_id())) {
		pending &= ~SOFTIRQ_IDLE_IGNORED;
		if (!pending)
			return false;
	}
	if (ratelimit_softirq_reports >= SOFTIRQ_REPORT_LIMIT)
		return false;
	_printk_deferred(KERN_WARNING "NOHZ tick-stop error: local softirq work is pending, handler #%02x!!!\n",
			pending);
	ratelimit_softirq_reports++;
	return true;
}

bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	WARN_ON_ONCE(!cpu_online(cpu));
	if (unlikely(!(ts->flags & TICK_SCHED_NOHZ)))
		return false;
	if (need_resched())
		return false;
	if (unlikely(report_idle_softirq()))
		return false;
	/* Full tickless CPUs rely on the duty owner's tick. */
	if (tick_nohz_full_enabled()) {
		int tick_cpu = READ_ONCE(tick_do_timer_cpu);

		if (tick_cpu == cpu)
			return false;
		if (WARN_ON_ONCE(tick_cpu == TICK_DUTY_NONE))
			return false;
	}
	return true;
}

/* The next event this CPU must wake for, cached for the stop that
 * follows; 0 when it is within a tick and the tick keeps running. */
ktime_t tick_nohz_next_event(struct tick_sched *ts, int cpu)
{
	u64 basemono, next_tick, delta, expires;
	unsigned long basejiff;
	int tick_cpu;

	basemono = get_jiffies_update(&basejiff);
	ts->last_jiffies = basejiff;
	ts->timer_expires_base = basemono;

	if (rcu_needs_cpu() || irq_work_needs_cpu() || (local_softirq_pending() & (1U << TIMER_SOFTIRQ))) {
		next_tick = basemono + (u64)TICK_NSEC;
	} else {
		next_tick = get_next_timer_interrupt(basejiff, basemono);
		ts->next_timer = next_tick;
	}

	if (WARN_ON_ONCE(next_tick < basemono))
		next_tick = basemono;

	delta = next_tick - basemono;
	if (delta <= (u64)TICK_NSEC && !(ts->flags & TICK_SCHED_STOPPED)) {
		ts->timer_expires = 0;
		return 0;
	}

	/* The CPU with the jiffies duty may not sleep past what the clock
	 * source can measure without wrapping. */
	delta = KTIME_MAX;
	tick_cpu = READ_ONCE(tick_do_timer_cpu);
	if (tick_cpu == cpu || (tick_cpu == TICK_DUTY_NONE && (ts->flags & TICK_SCHED_DO_TIMER_LAST)))
		delta = timekeeping_max_deferment();
	if (delta < (u64)KTIME_MAX - basemono)
		expires = basemono + delta;
	else
		expires = KTIME_MAX;

	ts->timer_expires = min_t(u64, expires, next_tick);
	return (ktime_t)ts->timer_expires;
}

void tick_nohz_stop_tick(struct tick_sched *ts, int cpu)
{
	struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);
	unsigned long basejiff = ts->last_jiffies;
	u64 basemono = ts->timer_expires_base;
	bool timer_idle = ts->flags & TICK_SCHED_STOPPED;
	int tick_cpu;
	u64 expires;

	ts->timer_expires_base = 0;

	/* The wheel goes idle too, and may know of something sooner. */
	expires = timer_base_try_to_set_idle(basejiff, basemono, &timer_idle);
	if (expires > ts->timer_expires)
		expires = ts->timer_expires;
	if (!timer_idle)
		return;

	tick_cpu = READ_ONCE(tick_do_timer_cpu);
	if (tick_cpu == cpu) {
		WRITE_ONCE(tick_do_timer_cpu, TICK_DUTY_NONE);
		ts->flags |= TICK_SCHED_DO_TIMER_LAST;
	} else if (tick_cpu != TICK_DUTY_NONE) {
		ts->flags &= ~TICK_SCHED_DO_TIMER_LAST;
	}

	if ((ts->flags & TICK_SCHED_STOPPED) && expires == (u64)ts->next_tick) {
		if (expires == (u64)KTIME_MAX || (u64)hrtimer_get_expires(&ts->sched_timer) == (u64)ts->next_tick)
			return;
		WARN_ONCE(1,
			  "basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
			  basemono, (unsigned long long)ts->next_tick, (unsigned long long)(dev ? dev->next_event : 0),
			  hrtimer_active(&ts->sched_timer), (unsigned long long)hrtimer_get_expires(&ts->sched_timer));
	}

	if (!(ts->flags & TICK_SCHED_STOPPED)) {
		calc_load_nohz_start();
		quiet_vmstat();
		ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
		ts->flags |= TICK_SCHED_STOPPED;
		trace_tick_stop(1, TICK_DEP_MASK_NONE);
	}

	ts->next_tick = (ktime_t)expires;

	if (unlikely(expires == (u64)KTIME_MAX)) {
		if (ts->flags & TICK_SCHED_HIGHRES)
			hrtimer_cancel(&ts->sched_timer);
		else
			tick_program_event(KTIME_MAX, 1);
		return;
	}

	if (ts->flags & TICK_SCHED_HIGHRES) {
		hrtimer_start(&ts->sched_timer, (ktime_t)expires, HRTIMER_MODE_ABS_PINNED_HARD);
	} else {
		hrtimer_set_expires(&ts->sched_timer, (ktime_t)expires);
		tick_program_event((ktime_t)expires, 1);
	}
}

void tick_nohz_retain_tick(struct tick_sched *ts) { ts->timer_expires_base = 0; }

/* Starts the tick again at the next tick boundary after the one it
 * stopped at, so that it stays in step with the other CPUs. */
void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	hrtimer_forward(&ts->sched_timer, now, TICK_NSEC);
	if (ts->flags & TICK_SCHED_HIGHRES)
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	ts->next_tick = 0;
}

void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	timer_clear_idle();
	calc_load_nohz_stop();
	touch_softlockup_watchdog_sched();
	ts->flags &= ~TICK_SCHED_STOPPED;
	tick_nohz_restart(ts, now);
}

void tick_nohz_account_idle_time(struct tick_sched *ts, ktime_t now)
{
	unsigned long ticks;

	ts->idle_exittime = now;
	if (context_tracking_enabled_this_cpu())
		return;
	/* The ticks the stopped tick did not count. */
	ticks = jiffies - ts->idle_jiffies;
	if (ticks && ticks < LONG_MAX)
		account_idle_ticks(ticks);
}

/* Whether a dependency bit is set; the first one found is traced. */
bool check_tick_dependency(const atomic_t *dep)
{
	int val = atomic_read(dep);

	for (int bit = 0; bit <= TICK_DEP_BIT_MAX; bit++) {
		if (val & (1 << bit)) {
			trace_tick_stop(0, 1 << bit);
			return true;
		}
	}
	return false;
}

bool can_stop_full_tick(int cpu, struct tick_sched *ts)
{
	if (unlikely(!cpu_online(cpu)))
		return false;
	if (check_tick_dependency(&tick_dep_mask))
		return false;
	if (check_tick_dependency(&ts->tick_dep_mask))
		return false;
	if (check_tick_dependency(&current->tick_dep_mask))
		return false;
	if (check_tick_dependency(&current->signal->tick_dep_mask))
		return false;
	return true;
}

/* A full tickless CPU stops its tick while nothing needs it, and starts
 * it again when something does. */
void __tick_nohz_full_update_tick(struct tick_sched *ts, ktime_t now)
{
	int cpu = smp_processor_id();

	if (can_stop_full_tick(cpu, ts)) {
		if (tick_nohz_next_event(ts, cpu))
			tick_nohz_stop_tick(ts, cpu);
		else
			ts->timer_expires_base = 0;
	} else if (ts->flags & TICK_SCHED_STOPPED) {
		tick_nohz_restart_sched_tick(ts, now);
	}
}

void tick_nohz_full_update_tick(struct tick_sched *ts)
{
	if (!tick_nohz_full_cpu(smp_processor_id()))
		return;
	if (!(ts->flags & TICK_SCHED_NOHZ))
		return;
	__tick_nohz_full_update_tick(ts, ktime_get());
}

void tick_nohz_idle_update_tick(struct tick_sched *ts, ktime_t now)
{
	if (tick_nohz_full_cpu(smp_processor_id()))
		__tick_nohz_full_update_tick(ts, now);
	else
		tick_nohz_restart_sched_tick(ts, now);
	tick_nohz_account_idle_time(ts, now);
}

u64 get_cpu_sleep_time_us(struct tick_sched *ts, ktime_t *sleeptime, bool compute_delta, u64 *last_update_time)
{
	ktime_t now, idle;
	unsigned int seq;

	if (!test_bit(0, &tick_nohz_active))
		return (u64)-1;
	now = ktime_get();
	if (last_update_time)
		*last_update_time = (u64)ktime_to_us(now);
	do {
		seq = read_seqcount_begin(&ts->idle_sleeptime_seq);
		if ((ts->flags & TICK_SCHED_IDLE_ACTIVE) && compute_delta) {
			ktime_t delta = ktime_sub(now, ts->idle_entrytime);

			idle = ktime_add(*sleeptime, delta > 0 ? delta : 0);
		} else {
			idle = *sleeptime;
		}
	} while (read_seqcount_retry(&ts->idle_sleeptime_seq, seq));
	return (u64)(idle / NSEC_PER_USEC);
}

} // namespace

extern "C" {

void tick_nohz_idle_enter(void)
{
	struct tick_sched *ts;
	unsigned long flags;

	local_irq_save(flags);
	ts = this_cpu_ptr(&tick_cpu_sched);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->flags |= TICK_SCHED_INIDLE;
	tick_nohz_start_idle(ts);
	local_irq_restore(flags);
}

void tick_nohz_idle_stop_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t expires;

	if (ts->timer_expires_base)
		expires = (ktime_t)ts->timer_expires;
	else if (can_stop_idle_tick(cpu, ts))
		expires = tick_nohz_next_event(ts, cpu);
	else
		return;

	ts->idle_calls++;
	if (expires > 0LL) {
		bool was_stopped = ts->flags & TICK_SCHED_STOPPED;

		tick_nohz_stop_tick(ts, cpu);
		ts->idle_sleeps++;
		ts->idle_expires = expires;
		if (!was_stopped && (ts->flags & TICK_SCHED_STOPPED)) {
			ts->idle_jiffies = ts->last_jiffies;
			nohz_balance_enter_idle(cpu);
		}
	} else {
		tick_nohz_retain_tick(ts);
	}
}

void tick_nohz_idle_retain_tick(void) { tick_nohz_retain_tick(this_cpu_ptr(&tick_cpu_sched)); }

bool tick_nohz_idle_got_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->got_idle_tick) {
		ts->got_idle_tick = 0;
		return true;
	}
	return false;
}

void tick_nohz_idle_restart_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->flags & TICK_SCHED_STOPPED)
		tick_nohz_idle_update_tick(ts, ktime_get());
}

void tick_nohz_idle_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	bool idle_active, tick_stopped;
	unsigned long flags;
	ktime_t now = 0;

	local_irq_save(flags);
	WARN_ON_ONCE(!(ts->flags & TICK_SCHED_INIDLE));
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->flags &= ~TICK_SCHED_INIDLE;
	idle_active = ts->flags & TICK_SCHED_IDLE_ACTIVE;
	tick_stopped = ts->flags & TICK_SCHED_STOPPED;
	if (idle_active || tick_stopped)
		now = ktime_get();
	if (idle_active)
		tick_nohz_stop_idle(ts, now);
	if (tick_stopped)
		tick_nohz_idle_update_tick(ts, now);
	local_irq_restore(flags);
}

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
	struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t now = ts->idle_entrytime;
	ktime_t next_event;

	WARN_ON_ONCE(!(ts->flags & TICK_SCHED_INIDLE));
	*delta_next = ktime_sub(dev->next_event, now);
	if (!can_stop_idle_tick(cpu, ts))
		return *delta_next;
	next_event = tick_nohz_next_event(ts, cpu);
	if (!next_event)
		return *delta_next;
	/* The computation stays cached for the stop that follows. */
	next_event = min_t(u64, (u64)next_event, hrtimer_next_event_without(&ts->sched_timer));
	return ktime_sub(next_event, now);
}

void tick_irq_enter(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now;

	tick_check_oneshot_broadcast_this_cpu();
	if (!(ts->flags & (TICK_SCHED_STOPPED | TICK_SCHED_IDLE_ACTIVE)))
		return;
	now = ktime_get();
	if (ts->flags & TICK_SCHED_IDLE_ACTIVE)
		tick_nohz_stop_idle(ts, now);
	if (ts->flags & TICK_SCHED_STOPPED)
		tick_nohz_update_jiffies(now);
}

void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->flags & TICK_SCHED_INIDLE)
		tick_nohz_start_idle(ts);
	else
		tick_nohz_full_update_tick(ts);
}

bool tick_nohz_tick_stopped(void) { return __this_cpu_read(tick_cpu_sched.flags) & TICK_SCHED_STOPPED; }

bool tick_nohz_tick_stopped_cpu(int cpu) { return per_cpu(tick_cpu_sched, cpu).flags & TICK_SCHED_STOPPED; }

ktime_t tick_nohz_get_next_hrtimer(void) { return __this_cpu_read(tick_cpu_device.evtdev)->next_event; }

unsigned long tick_nohz_get_idle_calls_cpu(int cpu) { return per_cpu(tick_cpu_sched, cpu).idle_calls; }

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	struct tick_sched *ts = per_cpu_ptr(&tick_cpu_sched, cpu);

	return get_cpu_sleep_time_us(ts, &ts->idle_sleeptime, !nr_iowait_cpu(cpu), last_update_time);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	struct tick_sched *ts = per_cpu_ptr(&tick_cpu_sched, cpu);

	return get_cpu_sleep_time_us(ts, &ts->iowait_sleeptime, nr_iowait_cpu(cpu), last_update_time);
}

bool tick_nohz_full_cpu(int cpu)
{
	return tick_nohz_full_enabled() && cpumask_test_cpu(cpu, tick_nohz_full_mask);
}

bool tick_nohz_cpu_hotpluggable(unsigned int cpu)
{
	/* The duty owner keeps time for the CPUs that do not tick. */
	return !(tick_nohz_full_running && READ_ONCE(tick_do_timer_cpu) == (int)cpu);
}

static int tick_nohz_cpu_down(unsigned int cpu) { return tick_nohz_cpu_hotpluggable(cpu) ? 0 : -EBUSY; }

void __init tick_nohz_full_setup(struct cpumask *cpumask)
{
	alloc_bootmem_cpumask_var(&tick_nohz_full_mask);
	cpumask_copy(tick_nohz_full_mask, cpumask);
	tick_nohz_full_running = true;
}

void __init tick_nohz_init(void)
{
	unsigned int cpu;
	int ret;

	if (!tick_nohz_full_running)
		return;

	/* The kicks are self-interrupts of the IRQ work. */
	if (!arch_irq_work_has_interrupt()) {
		pr_warn("NO_HZ: Can't run full dynticks because arch doesn't support IRQ work self-IPIs\n");
		cpumask_clear(tick_nohz_full_mask);
		tick_nohz_full_running = false;
		return;
	}

	cpu = smp_processor_id();
	if (cpumask_test_cpu(cpu, tick_nohz_full_mask)) {
		pr_warn("NO_HZ: Clearing %d from nohz_full range for timekeeping\n", (int)cpu);
		cpumask_clear_cpu(cpu, tick_nohz_full_mask);
	}

	for_each_cpu(cpu, tick_nohz_full_mask)
		ct_cpu_track_user((int)cpu);

	ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "kernel/nohz:predown", nullptr, tick_nohz_cpu_down);
	WARN_ON(ret < 0);
	pr_info("NO_HZ: Full dynticks CPUs: %*pbl.\n", cpumask_pr_args(tick_nohz_full_mask));
}

static int __init setup_tick_nohz(char *str)
{
	bool enabled;

	if (kstrtobool(str, &enabled))
		return 0;
	tick_nohz_enabled = enabled;
	return 1;
}

static int __init skew_tick(char *str)
{
	return get_option(&str, &sched_skew_tick) ? 0 : -EINVAL;
}

} // extern "C"

__setup("nohz=", setup_tick_nohz);
early_param("skew_tick", skew_tick);
