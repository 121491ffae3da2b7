// SHA-256 and SHA-224, buffered as <crypto/internal/block_hash.h> says. The
// message schedule and the working variables live on the stack and are
// wiped after the last block, so no message-derived words stay behind.
#include <crypto/internal/block_hash.h>
#include <crypto/sha2.h>
#include <crypto/utils.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

namespace {

// Both digests share one path: sha256_update passes input through block_hash, which hands blocks
// to sha256_transform_blocks to be folded into the state, and the final calls pad, write out the
// state and wipe the context. SHA-224 differs here only in writing seven words instead of eight,
// so the starting state must come from the matching init. A context has to be initialised before
// its first update and again after a final call.
constexpr u32 SHA256_K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr u32 ror32(u32 v, int n) { return (v >> n) | (v << (32 - n)); }
// Picks the bit of y where x is 1 and the bit of z where x is 0.
constexpr u32 Ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
constexpr u32 Maj(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }
constexpr u32 e0(u32 x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
constexpr u32 e1(u32 x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
constexpr u32 s0(u32 x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
constexpr u32 s1(u32 x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }

// blocks must be at least 1: the count is tested after the first block, and a zero would wrap
// around. The input may have any alignment.
void sha256_transform_blocks(struct sha256_state *sctx, const u8 *input, size_t blocks)
{
	u32 W[64] = {};

	do {
		u32 a, b, c, d, e, f, g, h;
		int t;

		for (t = 0; t < 16; t++)
			W[t] = get_unaligned_be32(input + 4 * t);
		// Reaches back at most 16 words, so the first step, t = 16, starts from W[0].
		for (; t < 64; t++)
			W[t] = s1(W[t - 2]) + W[t - 7] + s0(W[t - 15]) + W[t - 16];

		a = sctx->state[0];
		b = sctx->state[1];
		c = sctx->state[2];
		d = sctx->state[3];
		e = sctx->state[4];
		f = sctx->state[5];
		g = sctx->state[6];
		h = sctx->state[7];
		for (t = 0; t < 64; t++) {
			u32 t1 = h + e1(e) + Ch(e, f, g) + SHA256_K[t] + W[t];
			u32 t2 = e0(a) + Maj(a, b, c);

			// The order matters: each variable takes its neighbour's old value before that is
			// overwritten, and t1 and t2 were computed from the old set.
			h = g;
			g = f;
			f = e;
			e = d + t1;
			d = c;
			c = b;
			b = a;
			a = t1 + t2;
		}
		// Added to the old state, not stored over it, which chains each block to those before it.
		sctx->state[0] += a;
		sctx->state[1] += b;
		sctx->state[2] += c;
		sctx->state[3] += d;
		sctx->state[4] += e;
		sctx->state[5] += f;
		sctx->state[6] += g;
		sctx->state[7] += h;
		input += SHA256_BLOCK_SIZE;
	} while (--blocks);
	// A plain memset of an array about to go out of scope could be optimised away.
	memzero_explicit(W, sizeof(W));
}

void sha256_finish(struct sha256_state *sctx, u8 *out, unsigned int words)
{
	block_hash::pad(sctx->count, sctx->buf, [sctx](const u8 *src, size_t n) { sha256_transform_blocks(sctx, src, n); });
	// Must come before the wipe, which clears the state being written out.
	block_hash::store_be32(sctx->state, words, out);
	memzero_explicit(sctx, sizeof(*sctx));
}

} // namespace

extern "C" {

const u8 sha224_zero_message_hash[SHA224_DIGEST_SIZE] = {
	0xd1, 0x4a, 0x02, 0x8c, 0x2a, 0x3a, 0x2b, 0xc9, 0x47, 0x61, 0x02, 0xbb, 0x28, 0x82,
	0x34, 0xc4, 0x15, 0xa2, 0xb0, 0x1f, 0x82, 0x8e, 0xa6, 0x2a, 0xc5, 0xb3, 0xe4, 0x2f,
};

const u8 sha256_zero_message_hash[SHA256_DIGEST_SIZE] = {
	0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
	0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55,
};

void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
	block_hash::update(sctx->count, sctx->buf, data, len,
			   [sctx](const u8 *src, size_t n) { sha256_transform_blocks(sctx, src, n); });
}

void sha256_final(struct sha256_state *sctx, u8 *out) { sha256_finish(sctx, out, SHA256_DIGEST_SIZE / 4); }

void sha224_final(struct sha256_state *sctx, u8 *out) { sha256_finish(sctx, out, SHA224_DIGEST_SIZE / 4); }

void sha256(const u8 *data, unsigned int len, u8 *out)
{
	struct sha256_state sctx;

	memset(&sctx, 0, sizeof(sctx));
	sha256_init(&sctx);
	sha256_update(&sctx, data, len);
	// Also wipes the local context, so nothing is left to clear here.
	sha256_final(&sctx, out);
}

} // extern "C"
