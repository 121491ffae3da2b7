/* Public-key ciphers (akcipher): asynchronous sign, verify, encrypt and
 * decrypt requests over scatterlists, keyed in a format each algorithm
 * defines. */
#pragma once

#include <crypto/utils.h>
#include <korvu/crypto.h>
#include <korvu/scatterlist.h>
#include <korvu/string.h>

/* Lets callers run public-key operations through a request bound to a transform. Each request
   wrapper goes from the request to its crypto_akcipher, from there to the akcipher_alg around the
   transform's crypto_alg, and calls the matching operation. Keys are set on the transform, not the
   request, so requests bound to one transform share its key. For flat buffers there is a separate
   synchronous path, whose working state is a crypto_akcipher_sync_data. */
struct akcipher_request {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int src_len;
	unsigned int dst_len;
	/* Per-request working space for the implementation. It adds nothing to sizeof, so whoever
	   allocates a request must add crypto_akcipher_reqsize() bytes for it. */
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_akcipher {
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct akcipher_alg {
	int (*sign)(struct akcipher_request *req);
	int (*verify)(struct akcipher_request *req);
	int (*encrypt)(struct akcipher_request *req);
	int (*decrypt)(struct akcipher_request *req);
	/* The key setters and max_size take the transform instead of a request, so they have no
	   completion callback and answer through their return value. */
	int (*set_pub_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	int (*set_priv_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	unsigned int (*max_size)(struct crypto_akcipher *tfm);
	int (*init)(struct crypto_akcipher *tfm);
	void (*exit)(struct crypto_akcipher *tfm);

	struct crypto_alg base;
};

/* The on-stack state of one synchronous operation on flat buffers. */
struct crypto_akcipher_sync_data {
	/* These five fields match the parameters of the synchronous encrypt and decrypt calls. */
	struct crypto_akcipher *tfm;
	const void *src;
	void *dst;
	unsigned int slen;
	unsigned int dlen;

	struct akcipher_request *req;
	struct crypto_wait cwait;
	/* A single entry inside the state itself, so the state must outlive any request that points at
	   it. */
	struct scatterlist sg;
	u8 *buf;
};

#define CRYPTOCFGA_REPORT_AKCIPHER 9
struct crypto_report_akcipher {
	char type[64];
};

extern "C" {
extern const struct crypto_type crypto_akcipher_type;

struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask);
int crypto_akcipher_sync_prep(struct crypto_akcipher_sync_data *data);
int crypto_akcipher_sync_post(struct crypto_akcipher_sync_data *data, int err);
int crypto_akcipher_sync_encrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				 unsigned int dlen);
int crypto_akcipher_sync_decrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				 unsigned int dlen);
}

static inline struct crypto_tfm *crypto_akcipher_tfm(struct crypto_akcipher *tfm) { return &tfm->base; }

static inline struct crypto_akcipher *__crypto_akcipher_tfm(struct crypto_tfm *tfm)
{
	/* Reverses crypto_akcipher_tfm(). The base is not the first member, so a plain cast would give
	   the wrong address. */
	return container_of(tfm, struct crypto_akcipher, base);
}

static inline struct akcipher_alg *crypto_akcipher_alg(struct crypto_akcipher *tfm)
{
	/* Requires that the algorithm was declared as the base of an akcipher_alg, since the result is
	   found by offset alone. */
	return container_of(crypto_akcipher_tfm(tfm)->__crt_alg, struct akcipher_alg, base);
}

static inline void crypto_free_akcipher(struct crypto_akcipher *tfm)
{
	/* Passes both addresses because they differ: the start of the whole transform and the generic
	   part embedded in it. */
	crypto_destroy_tfm(tfm, crypto_akcipher_tfm(tfm));
}

static inline unsigned int crypto_akcipher_reqsize(struct crypto_akcipher *tfm) { return tfm->reqsize; }

static inline struct crypto_akcipher *crypto_akcipher_reqtfm(struct akcipher_request *req)
{
	return __crypto_akcipher_tfm(req->base.tfm);
}

static inline void *akcipher_request_ctx(struct akcipher_request *req) { return req->__ctx; }

static inline void akcipher_request_set_tfm(struct akcipher_request *req, struct crypto_akcipher *tfm)
{
	req->base.tfm = crypto_akcipher_tfm(tfm);
}

static inline void akcipher_request_set_callback(struct akcipher_request *req, u32 flags,
						 crypto_completion_t complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	/* Replaces the earlier flags instead of adding to them, so a caller passes every flag it wants
	   each time. */
	req->base.flags = flags;
}

static inline void akcipher_request_set_crypt(struct akcipher_request *req, struct scatterlist *src,
					      struct scatterlist *dst, unsigned int src_len, unsigned int dst_len)
{
	/* Keeps references only; the lists and the memory they describe must last until completion.
	   The two lengths are stored apart from the lists and are not checked against them. */
	req->src = src;
	req->dst = dst;
	req->src_len = src_len;
	req->dst_len = dst_len;
}

static inline unsigned int crypto_akcipher_maxsize(struct crypto_akcipher *tfm)
{
	/* Asks the algorithm with the transform in hand, so the answer can differ between two
	   transforms of one algorithm, which a constant field could not offer. */
	return crypto_akcipher_alg(tfm)->max_size(tfm);
}

static inline int crypto_akcipher_encrypt(struct akcipher_request *req)
{
	/* The algorithm's return value is passed on unchanged, as in the three wrappers below. The
	   operation pointer is called without a NULL test, so an algorithm has to supply each
	   operation that can be requested of it. */
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req);
}

static inline int crypto_akcipher_decrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req);
}

static inline int crypto_akcipher_sign(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->sign(req);
}

static inline int crypto_akcipher_verify(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->verify(req);
}

static inline int crypto_akcipher_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	/* The key bytes go through unparsed, so their format and length are for the algorithm to
	   check, and a caller must look at the result before using the transform. */
	return crypto_akcipher_alg(tfm)->set_pub_key(tfm, key, keylen);
}

static inline int crypto_akcipher_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_priv_key(tfm, key, keylen);
}
