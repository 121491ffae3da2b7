/* Symmetric ciphers over scatterlists (skcipher) and over flat buffers
 * (lskcipher): the transforms, the requests and their operations. */
#pragma once

#include <korvu/crypto.h>
#include <crypto/utils.h>
#include <korvu/string.h>

/* Offers two ways to run a symmetric cipher. An skcipher call packs its buffers, length, IV and
   callback into a request, which also carries the transform and the algorithm's working space; an
   lskcipher call passes flat pointers directly and needs no request. Both kinds of algorithm
   describe their sizes in the same common block, so much of the code can ignore the difference. A
   request must get its transform first, because its context size and its algorithm are found
   through it. */
struct scatterlist;

/* Request flags of an skcipher request that continues or is continued. */
#define CRYPTO_SKCIPHER_REQ_CONT 0x00000001
#define CRYPTO_SKCIPHER_REQ_NOTFINAL 0x00000002

/* Flags of the linear operations. */
#define CRYPTO_LSKCIPHER_FLAG_CONT 0x00000001
/* Has the opposite sense to the request flag of the same value, so the two sets cannot be passed
   through unchanged. A message sent in one piece has request flags 0 but linear flags 2; a middle
   piece has request flags 1 | 2 = 3 but linear flags 1. */
#define CRYPTO_LSKCIPHER_FLAG_FINAL 0x00000002

/* Largest request context of a transform handed out for the stack. */
#define MAX_SYNC_SKCIPHER_REQSIZE 384

struct skcipher_request {
	unsigned int cryptlen;
	u8 *iv;
	struct scatterlist *src;
	struct scatterlist *dst;
	struct crypto_async_request base;
	/* Working space for the cipher, as long as the transform's reqsize and not counted by sizeof. */
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_skcipher {
	unsigned int reqsize;
	struct crypto_tfm base;
};

/* A separate type so that the compiler rejects an ordinary skcipher where a synchronous one is
   required. SYNC_SKCIPHER_REQUEST_ON_STACK depends on this, as it reserves a fixed 384 bytes of
   context whatever the transform. */
struct crypto_sync_skcipher {
	struct crypto_skcipher base;
};

struct crypto_lskcipher {
	struct crypto_tfm base;
};

/* What skciphers and lskciphers describe alike. */
struct skcipher_alg_common {
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
	/* Can differ from the block size: a counter mode over a 16-byte block cipher may accept any
	   length, a block size of 1, while its keystream still comes in chunks of 16. */
	unsigned int chunksize;
	unsigned int statesize;
	struct crypto_alg base;
};

/* Must repeat the members of skcipher_alg_common in the same order and with the same types.
   skcipher_alg overlays the two, and a mismatch would make its direct fields and co disagree. */
#define SKCIPHER_ALG_COMMON           \
	struct {                      \
		unsigned int min_keysize; \
		unsigned int max_keysize; \
		unsigned int ivsize;      \
		unsigned int chunksize;   \
		unsigned int statesize;   \
		struct crypto_alg base;   \
	}

struct skcipher_alg {
	int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct skcipher_request *req);
	int (*decrypt)(struct skcipher_request *req);
	/* The trailing underscore is needed because export is a reserved word in C++. */
	int (*export_)(struct skcipher_request *req, void *out);
	int (*import)(struct skcipher_request *req, const void *in);
	int (*init)(struct crypto_skcipher *tfm);
	void (*exit)(struct crypto_skcipher *tfm);

	unsigned int walksize;

	/* Lets the same fields be reached directly, as alg.ivsize, or through alg.co when code handles
	   both cipher kinds. */
	union {
		SKCIPHER_ALG_COMMON;
		struct skcipher_alg_common co;
	};
};

struct lskcipher_alg {
	int (*setkey)(struct crypto_lskcipher *tfm, const u8 *key, unsigned int keylen);
	/* The flags argument exists in the hooks but not in crypto_lskcipher_encrypt, so callers of
	   that function cannot mark a piece of a longer message. */
	int (*encrypt)(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *siv, u32 flags);
	int (*decrypt)(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *siv, u32 flags);
	int (*init)(struct crypto_lskcipher *tfm);
	void (*exit)(struct crypto_lskcipher *tfm);

	struct skcipher_alg_common co;
};

