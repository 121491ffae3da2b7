/* The ChaCha20 stream cipher's block function. */
#pragma once

#include <korvu/types.h>

#define CHACHA_KEY_SIZE 32
#define CHACHA_BLOCK_SIZE 64
#define CHACHA_STATE_WORDS 16
#define CHACHA_KEY_WORDS 8

/* Words 0-3: the constant; 4-11: the key; 12-13: the block counter, low
 * word first; 14-15: the nonce. */
struct chacha_state {
	u32 x[CHACHA_STATE_WORDS];
};

extern "C" {
/* Fills state with the constant, key and counter; the nonce is zero. */
void chacha_init_consts(struct chacha_state *state);
void chacha20_init_key(struct chacha_state *state, const u32 key[CHACHA_KEY_WORDS], u64 counter);
/* One 64-byte block of nrounds rounds from state, then advances word 12
 * (the caller carries into word 13 when that wraps). */
void chacha_block_generic(struct chacha_state *state, u8 out[CHACHA_BLOCK_SIZE], int nrounds);
/* The eight words of HChaCha from state (words 0-3 and 12-15 of the
 * permuted state, host order); state is not changed. */
void hchacha_block_generic(const struct chacha_state *state, u32 out[8], int nrounds);
/* The permutation in place on 16 words; 20 or 12 rounds (any other count
 * warns once and still runs double rounds up to it). */
void chacha_permute(u32 *x, int nrounds);
}

static inline void chacha20_block(struct chacha_state *state, u8 out[CHACHA_BLOCK_SIZE])
{
	chacha_block_generic(state, out, 20);
}
