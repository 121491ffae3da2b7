// "sha512" and "sha384" as synchronous hashes. The descriptor holds a
// sha512_state; data is buffered to whole 128-byte blocks, and the final
// block carries the 128-bit bit length. Finishing wipes the descriptor, and
// the block function wipes its message schedule and working variables.
#include <crypto/internal/hash.h>
#include <crypto/sha2.h>
#include <crypto/utils.h>
#include <korvu/init.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

extern "C" {

// Implements the SHA-512 compression function and the buffering around it for both digest sizes.
// Init loads one of two sets of starting words and clears a 128-bit byte count, kept as two u64
// halves with the low one first. Update feeds whole blocks to sha512_transform and leaves the rest
// in buf, whose fill level is not stored but derived as count[0] modulo 128. Final pads, runs the
// last one or two blocks and writes as many state words as the digest size asks for.
const u8 sha384_zero_message_hash[SHA384_DIGEST_SIZE] = {
	0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38,
	0x4c, 0xd9, 0x32, 0x7e, 0xb1, 0xb1, 0xe3, 0x6a,
	0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43,
	0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda,
	0x27, 0x4e, 0xde, 0xbf, 0xe7, 0x6f, 0x65, 0xfb,
	0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b,
};

const u8 sha512_zero_message_hash[SHA512_DIGEST_SIZE] = {
	0xcf, 0x83, 0xe1, 0x35, 0x7e, 0xef, 0xb8, 0xbd,
	0xf1, 0x54, 0x28, 0x50, 0xd6, 0x6d, 0x80, 0x07,
	0xd6, 0x20, 0xe4, 0x05, 0x0b, 0x57, 0x15, 0xdc,
	0x83, 0xf4, 0xa9, 0x21, 0xd3, 0x6c, 0xe9, 0xce,
	0x47, 0xd0, 0xd1, 0x3c, 0x5d, 0x85, 0xf2, 0xb0,
	0xff, 0x83, 0x18, 0xd2, 0x87, 0x7e, 0xec, 0x2f,
	0x63, 0xb9, 0x31, 0xbd, 0x47, 0x41, 0x7a, 0x81,
	0xa5, 0x38, 0x32, 0x7a, 0xf9, 0x27, 0xda, 0x3e,
};

} // extern "C"

namespace {

/* The first 64 bits of the fractional parts of the cube roots of the
 * first 80 primes. */
const u64 sha512_K[80] = {
	0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
	0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
	0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
	0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
	0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
	0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
	0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
	0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
	0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
	0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
	0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
	0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
	0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
	0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
	0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
	0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
	0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
	0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
	0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
	0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// n must be 1 to 63: at 0 the left shift would be by 64, which is undefined for a u64.
inline u64 ror64(u64 v, int n) { return (v >> n) | (v << (64 - n)); }
inline u64 Ch(u64 x, u64 y, u64 z) { return z ^ (x & (y ^ z)); }
// Each result bit is the value that at least two inputs share: bits 1, 0, 1 give 0 | (1 & 1) = 1.
inline u64 Maj(u64 x, u64 y, u64 z) { return (x & y) | (z & (x | y)); }
inline u64 e0(u64 x) { return ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39); }
inline u64 e1(u64 x) { return ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41); }
inline u64 s0(u64 x) { return ror64(x, 1) ^ ror64(x, 8) ^ (x >> 7); }
inline u64 s1(u64 x) { return ror64(x, 19) ^ ror64(x, 61) ^ (x >> 6); }

void sha512_transform(u64 *state, const u8 *input)
{
	u64 a, b, c, d, e, f, g, h, t1, t2;
	u64 W[16];

	a = state[0];
	b = state[1];
	c = state[2];
	d = state[3];
	e = state[4];
	f = state[5];
	g = state[6];
	h = state[7];

	/* The schedule is a ring of 16 words, each computed as it is due. */
	for (int t = 0; t < 80; t++) {
		// The first 16 words are the block itself, read big-endian. Later the slot for t still
		// holds word t - 16, so += supplies that term: at t = 16, W[0] gains s1(W[14]) + W[9] +
		// s0(W[1]).
		if (t < 16)
			W[t] = get_unaligned_be64(input + 8 * t);
		else
			W[t & 15] += s1(W[(t - 2) & 15]) + W[(t - 7) & 15] + s0(W[(t - 15) & 15]);

		t1 = h + e1(e) + Ch(e, f, g) + sha512_K[t] + W[t & 15];
		t2 = e0(a) + Maj(a, b, c);
		// Moved from h down to a so that each variable is read before it is overwritten; e needs
		// the old d, hence its line stands before d = c.
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}

	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
	state[6] += g;
	state[7] += h;

	memzero_explicit(W, sizeof(W));
	a = b = c = d = e = f = g = h = t1 = t2 = 0;
	// The empty asm names four of the zeroed variables as inputs, so the compiler has to treat
	// those zeros as used instead of dropping them as dead stores.
	__asm__ __volatile__("" : : "r"(a), "r"(e), "r"(t1), "r"(t2) : "memory");
}

void sha512_generic_block_fn(struct sha512_state *sst, const u8 *src, int blocks)
{
	while (blocks--) {
		sha512_transform(sst->state, src);
		src += SHA512_BLOCK_SIZE;
	}
}

struct sha512_state *sha512_desc_state(struct shash_desc *desc)
{
	return (struct sha512_state *)shash_desc_ctx(desc);
}

