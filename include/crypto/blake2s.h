/* The BLAKE2s hash: 32-bit words, digests of 1 to 32 bytes, keys of up to
 * 32 bytes. */
#pragma once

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
/* The start-up checks: true when all pass. */
bool blake2s_selftest(void);
}
