/* What public-key cipher implementations and templates see. */
#pragma once

#include <crypto/akcipher.h>
#include <crypto/algapi.h>

/* Overlays a generic crypto_instance on the base of an akcipher_alg, using head as filler up to
   that offset, so that a template can fill in alg and pass the same object on as an instance. */
struct akcipher_instance {
	void (*free)(struct akcipher_instance *inst);
	union {
		struct {
			char head[offsetof(struct akcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct akcipher_alg alg;
	};
};

struct crypto_akcipher_spawn {
	struct crypto_spawn base;
};

extern "C" {
int crypto_register_akcipher(struct akcipher_alg *alg);
void crypto_unregister_akcipher(struct akcipher_alg *alg);
int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst);
int crypto_grab_akcipher(struct crypto_akcipher_spawn *spawn, struct crypto_instance *inst, const char *name,
			 u32 type, u32 mask);
int crypto_akcipher_init_tfm(struct crypto_tfm *tfm);
int crypto_sig_init_tfm(struct crypto_tfm *tfm);
}

static inline void *akcipher_tfm_ctx(struct crypto_akcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }

/* Must be set before callers allocate requests, because the value tells them how much context to
   reserve. */
static inline void akcipher_set_reqsize(struct crypto_akcipher *akcipher, unsigned int reqsize)
{
	akcipher->reqsize = reqsize;
}

static inline struct crypto_instance *akcipher_crypto_instance(struct akcipher_instance *inst)
{
	return &inst->s.base;
}

/* Reports err through the caller's callback, which may free the request, so this should be the
   last use of it. */
static inline void akcipher_request_complete(struct akcipher_request *req, int err)
{
	req->base.complete(req->base.data, err);
}
