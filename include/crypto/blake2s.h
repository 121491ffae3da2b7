/* The BLAKE2s hash: 32-bit words, digests of 1 to 32 bytes, keys of up to
 * 32 bytes. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/types.h>

#define BLAKE2S_BLOCK_SIZE 64
#define BLAKE2S_HASH_SIZE 32
#define BLAKE2S_KEY_SIZE 32

struct blake2s_state {
	u32 h[8]; /* chaining value */
	u32 t[2]; /* bytes hashed, low word first */
	u32 f[2]; /* finalisation flags */
	u8 buf[BLAKE2S_BLOCK_SIZE];
	unsigned int buflen;
	unsigned int outlen;
};
/* The vector forms load h, then t and f as one 16-byte row. */
static_assert(sizeof(struct blake2s_state) == 120);
static_assert(__builtin_offsetof(struct blake2s_state, t) == 32 && __builtin_offsetof(struct blake2s_state, f) == 40);

extern "C" {
void __blake2s_init(struct blake2s_state *state, size_t outlen, const void *key, size_t keylen);
void blake2s_init(struct blake2s_state *state, size_t outlen);
/* key may be NULL when keylen is 0. */
void blake2s_init_key(struct blake2s_state *state, size_t outlen, const void *key, size_t keylen);
void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen);
/* Writes outlen bytes and wipes the state. */
void blake2s_final(struct blake2s_state *state, u8 *out);
/* One-shot: hash of in under key (keylen 0 for none). */
void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen);
/* nblocks consecutive blocks, inc added to the counter before each. */
void blake2s_compress(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);
void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);
/* The x86 vector forms, called inside a kernel vector-unit section; the
 * AVX-512 one needs AVX-512VL. blake2s_compress chooses between them and
 * the portable form by the switches below, set at start-up. */
void blake2s_compress_ssse3(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);
void blake2s_compress_avx512(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);
extern struct static_key_false blake2s_use_ssse3;
extern struct static_key_false blake2s_use_avx512;
/* The start-up checks: true when all pass. */
bool blake2s_selftest(void);
}

/* Starts a keyed hash (a key of at least one byte) with its key block
 * already compressed, as the first byte of a message would have it
 * compressed. A copy of the state then begins any message of at least one
 * byte under the key, so that several messages under one key pay for the
 * key block once. An empty message cannot start from it: its digest
 * compresses the key block as the last. */
static inline void blake2s_init_key_compressed(struct blake2s_state *state, size_t outlen, const void *key,
					       size_t keylen)
{
	blake2s_init_key(state, outlen, key, keylen);
	blake2s_compress(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
	state->buflen = 0;
}
