/* Verifying signed data against the system's trusted keys, and the
 * blacklist of hashes. */
#pragma once

#include <korvu/types.h>

struct key;
struct key_type;
struct pkcs7_message;
union key_payload;

/* Which keys to trust. */
#define VERIFY_USE_SECONDARY_KEYRING ((struct key *)1UL)
#define VERIFY_USE_PLATFORM_KEYRING ((struct key *)2UL)

/* What the key is used for. */
enum key_being_used_for {
	VERIFYING_MODULE_SIGNATURE = 0,
	VERIFYING_FIRMWARE_SIGNATURE = 1,
	VERIFYING_KEXEC_PE_SIGNATURE = 2,
	VERIFYING_KEY_SIGNATURE = 3,
	VERIFYING_KEY_SELF_SIGNATURE = 4,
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
/* The same over a message already parsed, which the caller frees. */
int verify_pkcs7_message_sig(const void *data, size_t len, struct pkcs7_message *pkcs7, struct key *trusted_keys,
			     enum key_being_used_for usage,
			     int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen),
			     void *ctx);
/* -EKEYREJECTED when the hash is blacklisted, else 0. */
int is_hash_blacklisted(const u8 *hash, size_t hash_len, enum blacklist_hash_type type);
/* -EPERM when the binary's hash is blacklisted, else 0. */
int is_binary_blacklisted(const u8 *hash, size_t hash_len);
/* Start-up only: adds an entry to the blacklist. */
int mark_hash_blacklisted(const u8 *hash, size_t hash_len, enum blacklist_hash_type hash_type);
int mark_raw_hash_blacklisted(const char *hash);
int blacklist_vet_description(const char *desc);

/* The system keyrings, set once at start-up. */
extern struct key *builtin_trusted_keys;
extern struct key *secondary_trusted_keys;
extern struct key *platform_trusted_keys;
extern struct key *machine_trusted_keys;
extern struct key *blacklist_keyring;
void set_platform_trusted_keys(struct key *keyring);
void set_machine_trusted_keys(struct key *keyring);
int load_module_cert(struct key *keyring);
/* Start-up only: a certificate into the secondary keyring. */
void add_to_secondary_keyring(const char *source, const void *data, size_t len);

/* The DER certificates built into the image, back to back. */
extern const u8 system_certificate_list[];
extern const unsigned long system_certificate_list_size;

/* Link restrictions of the trusted keyrings. */
int restrict_link_by_builtin_trusted(struct key *dest_keyring, const struct key_type *type,
				     const union key_payload *payload, struct key *restriction_key);
int restrict_link_by_builtin_and_secondary_trusted(struct key *dest_keyring, const struct key_type *type,
						   const union key_payload *payload, struct key *restriction_key);
int restrict_link_by_builtin_secondary_and_machine(struct key *dest_keyring, const struct key_type *type,
						   const union key_payload *payload, struct key *restriction_key);
int restrict_link_by_digsig_builtin(struct key *dest_keyring, const struct key_type *type,
				    const union key_payload *payload, struct key *restriction_key);
int restrict_link_by_digsig_builtin_and_secondary(struct key *dest_keyring, const struct key_type *type,
						  const union key_payload *payload, struct key *restriction_key);

/* Whether the new key's certificate is signed by a key of trust_keyring
 * (the asymmetric key code). */
int restrict_link_by_signature(struct key *dest_keyring, const struct key_type *type,
			       const union key_payload *payload, struct key *trust_keyring);
int restrict_link_by_digsig(struct key *dest_keyring, const struct key_type *type,
			    const union key_payload *payload, struct key *trust_keyring);
}
