/* Message digests and keyed hashes: the synchronous interface over plain
 * buffers (shash, per-computation state in a caller's descriptor) and the
 * asynchronous one over scatterlists (ahash, requests that may complete
 * through a callback). */
#pragma once

#include <korvu/crypto.h>
#include <korvu/string.h>

/* Runs message digests through two parallel transform types, each wrapping a generic crypto_tfm,
   with thin inline helpers that step from the wrapper to the crypto_tfm and on to the algorithm
   record by container_of. A synchronous caller sets desc->tfm, gives the transform a key if it
   needs one, then calls crypto_shash_init before feeding data and taking the digest. An
   asynchronous caller attaches transform, callback and buffers to an ahash_request before starting
   an operation. Working state sits directly behind the descriptor or request, so its size has to
   be read from the transform before either is allocated. */
struct scatterlist;

/* Limits every hash algorithm keeps. */
#define HASH_MAX_DIGESTSIZE 64
/* SHASH_DESC_ON_STACK reserves this many state bytes whatever the algorithm, so a descsize above
   it would run past the stack buffer, and raising it enlarges the frame of each function that uses
   the macro. */
#define HASH_MAX_DESCSIZE 368
#define HASH_MAX_STATESIZE 512

/* The part shash_alg and ahash_alg have in common. Code that holds just a crypto_alg can recover
   the sizes from it without knowing which of the two kinds surrounds it. */
struct hash_alg_common {
	unsigned int digestsize;
	unsigned int statesize;
	struct crypto_alg base;
};

struct crypto_shash {
	/* Bytes of state needed behind a shash_desc. Callers read this copy, through
	   crypto_shash_descsize, and not the one in shash_alg. */
	unsigned int descsize;
	struct crypto_tfm base;
};

/* sizeof does not count the state in the trailing array, so a descriptor must be allocated with
   crypto_shash_descsize bytes added. Nothing here fills in tfm: the caller has to, before the
   first operation, because the helpers reach the algorithm through it. */
struct shash_desc {
	struct crypto_shash *tfm;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

/* A descriptor on the stack that every algorithm's state fits in. */
#define SHASH_DESC_ON_STACK(shash, ctx)                                                              \
	char __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE] CRYPTO_MINALIGN_ATTR = {}; \
	struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

struct shash_alg {
	int (*init)(struct shash_desc *desc);
	int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
	int (*final)(struct shash_desc *desc, u8 *out);
	int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	/* The trailing underscore is needed because export is a C++ keyword. */
	int (*export_)(struct shash_desc *desc, void *out);
	int (*import)(struct shash_desc *desc, const void *in);
	int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
	int (*init_tfm)(struct crypto_shash *tfm);
	void (*exit_tfm)(struct crypto_shash *tfm);
	int (*clone_tfm)(struct crypto_shash *dst, struct crypto_shash *src);

	unsigned int descsize;

	/* The unnamed struct repeats the fields of hash_alg_common in the same order and with the same
	   types, so base and halg.base are one object. Lookups go through either name, therefore a
	   field added to one view must be added to the other at the same place. */
	union {
		struct {
			unsigned int digestsize;
			unsigned int statesize;
			struct crypto_alg base;
		};
		struct hash_alg_common halg;
	};
};

struct crypto_ahash {
	bool using_shash; /* the context holds the inner crypto_shash */
	/* Held per transform: crypto_ahash_statesize reads this field, whereas the synchronous
	   counterpart reads the algorithm's. */
	unsigned int statesize;
	/* Bytes of context behind each request. ahash_request_alloc reads it once, so a later increase
	   leaves requests that already exist too small. */
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct ahash_request {
	struct crypto_async_request base;

	unsigned int nbytes;
	struct scatterlist *src;
	u8 *result;

	/* The default finup's sub-request while one is outstanding. */
	void *priv;

	/* The implementation's scratch space, crypto_ahash_reqsize bytes long and not counted in
	   sizeof(struct ahash_request). */
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct ahash_alg {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	int (*init_tfm)(struct crypto_ahash *tfm);
	void (*exit_tfm)(struct crypto_ahash *tfm);
	int (*clone_tfm)(struct crypto_ahash *dst, struct crypto_ahash *src);

	unsigned int reqsize;
	struct hash_alg_common halg;
};

extern "C" {
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
struct crypto_shash *crypto_clone_shash(struct crypto_shash *tfm);
int crypto_has_shash(const char *alg_name, u32 type, u32 mask);
int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
/* Takes the transform instead of a descriptor, for callers that hash one buffer and have no state
   of their own to keep. */
int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_export(struct shash_desc *desc, void *out);
int crypto_shash_import(struct shash_desc *desc, const void *in);

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
struct crypto_ahash *crypto_clone_ahash(struct crypto_ahash *tfm);
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_init(struct ahash_request *req);
int crypto_ahash_update(struct ahash_request *req);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);
int crypto_ahash_export(struct ahash_request *req, void *out);
int crypto_ahash_import(struct ahash_request *req, const void *in);
}

/* --- synchronous hashes --- */

static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }

