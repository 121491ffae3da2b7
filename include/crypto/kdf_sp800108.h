/* The SP 800-108 key derivation in counter mode over a keyed hash. */
#pragma once

#include <korvu/types.h>

struct crypto_shash;
struct kvec;

extern "C" {
/* No separate input keying material: ikm must be NULL and ikmlen 0. */
int crypto_kdf108_setkey(struct crypto_shash *kmd, const u8 *key, size_t keylen, const u8 *ikm, size_t ikmlen);
/* dlen bytes of K(1) || K(2) || ... with K(i) = PRF(key, [i]32 || info). */
int crypto_kdf108_ctr_generate(struct crypto_shash *kmd, const struct kvec *info, unsigned int info_nvec, u8 *dst,
			       unsigned int dlen);
}
