/* What hash implementations and hash templates see: registration, the
 * instance and spawn records, and the scatterlist walk. */
#pragma once

#include <crypto/algapi.h>
#include <crypto/hash.h>

/* Supports code that implements hashes or builds them from others. An instance record overlays a
   generic crypto_instance on the algorithm's base, and a spawn ties an instance to the algorithm
   beneath it, from which the transforms are later created. For data, a walk presents a request's
   scatterlist as a run of mapped pieces, and the shash_ahash functions join the two interfaces by
   feeding an asynchronous request to a synchronous descriptor. */
struct page;

/* Filled by crypto_hash_walk_first. After hashing each piece the caller passes its status to
   crypto_hash_walk_done, which moves the walk on, so data must not be used past that call. */
struct crypto_hash_walk {
	char *data; /* the current piece */
	unsigned int offset; /* of the piece in its page */
	unsigned int flags; /* the request's */
	struct page *pg;
	unsigned int entrylen; /* left in the current entry after this piece */
	unsigned int total; /* left after the current entry */
	struct scatterlist *sg;
};

struct shash_instance {
	void (*free)(struct shash_instance *inst);
	union {
		struct {
			/* Filler as long as the part of shash_alg before base, which makes s.base and alg.base
			   start at the same address. Computing it with offsetof keeps the overlay right when
			   operations are added to shash_alg. */
			char head[offsetof(struct shash_alg, base)];
			struct crypto_instance base;
		} s;
		struct shash_alg alg;
	};
};

struct ahash_instance {
	void (*free)(struct ahash_instance *inst);
	union {
		struct {
			/* The path is halg.base here because ahash_alg has no unnamed view of the common
			   fields. */
			char head[offsetof(struct ahash_alg, halg.base)];
			struct crypto_instance base;
		} s;
		struct ahash_alg alg;
	};
};

struct crypto_shash_spawn {
	struct crypto_spawn base;
};

struct crypto_ahash_spawn {
	struct crypto_spawn base;
};

extern "C" {
int crypto_register_shash(struct shash_alg *alg);
void crypto_unregister_shash(struct shash_alg *alg);
int crypto_register_shashes(struct shash_alg *algs, int count);
void crypto_unregister_shashes(struct shash_alg *algs, int count);
int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst);
void shash_free_singlespawn_instance(struct shash_instance *inst);
int crypto_grab_shash(struct crypto_shash_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask);

int crypto_register_ahash(struct ahash_alg *alg);
void crypto_unregister_ahash(struct ahash_alg *alg);
int crypto_register_ahashes(struct ahash_alg *algs, int count);
void crypto_unregister_ahashes(struct ahash_alg *algs, int count);
int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst);
int crypto_grab_ahash(struct crypto_ahash_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask);

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);

bool crypto_shash_alg_has_setkey(struct shash_alg *alg);
bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg);
}

/* True only if the algorithm takes a key and does not mark it optional. One without setkey gives
   false, as does one with setkey and CRYPTO_ALG_OPTIONAL_KEY; setkey without that flag gives true. */
static inline bool crypto_shash_alg_needs_key(struct shash_alg *alg)
{
	return crypto_shash_alg_has_setkey(alg) && !(alg->base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY);
}

static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }

static inline struct crypto_instance *shash_crypto_instance(struct shash_instance *inst) { return &inst->s.base; }
static inline struct crypto_instance *ahash_crypto_instance(struct ahash_instance *inst) { return &inst->s.base; }

/* The instance passed in must be the one inside a shash_instance, as the conversion is unchecked. */
static inline struct shash_instance *shash_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct shash_instance, s.base);
}

static inline struct ahash_instance *ahash_instance(struct crypto_instance *inst)
{
	return container_of(inst, struct ahash_instance, s.base);
}

/* Meaningful only for a transform whose algorithm came from a template; a plainly registered
   shash_alg has no instance around it. */
static inline struct shash_instance *shash_alg_instance(struct crypto_shash *shash)
{
	return shash_instance(crypto_tfm_alg_instance(&shash->base));
}

static inline void *shash_instance_ctx(struct shash_instance *inst)
{
	return crypto_instance_ctx(shash_crypto_instance(inst));
}

static inline void *ahash_instance_ctx(struct ahash_instance *inst)
{
	return crypto_instance_ctx(ahash_crypto_instance(inst));
}

static inline struct shash_alg *crypto_spawn_shash_alg(struct crypto_shash_spawn *spawn)
{
	return __crypto_shash_alg(spawn->base.alg);
}

static inline struct crypto_shash *crypto_spawn_shash(struct crypto_shash_spawn *spawn)
{
	/* The cast relies on crypto_spawn_tfm2 returning the start of the crypto_shash. The embedded
	   crypto_tfm would be the wrong address, because descsize comes before base. */
	return (struct crypto_shash *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_drop_shash(struct crypto_shash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline void crypto_drop_ahash(struct crypto_ahash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }

/* Returns the same address as ahash_request_ctx, adding no alignment beyond that of the context
   array. */
static inline void *ahash_request_ctx_dma(struct ahash_request *req) { return ahash_request_ctx(req); }

/* The callback may free or reuse the request, so read what is still needed from it beforehand. */
static inline void ahash_request_complete(struct ahash_request *req, int err) { req->base.complete(req->base.data, err); }

static inline u32 ahash_request_flags(struct ahash_request *req) { return req->base.flags; }
