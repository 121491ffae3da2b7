/* The bookkeeping of the TSC warp test, free of hardware so that it can be
 * checked on its own: which observations count as warps, when warps are
 * random, what the starting processor corrects its TSC_ADJUST by, and what
 * the online side concludes after a run. */
#pragma once

#include <korvu/types.h>

struct cpumask;

/* The processors sharing cpu's package, or null before the relation masks
 * exist. */
const struct cpumask *tsc_package_mask(unsigned int cpu);

/* What both sides share during one run. The caller serialises updates
 * (the sync lock), so each observation is ordered against the other side's. */
struct tsc_warp_state {
	u64 last_tsc;
	u64 max_warp;
	int nr_warps;
	int random_warps;
};

/* One side's own view of a run. */
struct tsc_warp_side {
	u64 max_warp;	/* the global maximum when this side last saw a warp */
	int warps;	/* nr_warps as this side left it */
};

/* Records a reading taken just after the other side's last one: a reading
 * below the previous one means time went backwards between the two. When
 * the other side also saw warps since this side's last one, the warps go
 * both ways: the TSCs are not simply offset. Caller holds the sync lock. */
static inline void tsc_warp_observe(struct tsc_warp_state *g, struct tsc_warp_side *side, u64 now)
{
	u64 prev = g->last_tsc;

	g->last_tsc = now;
	if (prev <= now)
		return;
	if (prev - now > g->max_warp)
		g->max_warp = prev - now;
	side->max_warp = g->max_warp;
	if (side->warps != g->nr_warps)
		g->random_warps++;
	g->nr_warps++;
	side->warps = g->nr_warps;
}

/* How far the starting processor moves its TSC after a run with warps: by
 * the warp it saw itself (it lags), else back by the warp the online side
 * saw (it runs ahead). */
static inline s64 tsc_warp_correction(u64 own_max_warp, u64 global_max_warp)
{
	return own_max_warp ? (s64)own_max_warp : -(s64)global_max_warp;
}

enum class tsc_sync_result { passed, retry, failed };

/* The online side's verdict after a run. runs_left counts this run; a
 * warp in both directions cannot be corrected, nor one that survived the
 * last run. */
static inline tsc_sync_result tsc_sync_verdict(const struct tsc_warp_state *g, int runs_left)
{
	if (!g->nr_warps)
		return tsc_sync_result::passed;
	if (runs_left <= 1 || g->random_warps)
		return tsc_sync_result::failed;
	return tsc_sync_result::retry;
}