/* The inverse of crypto_shash_tfm. It is valid just for a crypto_tfm embedded in a crypto_shash,
   since container_of subtracts a fixed offset without checking anything. */
static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_shash, base);
}

static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct shash_alg, base);
}

static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
	return __crypto_shash_alg(crypto_shash_tfm(tfm)->__crt_alg);
}

/* NULL and error pointers are ignored. */
static inline void crypto_free_shash(struct crypto_shash *tfm)
{
	if (!IS_ERR_OR_NULL(tfm))
		crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}

static inline const char *crypto_shash_alg_name(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_name(crypto_shash_tfm(tfm));
}

static inline const char *crypto_shash_driver_name(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm));
}

static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_shash_tfm(tfm));
}

/* The number of bytes a digest buffer must hold; a buffer of HASH_MAX_DIGESTSIZE fits whichever
   algorithm was chosen. */
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->digestsize;
}

static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->statesize;
}

static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }

static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm)
{
	return crypto_tfm_get_flags(crypto_shash_tfm(tfm));
}

static inline void crypto_shash_set_flags(struct crypto_shash *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_shash_tfm(tfm), flags);
}

static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_shash_tfm(tfm), flags);
}

static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }

/* Starts a computation: -ENOKEY while the transform still needs a key. */
static inline int crypto_shash_init(struct shash_desc *desc)
{
	struct crypto_shash *tfm = desc->tfm;

	/* The key test has to come before the algorithm's init, which is called directly and would
	   otherwise start a keyed hash with no key set. */
	if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return crypto_shash_alg(tfm)->init(desc);
}

/* Wipes the header as well as the state, so desc->tfm is NULL afterwards and must be set again
   before reuse; a second call would follow that null pointer. The length is worked out before the
   clearing starts. On a SHASH_DESC_ON_STACK buffer it covers the transform's descsize and not the
   whole reserve. */
static inline void shash_desc_zero(struct shash_desc *desc)
{
	__builtin_memset(desc, 0, sizeof(*desc) + crypto_shash_descsize(desc->tfm));
	/* The empty asm takes the pointer and declares memory clobbered, so the compiler has to assume
	   the zeroes are read. Without it the memset could be dropped as a dead store when the
	   descriptor is about to go out of scope. */
	__asm__ __volatile__("" : : "r"(desc) : "memory");
}

/* --- asynchronous hashes --- */

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }

static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_ahash, base);
}

/* Works for a crypto_alg inside either a shash_alg or an ahash_alg, because both place it in a
   hash_alg_common. */
static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg)
{
	return container_of(alg, struct hash_alg_common, base);
}

static inline struct hash_alg_common *crypto_hash_alg_common(struct crypto_ahash *tfm)
{
	return __crypto_hash_alg_common(crypto_ahash_tfm(tfm)->__crt_alg);
}

static inline void crypto_free_ahash(struct crypto_ahash *tfm)
{
	if (!IS_ERR_OR_NULL(tfm))
		crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}

static inline const char *crypto_ahash_alg_name(struct crypto_ahash *tfm)
{
	return crypto_tfm_alg_name(crypto_ahash_tfm(tfm));
}

static inline const char *crypto_ahash_driver_name(struct crypto_ahash *tfm)
{
	return crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
}

static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
	return crypto_hash_alg_common(tfm)->digestsize;
}

static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm) { return tfm->statesize; }
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }

static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm)
{
	return crypto_tfm_get_flags(crypto_ahash_tfm(tfm));
}

static inline void crypto_ahash_set_flags(struct crypto_ahash *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_ahash_tfm(tfm), flags);
}

static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_ahash_tfm(tfm), flags);
}

/* Needs ahash_request_set_tfm to have run on the request, as it converts the stored pointer
   without a check. */
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
	return __crypto_ahash_cast(req->base.tfm);
}

static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }

/* Moving an existing request to another transform is sound only if the new reqsize is no larger
   than the one it was allocated for. */
static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
	req->base.tfm = crypto_ahash_tfm(tfm);
}

/* Returns NULL when the allocation fails. On success just the transform is set, so the callback,
   flags and buffers still hold whatever the allocator left until ahash_request_set_callback and
   ahash_request_set_crypt are called. */
static inline struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
	struct ahash_request *req =
		(struct ahash_request *)kmalloc(sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), gfp);

	if (req)
		ahash_request_set_tfm(req, tfm);
	return req;
}

/* Clears the memory before releasing it, since the context behind the request can hold hash state
   derived from a key or from secret data. */
static inline void ahash_request_free(struct ahash_request *req) { kfree_sensitive(req); }

/* Replaces all of the request's flags instead of adding to them. The data pointer is what the
   callback receives as its first argument. */
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags, crypto_completion_t done,
					      void *data)
{
	req->base.complete = done;
	req->base.data = data;
	req->base.flags = flags;
}

/* Stores the pointers without copying, so the scatterlist and the result buffer must stay valid
   until the operation has completed, which may be after the call that started it returns. */
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
					   unsigned int nbytes)
{
	req->src = src;
	req->nbytes = nbytes;
	req->result = result;
}
