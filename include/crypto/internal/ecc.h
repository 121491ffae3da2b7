/* Elliptic-curve arithmetic over the NIST prime curves: fixed-size
 * multi-digit integers (least significant 64-bit digit first), points in
 * affine form at every interface, key checks, key generation and the
 * ECDH shared secret. */
#pragma once

#include <korvu/types.h>

struct akcipher_request;
struct crypto_akcipher;

// The curve ids callers pass to the lookup and the key functions.
#define ECC_CURVE_NIST_P192 0x0001
#define ECC_CURVE_NIST_P256 0x0002
#define ECC_CURVE_NIST_P384 0x0003
#define ECC_CURVE_NIST_P521 0x0004

#define ECC_MAX_DIGITS 9 // 576 bits: room for P-521's 521
#define ECC_MAX_BYTES (ECC_MAX_DIGITS * sizeof(u64))
#define ECC_DIGITS_TO_BYTES_SHIFT 3

// The point at infinity is the zero point (x = y = 0).
struct ecc_point {
	u64 *x;
	u64 *y;
	u8 ndigits;
};

struct ecc_curve {
	const char *name;
	u32 nbits;
	struct ecc_point g;
	const u64 *p; // a curve reduced by Barrett keeps its constant right after p
	const u64 *n;
	const u64 *a;
	const u64 *b;
};

extern "C" {
const struct ecc_curve *ecc_get_curve(unsigned int curve_id);
const struct ecc_curve *ecc_get_curve25519(void);
struct ecc_point *ecc_alloc_point(unsigned int ndigits);
void ecc_free_point(struct ecc_point *p);
bool ecc_point_is_zero(const struct ecc_point *point);
void ecc_digits_from_bytes(const u8 *in, unsigned int nbytes, u64 *out, unsigned int ndigits);
int ecc_is_key_valid(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
		     unsigned int private_key_len);
int ecc_gen_privkey(unsigned int curve_id, unsigned int ndigits, u64 *private_key);
int ecc_make_pub_key(unsigned int curve_id, unsigned int ndigits, const u64 *private_key, u64 *public_key);
int ecc_is_pubkey_valid_partial(const struct ecc_curve *curve, struct ecc_point *pk);
int ecc_is_pubkey_valid_full(const struct ecc_curve *curve, struct ecc_point *pk);
int crypto_ecdh_shared_secret(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
			      const u64 *public_key, u64 *secret);
void ecc_point_mult_shamir(const struct ecc_point *result, const u64 *u1, const struct ecc_point *p,
			   const u64 *u2, const struct ecc_point *q, const struct ecc_curve *curve);

bool vli_is_zero(const u64 *vli, unsigned int ndigits);
int vli_cmp(const u64 *left, const u64 *right, unsigned int ndigits);
u64 vli_sub(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits);
unsigned int vli_num_bits(const u64 *vli, unsigned int ndigits);
void vli_from_be64(u64 *dest, const void *src, unsigned int ndigits);
void vli_from_le64(u64 *dest, const void *src, unsigned int ndigits);
void vli_mod_inv(u64 *result, const u64 *input, const u64 *mod, unsigned int ndigits);
void vli_mod_mult_slow(u64 *result, const u64 *left, const u64 *right, const u64 *mod, unsigned int ndigits);

// The ECDSA verifiers ("ecdsa-nist-p192" to "ecdsa-nist-p521"): their
// registration (a subsystem initcall), transform operations and the
// actions of their signature grammar.
int ecdsa_init(void);
int ecdsa_nist_p192_init_tfm(struct crypto_akcipher *tfm);
int ecdsa_nist_p256_init_tfm(struct crypto_akcipher *tfm);
int ecdsa_nist_p384_init_tfm(struct crypto_akcipher *tfm);
int ecdsa_nist_p521_init_tfm(struct crypto_akcipher *tfm);
void ecdsa_exit_tfm(struct crypto_akcipher *tfm);
unsigned int ecdsa_max_size(struct crypto_akcipher *tfm);
int ecdsa_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
int ecdsa_verify(struct akcipher_request *req);
int ecdsa_get_signature_r(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
int ecdsa_get_signature_s(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);
}
