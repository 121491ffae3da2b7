// The ChaCha block function: 20 or 12 rounds of quarter-rounds over a 4x4
// matrix of 32-bit words, added to the input and written little-endian;
// and HChaCha, the same permutation without the addition.
#include <crypto/chacha.h>
#include <korvu/bug.h>
#include <korvu/string.h>
#include <crypto/utils.h>

namespace {

constexpr u32 rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(u32 *x, int a, int b, int c, int d)
{
	x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
	x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
	x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
	x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

} // namespace

extern "C" {

void chacha_init_consts(struct chacha_state *state)
{
	/* "expand 32-byte k" as four little-endian words. */
	state->x[0] = 0x61707865;
	state->x[1] = 0x3320646e;
	state->x[2] = 0x79622d32;
	state->x[3] = 0x6b206574;
}

void chacha20_init_key(struct chacha_state *state, const u32 key[CHACHA_KEY_WORDS], u64 counter)
{
	chacha_init_consts(state);
	for (int i = 0; i < CHACHA_KEY_WORDS; i++)
		state->x[4 + i] = key[i];
	state->x[12] = (u32)counter;
	state->x[13] = (u32)(counter >> 32);
	state->x[14] = 0;
	state->x[15] = 0;
}

void chacha_permute(u32 *x, int nrounds)
{
	WARN_ON_ONCE(nrounds != 20 && nrounds != 12);

	for (int i = 0; i < nrounds; i += 2) {
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);
		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}
}

void chacha_block_generic(struct chacha_state *state, u8 out[CHACHA_BLOCK_SIZE], int nrounds)
{
	u32 x[CHACHA_STATE_WORDS];

	memcpy(x, state->x, sizeof(x));
	chacha_permute(x, nrounds);
	for (int i = 0; i < CHACHA_STATE_WORDS; i++) {
		u32 v = x[i] + state->x[i];

		out[4 * i + 0] = (u8)v;
		out[4 * i + 1] = (u8)(v >> 8);
		out[4 * i + 2] = (u8)(v >> 16);
		out[4 * i + 3] = (u8)(v >> 24);
	}
	memzero_explicit(x, sizeof(x));
	state->x[12]++;
}

/* HChaCha: the permuted state without the feed-forward, its first and
 * last rows only, for deriving a key. */
void hchacha_block_generic(const struct chacha_state *state, u32 out[8], int nrounds)
{
	u32 x[CHACHA_STATE_WORDS];

	memcpy(x, state->x, sizeof(x));
	chacha_permute(x, nrounds);
	memcpy(&out[0], &x[0], 16);
	memcpy(&out[4], &x[12], 16);
	memzero_explicit(x, sizeof(x));
}

} // extern "C"
