/* File verity: a read-only file whose contents are checked against a
 * Merkle tree, known by the digest of its descriptor. */
#pragma once

#include <crypto/hash_info.h>
#include <korvu/types.h>

struct inode;

/* The largest file digest. */
#define FS_VERITY_MAX_DIGEST_SIZE 64

extern "C" {
/* Copies the file's verity digest into raw_digest and returns its size,
 * with its verity algorithm number in *alg and the kernel's identifier of
 * that hash in *halg (either may be NULL); 0 for an inode without verity. */
int fsverity_get_digest(struct inode *inode, u8 raw_digest[FS_VERITY_MAX_DIGEST_SIZE], u8 *alg,
			enum hash_algo *halg);
}
