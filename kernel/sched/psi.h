/* The arithmetic of pressure-stall accounting, apart from the locking and
 * the clocks around it: the states a CPU's task counts put in force, the
 * time they accrue, the per-CPU deltas weighted into a group's totals,
 * the decaying averages and the growth of a trigger's window. psi.cpp
 * applies it under the run-queue locks; a host test drives it on made-up
 * timelines. */
#pragma once

#include <korvu/jiffies.h>
#include <korvu/psi_types.h>
#include <korvu/sched/loadavg.h>

/* The factors of the three averages per 2-second period, out of 2048:
 * e^(-2/10), e^(-2/60) and e^(-2/300). */
#define EXP_10s 1677
#define EXP_60s 1981
#define EXP_300s 2034

/* The states the counters of one CPU put in force; oncpu is true when some
 * task of the group runs there. A CPU busy reclaiming (curr_memstall) does
 * no productive work, so memory counts as fully stalled. */
static inline u32 psi_counts_to_states(const unsigned int *tasks, bool oncpu, bool curr_memstall)
{
	u32 state_mask = 0;

	if (tasks[NR_IOWAIT]) {
		state_mask |= 1 << PSI_IO_SOME;
		if (!tasks[NR_RUNNING])
			state_mask |= 1 << PSI_IO_FULL;
	}
	if (tasks[NR_MEMSTALL]) {
		state_mask |= 1 << PSI_MEM_SOME;
		if (tasks[NR_RUNNING] == tasks[NR_MEMSTALL_RUNNING])
			state_mask |= 1 << PSI_MEM_FULL;
	}
	if (tasks[NR_RUNNING] > (unsigned int)oncpu)
		state_mask |= 1 << PSI_CPU_SOME;
	if (tasks[NR_RUNNING] && !oncpu)
		state_mask |= 1 << PSI_CPU_FULL;
	if (tasks[NR_IOWAIT] || tasks[NR_MEMSTALL] || tasks[NR_RUNNING])
		state_mask |= 1 << PSI_NONIDLE;
	if (oncpu && curr_memstall)
		state_mask |= 1 << PSI_MEM_FULL;
	return state_mask;
}

/* Concludes the states of the old mask at now. A "full" state only
 * accrues where its "some" state does. */
static inline void psi_record_times(struct psi_group_cpu *groupc, u64 now)
{
	u32 delta = (u32)(now - groupc->state_start);
	u32 mask = groupc->state_mask;

	groupc->state_start = now;
	for (int r = 0; r < NR_PSI_RESOURCES; r++) {
		if (!(mask & (1 << (2 * r))))
			continue;
		groupc->times[2 * r] += delta;
		if (mask & (1 << (2 * r + 1)))
			groupc->times[2 * r + 1] += delta;
	}
	if (mask & (1 << PSI_NONIDLE))
		groupc->times[PSI_NONIDLE] += delta;
}

/* The counters' part of a group change on one CPU (the caller is in the
 * CPU's write section). underflow(t) is called for a counter that would
 * drop below 0, which stays at 0. Returns the new state mask. */
template <typename Underflow>
static inline u32 psi_groupc_change(struct psi_group_cpu *groupc, bool enabled, unsigned int clear, unsigned int set,
				    u64 now, bool curr_memstall, Underflow underflow)
{
	u32 state_mask;

	if (clear & TSK_ONCPU) {
		state_mask = 0;
		clear &= ~TSK_ONCPU;
	} else if (set & TSK_ONCPU) {
		state_mask = PSI_ONCPU;
		set &= ~TSK_ONCPU;
	} else {
		state_mask = groupc->state_mask & PSI_ONCPU;
	}
	for (int t = 0; clear; clear &= ~(1u << t), t++) {
		if (!(clear & (1u << t)))
			continue;
		if (!groupc->tasks[t])
			underflow(t);
		else
			groupc->tasks[t]--;
	}
	for (int t = 0; set; set &= ~(1u << t), t++)
		if (set & (1u << t))
			groupc->tasks[t]++;

	if (!enabled) {
		/* Conclude the last state; the counters stay true meanwhile. */
		if (groupc->state_mask & (1 << PSI_NONIDLE))
			psi_record_times(groupc, now);
		groupc->state_mask = state_mask;
		return state_mask;
	}
	state_mask |= psi_counts_to_states(groupc->tasks, state_mask & PSI_ONCPU, curr_memstall);
	psi_record_times(groupc, now);
	groupc->state_mask = state_mask;
	return state_mask;
}

/* A consistent copy of one CPU's record, taken by the reader. */
struct psi_cpu_snapshot {
	u32 times[NR_PSI_STATES];
	u32 state_mask;
	u64 state_start;
	u64 now;
};

/* Turns a snapshot into the deltas since the aggregator's last look (kept
 * in times_prev, 32-bit wrapping arithmetic); returns the changed states. */
