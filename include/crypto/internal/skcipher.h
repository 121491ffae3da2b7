/* What symmetric-cipher implementations and templates see: registration,
 * instances and spawns, and the walk that steps through a request. */
#pragma once

#include <crypto/algapi.h>
#include <crypto/internal/cipher.h>
#include <crypto/scatterwalk.h>
#include <crypto/skcipher.h>
#include <korvu/list.h>

/* Gives cipher implementations and templates their shared structures and the conversions between
   them. A template instance overlays a generic crypto_instance on the algorithm it offers, so one
   object can be handled through either view. A spawn leads to the underlying algorithm: it is
   grabbed for an instance, then read for the algorithm or used to make a transform, and finally
   dropped. The _simple helpers shorten this path for instances whose context begins with a single
   spawn. */
struct aead_request;
struct rtattr;

struct skcipher_instance {
	void (*free)(struct skcipher_instance *inst);
	union {
		struct {
			/* Padding as long as the part of skcipher_alg that precedes base, which puts s.base at
			   the same address as alg.base. A member added to skcipher_alg moves both together
			   because the length comes from offsetof. */
			char head[offsetof(struct skcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct skcipher_alg alg;
	};
};

struct lskcipher_instance {
	void (*free)(struct lskcipher_instance *inst);
	union {
		struct {
			/* The offset goes through co because lskcipher_alg has no base member of its own. */
			char head[offsetof(struct lskcipher_alg, co.base)];
			struct crypto_instance base;
		} s;
		struct lskcipher_alg alg;
	};
};

struct crypto_skcipher_spawn {
	struct crypto_spawn base;
};

struct crypto_lskcipher_spawn {
	struct crypto_spawn base;
};

/* The context of a template instance built on one single-block cipher. */
struct skcipher_ctx_simple {
	struct crypto_cipher *cipher;
};

#define SKCIPHER_WALK_PHYS 1
#define SKCIPHER_WALK_SLOW 2
#define SKCIPHER_WALK_COPY 4
#define SKCIPHER_WALK_DIFF 8
#define SKCIPHER_WALK_SLEEP 16

struct skcipher_walk {
	/* phys and virt share storage, so phys.offset and virt.addr cannot both be valid at once. src
	   and dst each have their own copy of this union. */
	union {
		struct {
			struct page *page;
			unsigned long offset;
		} phys;
		struct {
			struct page *page;
			void *addr;
		} virt;
	} src, dst;

	struct scatter_walk in;
	unsigned int nbytes;

	struct scatter_walk out;
	unsigned int total;

	struct list_head buffers;

	u8 *page;
	u8 *buffer;
	u8 *oiv;
	void *iv;

	unsigned int ivsize;

	int flags;
	unsigned int blocksize;
	unsigned int stride;
	unsigned int alignmask;
};

extern "C" {
int crypto_register_skcipher(struct skcipher_alg *alg);
void crypto_unregister_skcipher(struct skcipher_alg *alg);
int crypto_register_skciphers(struct skcipher_alg *algs, int count);
void crypto_unregister_skciphers(struct skcipher_alg *algs, int count);
int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst);
int skcipher_prepare_alg_common(struct skcipher_alg_common *alg);
struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template *tmpl, struct rtattr **tb);
int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, struct crypto_instance *inst, const char *name,
			 u32 type, u32 mask);

int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic);
int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req);
int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_done(struct skcipher_walk *walk, int err);
void skcipher_walk_complete(struct skcipher_walk *walk, int err);

int crypto_register_lskcipher(struct lskcipher_alg *alg);
void crypto_unregister_lskcipher(struct lskcipher_alg *alg);
int crypto_register_lskciphers(struct lskcipher_alg *algs, int count);
void crypto_unregister_lskciphers(struct lskcipher_alg *algs, int count);
int lskcipher_register_instance(struct crypto_template *tmpl, struct lskcipher_instance *inst);
struct lskcipher_instance *lskcipher_alloc_instance_simple(struct crypto_template *tmpl, struct rtattr **tb);
int crypto_grab_lskcipher(struct crypto_lskcipher_spawn *spawn, struct crypto_instance *inst, const char *name,
			  u32 type, u32 mask);

/* The templates of the block-cipher modes and their operations. */
int crypto_ecb_create(struct crypto_template *tmpl, struct rtattr **tb);
int crypto_cbc_create(struct crypto_template *tmpl, struct rtattr **tb);
int crypto_ctr_create(struct crypto_template *tmpl, struct rtattr **tb);
int crypto_rfc3686_create(struct crypto_template *tmpl, struct rtattr **tb);
/* This and the next three share the signature of the encrypt and decrypt hooks in lskcipher_alg,
   so they can be installed there without a wrapper. */
