/* Finite-field Diffie-Hellman: the packed secret a "dh" transform takes
 * (a header, then private key, prime and generator as big-endian bytes)
 * and its encoder and decoder. */
#pragma once

#include <korvu/types.h>

enum {
	CRYPTO_KPP_SECRET_TYPE_UNKNOWN,
	CRYPTO_KPP_SECRET_TYPE_DH,
	CRYPTO_KPP_SECRET_TYPE_ECDH,
};

struct kpp_secret {
	unsigned short type;
	unsigned short len;
};

/* Unpacked parameters: the pointers point into the packed buffer. */
struct dh {
	const void *key;
	const void *p;
	const void *g;
	unsigned int key_size;
	unsigned int p_size;
	unsigned int g_size;
};

extern "C" {
unsigned int crypto_dh_key_len(const struct dh *params);
int crypto_dh_encode_key(char *buf, unsigned int len, const struct dh *params);
int crypto_dh_decode_key(const char *buf, unsigned int len, struct dh *params);
/* The header and size checks alone, without the checks on p and g. */
int __crypto_dh_decode_key(const char *buf, unsigned int len, struct dh *params);

/* The safe-prime group templates' instance makers. */
struct crypto_template;
struct rtattr;
int dh_ffdhe2048_create(struct crypto_template *tmpl, struct rtattr **tb);
int dh_ffdhe3072_create(struct crypto_template *tmpl, struct rtattr **tb);
int dh_ffdhe4096_create(struct crypto_template *tmpl, struct rtattr **tb);
int dh_ffdhe6144_create(struct crypto_template *tmpl, struct rtattr **tb);
int dh_ffdhe8192_create(struct crypto_template *tmpl, struct rtattr **tb);
}
