// Trace clocks (kernel/trace is built without call sites, so none of
// them is traced). Only the global clock shares state: it hands out the
// larger of this CPU's clock and the last value it gave anyone, updating
// that value under a lock it only tries, since tracing may recurse into
// it from any context.
#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/hardirq.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/preempt.h>
#include <korvu/sched/clock.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/timekeeping.h>
#include <korvu/trace_clock.h>

#include <arch/msr.h>

/* The value jiffies start from at boot. */
static constexpr u64 TRACE_INITIAL_JIFFIES = 0xFFFEDB08ULL;

static struct {
	u64 prev_time;
	arch_spinlock_t lock;
} trace_clock_struct = {0, __ARCH_SPIN_LOCK_UNLOCKED};

static atomic64_t trace_counter;

extern "C" {

u64 trace_clock_local(void)
{
	preempt_disable_notrace();
	u64 clock = sched_clock();
	preempt_enable_notrace();
	return clock;
}

u64 trace_clock(void) { return local_clock(); }

u64 trace_clock_jiffies(void) { return jiffies_64_to_clock_t(get_jiffies_64() - TRACE_INITIAL_JIFFIES); }

u64 trace_clock_global(void)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 prev_time = READ_ONCE(trace_clock_struct.prev_time);
	smp_rmb();
	u64 now = sched_clock_cpu(raw_smp_processor_id());
	if ((s64)(now - prev_time) < 0)
		now = prev_time;
	/* An NMI must not touch the shared state. */
	if (!in_nmi() && arch_spin_trylock(&trace_clock_struct.lock)) {
		prev_time = READ_ONCE(trace_clock_struct.prev_time);
		if ((s64)(now - prev_time) < 0)
			now = prev_time;
		trace_clock_struct.prev_time = now;
		arch_spin_unlock(&trace_clock_struct.lock);
	}
	local_irq_restore(flags);
	return now;
}

u64 trace_clock_counter(void) { return (u64)atomic64_inc_return(&trace_counter); }

u64 trace_clock_x86_tsc(void) { return rdtsc_ordered(); }

const struct trace_clock_choice trace_clocks[TRACE_CLOCKS_NR] = {
	{trace_clock_local, "local", true},
	{trace_clock_global, "global", true},
	{trace_clock_counter, "counter", false},
	{trace_clock_jiffies, "uptime", false},
	{trace_clock, "perf", true},
	{ktime_get_mono_fast_ns, "mono", true},
	{ktime_get_raw_fast_ns, "mono_raw", true},
	{ktime_get_boot_fast_ns, "boot", true},
	{ktime_get_tai_fast_ns, "tai", true},
	{trace_clock_x86_tsc, "x86-tsc", false},
};

} // extern "C"
