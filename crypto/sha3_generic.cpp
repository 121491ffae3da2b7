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
 * (y, 2x + 3y), and the other way, which lane lands at each place. */
struct RhoPiTable {
	unsigned int r[25];
	unsigned int to[25];
	unsigned int from[25];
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
		for (y = 0; y < 5; y++) {
			t.to[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
			t.from[t.to[x + 5 * y]] = x + 5 * y;
		}
	return t;
}

constexpr RhoPiTable rho_pi = make_rho_pi();
static_assert(rho_pi.r[0] == 0 && rho_pi.r[1] == 1 && rho_pi.r[5] == 36 && rho_pi.r[24] == 14);
static_assert(rho_pi.to[0] == 0 && rho_pi.to[1] == 10 && rho_pi.to[5] == 16 && rho_pi.to[24] == 4);

constexpr bool from_inverts_to()
{
	for (unsigned int i = 0; i < 25; i++)
		if (rho_pi.from[rho_pi.to[i]] != i || rho_pi.to[rho_pi.from[i]] != i)
			return false;
	return true;
}
static_assert(from_inverts_to());

/*
 * One round from a into out, without iota. Theta's column parities, then
 * each output row whole: its five lanes gathered through pi, given theta
 * and rho on the way, and chi applied while they sit in registers. Every
 * loop is unrolled so each index and rotation is a constant. The
 * jitter-entropy start-up test hashes its time stamps some fifteen
 * thousand times, so this round is most of that test's cost at boot.
 */
[[gnu::always_inline]] inline void keccakf_round_into(const u64 *__restrict a, u64 *__restrict out)
{
	u64 c[5], d[5];

#pragma GCC unroll 5
	for (int x = 0; x < 5; x++)
		c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
	for (int x = 0; x < 5; x++)
		d[x] = c[(x + 4) % 5] ^ rol64(c[(x + 1) % 5], 1);

#pragma GCC unroll 5
	for (int y = 0; y < 25; y += 5) {
		u64 b[5];

#pragma GCC unroll 5
		for (int x = 0; x < 5; x++) {
			unsigned int src = rho_pi.from[x + y];

			b[x] = rol64(a[src] ^ d[src % 5], rho_pi.r[src]);
		}
#pragma GCC unroll 5
		for (int x = 0; x < 5; x++)
			out[x + y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
	}
}

/* Rounds go in pairs, from the state into a scratch copy and back, so no
 * round copies the state. */
void keccakf(u64 st[25])
{
	u64 t[25];

	static_assert(ARRAY_SIZE(keccakf_rndc) % 2 == 0);
	for (unsigned int round = 0; round < ARRAY_SIZE(keccakf_rndc); round += 2) {
		keccakf_round_into(st, t);
		t[0] ^= keccakf_rndc[round];
		keccakf_round_into(t, st);
		st[0] ^= keccakf_rndc[round + 1];
	}
	memzero_explicit(t, sizeof(t));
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

void keccakf_round(u64 st[25])
{
	u64 t[25];

	keccakf_round_into(st, t);
	memcpy(st, t, sizeof(t));
	memzero_explicit(t, sizeof(t));
}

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