int crypto_ecb_encrypt2(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv, u32 flags);
int crypto_ecb_decrypt2(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv, u32 flags);
int crypto_cbc_encrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv, u32 flags);
int crypto_cbc_decrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv, u32 flags);
/* CTR and RFC 3686 work on a scatterlist request, in contrast to the flat-buffer ECB and CBC
   operations above. */
int crypto_ctr_crypt(struct skcipher_request *req);
int crypto_rfc3686_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen);
int crypto_rfc3686_crypt(struct skcipher_request *req);
int crypto_rfc3686_init_tfm(struct crypto_skcipher *tfm);
void crypto_rfc3686_exit_tfm(struct crypto_skcipher *tfm);
void crypto_rfc3686_free(struct skcipher_instance *inst);

int crypto_init_lskcipher_ops_sg(struct crypto_tfm *tfm);
int crypto_lskcipher_encrypt_sg(struct skcipher_request *req);
int crypto_lskcipher_decrypt_sg(struct skcipher_request *req);
}

static inline void *crypto_skcipher_ctx(struct crypto_skcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *crypto_lskcipher_ctx(struct crypto_lskcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }

static inline struct crypto_instance *skcipher_crypto_instance(struct skcipher_instance *inst)
{
	return &inst->s.base;
}

static inline struct crypto_instance *lskcipher_crypto_instance(struct lskcipher_instance *inst)
{
	return &inst->s.base;
}

static inline struct skcipher_instance *skcipher_alg_instance(struct crypto_skcipher *skcipher)
{
	/* Steps back from s.base to the start of the instance, past head and the free pointer. The
	   transform must come from a template instance; a plain registered algorithm has no
	   skcipher_instance around it. */
	return container_of(crypto_tfm_alg_instance(&skcipher->base), struct skcipher_instance, s.base);
}

static inline struct lskcipher_instance *lskcipher_alg_instance(struct crypto_lskcipher *lskcipher)
{
	return container_of(crypto_tfm_alg_instance(&lskcipher->base), struct lskcipher_instance, s.base);
}

static inline void *skcipher_instance_ctx(struct skcipher_instance *inst)
{
	return crypto_instance_ctx(skcipher_crypto_instance(inst));
}

static inline void *lskcipher_instance_ctx(struct lskcipher_instance *inst)
{
	return crypto_instance_ctx(lskcipher_crypto_instance(inst));
}

static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline void crypto_drop_lskcipher(struct crypto_lskcipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }

static inline struct skcipher_alg_common *crypto_spawn_skcipher_alg_common(struct crypto_skcipher_spawn *spawn)
{
	/* Goes back no further than the common part, which skcipher_alg and lskcipher_alg both embed,
	   so the result holds for either kind of algorithm. Do not step from it to the hooks without
	   knowing which kind it is. */
	return container_of(spawn->base.alg, struct skcipher_alg_common, base);
}

static inline struct lskcipher_alg *crypto_spawn_lskcipher_alg(struct crypto_lskcipher_spawn *spawn)
{
	return container_of(spawn->base.alg, struct lskcipher_alg, co.base);
}

static inline struct crypto_skcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
	/* The cast does not adjust the pointer: it takes the result as the address of the
	   crypto_skcipher itself. A pointer to the embedded base would be wrong here, since reqsize
	   comes before base. */
	return (struct crypto_skcipher *)crypto_spawn_tfm2(&spawn->base);
}

static inline struct crypto_lskcipher *crypto_spawn_lskcipher(struct crypto_lskcipher_spawn *spawn)
{
	return (struct crypto_lskcipher *)crypto_spawn_tfm2(&spawn->base);
}

static inline void crypto_skcipher_set_reqsize(struct crypto_skcipher *skcipher, unsigned int reqsize)
{
	/* skcipher_request_alloc reads this value to size the request, so set it before requests are
	   allocated. A value raised later leaves existing requests with too little context. */
	skcipher->reqsize = reqsize;
}

static inline struct crypto_cipher *skcipher_cipher_simple(struct crypto_skcipher *tfm)
{
	return ((struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm))->cipher;
}

static inline struct crypto_alg *skcipher_ialg_simple(struct skcipher_instance *inst)
{
	/* The cast requires the crypto_cipher_spawn to sit at the very start of the instance context. */
	return crypto_spawn_cipher_alg((struct crypto_cipher_spawn *)skcipher_instance_ctx(inst));
}

static inline struct lskcipher_alg *lskcipher_ialg_simple(struct lskcipher_instance *inst)
{
	return crypto_spawn_lskcipher_alg((struct crypto_lskcipher_spawn *)lskcipher_instance_ctx(inst));
}

static inline struct crypto_lskcipher *lskcipher_cipher_simple(struct crypto_lskcipher *tfm)
{
	/* The context itself holds a pointer to the inner cipher, hence the cast to a double pointer
	   and the load. */
	return *(struct crypto_lskcipher **)crypto_lskcipher_ctx(tfm);
}
