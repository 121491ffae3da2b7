// The scheduler clock: a fast per-CPU nanosecond clock.
//
// The raw clock is the architecture's sched_clock (the time-stamp counter
// once its rate is known). Until the late initcall the clock is filtered
// per CPU against the last global time stamp, so each CPU's value never
// goes back and never runs more than a tick ahead; then, unless the raw
// clock was declared unreliable, it is marked stable and read directly
// with an offset that joins the two modes.
//
// Until the scheduler clock follows the timekeeper: the global time stamps
// are taken from the raw clock itself.
#include <arch/tsc.h>
#include <korvu/barrier.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched/clock.h>
#include <korvu/smp.h>
#include <korvu/workqueue.h>

#include <arch/msr.h>

#define TICK_NSEC 4000000ULL

extern "C" {

DEFINE_PER_CPU(struct sched_clock_data, sched_clock_data);

u64 __sched_clock_offset;
u64 __gtod_offset;
bool __sched_clock_stable;
int __sched_clock_stable_early = 1;
static int sched_clock_running;

/* Inline in sched_clock_cpu(), which the run queues read on every switch. */
static __always_inline u64 __sched_clock(void) { return sched_clock(); }

/* The raw clock for a caller that cannot move to another CPU while it
 * reads (sched_clock_cpu() callers name their CPU): without sched_clock()'s
 * own pre-emption guard, as the run queues read it on every switch. */
static __always_inline u64 __sched_clock_pinned(void) { return sched_clock_noinstr(); }

/* The global time stamp. Until the scheduler clock follows the
 * timekeeper: the raw clock stands in for its monotonic time. */
static u64 ktime_get_ns_stand_in(void) { return __sched_clock(); }

int sched_clock_stable(void) { return __sched_clock_stable; }

static inline u64 wrap_min(u64 x, u64 y) { return (s64)(x - y) < 0 ? x : y; }
static inline u64 wrap_max(u64 x, u64 y) { return (s64)(x - y) > 0 ? x : y; }

static void __scd_stamp(struct sched_clock_data *scd)
{
	scd->tick_gtod = ktime_get_ns_stand_in();
	scd->tick_raw = __sched_clock();
}

u64 sched_clock_filter(struct sched_clock_data *scd, u64 now, u64 gtod_offset)
{
	u64 old_clock, clock, min_clock, max_clock, gtod;
	s64 delta;

again:
	delta = (s64)(now - scd->tick_raw);
	if (unlikely(delta < 0))
		delta = 0;
	old_clock = __atomic_load_n(&scd->clock, __ATOMIC_RELAXED);
	gtod = scd->tick_gtod + gtod_offset;
	clock = gtod + delta;
	min_clock = wrap_max(gtod, old_clock);
	max_clock = wrap_max(old_clock, gtod + TICK_NSEC);
	clock = wrap_max(clock, min_clock);
	clock = wrap_min(clock, max_clock);
	if (!__atomic_compare_exchange_n(&scd->clock, &old_clock, clock, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		goto again;
	return clock;
}

static u64 sched_clock_local(struct sched_clock_data *scd)
{
	return sched_clock_filter(scd, __sched_clock(), __gtod_offset);
}

static u64 sched_clock_remote(struct sched_clock_data *scd)
{
	struct sched_clock_data *my_scd = this_cpu_ptr(&sched_clock_data);
	u64 this_clock, remote_clock, val;
	u64 *ptr, old_val;

	sched_clock_local(my_scd);
again:
	this_clock = __atomic_load_n(&my_scd->clock, __ATOMIC_RELAXED);
	remote_clock = __atomic_load_n(&scd->clock, __ATOMIC_RELAXED);
	if ((s64)(remote_clock - this_clock) < 0) {
		ptr = &scd->clock;
		old_val = remote_clock;
		val = this_clock;
	} else {
		ptr = &my_scd->clock;
		old_val = this_clock;
		val = remote_clock;
	}
	if (!__atomic_compare_exchange_n(ptr, &old_val, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		goto again;
	return val;
}

u64 sched_clock_cpu(int cpu)
{
	struct sched_clock_data *scd;
	u64 clock;

	if (sched_clock_stable())
		return __sched_clock_pinned() + __sched_clock_offset;
	if (!READ_ONCE(sched_clock_running))
		return __sched_clock();
	preempt_disable_notrace();
	scd = per_cpu_ptr(&sched_clock_data, cpu);
	if (cpu != smp_processor_id())
		clock = sched_clock_remote(scd);
	else
		clock = sched_clock_local(scd);
	preempt_enable_notrace();
	return clock;
}

u64 local_clock_noinstr(void) { return sched_clock_cpu(raw_smp_processor_id()); }

u64 local_clock(void)
{
	u64 clock;

	preempt_disable_notrace();
	clock = local_clock_noinstr();
	preempt_enable_notrace();
	return clock;
}

u64 running_clock(void) { return local_clock(); }

void sched_clock_tick(void)
{
	struct sched_clock_data *scd;

	if (sched_clock_stable() || !READ_ONCE(sched_clock_running))
		return;
	scd = this_cpu_ptr(&sched_clock_data);
	__scd_stamp(scd);
	sched_clock_local(scd);
}

void sched_clock_tick_stable(void)
{
	struct sched_clock_data *scd;

	if (!sched_clock_stable())
		return;
	scd = this_cpu_ptr(&sched_clock_data);
	__scd_stamp(scd);
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
}

void sched_clock_idle_sleep_event(void) { sched_clock_cpu(smp_processor_id()); }

void sched_clock_idle_wakeup_event(void)
{
	unsigned long flags;

	if (sched_clock_stable())
		return;
	local_irq_save(flags);
	sched_clock_tick();
	local_irq_restore(flags);
}

static void __sched_clock_work(struct work_struct *work)
{
	struct sched_clock_data *scd;
	unsigned int cpu;

	preempt_disable();
	scd = this_cpu_ptr(&sched_clock_data);
	__scd_stamp(scd);
	scd->clock = scd->tick_gtod + __gtod_offset;
	preempt_enable();
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(&sched_clock_data, cpu) = *scd;
	pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n", scd->tick_gtod, __gtod_offset,
		scd->tick_raw, __sched_clock_offset);
	__sched_clock_stable = false;
}

static DECLARE_WORK(sched_clock_work, __sched_clock_work);

void clear_sched_clock_stable(void)
{
	__sched_clock_stable_early = 0;
	smp_mb();
	if (READ_ONCE(sched_clock_running) == 2 && __sched_clock_stable)
		queue_work(system_percpu_wq, &sched_clock_work);
}

void __init sched_clock_init(void)
{
	struct sched_clock_data *scd;
	unsigned long flags;

	local_irq_save(flags);
	scd = this_cpu_ptr(&sched_clock_data);
	__scd_stamp(scd);
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
	local_irq_restore(flags);
	WRITE_ONCE(sched_clock_running, 1);
}

static int __init sched_clock_init_late(void)
{
	struct sched_clock_data *scd;
	unsigned long flags;

	WRITE_ONCE(sched_clock_running, 2);
	smp_mb();
	if (__sched_clock_stable_early) {
		local_irq_save(flags);
		scd = this_cpu_ptr(&sched_clock_data);
		__sched_clock_offset = (scd->tick_gtod + __gtod_offset) - scd->tick_raw;
		pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n", scd->tick_gtod, __gtod_offset,
			scd->tick_raw, __sched_clock_offset);
		__sched_clock_stable = true;
		local_irq_restore(flags);
	}
	return 0;
}
late_initcall(sched_clock_init_late);

} // extern "C"
