// High-resolution timers: queueing, cancelling, running and the next
// event of a CPU, and the sleeps built on them.
//
// Data model and locking:
// - Every CPU has one hrtimer_cpu_base (per-CPU hrtimer_bases) with eight
//   clock bases: monotonic, real, boot and TAI, once for timers run in hard
//   interrupt context and once for timers run in the HRTIMER soft
//   interrupt. Each base keeps its timers in a timer queue ordered by hard
//   expiry (equal expiries in queueing order), earliest cached.
// - The CPU base's raw spinning lock, taken with interrupts off, guards all
//   eight queues and the CPU base's fields. A timer's `base` names the base
//   that owns it; while it moves between CPUs it points at the migration
//   base and every locker spins until it changes.
// - Callbacks run with the lock dropped and the base's `running` pointing
//   at the timer, inside a `seq` bracket, so that hrtimer_active can tell
//   without a lock whether a timer is queued or running.
// - Only the owning CPU programs its clock-event device, and only in
//   high-resolution mode; in low-resolution mode the tick runs the queues.
#include <korvu/timerfd.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/interrupt.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/jump_label.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <korvu/timekeeping.h>
#include <korvu/timerfd.h>
#include <korvu/workqueue.h>
#include <arch/special_insns.h>
#include <trace/events/timer.h>

#include "tick-internal.h"
#include "timer_internal.h"


#define HRTIMER_HARD_MASK 0x0fU
#define HRTIMER_SOFT_MASK 0xf0U
#define HRTIMER_ACTIVE_ALL 0xffU

/* A tick at 250 Hz. */
#define HRTIMER_LOW_RES_NSEC 4000000U

/* The longest pause after an interrupt that gave up. */
#define HRTIMER_MAX_HANG_DELAY 100000000LL

extern "C" {

DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

unsigned int hrtimer_resolution = HRTIMER_LOW_RES_NSEC;

} // extern "C"

namespace {

bool hrtimer_hres_enabled = true;

/* Timers in transit point at base 0 of this CPU base. */
struct hrtimer_cpu_base migration_cpu_base;
#define migration_base (migration_cpu_base.clock_base[0])

ktime_t hrtimer_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime_t hrtimer_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime_t hrtimer_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }

struct BaseClock {
	clockid_t clockid;
	ktime_t (*get_time)(void);
};

/* The clock of base i and of base i + 4. */
const BaseClock base_clocks[4] = {
	{CLOCK_MONOTONIC, ktime_get},
	{CLOCK_REALTIME, hrtimer_get_real},
	{CLOCK_BOOTTIME, hrtimer_get_boottime},
	{CLOCK_TAI, hrtimer_get_clocktai},
};

int hrtimer_clockid_to_base(clockid_t clock_id)
{
	for (int i = 0; i < 4; i++)
		if (base_clocks[i].clockid == clock_id)
			return i;
	WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
	return HRTIMER_BASE_MONOTONIC;
}

inline bool is_migration_base(struct hrtimer_clock_base *base) { return base == &migration_base; }

struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		struct hrtimer_clock_base *base = READ_ONCE(timer->base);

		if (likely(!is_migration_base(base))) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

inline void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

/* Refreshes the offsets of the real, boot and TAI bases from the
 * timekeeper and returns the monotonic time. */
ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
	ktime_t now = ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot, offs_tai);

	base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

