/* AES: the key schedule shared by the library and the "aes" cipher, the
 * library's block operations, and the cipher's operations. */
#pragma once

#include <korvu/types.h>

#define AES_MIN_KEY_SIZE 16
#define AES_MAX_KEY_SIZE 32
#define AES_KEYSIZE_128 16
#define AES_KEYSIZE_192 24
#define AES_KEYSIZE_256 32
#define AES_BLOCK_SIZE 16
#define AES_MAX_KEYLENGTH (15 * 16)
#define AES_MAX_KEYLENGTH_U32 (AES_MAX_KEYLENGTH / sizeof(u32))

/* Round keys as little-endian words: byte 0 of a word is the first byte
 * of its column. key_dec holds the equivalent inverse cipher's keys. */
struct crypto_aes_ctx {
	u32 key_enc[AES_MAX_KEYLENGTH_U32];
	u32 key_dec[AES_MAX_KEYLENGTH_U32];
	u32 key_length;
};

struct crypto_tfm;

extern "C" {
extern const u8 crypto_aes_sbox[256];
extern const u8 crypto_aes_inv_sbox[256];
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_it_tab[4][256];

int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);
void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in);

int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);
void crypto_aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in);
void crypto_aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in);
}

/* The field GF(2^8) with the AES polynomial, for building the tables at
 * compile time. */
namespace aes_gf {
constexpr u8 xtime(u8 b) { return (u8)((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

constexpr u8 mul(u8 a, u8 b)
{
	u8 r = 0;
	for (int i = 0; i < 8; i++) {
		if (b & 1)
			r ^= a;
		a = xtime(a);
		b >>= 1;
	}
	return r;
}

constexpr u8 rotl8(u8 b, int n) { return (u8)((b << n) | (b >> (8 - n))); }

/* The S-box: the affine map of the multiplicative inverse (0 maps to 0
 * before the map). */
constexpr u8 sbox_entry(u8 x)
{
	u8 inv = 0;
	if (x) {
		/* x^254 is the inverse in a field of 256 elements. */
		u8 p = x;
		inv = 1;
		for (int e = 254; e; e >>= 1) {
			if (e & 1)
				inv = mul(inv, p);
			p = mul(p, p);
		}
	}
	return (u8)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
}

struct Sboxes {
	u8 fwd[256];
	u8 inv[256];
};

constexpr Sboxes make_sboxes()
{
	Sboxes s{};
	for (int i = 0; i < 256; i++) {
		s.fwd[i] = sbox_entry((u8)i);
		s.inv[s.fwd[i]] = (u8)i;
	}
	return s;
}

constexpr Sboxes sboxes = make_sboxes();
} // namespace aes_gf
