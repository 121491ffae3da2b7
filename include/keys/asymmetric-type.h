/* Identifiers of asymmetric keys: byte strings compared as they are, in
 * the three positions a certificate fills (serial and issuer, subject key
 * identifier, subject name). */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>

/* The bytes follow len in the same allocation, so sizeof covers only the two-byte length: a
   20-byte identifier needs 22 bytes. There is no terminator, so len alone marks the end. */
struct asymmetric_key_id {
	unsigned short len;
	unsigned char data[];
};

struct asymmetric_key_ids {
	void *id[3];
};

/* The u8 base keeps each value within the 8-bit op field of kernel_pkey_params. */
enum kernel_pkey_operation : u8 {
	kernel_pkey_encrypt,
	kernel_pkey_decrypt,
	kernel_pkey_sign,
	kernel_pkey_verify,
};

/* The arguments of a public-key operation. */
struct kernel_pkey_params {
	struct key *key;
	const char *encoding;
	const char *hash_algo;
	char *info;
	u32 in_len;
	/* Both lengths occupy the same four bytes, so storing one overwrites the other; which one is
	   meant depends on the operation. */
	union {
		u32 out_len;
		u32 in2_len;
	};
	enum kernel_pkey_operation op : 8;
};

/* What a key can do and how large its inputs and outputs may be. */
struct kernel_pkey_query {
	u32 supported_ops;
	u32 key_size;
	/* These four limits are 16 bits wide, unlike key_size, so none can express more than 65535. */
	u16 max_data_size;
	u16 max_sig_size;
	u16 max_enc_size;
	u16 max_dec_size;
};

/* Slot numbers 0 to 3 in a key's payload; reordering them would change which slot existing code
   reads. */
enum asymmetric_payload_bits {
	asym_crypto,
	asym_subtype,
	asym_key_ids,
	asym_auth,
};

struct key;
struct key_type;
struct seq_file;
struct public_key_signature;
struct key_preparsed_payload;
struct module;

/* What a key's payload slots hold, and the operations of its kind. */
struct asymmetric_key_subtype {
	struct module *owner;
	const char *name;
	unsigned short name_len;
	void (*describe)(const struct key *key, struct seq_file *m);
	/* Gets the two payload pointers rather than the key, so it must free what they own without
	   consulting the other slots. */
	void (*destroy)(void *payload_crypto, void *payload_auth);
	int (*query)(const struct kernel_pkey_params *params, struct kernel_pkey_query *info);
	int (*eds_op)(struct kernel_pkey_params *params, const void *in, void *out);
	int (*verify_signature)(const struct key *key, const struct public_key_signature *sig);
};

/* A format the key type can read. */
struct asymmetric_key_parser {
	/* The node is embedded, so the parser must stay in memory for as long as it is on a list. */
	struct list_head link;
	struct module *owner;
	const char *name;
	int (*parse)(struct key_preparsed_payload *prep);
};

extern "C" {
extern struct key_type key_type_asymmetric;
int register_asymmetric_key_parser(struct asymmetric_key_parser *parser);
void unregister_asymmetric_key_parser(struct asymmetric_key_parser *parser);
struct key *find_asymmetric_key(struct key *keyring, const struct asymmetric_key_id *id_0,
				const struct asymmetric_key_id *id_1, const struct asymmetric_key_id *id_2,
				bool partial);
int verify_signature(const struct key *key, const struct public_key_signature *sig);
int query_asymmetric_key(const struct kernel_pkey_params *params, struct kernel_pkey_query *info);
int asymmetric_key_eds_op(struct kernel_pkey_params *params, const void *in, void *out);
int encrypt_blob(struct kernel_pkey_params *params, const void *data, void *enc);
int decrypt_blob(struct kernel_pkey_params *params, const void *enc, void *data);
int create_signature(struct kernel_pkey_params *params, const void *data, void *enc);

union key_payload;
/* This and the next two restrictions share one signature, so a single function pointer type can
   hold any of them. */
int restrict_link_by_ca(struct key *dest_keyring, const struct key_type *type, const union key_payload *payload,
			struct key *trust_keyring);
int restrict_link_by_key_or_keyring(struct key *dest_keyring, const struct key_type *type,
				    const union key_payload *payload, struct key *trusted);
int restrict_link_by_key_or_keyring_chain(struct key *dest_keyring, const struct key_type *type,
					  const union key_payload *payload, struct key *trusted);

/* Each part carries its own length, so either may contain zero bytes; the result's len holds at
   most 65535. */
struct asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1, const void *val_2,
						     size_t len_2);
bool asymmetric_key_id_same(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2);
bool asymmetric_key_id_partial(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2);
struct asymmetric_key_id *asymmetric_key_hex_to_key_id(const char *id);
/* The caller supplies match_id and must reserve room behind it for the decoded bytes: 40 hex
   digits make 20 bytes. */
int __asymmetric_key_hex_to_key_id(const char *id, struct asymmetric_key_id *match_id, size_t hexlen);
}
