// "aes" as a single-block cipher, written for speed: each round is four
// lookups per column in 1-KiB tables that fold SubBytes, ShiftRows and
// MixColumns together. The key schedule is the library's, so either form
// can run a context the other set up.
#include <crypto/aes.h>
#include <korvu/crypto.h>
#include <korvu/init.h>
#include <korvu/unaligned.h>

#include <crypto/algapi.h>

namespace {

constexpr u32 rol32c(u32 v, int n) { return n ? (v << n) | (v >> (32 - n)) : v; }

struct RoundTables {
	u32 ft[4][256], fl[4][256], it[4][256], il[4][256];
};

/* The rules of the tables: a column's bytes are listed from the low byte
 * up, and table k is table 0 rotated (or shifted) left by 8k bits. */
constexpr RoundTables make_round_tables()
{
	using namespace aes_gf;
	RoundTables t{};

	for (int i = 0; i < 256; i++) {
		u8 s = sboxes.fwd[i];
		u8 si = sboxes.inv[i];
		u32 f = (u32)mul(s, 2) | ((u32)s << 8) | ((u32)s << 16) | ((u32)mul(s, 3) << 24);
		u32 r = (u32)mul(si, 14) | ((u32)mul(si, 9) << 8) | ((u32)mul(si, 13) << 16) |
			((u32)mul(si, 11) << 24);

		for (int k = 0; k < 4; k++) {
			t.ft[k][i] = rol32c(f, 8 * k);
			t.it[k][i] = rol32c(r, 8 * k);
			t.fl[k][i] = (u32)s << (8 * k);
			t.il[k][i] = (u32)si << (8 * k);
		}
	}
	return t;
}

constexpr RoundTables round_tables = make_round_tables();

} // namespace

extern "C" {
__attribute__((aligned(64))) const u32 crypto_ft_tab[4][256] = {
#define T(k, i) round_tables.ft[k][i]
#define T4(k, i) T(k, i), T(k, i + 1), T(k, i + 2), T(k, i + 3)
#define T16(k, i) T4(k, i), T4(k, i + 4), T4(k, i + 8), T4(k, i + 12)
#define T64(k, i) T16(k, i), T16(k, i + 16), T16(k, i + 32), T16(k, i + 48)
#define T256(k) {T64(k, 0), T64(k, 64), T64(k, 128), T64(k, 192)}
	T256(0), T256(1), T256(2), T256(3),
#undef T
#define T(k, i) round_tables.it[k][i]
};
__attribute__((aligned(64))) const u32 crypto_it_tab[4][256] = {
	T256(0), T256(1), T256(2), T256(3),
#undef T
#define T(k, i) round_tables.fl[k][i]
};
} // extern "C"

static __attribute__((aligned(64))) const u32 crypto_fl_tab[4][256] = {
	T256(0), T256(1), T256(2), T256(3),
#undef T
#define T(k, i) round_tables.il[k][i]
};
static __attribute__((aligned(64))) const u32 crypto_il_tab[4][256] = {
	T256(0), T256(1), T256(2), T256(3),
#undef T
#undef T4
#undef T16
#undef T64
#undef T256
};

static_assert(round_tables.ft[0][0] == 0xa56363c6);
static_assert(round_tables.it[0][0] == 0x50a7f451);

namespace {

inline u32 byte(u32 x, int n) { return (x >> (8 * n)) & 0xff; }

/* One round: output column i gathers byte n of column i + n (encryption)
 * or i - n (decryption). */
template <bool Enc>
inline void round_of(const u32 (*tab)[256], u32 out[4], const u32 in[4], const u32 *rk)
{
	for (int i = 0; i < 4; i++) {
		int c1 = Enc ? (i + 1) & 3 : (i + 3) & 3;
		int c2 = (i + 2) & 3;
		int c3 = Enc ? (i + 3) & 3 : (i + 1) & 3;

		out[i] = tab[0][byte(in[i], 0)] ^ tab[1][byte(in[c1], 1)] ^ tab[2][byte(in[c2], 2)] ^
			 tab[3][byte(in[c3], 3)] ^ rk[i];
	}
}

template <bool Enc>
void aes_tables_crypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	const u32 *kp = Enc ? ctx->key_enc : ctx->key_dec;
	const u32(*full)[256] = Enc ? crypto_ft_tab : crypto_it_tab;
	const u32(*last)[256] = Enc ? crypto_fl_tab : crypto_il_tab;
	int rounds = 6 + ctx->key_length / 4;
	u32 a[4], b[4];

	for (int i = 0; i < 4; i++)
		a[i] = get_unaligned_le32(in + 4 * i) ^ kp[i];
	kp += 4;

	/* The full rounds two at a time; their number is odd. */
	for (int r = 1; r < rounds - 1; r += 2, kp += 8) {
		round_of<Enc>(full, b, a, kp);
		round_of<Enc>(full, a, b, kp + 4);
	}
	round_of<Enc>(full, b, a, kp);
	round_of<Enc>(last, a, b, kp + 4);

	for (int i = 0; i < 4; i++)
		put_unaligned_le32(a[i], out + 4 * i);
}

} // namespace

extern "C" {

int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	return aes_expandkey((struct crypto_aes_ctx *)crypto_tfm_ctx(tfm), in_key, key_len);
}

void crypto_aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	aes_tables_crypt<true>((const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm), out, in);
}

void crypto_aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	aes_tables_crypt<false>((const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm), out, in);
}

} // extern "C"

static struct crypto_alg aes_alg = {
	.cra_flags = CRYPTO_ALG_TYPE_CIPHER,
	.cra_blocksize = AES_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct crypto_aes_ctx),
	.cra_alignmask = 0,
	.cra_priority = 100,
	.cra_name = "aes",
	.cra_driver_name = "aes-generic",
	.cra_u = {.cipher = {
		.cia_min_keysize = AES_MIN_KEY_SIZE,
		.cia_max_keysize = AES_MAX_KEY_SIZE,
		.cia_setkey = crypto_aes_set_key,
		.cia_encrypt = crypto_aes_encrypt,
		.cia_decrypt = crypto_aes_decrypt,
	}},
};

/* After the mode templates: the build lists them first at this level. */
static int __init aes_init(void) { return crypto_register_alg(&aes_alg); }
subsys_initcall(aes_init);
