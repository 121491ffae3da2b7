/* Authenticated encryption with associated data: the transform, the
 * request (associated data, then payload, then the tag, in both lists)
 * and the operations. */
#pragma once

#include <crypto/utils.h>
#include <korvu/crypto.h>
#include <korvu/string.h>

/* Ties together three records of authenticated encryption: the request, the transform and the
   algorithm. A request points at the crypto_tfm inside its crypto_aead, whose __crt_alg points at
   the crypto_alg inside an aead_alg, and container_of steps outwards at each hop. Fixed properties
   such as the IV size are read from the algorithm, while the tag size and request size are read
   from the transform. A request needs its transform, callback, buffers and associated length set
   before it is encrypted or decrypted. */
struct scatterlist;

struct aead_request {
	struct crypto_async_request base;

	unsigned int assoclen;
	unsigned int cryptlen;

	/* Only the pointer is kept and no length goes with it; crypto_aead_ivsize() gives the size the
	   algorithm declares. */
	u8 *iv;

	struct scatterlist *src;
	struct scatterlist *dst;

	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_aead {
	/* The tag length of this one transform, as opposed to maxauthsize, which belongs to the
	   algorithm and is shared by its transforms. */
	unsigned int authsize;
	/* Bytes that aead_request_alloc() adds behind each request, reachable through
	   aead_request_ctx(). */
	unsigned int reqsize;

	struct crypto_tfm base;
};

struct aead_alg {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*init)(struct crypto_aead *tfm);
	void (*exit)(struct crypto_aead *tfm);

	unsigned int ivsize;
	unsigned int maxauthsize;
	unsigned int chunksize;

	/* Has to stay embedded by value, because crypto_aead_alg() finds the aead_alg by subtracting
	   this member's offset. */
	struct crypto_alg base;
};

extern "C" {
extern const struct crypto_type crypto_aead_type;

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
int crypto_has_aead(const char *alg_name, u32 type, u32 mask);
int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);
int crypto_aead_encrypt(struct aead_request *req);
int crypto_aead_decrypt(struct aead_request *req);
}

static inline struct crypto_aead *__crypto_aead_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_aead, base);
}

static inline struct crypto_tfm *crypto_aead_tfm(struct crypto_aead *tfm) { return &tfm->base; }

static inline void crypto_free_aead(struct crypto_aead *tfm) { crypto_destroy_tfm(tfm, crypto_aead_tfm(tfm)); }

static inline struct aead_alg *crypto_aead_alg(struct crypto_aead *tfm)
{
	/* Holds only when the transform's algorithm really is the base of an aead_alg; the pointer
	   arithmetic itself cannot tell. */
	return container_of(crypto_aead_tfm(tfm)->__crt_alg, struct aead_alg, base);
}

static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->ivsize; }
static inline unsigned int crypto_aead_maxauthsize(struct crypto_aead *tfm)
{
	return crypto_aead_alg(tfm)->maxauthsize;
}
static inline unsigned int crypto_aead_chunksize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->chunksize; }
static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm) { return tfm->authsize; }
static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm) { return tfm->reqsize; }
static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm) { return crypto_tfm_get_flags(crypto_aead_tfm(tfm)); }
static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_aead_tfm(tfm), flags);
}
static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_aead_tfm(tfm), flags);
}
static inline const char *crypto_aead_driver_name(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
}

static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req)
{
	return __crypto_aead_cast(req->base.tfm);
}

static inline void *aead_request_ctx(struct aead_request *req) { return req->__ctx; }

static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm)
{
	req->base.tfm = crypto_aead_tfm(tfm);
}

static inline struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp)
{
	/* One block serves both the request and its context: with a reqsize of 96, the 96 bytes after
	   the structure belong to __ctx. kmalloc does not zero the memory, so every field except the
	   transform pointer is undefined until a setter writes it. */
	struct aead_request *req =
		(struct aead_request *)kmalloc(sizeof(struct aead_request) + crypto_aead_reqsize(tfm), gfp);

	/* A failed allocation skips the binding and is returned as NULL, which the caller has to check
	   for. */
	if (likely(req))
		aead_request_set_tfm(req, tfm);
	return req;
}

/* Wipes the memory before releasing it, since the context behind the request may hold data derived
   from the key. NULL is accepted. */
static inline void aead_request_free(struct aead_request *req) { kfree_sensitive(req); }

static inline void aead_request_set_callback(struct aead_request *req, u32 flags, crypto_completion_t complete,
					     void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = flags;
}

static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src,
					  struct scatterlist *dst, unsigned int cryptlen, u8 *iv)
{
	/* Stores the pointers without copying what they refer to, so lists and IV must stay valid
	   until the request has completed. The associated length is not touched here. */
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = iv;
}

static inline void aead_request_set_ad(struct aead_request *req, unsigned int assoclen)
{
	/* Needed even when there is no associated data: a freshly allocated request holds an undefined
	   length until 0 is stored. */
	req->assoclen = assoclen;
}