extern "C" {
extern const struct crypto_type crypto_skcipher_type;
extern const struct crypto_type crypto_lskcipher_type;

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
struct crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask);
int crypto_has_skcipher(const char *alg_name, u32 type, u32 mask);
int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
int crypto_skcipher_encrypt(struct skcipher_request *req);
int crypto_skcipher_decrypt(struct skcipher_request *req);
int crypto_skcipher_export(struct skcipher_request *req, void *out);
int crypto_skcipher_import(struct skcipher_request *req, const void *in);

struct crypto_lskcipher *crypto_alloc_lskcipher(const char *alg_name, u32 type, u32 mask);
int crypto_lskcipher_setkey(struct crypto_lskcipher *tfm, const u8 *key, unsigned int keylen);
int crypto_lskcipher_encrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv);
int crypto_lskcipher_decrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv);
}

static inline struct crypto_skcipher *__crypto_skcipher_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_skcipher, base);
}

static inline struct crypto_tfm *crypto_skcipher_tfm(struct crypto_skcipher *tfm) { return &tfm->base; }

static inline void crypto_free_skcipher(struct crypto_skcipher *tfm)
{
	/* Both addresses are passed because they differ: base does not lie at the start of
	   crypto_skcipher. */
	crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm));
}

static inline void crypto_free_sync_skcipher(struct crypto_sync_skcipher *tfm) { crypto_free_skcipher(&tfm->base); }

static inline struct skcipher_alg *crypto_skcipher_alg(struct crypto_skcipher *tfm)
{
	/* Correct just for a transform whose algorithm really is an skcipher_alg. For sizes and other
	   shared fields use crypto_skcipher_alg_common, which also holds when the algorithm is an
	   lskcipher_alg. */
	return container_of(crypto_skcipher_tfm(tfm)->__crt_alg, struct skcipher_alg, base);
}

static inline struct skcipher_alg_common *crypto_skcipher_alg_common(struct crypto_skcipher *tfm)
{
	return container_of(crypto_skcipher_tfm(tfm)->__crt_alg, struct skcipher_alg_common, base);
}

static inline unsigned int crypto_skcipher_ivsize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg_common(tfm)->ivsize;
}

static inline unsigned int crypto_skcipher_blocksize(struct crypto_skcipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_skcipher_tfm(tfm));
}

static inline unsigned int crypto_skcipher_chunksize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg_common(tfm)->chunksize;
}

static inline unsigned int crypto_skcipher_statesize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg_common(tfm)->statesize;
}

static inline unsigned int crypto_skcipher_alignmask(struct crypto_skcipher *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_skcipher_tfm(tfm));
}

static inline unsigned int crypto_skcipher_reqsize(struct crypto_skcipher *tfm) { return tfm->reqsize; }

static inline u32 crypto_skcipher_get_flags(struct crypto_skcipher *tfm)
{
	return crypto_tfm_get_flags(crypto_skcipher_tfm(tfm));
}

static inline void crypto_skcipher_set_flags(struct crypto_skcipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_skcipher_tfm(tfm), flags);
}

static inline void crypto_skcipher_clear_flags(struct crypto_skcipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_skcipher_tfm(tfm), flags);
}

static inline const char *crypto_skcipher_driver_name(struct crypto_skcipher *tfm)
{
	return crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm));
}

static inline struct crypto_skcipher *crypto_sync_skcipher_tfm(struct crypto_sync_skcipher *tfm)
{
	return &tfm->base;
}

static inline int crypto_sync_skcipher_setkey(struct crypto_sync_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_skcipher_setkey(&tfm->base, key, keylen);
}

static inline struct crypto_skcipher *crypto_skcipher_reqtfm(struct skcipher_request *req)
{
	return __crypto_skcipher_cast(req->base.tfm);
}

static inline void *skcipher_request_ctx(struct skcipher_request *req) { return req->__ctx; }

static inline void skcipher_request_set_tfm(struct skcipher_request *req, struct crypto_skcipher *tfm)
{
	req->base.tfm = crypto_skcipher_tfm(tfm);
}

