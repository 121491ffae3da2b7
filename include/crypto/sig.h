/* The signature front end: synchronous operations on flat buffers over
 * a wrapped public-key cipher transform of the same algorithm. */
#pragma once

#include <korvu/crypto.h>

struct crypto_sig {
	struct crypto_tfm base;
};

extern "C" {
extern const struct crypto_type crypto_sig_type;

struct crypto_sig *crypto_alloc_sig(const char *alg_name, u32 type, u32 mask);
int crypto_sig_maxsize(struct crypto_sig *tfm);
int crypto_sig_set_pubkey(struct crypto_sig *tfm, const void *key, unsigned int keylen);
int crypto_sig_set_privkey(struct crypto_sig *tfm, const void *key, unsigned int keylen);
int crypto_sig_sign(struct crypto_sig *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen);
int crypto_sig_verify(struct crypto_sig *tfm, const void *src, unsigned int slen, const void *digest,
		      unsigned int dlen);
}

static inline struct crypto_tfm *crypto_sig_tfm(struct crypto_sig *tfm) { return &tfm->base; }

static inline void crypto_free_sig(struct crypto_sig *tfm) { crypto_destroy_tfm(tfm, crypto_sig_tfm(tfm)); }
