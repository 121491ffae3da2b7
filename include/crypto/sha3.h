/* SHA-3: the sponge state of the four fixed-length digests and their
 * operations, which take the digest size (and from it the rate) from the
 * transform. */
#pragma once

#include <korvu/types.h>

#define SHA3_224_DIGEST_SIZE (224 / 8)
#define SHA3_224_BLOCK_SIZE (200 - 2 * SHA3_224_DIGEST_SIZE)
#define SHA3_256_DIGEST_SIZE (256 / 8)
#define SHA3_256_BLOCK_SIZE (200 - 2 * SHA3_256_DIGEST_SIZE)
#define SHA3_384_DIGEST_SIZE (384 / 8)
#define SHA3_384_BLOCK_SIZE (200 - 2 * SHA3_384_DIGEST_SIZE)
#define SHA3_512_DIGEST_SIZE (512 / 8)
#define SHA3_512_BLOCK_SIZE (200 - 2 * SHA3_512_DIGEST_SIZE)

/* Lane (x, y) of the state is st[x + 5y]; fewer than rsiz bytes wait in
 * buf. */
struct sha3_state {
	u64 st[25];
	unsigned int rsiz;
	unsigned int rsizw;
	unsigned int partial;
	u8 buf[SHA3_224_BLOCK_SIZE];
};
static_assert(sizeof(struct sha3_state) == 360);

struct shash_desc;

extern "C" {
int crypto_sha3_init(struct shash_desc *desc);
int crypto_sha3_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha3_final(struct shash_desc *desc, u8 *out);
void keccakf_round(u64 st[25]);
}
