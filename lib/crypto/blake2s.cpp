// BLAKE2s: ten rounds of the G mixing function per 64-byte block over a
// 16-word working vector, chained through h. The last block is held back
// in buf until final, because it is compressed with the finalisation flag.
#include <crypto/blake2s.h>
#include <korvu/string.h>
#include <crypto/utils.h>

namespace {

// Hashes a byte stream, optionally keyed, into a digest of the length chosen at init. Calls go
// init, any number of updates, then one final; the state carries the chaining value, a byte
// counter, the finalisation flags and up to one block of pending input. update and final pass
// blocks on together with the number of bytes each adds to the counter. final wipes the state, so
// it needs a new init before reuse.
constexpr u32 blake2s_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
			       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Row r lists the order in which round r consumes the sixteen message words, two for each g call.
constexpr u8 blake2s_sigma[10][16] = {
	{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
	{14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
	{11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
	{7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
	{9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
	{2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
	{12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
	{13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
	{6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
	{10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr u32 rotr(u32 v, int n) { return (v >> n) | (v << (32 - n)); }

inline u32 load_le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

inline void g(u32 *v, int a, int b, int c, int d, u32 x, u32 y)
{
	v[a] = v[a] + v[b] + x; v[d] = rotr(v[d] ^ v[a], 16);
	v[c] = v[c] + v[d];     v[b] = rotr(v[b] ^ v[c], 12);
	v[a] = v[a] + v[b] + y; v[d] = rotr(v[d] ^ v[a], 8);
	v[c] = v[c] + v[d];     v[b] = rotr(v[b] ^ v[c], 7);
}

void increment_counter(struct blake2s_state *state, u32 inc)
{
	// t is a 64-bit byte count in two words. A sum below inc means the low word wrapped:
	// 0xffffffc0 + 64 gives 0, and 1 is carried.
	state->t[0] += inc;
	state->t[1] += (state->t[0] < inc);
}

} // namespace

extern "C" {

void blake2s_compress_generic(struct blake2s_state *state, const u8 *block, size_t nblocks, u32 inc)
{
	u32 m[16], v[16];

	while (nblocks--) {
		// The count includes the current block before it is mixed in. inc applies to each block,
		// so a value below the block size only suits a single last block.
		increment_counter(state, inc);
		for (int i = 0; i < 16; i++)
			m[i] = load_le32(block + 4 * i);
		memcpy(v, state->h, 32);
		memcpy(v + 8, blake2s_iv, 32);
		v[12] ^= state->t[0];
		v[13] ^= state->t[1];
		// f[0] is zero until final sets it to all ones, which inverts v[14] for the last block
		// only.
		v[14] ^= state->f[0];
		v[15] ^= state->f[1];
		/* Unrolled, the schedule's indices are constants: no table
		 * lookups in the rounds. */
#pragma GCC unroll 10
		for (const auto &s : blake2s_sigma) {
			// Four calls mix the columns of the 4x4 word matrix, the next four its diagonals.
			g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
			g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
			g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
			g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
			g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
			g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
			g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
			g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
		}
		for (int i = 0; i < 8; i++)
			state->h[i] ^= v[i] ^ v[i + 8];
		block += BLAKE2S_BLOCK_SIZE;
	}
	// Both arrays hold material derived from the input, and the first block may be the key itself;
	// a plain memset could be optimised away.
	memzero_explicit(m, sizeof(m));
	memzero_explicit(v, sizeof(v));
}

// outlen must not exceed BLAKE2S_HASH_SIZE, since final copies that many bytes from an array of
// that size, and the key must fit in buf. For an unkeyed 32-byte digest h[0] becomes 0x6b08e647.
void __blake2s_init(struct blake2s_state *state, size_t outlen, const void *key, size_t keylen)
{
	memset(state, 0, sizeof(*state));
	memcpy(state->h, blake2s_iv, sizeof(state->h));
	/* The parameter block's first word: digest length, key length,
	 * fan-out 1, depth 1. */
	state->h[0] ^= 0x01010000 | (u32)keylen << 8 | (u32)outlen;
	state->outlen = (unsigned int)outlen;
	if (keylen) {
		/* The key is hashed as a first, zero-padded block. */
		memcpy(state->buf, key, keylen);
		// Marking the buffer full delays the key block until more input arrives; for an empty
		// message, final compresses it as the last block.
		state->buflen = BLAKE2S_BLOCK_SIZE;
	}
}

void blake2s_init_key(struct blake2s_state *state, size_t outlen, const void *key, size_t keylen)
{
	__blake2s_init(state, outlen, key, keylen);
}

void blake2s_init(struct blake2s_state *state, size_t outlen) { blake2s_init_key(state, outlen, nullptr, 0); }

void blake2s_update(struct blake2s_state *state, const u8 *in, size_t inlen)
{
	const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;

	if (!inlen)
		return;
	// Strictly greater: input that exactly fills the buffer stays there, as it may be the last
	// block. After a key fill is 0, so one more byte is enough to flush it.
	if (inlen > fill) {
		memcpy(state->buf + state->buflen, in, fill);
		blake2s_compress(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
		state->buflen = 0;
		in += fill;
		inlen -= fill;
	}
	if (inlen > BLAKE2S_BLOCK_SIZE) {
		/* Whole blocks straight from the input, keeping back the last
		 * one (even when full) for final. */
		const size_t nblocks = (inlen - 1) / BLAKE2S_BLOCK_SIZE;

		// More than one block left means the branch above has just emptied buf, so no pending
		// bytes are skipped. For inlen 128, (128 - 1) / 64 = 1 block is compressed and 64 bytes
		// are kept.
		blake2s_compress(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
		in += BLAKE2S_BLOCK_SIZE * nblocks;
		inlen -= BLAKE2S_BLOCK_SIZE * nblocks;
	}
	memcpy(state->buf + state->buflen, in, inlen);
	state->buflen += (unsigned int)inlen;
}

void blake2s_final(struct blake2s_state *state, u8 *out)
{
	u8 digest[BLAKE2S_HASH_SIZE];

	state->f[0] = 0xffffffff;
	memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
	// Only the buflen real bytes are counted, not the zero padding.
	blake2s_compress(state, state->buf, 1, state->buflen);
	for (int i = 0; i < 8; i++) {
		digest[4 * i + 0] = (u8)state->h[i];
		digest[4 * i + 1] = (u8)(state->h[i] >> 8);
		digest[4 * i + 2] = (u8)(state->h[i] >> 16);
		digest[4 * i + 3] = (u8)(state->h[i] >> 24);
	}
	// A shorter digest is the leading outlen bytes of the full one.
	memcpy(out, digest, state->outlen);
	memzero_explicit(digest, sizeof(digest));
	memzero_explicit(state, sizeof(*state));
}

void blake2s(u8 *out, const u8 *in, const u8 *key, size_t outlen, size_t inlen, size_t keylen)
{
	struct blake2s_state state;

	// With keylen 0 the key pointer is not read, so it may be null.
	blake2s_init_key(&state, outlen, key, keylen);
	blake2s_update(&state, in, inlen);
	blake2s_final(&state, out);
}

} // extern "C"
