/* The compact RSA signature format checked against "user" keys: a 16-byte
 * header naming the key by a 64-bit identifier, then the signature as a
 * bit-count-prefixed integer; the key's payload is a 7-byte header and
 * the modulus and exponent in the same form. */
#pragma once

#include <korvu/types.h>

struct key;

enum pubkey_algo {
	PUBKEY_ALGO_RSA,
	PUBKEY_ALGO_MAX,
};

struct pubkey_hdr {
	u8 version;
	u32 timestamp;
	u8 algo;
	u8 nmpi;
	char mpi[];
} __packed;

struct signature_hdr {
	u8 version;
	u32 timestamp;
	u8 algo;
	u8 hash;
	u8 keyid[8];
	u8 nmpi;
	char mpi[];
} __packed;

static_assert(sizeof(struct pubkey_hdr) == 7);
static_assert(sizeof(struct signature_hdr) == 16);

extern "C" {
int digsig_verify(struct key *keyring, const char *sig, int siglen, const char *data, int datalen);
int digsig_init(void);
void digsig_cleanup(void);
}
