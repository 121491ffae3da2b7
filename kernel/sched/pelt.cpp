// Load-tracking arithmetic: decay, accumulation and averages of the
// decaying sums of fair entities, fair queues and the real-time and
// deadline activity of a CPU.
//
// A sum is only touched when a whole unit (1024 ns) has passed; decay is a
// shift per half-life and one multiply by a table entry, and the share of
// any number of full periods comes from the series' limit in constant time,
// so an update divides only when it recomputes the averages. The common
// step, within one period, is inline in pelt.h.
#include "pelt.h"

extern "C" {

/* floor((2^32 - 1) * y^n) for n < 32, y = 2^(-1/32). */
static const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
	0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
	0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
	0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

/* val * y^n. After 63 half-lives every sum this code keeps is gone. */
u64 decay_load(u64 val, u64 n)
{
	unsigned int local_n;

	if (unlikely(n > LOAD_AVG_PERIOD * 63))
		return 0;
	local_n = (unsigned int)n;
	if (unlikely(local_n >= LOAD_AVG_PERIOD)) {
		val >>= local_n / LOAD_AVG_PERIOD;
		local_n %= LOAD_AVG_PERIOD;
	}
	return (u64)(((unsigned __int128)val * runnable_avg_yN_inv[local_n]) >> 32);
}

/* The contribution of a step that crossed periods: the rest of the old
 * period (d1, decayed), the full periods in between, the start of the new
 * one (d3). */
static u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1, c2, c3 = d3;

	c1 = (u32)decay_load((u64)d1, periods);
	c2 = LOAD_AVG_MAX - (u32)decay_load(LOAD_AVG_MAX, periods) - 1024;
	return c1 + c2 + c3;
}

/* A step of delta units that ends a period: ages the sums by the periods
 * crossed and returns what the step contributes (for an entity with load;
 * without load nothing is added). */
u32 accumulate_periods(struct sched_avg *sa, u64 delta, unsigned long load)
{
	u32 contrib = (u32)delta;
	u64 periods;

	delta += sa->period_contrib;
	periods = delta / 1024;
	sa->load_sum = decay_load(sa->load_sum, periods);
	sa->runnable_sum = decay_load(sa->runnable_sum, periods);
	sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods);
	delta %= 1024;
	if (load)
		contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, (u32)delta);
	sa->period_contrib = (u32)delta;
	return contrib;
}

void ___update_load_avg(struct sched_avg *sa, unsigned long load)
{
	u32 divider = get_pelt_divider(sa);

	sa->load_avg = load * sa->load_sum / divider;
	sa->runnable_avg = sa->runnable_sum / divider;
	WRITE_ONCE(sa->util_avg, sa->util_sum / divider);
}

int update_rt_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_rt, running, running, running)) {
		___update_load_avg(&rq->avg_rt, 1);
		return 1;
	}
	return 0;
}

int update_dl_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_dl, running, running, running)) {
		___update_load_avg(&rq->avg_dl, 1);
		return 1;
	}
	return 0;
}

} // extern "C"
