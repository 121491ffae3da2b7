/* The "encrypted" key type: a symmetric secret generated in the kernel or
 * loaded from a blob sealed under a master key, and never shown in the
 * clear. Its payload record and the password token of the "ecryptfs"
 * format are what kernel users of such keys read. */
#pragma once

#include <korvu/key.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct encrypted_key_payload {
	struct rcu_head rcu;
	char *format;
	char *master_desc;
	char *datalen;
	u8 *iv;
	u8 *encrypted_data;
	unsigned short datablob_len;
	unsigned short decrypted_datalen;
	unsigned short payload_datalen;
	unsigned short encrypted_key_format;
	u8 *decrypted_data;
	u8 payload_data[];
};

/* The password authentication token of a stacked encrypting file system,
 * 740 bytes, whose session-key-encryption key is the secret. */
#define ECRYPTFS_PASSWORD_SIG_SIZE 16
#define ECRYPTFS_MAX_KEY_BYTES 64
#define ECRYPTFS_MAX_ENCRYPTED_KEY_BYTES 512
#define ECRYPTFS_SALT_SIZE 8
#define ECRYPTFS_PASSWORD 0
#define ECRYPTFS_PERSISTENT_PASSWORD 0x01
#define ECRYPTFS_SESSION_KEY_ENCRYPTION_KEY_SET 0x02
#define PGP_DIGEST_ALGO_SHA512 10

struct ecryptfs_session_key {
	u32 flags;
	u32 encrypted_key_size;
	u32 decrypted_key_size;
	u8 encrypted_key[ECRYPTFS_MAX_ENCRYPTED_KEY_BYTES];
	u8 decrypted_key[ECRYPTFS_MAX_KEY_BYTES];
};

struct ecryptfs_password {
	u32 password_bytes;
	s32 hash_algo;
	u32 hash_iterations;
	u32 session_key_encryption_key_bytes;
	u32 flags;
	u8 session_key_encryption_key[ECRYPTFS_MAX_KEY_BYTES];
	u8 signature[ECRYPTFS_PASSWORD_SIG_SIZE + 1];
	u8 salt[ECRYPTFS_SALT_SIZE];
};

struct ecryptfs_auth_tok {
	u16 version;
	u16 token_type;
	u32 flags;
	struct ecryptfs_session_key session_key;
	u8 reserved[32];
	union {
		struct ecryptfs_password password;
	} token;
};

static_assert(sizeof(struct ecryptfs_auth_tok) == 740);
static_assert(__builtin_offsetof(struct ecryptfs_auth_tok, token.password.flags) == 644);
static_assert(__builtin_offsetof(struct ecryptfs_auth_tok, token.password.signature) == 712);
static_assert(__builtin_offsetof(struct ecryptfs_auth_tok, token.password.salt) == 729);

extern "C" {
extern struct key_type key_type_encrypted;

void ecryptfs_get_versions(int *major, int *minor, int *file_version);
u8 *ecryptfs_get_auth_tok_key(struct ecryptfs_auth_tok *auth_tok);
int ecryptfs_fill_auth_tok(struct ecryptfs_auth_tok *auth_tok, const char *key_desc);

/* The type's operations, registered at start-up by init_encrypted. */
int encrypted_instantiate(struct key *key, struct key_preparsed_payload *prep);
int encrypted_update(struct key *key, struct key_preparsed_payload *prep);
long encrypted_read(const struct key *key, char *buffer, size_t buflen);
void encrypted_destroy(struct key *key);
int init_encrypted(void);
void cleanup_encrypted(void);
}

/* Caller holds the key's semaphore. */
static inline struct encrypted_key_payload *encrypted_key_payload_locked(const struct key *key)
{
	return (struct encrypted_key_payload *)dereference_key_locked(key);
}
