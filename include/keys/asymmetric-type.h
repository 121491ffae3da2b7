/* Identifiers of asymmetric keys: byte strings compared as they are, in
 * the three positions a certificate fills (serial and issuer, subject key
 * identifier, subject name). */
#pragma once

#include <korvu/types.h>

struct asymmetric_key_id {
	unsigned short len;
	unsigned char data[];
};

struct asymmetric_key_ids {
	void *id[3];
};

enum asymmetric_payload_bits {
	asym_crypto,
	asym_subtype,
	asym_key_ids,
	asym_auth,
};

extern "C" {
struct asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1, const void *val_2,
						     size_t len_2);
bool asymmetric_key_id_same(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2);
bool asymmetric_key_id_partial(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2);
struct asymmetric_key_id *asymmetric_key_hex_to_key_id(const char *id);
int __asymmetric_key_hex_to_key_id(const char *id, struct asymmetric_key_id *match_id, size_t hexlen);
}
