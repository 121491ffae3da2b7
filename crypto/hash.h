/* What the two hash front ends share: the synchronous front end, which the
 * asynchronous one wraps, and the checks common to both. */
#pragma once

#include <crypto/algapi.h>
#include <crypto/hash.h>

extern "C" {
extern const struct crypto_type crypto_shash_type;
/* Digest size and alignment limits; clears the type code. */
int hash_prepare_alg(struct hash_alg_common *alg);
}
