/* The key material of a public key and a signature over a digest, as the
 * certificate and message parsers build them, and the one signature check
 * they all end in. */
#pragma once

#include <keys/asymmetric-type.h>
#include <korvu/oid_registry.h>

struct public_key {
	void *key;
	u32 keylen;
	enum OID algo;
	void *params;
	u32 paramlen;
	bool key_is_private;
	const char *id_type;
	const char *pkey_algo;
	unsigned long key_eflags;
};

/* Bits of key_eflags. */
#define KEY_EFLAG_CA 0
#define KEY_EFLAG_DIGITALSIG 1
#define KEY_EFLAG_KEYCERTSIGN 2

struct public_key_signature {
	struct asymmetric_key_id *auth_ids[3];
	u8 *s;
	u8 *digest;
	u32 s_size;
	u32 digest_size;
	const char *pkey_algo;
	const char *hash_algo;
	const char *encoding;
};

extern "C" {
void public_key_free(struct public_key *key);
void public_key_signature_free(struct public_key_signature *sig);
int public_key_verify_signature(const struct public_key *pkey, const struct public_key_signature *sig);
extern struct asymmetric_key_subtype public_key_subtype;
}
