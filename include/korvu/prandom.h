/* A small pseudo-random generator for callers that keep their own state:
 * the combined Tausworthe generator of four 32-bit words. A state is used
 * by one thread at a time. */
#pragma once

#include <korvu/percpu.h>
#include <korvu/types.h>

struct rnd_state {
	u32 s1, s2, s3, s4;
};

extern "C" {
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
/* Seeds every possible processor's state from the random pool. */
void prandom_seed_full_state(struct rnd_state __percpu *pcpu_state);
}

/* A component seed below its minimum is moved above it. */
static inline u32 __seed(u32 x, u32 m) { return (x < m) ? x + m : x; }

/* Ten discarded steps mix the seed through all components. */
static inline void prandom_warmup(struct rnd_state *state)
{
	for (int i = 0; i < 10; i++)
		prandom_u32_state(state);
}

static inline void prandom_seed_state(struct rnd_state *state, u64 seed)
{
	u32 i = (u32)((seed >> 32) ^ (seed << 10) ^ seed);

	state->s1 = __seed(i, 2U);
	state->s2 = __seed(i, 8U);
	state->s3 = __seed(i, 16U);
	state->s4 = __seed(i, 128U);
	prandom_warmup(state);
}
