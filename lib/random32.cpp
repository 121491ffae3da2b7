/* The pseudo-random state generator: L'Ecuyer's maximally equidistributed
 * combined Tausworthe generator (LFSR113) over a state the caller owns. */
#include <korvu/cpumask.h>
#include <korvu/percpu.h>
#include <korvu/prandom.h>
#include <korvu/random.h>
#include <korvu/string.h>

extern "C" {

/* Each component's recurrence needs its value above 1, 7, 15 and 127. */
u32 prandom_u32_state(struct rnd_state *state)
{
#define TAUSWORTHE(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))
	state->s1 = TAUSWORTHE(state->s1, 6U, 13U, 4294967294U, 18U);
	state->s2 = TAUSWORTHE(state->s2, 2U, 27U, 4294967288U, 2U);
	state->s3 = TAUSWORTHE(state->s3, 13U, 21U, 4294967280U, 7U);
	state->s4 = TAUSWORTHE(state->s4, 3U, 12U, 4294967168U, 13U);
#undef TAUSWORTHE
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

/* Little-endian words, the last one cut to what is left. */
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
	u8 *ptr = (u8 *)buf;

	while (bytes >= sizeof(u32)) {
		u32 r = prandom_u32_state(state);

		memcpy(ptr, &r, sizeof(u32));
		ptr += sizeof(u32);
		bytes -= sizeof(u32);
	}
	if (bytes > 0) {
		u32 rem = prandom_u32_state(state);

		do {
			*ptr++ = (u8)rem;
			rem >>= 8;
		} while (--bytes > 0);
	}
}

void prandom_seed_full_state(struct rnd_state __percpu *pcpu_state)
{
	unsigned int i;

	for_each_possible_cpu(i)
	{
		struct rnd_state *state = per_cpu_ptr(pcpu_state, i);
		u32 seeds[4];

		get_random_bytes(&seeds, sizeof(seeds));
		state->s1 = __seed(seeds[0], 2U);
		state->s2 = __seed(seeds[1], 8U);
		state->s3 = __seed(seeds[2], 16U);
		state->s4 = __seed(seeds[3], 128U);

		prandom_warmup(state);
	}
}

} // extern "C"
