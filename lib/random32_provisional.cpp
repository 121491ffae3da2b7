// Until the pseudo-random library (per-CPU states, seeding and self-test):
// the generator step and the byte fill of a caller-owned state, which is
// all its first users (memory-region randomisation) need.
#include <korvu/compiler.h>
#include <korvu/prandom.h>

extern "C" {

/* L'Ecuyer's maximally equidistributed combined generator (LFSR113):
 * each word's seed must be at least 2, 8, 16 and 128 respectively. */
__weak u32 prandom_u32_state(struct rnd_state *state)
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
__weak void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
	u8 *p = (u8 *)buf;

	while (bytes) {
		u32 r = prandom_u32_state(state);

		for (int i = 0; i < 4 && bytes; i++, bytes--) {
			*p++ = (u8)r;
			r >>= 8;
		}
	}
}

} // extern "C"
