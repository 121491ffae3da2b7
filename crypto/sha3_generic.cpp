// SHA3-224, -256, -384 and -512 as synchronous hashes over one sponge:
// the rate is 200 bytes less twice the digest size, so one set of
// operations serves all four, reading the digest size from the transform.
#include <crypto/internal/hash.h>
#include <crypto/sha3.h>
#include <crypto/utils.h>
#include <korvu/init.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

namespace {

/* The round constants of the iota step. */
const u64 keccakf_rndc[24] = {
	0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
	0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
	0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
	0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
	0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
	0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

constexpr u64 rol64(u64 v, unsigned int n) { return n ? (v << n) | (v >> (64 - n)) : v; }

/* The rho offsets, walked over the lanes as the standard defines them:
 * from (1, 0), (x, y) goes to (y, 2x + 3y), the t-th lane visited turning
 * by (t + 1)(t + 2) / 2. Beside them, where pi moves each lane: (x, y) to
 * (y, 2x + 3y). */
struct RhoPiTable {
	unsigned int r[25];
	unsigned int to[25];
};

constexpr RhoPiTable make_rho_pi()
{
	RhoPiTable t{};
	unsigned int x = 1, y = 0;

	for (unsigned int i = 0; i < 24; i++) {
		unsigned int nx = y, ny = (2 * x + 3 * y) % 5;

		t.r[x + 5 * y] = ((i + 1) * (i + 2) / 2) % 64;
		x = nx;
		y = ny;
	}
	for (x = 0; x < 5; x++)
		for (y = 0; y < 5; y++)
			t.to[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
	return t;
}

constexpr RhoPiTable rho_pi = make_rho_pi();
static_assert(rho_pi.r[0] == 0 && rho_pi.r[1] == 1 && rho_pi.r[5] == 36 && rho_pi.r[24] == 14);
static_assert(rho_pi.to[0] == 0 && rho_pi.to[1] == 10 && rho_pi.to[5] == 16 && rho_pi.to[24] == 4);

/*
 * Theta, then rho and pi together, then chi. Every loop is unrolled, so
 * that each lane index, neighbour and rotation is a constant: with the
 * indices computed at run time a round took about a thousand
 * instructions, and the jitter-entropy start-up test, which hashes its
 * time stamps thousands of times, most of the boot.
 */
[[gnu::always_inline]] inline void keccakf_one_round(u64 st[25])
{
	u64 bc[5], b[25];

#pragma GCC unroll 5
	for (int x = 0; x < 5; x++)
		bc[x] = st[x] ^ st[x + 5] ^ st[x + 10] ^ st[x + 15] ^ st[x + 20];
#pragma GCC unroll 5
	for (int x = 0; x < 5; x++) {
		u64 t = bc[(x + 4) % 5] ^ rol64(bc[(x + 1) % 5], 1);

#pragma GCC unroll 5
		for (int y = 0; y < 25; y += 5)
			st[x + y] ^= t;
	}

#pragma GCC unroll 25
	for (int i = 0; i < 25; i++)
		b[rho_pi.to[i]] = rol64(st[i], rho_pi.r[i]);

#pragma GCC unroll 5
	for (int y = 0; y < 25; y += 5)
#pragma GCC unroll 5
		for (int x = 0; x < 5; x++)
			st[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
}

void keccakf(u64 st[25])
{
	for (int round = 0; round < 24; round++) {
		keccakf_one_round(st);
		st[0] ^= keccakf_rndc[round];
	}
}

struct sha3_state *sha3_desc_state(struct shash_desc *desc) { return (struct sha3_state *)shash_desc_ctx(desc); }

void sha3_absorb(struct sha3_state *sctx, const u8 *block)
{
	for (unsigned int i = 0; i < sctx->rsizw; i++)
		sctx->st[i] ^= get_unaligned_le64(block + 8 * i);
	keccakf(sctx->st);
}

} // namespace

extern "C" {

void keccakf_round(u64 st[25]) { keccakf_one_round(st); }

int crypto_sha3_init(struct shash_desc *desc)
{
	struct sha3_state *sctx = sha3_desc_state(desc);
	unsigned int digest_size = crypto_shash_digestsize(desc->tfm);

	sctx->rsiz = 200 - 2 * digest_size;
	sctx->rsizw = sctx->rsiz / 8;
	sctx->partial = 0;
	memset(sctx->st, 0, sizeof(sctx->st));
	return 0;
}

int crypto_sha3_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct sha3_state *sctx = sha3_desc_state(desc);
	unsigned int done = 0;

	if ((sctx->partial + len) >= sctx->rsiz) {
		if (sctx->partial) {
			done = sctx->rsiz - sctx->partial;
			memcpy(sctx->buf + sctx->partial, data, done);
			sha3_absorb(sctx, sctx->buf);
		} else {
			sha3_absorb(sctx, data);
			done = sctx->rsiz;
		}
		while (done + sctx->rsiz <= len) {
			sha3_absorb(sctx, data + done);
			done += sctx->rsiz;
		}
		sctx->partial = 0;
	}
	memcpy(sctx->buf + sctx->partial, data + done, len - done);
	sctx->partial += len - done;
	return 0;
}

int crypto_sha3_final(struct shash_desc *desc, u8 *out)
{
	struct sha3_state *sctx = sha3_desc_state(desc);
	unsigned int digest_size = crypto_shash_digestsize(desc->tfm);
	unsigned int i;

	sctx->buf[sctx->partial++] = 0x06;
	memset(sctx->buf + sctx->partial, 0, sctx->rsiz - sctx->partial);
	sctx->buf[sctx->rsiz - 1] |= 0x80;
	sha3_absorb(sctx, sctx->buf);

	for (i = 0; i < digest_size / 8; i++)
		put_unaligned_le64(sctx->st[i], out + 8 * i);
	if (digest_size & 4)
		put_unaligned_le32((u32)sctx->st[i], out + 8 * i);

	memzero_explicit(sctx, sizeof(*sctx));
	return 0;
}

} // extern "C"

#define SHA3_ALG(bits)                                                    \
	{                                                                 \
		.init = crypto_sha3_init,                                 \
		.update = crypto_sha3_update,                             \
		.final = crypto_sha3_final,                               \
		.descsize = sizeof(struct sha3_state),                    \
		.digestsize = SHA3_##bits##_DIGEST_SIZE,                  \
		.base = {                                                 \
			.cra_blocksize = SHA3_##bits##_BLOCK_SIZE,        \
			.cra_priority = 0,                                \
			.cra_name = "sha3-" #bits,                        \
			.cra_driver_name = "sha3-" #bits "-generic",      \
		},                                                        \
	}

static struct shash_alg algs[4] = {SHA3_ALG(224), SHA3_ALG(256), SHA3_ALG(384), SHA3_ALG(512)};

/* The last of the generic digests: the build lists it after them. */
static int __init sha3_generic_mod_init(void) { return crypto_register_shashes(algs, ARRAY_SIZE(algs)); }
subsys_initcall(sha3_generic_mod_init);
