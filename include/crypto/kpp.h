/* Key agreement (kpp): a transform holds a private key set from a packed
 * secret, produces the matching public key and computes a shared secret
 * from a peer's public key. */
#pragma once

#include <crypto/utils.h>
#include <korvu/crypto.h>
#include <korvu/string.h>

/* Carries key agreement requests from a caller to the algorithm behind a transform. The caller
   sets a secret on the transform, then allocates a request, gives it a callback, input and output,
   and starts one of the two operations. The request leads to its transform and the transform to
   its algorithm, so an operation needs nothing but the request. The wrappers return whatever the
   algorithm's hook returns. */
struct scatterlist;

struct kpp_request {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int src_len;
	unsigned int dst_len;
	/* Working space for the algorithm, placed directly behind the request. Its length is the
	   transform's reqsize, which sizeof does not count. */
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_kpp {
	unsigned int reqsize;
	struct crypto_tfm base;
};

struct kpp_alg {
	int (*set_secret)(struct crypto_kpp *tfm, const void *buffer, unsigned int len);
	int (*generate_public_key)(struct kpp_request *req);
	int (*compute_shared_secret)(struct kpp_request *req);
	unsigned int (*max_size)(struct crypto_kpp *tfm);
	int (*init)(struct crypto_kpp *tfm);
	void (*exit)(struct crypto_kpp *tfm);

	struct crypto_alg base;
};

#define CRYPTOCFGA_REPORT_KPP 10
struct crypto_report_kpp {
	char type[64];
};

extern "C" {
extern const struct crypto_type crypto_kpp_type;

struct crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask);
int crypto_has_kpp(const char *alg_name, u32 type, u32 mask);
}

static inline struct crypto_tfm *crypto_kpp_tfm(struct crypto_kpp *tfm) { return &tfm->base; }

static inline struct crypto_kpp *__crypto_kpp_tfm(struct crypto_tfm *tfm)
{
	/* base follows reqsize in crypto_kpp, so a plain cast would give the wrong address. */
	return container_of(tfm, struct crypto_kpp, base);
}

static inline struct kpp_alg *crypto_kpp_alg(struct crypto_kpp *tfm)
{
	return container_of(crypto_kpp_tfm(tfm)->__crt_alg, struct kpp_alg, base);
}

static inline void crypto_free_kpp(struct crypto_kpp *tfm) { crypto_destroy_tfm(tfm, crypto_kpp_tfm(tfm)); }

static inline unsigned int crypto_kpp_reqsize(struct crypto_kpp *tfm) { return tfm->reqsize; }

static inline struct crypto_kpp *crypto_kpp_reqtfm(struct kpp_request *req) { return __crypto_kpp_tfm(req->base.tfm); }

static inline void *kpp_request_ctx(struct kpp_request *req) { return req->__ctx; }

static inline void kpp_request_set_tfm(struct kpp_request *req, struct crypto_kpp *tfm)
{
	req->base.tfm = crypto_kpp_tfm(tfm);
}

static inline struct kpp_request *kpp_request_alloc(struct crypto_kpp *tfm, gfp_t gfp)
{
	/* One block holds request and context: with a reqsize of 64 it is sizeof(*req) + 64 bytes.
	   kmalloc does not clear it, and just the transform is set below, so the callback, input and
	   output must be filled in before use. */
	struct kpp_request *req = (struct kpp_request *)kmalloc(sizeof(*req) + crypto_kpp_reqsize(tfm), gfp);

	if (likely(req))
		kpp_request_set_tfm(req, tfm);
	return req;
}

/* Wipes the block before freeing it, because the context may hold key-dependent values. */
static inline void kpp_request_free(struct kpp_request *req) { kfree_sensitive(req); }

static inline void kpp_request_set_callback(struct kpp_request *req, u32 flags, crypto_completion_t complete,
					    void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	/* Replaces the flags as a whole; bits from an earlier call are lost. */
	req->base.flags = flags;
}

static inline void kpp_request_set_input(struct kpp_request *req, struct scatterlist *input, unsigned int input_len)
{
	req->src = input;
	req->src_len = input_len;
}

static inline void kpp_request_set_output(struct kpp_request *req, struct scatterlist *output,
					  unsigned int output_len)
{
	req->dst = output;
	req->dst_len = output_len;
}

static inline int crypto_kpp_set_secret(struct crypto_kpp *tfm, const void *buffer, unsigned int len)
{
	return crypto_kpp_alg(tfm)->set_secret(tfm, buffer, len);
}

static inline int crypto_kpp_generate_public_key(struct kpp_request *req)
{
	/* Finds the hook through the request's transform, so kpp_request_set_tfm must have run;
	   kpp_request_alloc does that. */
	return crypto_kpp_alg(crypto_kpp_reqtfm(req))->generate_public_key(req);
}

static inline int crypto_kpp_compute_shared_secret(struct kpp_request *req)
{
	return crypto_kpp_alg(crypto_kpp_reqtfm(req))->compute_shared_secret(req);
}

static inline unsigned int crypto_kpp_maxsize(struct crypto_kpp *tfm) { return crypto_kpp_alg(tfm)->max_size(tfm); }
