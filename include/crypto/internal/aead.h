/* What AEAD implementations and templates see: registration, instances
 * and spawns. */
#pragma once

#include <crypto/aead.h>
#include <crypto/algapi.h>

/* Lets a template build an AEAD algorithm as an instance: head spans the part of aead_alg before
   base, so s.base overlays alg.base, and the inline helpers use that overlay to reach the generic
   instance and its private context. */
struct aead_instance {
	void (*free)(struct aead_instance *inst);
	union {
		struct {
			char head[offsetof(struct aead_alg, base)];
			struct crypto_instance base;
		} s;
		struct aead_alg alg;
	};
};

struct crypto_aead_spawn {
	struct crypto_spawn base;
};

extern "C" {
int crypto_register_aead(struct aead_alg *alg);
void crypto_unregister_aead(struct aead_alg *alg);
int crypto_register_aeads(struct aead_alg *algs, int count);
void crypto_unregister_aeads(struct aead_alg *algs, int count);
int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst);
int crypto_grab_aead(struct crypto_aead_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		     u32 mask);
}

static inline void *crypto_aead_ctx(struct crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }

static inline struct crypto_instance *aead_crypto_instance(struct aead_instance *inst) { return &inst->s.base; }

static inline void *aead_instance_ctx(struct aead_instance *inst)
{
	return crypto_instance_ctx(aead_crypto_instance(inst));
}

/* Sets the context size to reserve per request, so it belongs in transform setup, before a caller
   sizes any request from it. */
static inline void crypto_aead_set_reqsize(struct crypto_aead *aead, unsigned int reqsize)
{
	aead->reqsize = reqsize;
}