void sha512_init_state(struct shash_desc *desc, const u64 h[8])
{
	struct sha512_state *sctx = sha512_desc_state(desc);

	for (int i = 0; i < 8; i++)
		sctx->state[i] = h[i];
	// buf is not cleared, since a count of zero already marks it as empty.
	sctx->count[0] = 0;
	sctx->count[1] = 0;
}

} // namespace

extern "C" {

int sha512_base_init(struct shash_desc *desc)
{
	static const u64 h[8] = {SHA512_H0, SHA512_H1, SHA512_H2, SHA512_H3,
				 SHA512_H4, SHA512_H5, SHA512_H6, SHA512_H7};

	sha512_init_state(desc, h);
	return 0;
}

int sha384_base_init(struct shash_desc *desc)
{
	static const u64 h[8] = {SHA384_H0, SHA384_H1, SHA384_H2, SHA384_H3,
				 SHA384_H4, SHA384_H5, SHA384_H6, SHA384_H7};

	sha512_init_state(desc, h);
	return 0;
}

int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct sha512_state *sctx = sha512_desc_state(desc);
	unsigned int partial = sctx->count[0] % SHA512_BLOCK_SIZE;

	sctx->count[0] += len;
	// Unsigned addition wraps, so a sum below len means a carry into the high half.
	if (sctx->count[0] < len)
		sctx->count[1]++;

	if (unlikely((partial + len) >= SHA512_BLOCK_SIZE)) {
		int blocks;

		// Tops up the waiting block first so that data is hashed in order. With 100 bytes waiting
		// and len 300, 28 complete that block, 272 remain, two blocks run straight from data and
		// 16 bytes end up in buf.
		if (partial) {
			int p = SHA512_BLOCK_SIZE - partial;

			memcpy(sctx->buf + partial, data, p);
			data += p;
			len -= p;
			sha512_generic_block_fn(sctx, sctx->buf, 1);
		}

		blocks = len / SHA512_BLOCK_SIZE;
		len %= SHA512_BLOCK_SIZE;
		if (blocks) {
			sha512_generic_block_fn(sctx, data, blocks);
			data += blocks * SHA512_BLOCK_SIZE;
		}
		partial = 0;
	}
	if (len)
		memcpy(sctx->buf + partial, data, len);
	return 0;
}

int sha512_final(struct shash_desc *desc, u8 *out)
{
	struct sha512_state *sctx = sha512_desc_state(desc);
	unsigned int digest_size = crypto_shash_digestsize(desc->tfm);
	const int bit_offset = SHA512_BLOCK_SIZE - sizeof(u64[2]);
	unsigned int partial = sctx->count[0] % SHA512_BLOCK_SIZE;

	// There is room for this byte, as a remainder modulo 128 is at most 127.
	sctx->buf[partial++] = 0x80;
	// The length field begins at offset 112. With 111 bytes buffered the marker ends at 112 and
	// the length still fits; with 112 it ends at 113, so this block is zero-filled and run, and
	// the length goes into another.
	if (partial > (unsigned int)bit_offset) {
		memset(sctx->buf + partial, 0x0, SHA512_BLOCK_SIZE - partial);
		partial = 0;
		sha512_generic_block_fn(sctx, sctx->buf, 1);
	}
	memset(sctx->buf + partial, 0x0, bit_offset - partial);
	// Bytes become bits by a shift of 3 across both halves, the low half's top 3 bits moving into
	// the high one. A 3-byte message stores 0 here and 24 in the next word.
	put_unaligned_be64(sctx->count[1] << 3 | sctx->count[0] >> 61, sctx->buf + bit_offset);
	put_unaligned_be64(sctx->count[0] << 3, sctx->buf + bit_offset + 8);
	sha512_generic_block_fn(sctx, sctx->buf, 1);

	// A digest size of 64 writes eight words, 48 writes six. The size is unsigned and must be a
	// multiple of 8, or the subtraction would wrap past 0 and the loop run on.
	for (unsigned int i = 0; digest_size > 0; i++, digest_size -= sizeof(u64))
		put_unaligned_be64(sctx->state[i], out + i * sizeof(u64));

	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

int crypto_sha512_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash)
{
	crypto_sha512_update(desc, data, len);
	return sha512_final(desc, hash);
}

} // extern "C"

// Both entries share update, final and finup. The digestsize field also steers the output, because
// sha512_final reads it back from the transform to decide how many words to write.
static struct shash_alg sha512_algs[2] = {
	{
		.init = sha512_base_init,
		.update = crypto_sha512_update,
		.final = sha512_final,
		.finup = crypto_sha512_finup,
		.descsize = sizeof(struct sha512_state),
		.digestsize = SHA512_DIGEST_SIZE,
		.base = {
			.cra_blocksize = SHA512_BLOCK_SIZE,
			.cra_priority = 100,
			.cra_name = "sha512",
			.cra_driver_name = "sha512-generic",
		},
	},
	{
		.init = sha384_base_init,
		.update = crypto_sha512_update,
		.final = sha512_final,
		.finup = crypto_sha512_finup,
		.descsize = sizeof(struct sha512_state),
		.digestsize = SHA384_DIGEST_SIZE,
		.base = {
			.cra_blocksize = SHA384_BLOCK_SIZE,
			.cra_priority = 100,
			.cra_name = "sha384",
			.cra_driver_name = "sha384-generic",
		},
	},
};

/* After "sha256": the build lists this file after it at the same level. */
static int __init sha512_generic_mod_init(void)
{
	return crypto_register_shashes(sha512_algs, ARRAY_SIZE(sha512_algs));
}
subsys_initcall(sha512_generic_mod_init);