static inline struct skcipher_request *skcipher_request_alloc(struct crypto_skcipher *tfm, gfp_t gfp)
{
	/* Request and context form one block: a reqsize of 48 gives sizeof(struct skcipher_request) +
	   48 bytes. The memory is not cleared, so the callback and the crypt parameters must still be
	   set. */
	struct skcipher_request *req =
		(struct skcipher_request *)kmalloc(sizeof(struct skcipher_request) + crypto_skcipher_reqsize(tfm), gfp);

	if (likely(req))
		skcipher_request_set_tfm(req, tfm);
	return req;
}

/* Wipes the block before freeing it, since the context can hold cipher state. */
static inline void skcipher_request_free(struct skcipher_request *req) { kfree_sensitive(req); }

static inline void skcipher_request_zero(struct skcipher_request *req)
{
	/* The transform has to be read before the wipe, as it determines how many bytes to clear. The
	   wipe also erases the transform pointer, so the request needs skcipher_request_set_tfm before
	   it is used again. */
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	memzero_explicit(req, sizeof(*req) + crypto_skcipher_reqsize(tfm));
}

static inline void skcipher_request_set_callback(struct skcipher_request *req, u32 flags,
						 crypto_completion_t complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	/* Overwrites earlier flags, including any CONT or NOTFINAL bit, so pass the complete set. */
	req->base.flags = flags;
}

static inline void skcipher_request_set_crypt(struct skcipher_request *req, struct scatterlist *src,
					      struct scatterlist *dst, unsigned int cryptlen, void *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	/* Stores the pointer and copies nothing: the IV buffer must stay valid until the operation has
	   completed. */
	req->iv = (u8 *)iv;
}

/* A request with room for any synchronous transform's context. */
#define SYNC_SKCIPHER_REQUEST_ON_STACK(name, _tfm)                                             \
	char __##name##_desc[sizeof(struct skcipher_request) + MAX_SYNC_SKCIPHER_REQSIZE] \
		CRYPTO_MINALIGN_ATTR;                                                      \
	struct skcipher_request *name = (struct skcipher_request *)(void *)__##name##_desc; \
	skcipher_request_set_tfm(name, crypto_sync_skcipher_tfm(_tfm))

/* ---- lskcipher ---- */

static inline struct crypto_lskcipher *__crypto_lskcipher_cast(struct crypto_tfm *tfm)
{
	/* base is the sole member, so the address does not change; container_of keeps this right if a
	   member is put in front of it. */
	return container_of(tfm, struct crypto_lskcipher, base);
}

static inline struct crypto_tfm *crypto_lskcipher_tfm(struct crypto_lskcipher *tfm) { return &tfm->base; }

static inline void crypto_free_lskcipher(struct crypto_lskcipher *tfm)
{
	crypto_destroy_tfm(tfm, crypto_lskcipher_tfm(tfm));
}

static inline struct lskcipher_alg *crypto_lskcipher_alg(struct crypto_lskcipher *tfm)
{
	/* The path is co.base because lskcipher_alg, unlike skcipher_alg, has no direct view of the
	   common fields. */
	return container_of(crypto_lskcipher_tfm(tfm)->__crt_alg, struct lskcipher_alg, co.base);
}

static inline unsigned int crypto_lskcipher_ivsize(struct crypto_lskcipher *tfm)
{
	return crypto_lskcipher_alg(tfm)->co.ivsize;
}

static inline unsigned int crypto_lskcipher_blocksize(struct crypto_lskcipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_lskcipher_tfm(tfm));
}

static inline unsigned int crypto_lskcipher_chunksize(struct crypto_lskcipher *tfm)
{
	return crypto_lskcipher_alg(tfm)->co.chunksize;
}

static inline unsigned int crypto_lskcipher_statesize(struct crypto_lskcipher *tfm)
{
	return crypto_lskcipher_alg(tfm)->co.statesize;
}

static inline unsigned int crypto_lskcipher_alignmask(struct crypto_lskcipher *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_lskcipher_tfm(tfm));
}

static inline u32 crypto_lskcipher_get_flags(struct crypto_lskcipher *tfm)
{
	return crypto_tfm_get_flags(crypto_lskcipher_tfm(tfm));
}

static inline void crypto_lskcipher_set_flags(struct crypto_lskcipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_lskcipher_tfm(tfm), flags);
}

static inline void crypto_lskcipher_clear_flags(struct crypto_lskcipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_lskcipher_tfm(tfm), flags);
}
