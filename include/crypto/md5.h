/* MD5: the state of the "md5" hash and its operations. */
#pragma once

#include <korvu/types.h>

#define MD5_DIGEST_SIZE 16
#define MD5_HMAC_BLOCK_SIZE 64
#define MD5_BLOCK_WORDS 16
#define MD5_HASH_WORDS 4

#define MD5_H0 0x67452301UL
#define MD5_H1 0xefcdab89UL
#define MD5_H2 0x98badcfeUL
#define MD5_H3 0x10325476UL

/* block holds the pending bytes of the current 64-byte block, in order. */
struct md5_state {
	u32 hash[MD5_HASH_WORDS];
	u32 block[MD5_BLOCK_WORDS];
	u64 byte_count;
};
static_assert(sizeof(struct md5_state) == 88);

struct shash_desc;

extern "C" {
extern const u8 md5_zero_message_hash[MD5_DIGEST_SIZE];

int md5_init(struct shash_desc *desc);
int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int md5_final(struct shash_desc *desc, u8 *out);
int md5_export(struct shash_desc *desc, void *out);
int md5_import(struct shash_desc *desc, const void *in);
void md5_transform(u32 *hash, const u32 *in);
}
