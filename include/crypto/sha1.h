/* SHA-1: the bare block function that callers drive themselves, and the
 * operations of the "sha1" hash. */
#pragma once

#include <korvu/types.h>

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define SHA1_DIGEST_WORDS (SHA1_DIGEST_SIZE / 4)
#define SHA1_WORKSPACE_WORDS 16

#define SHA1_H0 0x67452301UL
#define SHA1_H1 0xefcdab89UL
#define SHA1_H2 0x98badcfeUL
#define SHA1_H3 0x10325476UL
#define SHA1_H4 0xc3d2e1f0UL

/* Exactly count % 64 message bytes wait in buffer. */
struct sha1_state {
	u32 state[SHA1_DIGEST_WORDS];
	u64 count;
	u8 buffer[SHA1_BLOCK_SIZE];
};
static_assert(sizeof(struct sha1_state) == 96);

struct shash_desc;

extern "C" {
extern const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE];

void sha1_init(u32 *buf);
/* Compresses one block into digest with array as the message schedule;
 * the caller wipes array when done. */
void sha1_transform(u32 *digest, const char *data, u32 *array);

/* The shash operations; the descriptor's context is one sha1_state. */
int sha1_base_init(struct shash_desc *desc);
int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int sha1_final(struct shash_desc *desc, u8 *out);
int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
}