ktime_t __hrtimer_next_event_base(struct hrtimer_cpu_base *cpu_base, const struct hrtimer *exclude,
				  unsigned int active, ktime_t expires_next)
{
	while (active) {
		unsigned int idx = __builtin_ctz(active);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		struct hrtimer *timer;
		ktime_t expires;

		active &= ~(1U << idx);
		timer = container_of(next, struct hrtimer, node);
		if (timer == exclude) {
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, struct hrtimer, node);
		}
		expires = hrtimer_get_expires(timer) - base->offset;
		if (expires < expires_next) {
			expires_next = expires;
			/* An excluded timer leaves the cached choices alone. */
			if (exclude)
				continue;
			if (timer->is_soft)
				cpu_base->softirq_next_timer = timer;
			else
				cpu_base->next_timer = timer;
		}
	}
	/* Offsets can push a past expiry below zero. */
	return expires_next < 0 ? 0 : expires_next;
}

ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base, unsigned int active_mask)
{
	struct hrtimer *next_timer = nullptr;
	ktime_t expires_next = KTIME_MAX;
	unsigned int active;

	if (!cpu_base->softirq_activated && (active_mask & HRTIMER_SOFT_MASK)) {
		active = cpu_base->active_bases & HRTIMER_SOFT_MASK;
		cpu_base->softirq_next_timer = nullptr;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, KTIME_MAX);
		next_timer = cpu_base->softirq_next_timer;
	}
	if (active_mask & HRTIMER_HARD_MASK) {
		active = cpu_base->active_bases & HRTIMER_HARD_MASK;
		cpu_base->next_timer = next_timer;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, expires_next);
	}
	return expires_next;
}

ktime_t hrtimer_update_next_event(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t expires_next, soft = KTIME_MAX;

	/* A pending soft interrupt re-evaluates the soft bases itself. */
	if (!cpu_base->softirq_activated) {
		soft = __hrtimer_get_next_event(cpu_base, HRTIMER_SOFT_MASK);
		cpu_base->softirq_expires_next = soft;
	}
	expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_HARD_MASK);
	if (expires_next > soft) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		expires_next = soft;
	}
	return expires_next;
}

inline bool hrtimer_hres_active(struct hrtimer_cpu_base *cpu_base) { return cpu_base->hres_active; }

void __hrtimer_reprogram(struct hrtimer_cpu_base *cpu_base, struct hrtimer *next_timer, ktime_t expires_next)
{
	cpu_base->expires_next = expires_next;
	/* After a hang the device keeps its delay until the next interrupt. */
	if (!hrtimer_hres_active(cpu_base) || cpu_base->hang_detected)
		return;
	tick_program_event(expires_next, 1);
}

void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, bool skip_equal)
{
	ktime_t expires_next = hrtimer_update_next_event(cpu_base);

	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	__hrtimer_reprogram(cpu_base, cpu_base->next_timer, expires_next);
}

void hrtimer_reprogram(struct hrtimer *timer, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *base = timer->base;
	ktime_t expires = hrtimer_get_expires(timer) - base->offset;

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	if (expires < 0)
		expires = 0;

	if (timer->is_soft) {
		struct hrtimer_cpu_base *timer_cpu_base = base->cpu_base;

		if (timer_cpu_base->softirq_activated)
			return;
		if (expires >= timer_cpu_base->softirq_expires_next)
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (expires >= timer_cpu_base->expires_next || !reprogram)
			return;
	}

	/* Remote devices are never touched; the interrupt handler
	 * re-evaluates before it programs. */
	if (base->cpu_base != cpu_base)
		return;
	if (expires >= cpu_base->expires_next)
		return;
	if (cpu_base->in_hrtirq)
		return;

	cpu_base->next_timer = timer;
	__hrtimer_reprogram(cpu_base, timer, expires);
}

bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, enum hrtimer_mode mode,
		     bool was_armed)
{
	trace_hrtimer_start(timer, mode, was_armed);
	WARN_ON_ONCE(!base->cpu_base->online);
	base->cpu_base->active_bases |= 1U << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	u8 state = timer->state;

	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1U << base->index);
	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_force_reprogram(cpu_base, true);
}

/* Dequeues a queued timer. A restart keeps it marked enqueued, so that it
 * never looks inactive between removal and requeue. */
bool remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart, bool keep_local)
{
	u8 state = timer->state;
	bool reprogram;

	if (!(state & HRTIMER_STATE_ENQUEUED))
		return false;
	trace_hrtimer_cancel(timer);
	/* Only the local device is ever reprogrammed; a remote CPU takes
	 * one needless interrupt at worst. */
	reprogram = base->cpu_base == this_cpu_ptr(&hrtimer_bases);
	if (restart) {
		if (keep_local)
			reprogram = false;
	} else {
		state = HRTIMER_STATE_INACTIVE;
	}
	__remove_hrtimer(timer, base, state, reprogram);
	return true;
}

