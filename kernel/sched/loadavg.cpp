// The global load average.
//
// Each CPU counts its active tasks (runnable plus uninterruptible). Once
// per sample window every ticking CPU folds the change of its count since
// its last fold into calc_load_tasks; a CPU that stops its tick folds into
// one of the two calc_load_nohz slots instead, and the next sample takes
// that slot in. The CPU that advances jiffies computes the three averages
// ten ticks after each window opens, so that the folds of all CPUs' ticks
// of that window are in by then.
//
// calc_load_tasks and the nohz slots are atomics written from any CPU;
// avenrun and calc_load_update are written only by the jiffies CPU and read
// without locks. A run queue's calc_load_update and calc_load_active belong
// to its own CPU's tick and tick transitions, or to the remote tick under
// the run-queue lock.
#include "sched.h"

#include <korvu/atomic.h>
#include <korvu/jiffies.h>
#include <korvu/sched/loadavg.h>

/* The averages are computed this many ticks after a window opens. */
#define LOAD_FOLD_DELAY 10

extern "C" {

atomic_long_t calc_load_tasks;
unsigned long calc_load_update;
unsigned long avenrun[3];

/* Changes folded by tickless CPUs, double-buffered by window: the low bit
 * of calc_load_idx names the slot the next sample reads. */
atomic_long_t calc_load_nohz[2];
int calc_load_idx;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (READ_ONCE(avenrun[i]) + offset) << shift;
}

long calc_load_fold_active(struct rq *this_rq, long adjust)
{
	long nr_active, delta = 0;

	nr_active = (long)this_rq->nr_running - adjust;
	nr_active += (long)this_rq->nr_uninterruptible;
	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

} // extern "C"

/* One step of the average; a rising average rounds up, so that a constant
 * load is reached rather than approached forever from below. */
static inline unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);

	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

/* x^n in fixed point with frac_bits fraction bits, by squaring. */
static unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1UL << frac_bits;

	while (n) {
		if (n & 1) {
			result = (result * x + (1UL << (frac_bits - 1))) >> frac_bits;
		}
		n >>= 1;
		if (!n)
			break;
		x = (x * x + (1UL << (frac_bits - 1))) >> frac_bits;
	}
	return result;
}

/* The global count in fixed point; a negative count (uninterruptible
 * tasks that finished on another CPU than they slept on, folded in a
 * different order) is no load. */
static unsigned long calc_load_active_fixed(void)
{
	long active = atomic_long_read(&calc_load_tasks);

	return active > 0 ? (unsigned long)active * FIXED_1 : 0;
}

/* The slot a tickless fold goes to: once the window has opened, its sample
 * is being taken, so the change belongs to the next one. The index is read
 * before the window, which calc_global_load writes in the other order. */
static int calc_load_write_idx(void)
{
	int idx = READ_ONCE(calc_load_idx);

	smp_rmb();
	if (!time_before(jiffies, READ_ONCE(calc_load_update)))
		idx++;
	return idx & 1;
}

static long calc_load_nohz_read(void)
{
	int idx = READ_ONCE(calc_load_idx) & 1;

	if (atomic_long_read(&calc_load_nohz[idx]))
		return atomic_long_xchg(&calc_load_nohz[idx], 0);
	return 0;
}

static void calc_load_nohz_fold(struct rq *rq)
{
	long delta = calc_load_fold_active(rq, 0);

	if (delta)
		atomic_long_add(delta, &calc_load_nohz[calc_load_write_idx()]);
}

/* The windows missed while the jiffies CPU itself had no tick, applied in
 * one go. */
static void calc_global_nohz(void)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);
	unsigned long active;
	unsigned int n;

	if (time_before(jiffies, sample_window + LOAD_FOLD_DELAY))
		return;
	n = 1 + (unsigned int)((jiffies - sample_window - LOAD_FOLD_DELAY) / LOAD_FREQ);
	active = calc_load_active_fixed();
	avenrun[0] = calc_load_n(avenrun[0], EXP_1, active, n);
	avenrun[1] = calc_load_n(avenrun[1], EXP_5, active, n);
	avenrun[2] = calc_load_n(avenrun[2], EXP_15, active, n);
	WRITE_ONCE(calc_load_update, sample_window + n * LOAD_FREQ);
}

extern "C" {

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

void calc_load_nohz_start(void) { calc_load_nohz_fold(this_rq()); }

void calc_load_nohz_remote(struct rq *rq) { calc_load_nohz_fold(rq); }

void calc_load_nohz_stop(void)
{
	struct rq *this_rq = this_rq();

	this_rq->calc_load_update = READ_ONCE(calc_load_update);
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	/* The tickless fold already covered the window that just opened:
	 * this CPU's next fold is in the following one. */
	if (time_before(jiffies, this_rq->calc_load_update + LOAD_FOLD_DELAY))
		this_rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load(void)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);
	unsigned long active;
	long delta;

	if (time_before(jiffies, sample_window + LOAD_FOLD_DELAY))
		return;
	delta = calc_load_nohz_read();
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	active = calc_load_active_fixed();
	avenrun[0] = calc_load(avenrun[0], EXP_1, active);
	avenrun[1] = calc_load(avenrun[1], EXP_5, active);
	avenrun[2] = calc_load(avenrun[2], EXP_15, active);
	WRITE_ONCE(calc_load_update, sample_window + LOAD_FREQ);
	calc_global_nohz();
	/* A CPU that sees the new index also sees the new window. */
	smp_wmb();
	WRITE_ONCE(calc_load_idx, calc_load_idx + 1);
}

void calc_global_load_tick(struct rq *this_rq)
{
	long delta;

	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	delta = calc_load_fold_active(this_rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	this_rq->calc_load_update += LOAD_FREQ;
}

} // extern "C"
