/* A small pseudo-random generator for callers that keep their own state:
 * the combined Tausworthe generator of four 32-bit words. */
#pragma once

#include <korvu/types.h>

struct rnd_state {
	u32 s1, s2, s3, s4;
};

extern "C" {
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
}