struct hrtimer_cpu_base *get_target_base(struct hrtimer_cpu_base *base, enum hrtimer_mode mode)
{
	if (!base->online)
		return &per_cpu(hrtimer_bases, cpumask_first(cpu_online_mask));
	if (static_branch_likely(&timers_migration_enabled) && !(mode & HRTIMER_MODE_PINNED))
		return &per_cpu(hrtimer_bases, get_nohz_timer_target());
	return base;
}

/* A timer never goes to a remote CPU where it would expire first: that
 * CPU's device cannot be programmed from here. */
bool hrtimer_suitable_target(struct hrtimer *timer, struct hrtimer_clock_base *new_base,
			     struct hrtimer_cpu_base *new_cpu_base, struct hrtimer_cpu_base *this_cpu_base)
{
	ktime_t expires;

	if (new_cpu_base == this_cpu_base || !this_cpu_base->online)
		return true;
	expires = hrtimer_get_expires(timer) - new_base->offset;
	return expires >= new_cpu_base->expires_next;
}

struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer, struct hrtimer_clock_base *base,
					       enum hrtimer_mode mode)
{
	struct hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_cpu_base *new_cpu_base = get_target_base(this_cpu_base, mode);
	unsigned int basenum = base->index;

	for (;;) {
		struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[basenum];

		if (base == new_base) {
			if (hrtimer_suitable_target(timer, new_base, new_cpu_base, this_cpu_base))
				return base;
			new_cpu_base = this_cpu_base;
			continue;
		}
		/* A running callback keeps its timer where it runs. */
		if (unlikely(base->running == timer))
			return base;

		WRITE_ONCE(timer->base, &migration_base);
		raw_spin_unlock(&base->cpu_base->lock);
		raw_spin_lock(&new_base->cpu_base->lock);
		if (!hrtimer_suitable_target(timer, new_base, new_cpu_base, this_cpu_base)) {
			raw_spin_unlock(&new_base->cpu_base->lock);
			raw_spin_lock(&base->cpu_base->lock);
			new_cpu_base = this_cpu_base;
			WRITE_ONCE(timer->base, base);
			continue;
		}
		WRITE_ONCE(timer->base, new_base);
		return new_base;
	}
}

void hrtimer_raise_softirq_if_due(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
	if (now >= cpu_base->softirq_expires_next) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
}

void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base, struct hrtimer *timer,
		   ktime_t now, unsigned long flags)
{
	enum hrtimer_restart (*fn)(struct hrtimer *);
	enum hrtimer_restart restart;

	lockdep_assert_held(&cpu_base->lock);
	base->running = timer;
	/* The bracket lets hrtimer_active see queued-or-running without a
	 * gap between dequeue and the running mark. */
	write_seqcount_begin(&base->seq);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
	fn = timer->function;
	write_seqcount_end(&base->seq);

	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	trace_hrtimer_expire_entry(timer, now);
	restart = fn(timer);
	trace_hrtimer_expire_exit(timer);
	raw_spin_lock_irq(&cpu_base->lock);

	/* A callback that queued its timer itself is not queued twice. */
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base, HRTIMER_MODE_ABS, false);

	write_seqcount_begin(&base->seq);
	WARN_ON_ONCE(base->running != timer);
	base->running = nullptr;
	write_seqcount_end(&base->seq);
}

} // namespace

extern "C" {

/* Runs every timer of the masked bases whose soft expiry has passed, in
 * hard-expiry order per base. Entered and left with the CPU base locked. */
void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long flags,
			  unsigned int active_mask)
{
	unsigned int active = cpu_base->active_bases & active_mask;

	while (active) {
		unsigned int idx = __builtin_ctz(active);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		ktime_t basenow = now + base->offset;
		struct timerqueue_node *node;

		active &= ~(1U << idx);
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);

			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(cpu_base, base, timer, basenow, flags);
		}
	}
}

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);

	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

