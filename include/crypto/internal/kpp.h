/* What key-agreement implementations and templates see. */
#pragma once

#include <crypto/algapi.h>
#include <crypto/kpp.h>

/* Supports key-agreement templates: head pads s.base to the offset of kpp_alg's base, so one
   object serves as algorithm and instance, while a spawn leads to the underlying algorithm and to
   transforms made from it. */
struct kpp_instance {
	void (*free)(struct kpp_instance *inst);
	union {
		struct {
			char head[offsetof(struct kpp_alg, base)];
			struct crypto_instance base;
		} s;
		struct kpp_alg alg;
	};
};

struct crypto_kpp_spawn {
	struct crypto_spawn base;
};

extern "C" {
int crypto_register_kpp(struct kpp_alg *alg);
void crypto_unregister_kpp(struct kpp_alg *alg);
int kpp_register_instance(struct crypto_template *tmpl, struct kpp_instance *inst);
int crypto_grab_kpp(struct crypto_kpp_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		    u32 mask);
}

static inline void *kpp_tfm_ctx(struct crypto_kpp *tfm) { return crypto_tfm_ctx(&tfm->base); }

/* Callers size their requests by this value, so set it while the transform is being initialised. */
static inline void kpp_set_reqsize(struct crypto_kpp *kpp, unsigned int reqsize) { kpp->reqsize = reqsize; }

static inline struct crypto_instance *kpp_crypto_instance(struct kpp_instance *inst) { return &inst->s.base; }

static inline struct kpp_alg *crypto_spawn_kpp_alg(struct crypto_kpp_spawn *spawn)
{
	/* Steps from the generic algorithm out to its kpp_alg, so the spawn must already have been
	   grabbed. */
	return container_of(crypto_spawn_alg_ptr(&spawn->base), struct kpp_alg, base);
}

static inline struct crypto_kpp *crypto_spawn_kpp(struct crypto_kpp_spawn *spawn)
{
	return (struct crypto_kpp *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_drop_kpp(struct crypto_kpp_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
