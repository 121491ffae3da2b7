/* Verifying signed data against the system's trusted keys, and the
 * blacklist of hashes. */
#pragma once

#include <korvu/types.h>

struct key;

/* Which keys to trust. */
#define VERIFY_USE_SECONDARY_KEYRING ((struct key *)1UL)
#define VERIFY_USE_PLATFORM_KEYRING ((struct key *)2UL)

/* What the key is used for. */
enum key_being_used_for {
	VERIFYING_MODULE_SIGNATURE = 0,
	VERIFYING_UNSPECIFIED_SIGNATURE = 5,
};

/* Kinds of blacklisted hash. */
enum blacklist_hash_type {
	BLACKLIST_HASH_X509_TBS = 1,
	BLACKLIST_HASH_BINARY = 2,
};

extern "C" {
/* 0 when the detached PKCS#7 message signs the data with a trusted key;
 * -ENOKEY when no such key is there, -ENOPKG for an algorithm this system
 * lacks, another error for a bad message or signature. */
int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7, size_t pkcs7_len,
			   struct key *trusted_keys, enum key_being_used_for usage,
			   int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen), void *ctx);
/* -EKEYREJECTED when the hash is blacklisted, else 0. */
int is_hash_blacklisted(const u8 *hash, size_t hash_len, enum blacklist_hash_type type);
}