static void __hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	bool softtimer = mode & HRTIMER_MODE_SOFT;
	int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;

	*timer = {};
	/* A relative real-time timer must not move when the wall clock is
	 * set. */
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	base += hrtimer_clockid_to_base(clock_id);
	timer->is_soft = softtimer;
	timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
	timer->base = &raw_cpu_ptr(&hrtimer_bases)->clock_base[base];
	timerqueue_init(&timer->node);
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	trace_hrtimer_init(timer, clock_id, mode);
	__hrtimer_init(timer, clock_id, mode);
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, const enum hrtimer_mode mode)
{
	struct hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *base, *new_base;
	bool force_local, first, was_armed;
	unsigned long flags;

	if (WARN_ON_ONCE(!timer->function))
		return;
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->is_soft);

	base = lock_hrtimer_base(timer, &flags);

	/* Re-arming this CPU's first timer: keep it here and program the
	 * device once, after the requeue. */
	force_local = base->cpu_base == this_cpu_base && this_cpu_base->next_timer == timer &&
		      this_cpu_base->online;
	was_armed = remove_hrtimer(timer, base, true, force_local);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	new_base = force_local ? base : switch_hrtimer_base(timer, base, mode);
	first = enqueue_hrtimer(timer, new_base, mode, was_armed);

	if (new_base->cpu_base->in_hrtirq)
		goto out;
	if (force_local)
		hrtimer_force_reprogram(new_base->cpu_base, true);
	else if (this_cpu_base->online) {
		if (first)
			hrtimer_reprogram(timer, true);
	} else if (first) {
		/* Still in flight (-EBUSY): the kick already on its way
		 * re-evaluates the target's whole queue, this timer included. */
		smp_call_function_single_async(new_base->cpu_base->cpu, &new_base->cpu_base->csd);
	}
out:
	unlock_hrtimer_base(timer, &flags);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned long flags;
	int ret = -1;

	/* Unlocked: a timer that is neither queued nor running stays so
	 * unless its owner starts it, which would race with the cancel
	 * anyway. */
	if (!hrtimer_active(timer))
		return 0;

	base = lock_hrtimer_base(timer, &flags);
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base, false, false);
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	int ret;

	do {
		ret = hrtimer_try_to_cancel(timer);
		if (ret < 0)
			cpu_relax();
	} while (ret < 0);
	return ret;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	unsigned long flags;
	ktime_t rem;

	lock_hrtimer_base(timer, &flags);
	rem = hrtimer_get_expires(timer) - timer->base->get_time();
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

bool hrtimer_active(const struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned int seq;

	do {
		base = READ_ONCE(timer->base);
		seq = read_seqcount_begin(&base->seq);
		if (timer->state != HRTIMER_STATE_INACTIVE || base->running == timer)
			return true;
	} while (read_seqcount_retry(&base->seq, seq) || base != READ_ONCE(timer->base));
	return false;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - hrtimer_get_expires(timer);
	u64 orun = 1;

	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < (ktime_t)hrtimer_resolution)
		interval = hrtimer_resolution;

	if (unlikely(delta >= interval)) {
		orun = (u64)(delta / interval);
		timer->node.expires += (ktime_t)orun * interval;
		timer->_softexpires += (ktime_t)orun * interval;
		if (hrtimer_get_expires(timer) > now)
			return orun;
		orun++;
	}
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}

void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires_next, now, entry_time, delta;
	unsigned long flags;
	int retries = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	entry_time = now = hrtimer_update_base(cpu_base);
	for (;;) {
		cpu_base->in_hrtirq = 1;
		cpu_base->expires_next = KTIME_MAX;
		hrtimer_raise_softirq_if_due(cpu_base, now);
		__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_HARD_MASK);

		expires_next = hrtimer_update_next_event(cpu_base);
		cpu_base->in_hrtirq = 0;
		cpu_base->expires_next = expires_next;
		raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

		if (!tick_program_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			return;
		}

		/* The next expiry passed while the queues ran. */
		raw_spin_lock_irqsave(&cpu_base->lock, flags);
		now = hrtimer_update_base(cpu_base);
		cpu_base->nr_retries++;
		if (++retries < 3)
			continue;
		break;
	}

	/* Three failures: give the system at least as long as this
	 * interrupt took before the next one. */
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	delta = now - entry_time;
	if ((unsigned int)delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = (unsigned int)delta;
	if (delta > HRTIMER_MAX_HANG_DELAY)
		expires_next = ktime_add_safe(now, HRTIMER_MAX_HANG_DELAY);
	else
		expires_next = ktime_add_safe(now, delta);
	tick_program_event(expires_next, 1);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
}

