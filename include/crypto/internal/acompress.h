/* What asynchronous compression implementations see. */
#pragma once

#include <crypto/acompress.h>
#include <crypto/algapi.h>

// The part common to acomp and scomp algorithms.
struct comp_alg_common {
	struct crypto_alg base;
};

// The operations take a whole request and not buffers. Since comp_alg_common holds nothing but
// base, both union members name the same crypto_alg, and code may use base or calg.base alike.
struct acomp_alg {
	int (*compress)(struct acomp_req *req);
	int (*decompress)(struct acomp_req *req);
	void (*dst_free)(struct scatterlist *dst);
	int (*init)(struct crypto_acomp *tfm);
	void (*exit)(struct crypto_acomp *tfm);
	unsigned int reqsize;
	union {
		struct comp_alg_common calg;
		struct crypto_alg base;
	};
};

extern "C" {
int crypto_register_acomp(struct acomp_alg *alg);
int crypto_register_acomps(struct acomp_alg *algs, int count);
void crypto_unregister_acomp(struct acomp_alg *alg);
void crypto_unregister_acomps(struct acomp_alg *algs, int count);
void comp_prepare_alg(struct comp_alg_common *alg);
}

static inline void *acomp_request_ctx(struct acomp_req *req) { return req->__ctx; }

static inline void *acomp_tfm_ctx(struct crypto_acomp *tfm) { return crypto_tfm_ctx(&tfm->base); }

// Goes through the union's base member, so it is valid only for transforms whose algorithm really
// is an acomp_alg.
static inline struct acomp_alg *crypto_acomp_alg(struct crypto_acomp *tfm)
{
	return container_of(crypto_acomp_tfm(tfm)->__crt_alg, struct acomp_alg, base);
}

// The callback may release the request, so an implementation should not touch it after this call.
static inline void acomp_request_complete(struct acomp_req *req, int err) { req->base.complete(req->base.data, err); }