static inline u32 psi_snapshot_deltas(u32 *times_prev, const struct psi_cpu_snapshot *snap, u32 *delta)
{
	u32 changed = 0;

	for (int s = 0; s < NR_PSI_STATES; s++) {
		u32 t = snap->times[s];

		if (snap->state_mask & (1 << s))
			t += (u32)(snap->now - snap->state_start);
		delta[s] = t - times_prev[s];
		times_prev[s] = t;
		if (delta[s])
			changed |= 1 << s;
	}
	return changed;
}

/* Folds the CPUs' deltas into the group's totals, each CPU weighted by its
 * non-idle time so that idle CPUs do not dilute busy ones. */
struct psi_fold {
	u64 deltas[NR_PSI_STATES - 1];
	u64 nonidle_total;
};

static inline void psi_fold_cpu(struct psi_fold *fold, const u32 *delta)
{
	u64 nonidle = nsecs_to_jiffies(delta[PSI_NONIDLE]);

	fold->nonidle_total += nonidle;
	for (int s = 0; s < PSI_NONIDLE; s++)
		fold->deltas[s] += (u64)delta[s] * nonidle;
}

static inline void psi_fold_into(const struct psi_fold *fold, u64 *total)
{
	u64 weight = fold->nonidle_total ? fold->nonidle_total : 1;

	for (int s = 0; s < PSI_NONIDLE; s++)
		total[s] += fold->deltas[s] / weight;
}

/* One step of a decaying average: a rising one rounds up, so that a
 * steady input is reached rather than approached from below for ever. */
static inline unsigned long psi_calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);

	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

static inline void psi_calc_avgs(unsigned long avg[3], int missed_periods, u64 time, u64 period)
{
	unsigned long pct;

	if (missed_periods) {
		avg[0] = calc_load_n(avg[0], EXP_10s, 0, (unsigned int)missed_periods);
		avg[1] = calc_load_n(avg[1], EXP_60s, 0, (unsigned int)missed_periods);
		avg[2] = calc_load_n(avg[2], EXP_300s, 0, (unsigned int)missed_periods);
	}
	pct = (unsigned long)(time * 100 / period);
	pct *= FIXED_1;
	avg[0] = psi_calc_load(avg[0], EXP_10s, pct);
	avg[1] = psi_calc_load(avg[1], EXP_60s, pct);
	avg[2] = psi_calc_load(avg[2], EXP_300s, pct);
}

/* Brings the group's averages up to now on the fixed 2-second grid (a late
 * run does not drift it; missed periods decay in one go). Returns when the
 * next update is due. */
static inline u64 psi_update_averages(struct psi_group *group, u64 now, u64 period_len)
{
	u64 expires = group->avg_next_update, period;
	unsigned long missed = 0;
	u64 avg_next_update;

	if (now > expires)
		missed = (unsigned long)((now - expires) / period_len);
	avg_next_update = expires + (missed + 1) * period_len;
	period = now - (group->avg_last_update + missed * period_len);
	group->avg_last_update = now;

	for (int s = 0; s < NR_PSI_STATES - 1; s++) {
		u32 sample = (u32)(group->total[PSI_AVGS][s] - group->avg_total[s]);

		/* More stall than time can only be wake-up noise; the excess is
		 * reported in a later period, never above 100 %. */
		if (sample > period)
			sample = (u32)period;
		group->avg_total[s] += sample;
		psi_calc_avgs(group->avg[s], (int)missed, sample, period);
	}
	return avg_next_update;
}

/* a * b / c, truncated, for b <= c, without overflowing 64 bits: the whole
 * multiples of c in a are scaled exactly; the rest (below c) goes through
 * a 128-bit product and, should that not fit 64 bits, long division. */
static inline u64 psi_mul_div(u64 a, u64 b, u64 c)
{
	u64 q = a / c, r = a % c;
	unsigned __int128 p = (unsigned __int128)r * b;
	u64 hi = (u64)(p >> 64), lo = (u64)p, rest = 0, quot = 0;

	if (!hi)
		return q * b + lo / c;
	/* r < c and b <= c: the quotient is below c, so fits 64 bits. */
	for (int i = 127; i >= 0; i--) {
		bool carry = rest >> 63;

		rest = (rest << 1) | ((i >= 64 ? hi >> (i - 64) : lo >> i) & 1);
		quot <<= 1;
		if (carry || rest >= c) {
			rest -= c;
			quot |= 1;
		}
	}
	return q * b + quot;
}

/* The stall growth over a trigger's window at now: a window older than
 * its size restarts; otherwise the previous window's growth, taken as
 * linear, fills the part of the window not covered yet. */
static inline u64 psi_window_update(struct psi_window *win, u64 now, u64 value)
{
	u64 elapsed = now - win->start_time;
	u64 growth = value - win->start_value;

	if (elapsed > win->size) {
		win->start_time = now;
		win->start_value = value;
		win->prev_growth = growth;
	} else {
		u64 remaining = win->size - elapsed;

		growth += psi_mul_div(win->prev_growth, remaining, win->size);
	}
	return growth;
}

/* The averaging period in jiffies: 2 s and one tick. */
#define PSI_FREQ (2 * HZ + 1)
/* Trigger windows: at most 10 s, evaluated ten times a window. */
#define WINDOW_MAX_US 10000000
#define UPDATES_PER_WINDOW 10