void hrtimer_run_softirq(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;
	ktime_t now;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_SOFT_MASK);

	cpu_base->softirq_activated = 0;
	cpu_base->softirq_next_timer = nullptr;
	if (__hrtimer_get_next_event(cpu_base, HRTIMER_SOFT_MASK) != KTIME_MAX)
		hrtimer_reprogram(cpu_base->softirq_next_timer, true);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

static int hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return 0;
	}
	base->hres_active = 1;
	hrtimer_resolution = 1;
	tick_setup_sched_timer(true);
	retrigger_next_event(nullptr);
	return 1;
}

void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;
	ktime_t now;

	if (hrtimer_hres_active(cpu_base))
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		if (hrtimer_switch_to_hres())
			return;
	}

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);
	hrtimer_raise_softirq_if_due(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_HARD_MASK);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

u64 hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	u64 expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (!hrtimer_hres_active(cpu_base))
		expires = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

u64 hrtimer_next_event_without(const struct hrtimer *exclude)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	u64 expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (hrtimer_hres_active(cpu_base)) {
		unsigned int active;

		if (!cpu_base->softirq_activated) {
			active = cpu_base->active_bases & HRTIMER_SOFT_MASK;
			expires = __hrtimer_next_event_base(cpu_base, exclude, active, KTIME_MAX);
		}
		active = cpu_base->active_bases & HRTIMER_HARD_MASK;
		expires = __hrtimer_next_event_base(cpu_base, exclude, active, expires);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

void retrigger_next_event(void *arg)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	if (hrtimer_hres_active(base))
		hrtimer_force_reprogram(base, false);
	else
		hrtimer_update_next_event(base);
	raw_spin_unlock(&base->lock);
}

int hrtimers_prepare_cpu(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);

	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *clock_b = &cpu_base->clock_base[i];

		clock_b->cpu_base = cpu_base;
		clock_b->index = i;
		clock_b->clockid = base_clocks[i % 4].clockid;
		clock_b->get_time = base_clocks[i % 4].get_time;
		seqcount_init(&clock_b->seq);
		timerqueue_init_head(&clock_b->active);
	}
	cpu_base->cpu = cpu;
	INIT_CSD(&cpu_base->csd, retrigger_next_event, nullptr);
	return 0;
}

int hrtimers_cpu_starting(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);

	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	cpu_base->online = 1;
	return 0;
}

/* Moves every timer of one base to the same base of another CPU. Both
 * CPU bases are locked. */
static void migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
{
	struct timerqueue_node *node;

	while ((node = timerqueue_getnext(&old_base->active))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);

		/* Every callback of the dying CPU has completed by now. */
		BUG_ON(hrtimer_callback_running(timer));
		/* Still marked enqueued while in transit, so that
		 * hrtimer_active never sees it inactive. */
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, false);
		timer->base = new_base;
		/* No reprogramming here: the target re-evaluates its device
		 * once all timers have arrived. */
		enqueue_hrtimer(timer, new_base, HRTIMER_MODE_ABS, true);
	}
}

