/* Until the core library's floating proportions: the same ageing and
 * fractions, written plainly over the per-CPU counters. The real code
 * replaces these weak definitions. */
#include <korvu/bug.h>
#include <korvu/compiler.h>
#include <korvu/cpumask.h>
#include <korvu/flex_proportions.h>
#include <korvu/irqflags.h>

// Per-CPU batch size, growing with the logarithm of the CPU count: 8 CPUs give 8 * (1 + 3) = 32.
// Larger batches touch the shared count less often but make the quick reads less exact.
#define PROP_BATCH (8 * (1 + ilog2(nr_cpu_ids)))

extern "C" {

__weak int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	seqcount_init(&p->sequence);
	/* Starting at 1 keeps the denominator from ever being 0. */
	return percpu_counter_init(&p->events, 1, gfp);
}

__weak void fprop_global_destroy(struct fprop_global *p) { percpu_counter_destroy(&p->events); }

// Halves the global count once per period, and returns false without advancing when there is
// nothing to age. With 100 events and 2 periods, 75 are taken off and 25 remain; from 64 periods
// on the whole sum goes, as such a shift would be undefined. The sequence count does not serialise
// writers, so callers must.
__weak bool fprop_new_period(struct fprop_global *p, int periods)
{
	s64 events = percpu_counter_sum(&p->events);
	unsigned long flags;

	if (events <= 1)
		return false;
	// A reader interrupting the write section on this CPU would spin forever waiting for it to
	// end.
	local_irq_save(flags);
	write_seqcount_begin(&p->sequence);
	/* Subtracting keeps the events added meanwhile. */
	if (periods < 64)
		events -= events >> periods;
	percpu_counter_add(&p->events, -events);
	p->period += periods;
	write_seqcount_end(&p->sequence);
	local_irq_restore(flags);
	return true;
}

__weak int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return percpu_counter_init(&pl->events, 0, gfp);
}

__weak void fprop_local_destroy_percpu(struct fprop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

/* Ages an owner lazily by the periods it missed. */
static void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned int period = READ_ONCE(p->period);

	if (pl->period == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	// Checked again under the lock, because another CPU may have aged this owner meanwhile and the
	// events would be halved twice.
	if (pl->period != period) {
		// Unsigned subtraction stays right when the period counter wraps.
		unsigned int d = period - pl->period;
		if (d > 63) {
			percpu_counter_set(&pl->events, 0);
		} else {
			s64 v = percpu_counter_read(&pl->events);
			// A small approximate value may be mostly per-CPU error, so it is replaced by the
			// exact, slower sum.
			if (v < PROP_BATCH * (s64)nr_cpu_ids)
				v = percpu_counter_sum(&pl->events);
			percpu_counter_add_batch(&pl->events, (v >> d) - v, PROP_BATCH);
		}
		pl->period = period;
	}
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

__weak void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr)
{
	// Ageing comes first, or the new events would be halved for periods they did not live through.
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, nr, PROP_BATCH);
	percpu_counter_add(&p->events, nr);
}

__weak void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
				  unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;

	// The retry keeps numerator and denominator from straddling a period change.
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));

	/* Counter errors can put num above den; keep the fraction at most 1. */
	if (den <= num)
		den = num > 0 ? num : 1;
	*numerator = num;
	*denominator = den;
}

__weak void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac, long nr)
{
	if (max_frac < (int)FPROP_FRAC_BASE) {
		unsigned long numerator, denominator;
		s64 tmp;

		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		// Adding nr raises both counts, so the cap holds while nr * (FPROP_FRAC_BASE - max_frac)
		// <= tmp. A negative tmp means the owner is already above its share. Otherwise nr is cut
		// to tmp / room, rounded up: tmp 10 and room 4 allow 3.
		tmp = (s64)denominator * max_frac - ((s64)numerator << FPROP_FRAC_SHIFT);
		if (tmp < 0)
			return;
		long room = FPROP_FRAC_BASE - max_frac;
		if (tmp < (s64)nr * room)
			nr = (tmp + room - 1) / room;
	}
	__fprop_add_percpu(p, pl, nr);
}
}