int hrtimers_cpu_dying(unsigned int dying_cpu)
{
	unsigned int ncpu = cpumask_any_and(cpu_active_mask, housekeeping_cpumask(HK_TYPE_TIMER));
	struct hrtimer_cpu_base *old_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_cpu_base *new_base = &per_cpu(hrtimer_bases, ncpu);

	/* Hot-plug callbacks are serialised and nothing else holds two CPU
	 * base locks, so the dying CPU's first cannot invert. */
	raw_spin_lock(&old_base->lock);
	raw_spin_lock_nested(&new_base->lock, SINGLE_DEPTH_NESTING);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
	/* The target programs its device for the newcomers and runs those
	 * already due from its interrupt. */
	smp_call_function_single_async((int)ncpu, &new_base->csd);
	raw_spin_unlock(&new_base->lock);
	old_base->online = 0;
	raw_spin_unlock(&old_base->lock);
	return 0;
}

void hrtimers_resume_local(void) { retrigger_next_event(nullptr); }

/* Whether a CPU whose offsets just changed has a timer of the changed
 * bases due before its programmed event. Its CPU base is locked. */
static bool update_needs_ipi(struct hrtimer_cpu_base *cpu_base, unsigned int active)
{
	unsigned int seq = cpu_base->clock_was_set_seq;

	hrtimer_update_base(cpu_base);
	/* A CPU that already saw this change, or whose interrupt handler
	 * re-evaluates anyway, needs no call. */
	if (seq == cpu_base->clock_was_set_seq || cpu_base->in_hrtirq)
		return false;

	active &= cpu_base->active_bases;
	while (active) {
		unsigned int idx = __builtin_ctz(active);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		ktime_t expires;

		active &= ~(1U << idx);
		expires = next->expires - base->offset;
		if (expires < cpu_base->expires_next)
			return true;
		/* A pending soft interrupt re-evaluates the soft bases. */
		if (idx >= HRTIMER_BASE_MONOTONIC_SOFT && !cpu_base->softirq_activated &&
		    expires < cpu_base->softirq_expires_next)
			return true;
	}
	return false;
}

void clock_was_set(unsigned int bases)
{
	struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
	cpumask_var_t mask;
	unsigned int cpu;

	/* Without high resolution or the dynamic tick every CPU ticks and
	 * refreshes its offsets from the tick. */
	if (!hrtimer_hres_active(cpu_base) && !tick_nohz_active)
		goto out_timerfd;

	if (!zalloc_cpumask_var(&mask, GFP_KERNEL)) {
		on_each_cpu(retrigger_next_event, nullptr, 1);
		goto out_timerfd;
	}

	cpus_read_lock();
	for_each_online_cpu(cpu) {
		unsigned long flags;

		cpu_base = &per_cpu(hrtimer_bases, cpu);
		raw_spin_lock_irqsave(&cpu_base->lock, flags);
		if (update_needs_ipi(cpu_base, bases))
			cpumask_set_cpu(cpu, mask);
		raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	}

	/* The calling CPU's offsets were refreshed above; its device stays
	 * as programmed and catches up at its next event. */
	preempt_disable();
	smp_call_function_many(mask, retrigger_next_event, nullptr, 1);
	preempt_enable();
	cpus_read_unlock();
	free_cpumask_var(mask);

out_timerfd:
	timerfd_clock_was_set();
}

static void clock_was_set_work(struct work_struct *work) { clock_was_set(CLOCK_SET_WALL); }

static DECLARE_WORK(hrtimer_work, clock_was_set_work);

void clock_was_set_delayed(void) { schedule_work(&hrtimer_work); }

void hrtimers_init(void)
{
	unsigned int cpu;

	/* Every base's lock exists from the start, so that a timer left on
	 * a CPU that never came up can still be locked and cancelled. */
	for_each_possible_cpu(cpu)
		raw_spin_lock_init(&per_cpu(hrtimer_bases, cpu).lock);
	raw_spin_lock_init(&migration_cpu_base.lock);
	migration_base.cpu_base = &migration_cpu_base;
	seqcount_init(&migration_base.seq);

	hrtimers_prepare_cpu(smp_processor_id());
	hrtimers_cpu_starting(smp_processor_id());
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

} // extern "C"

/* "highres=": whether a CPU may switch to high-resolution mode. */
static int __init setup_hrtimer_hres(char *str) { return kstrtobool(str, &hrtimer_hres_enabled) == 0; }
__setup("highres=", setup_hrtimer_hres);
