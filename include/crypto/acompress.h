/* Asynchronous compression (acomp): requests over source and destination
 * scatterlists that may complete later; the destination may be left for
 * the front end to allocate. */
#pragma once

#include <korvu/crypto.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>

// The output list was allocated for the caller and goes with the request.
#define CRYPTO_ACOMP_ALLOC_OUTPUT 0x00000001

// Carries a scatterlist compression job from caller to implementation. The request holds the
// buffers, lengths and completion callback, and its base.tfm points at the crypto_tfm embedded in
// a crypto_acomp. The compress and decompress wrappers follow that pointer back to the transform
// and call through its function pointers, so the transform must be set on the request before
// either runs.
struct acomp_req {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int slen;
	unsigned int dlen;
	u32 flags;
	// Has no size of its own: sizeof(struct acomp_req) leaves it out, so an allocation has to add
	// the bytes wanted here.
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_acomp {
	// Held in the transform itself, so dispatch reads no algorithm record.
	int (*compress)(struct acomp_req *req);
	int (*decompress)(struct acomp_req *req);
	void (*dst_free)(struct scatterlist *dst);
	unsigned int reqsize;
	struct crypto_tfm base;
};

#define CRYPTOCFGA_REPORT_ACOMP 11

struct crypto_report_acomp {
	char type[64];
};

extern "C" {
extern const struct crypto_type crypto_acomp_type;
struct crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask);
struct crypto_acomp *crypto_alloc_acomp_node(const char *alg_name, u32 type, u32 mask, int node);
struct acomp_req *acomp_request_alloc(struct crypto_acomp *tfm);
void acomp_request_free(struct acomp_req *req);
}

static inline struct crypto_tfm *crypto_acomp_tfm(struct crypto_acomp *tfm) { return &tfm->base; }

static inline struct crypto_acomp *__crypto_acomp_tfm(struct crypto_tfm *tfm)
{
	// Steps back from the embedded base to its container, which gives a usable result only for a
	// crypto_tfm that lives inside a crypto_acomp.
	return container_of(tfm, struct crypto_acomp, base);
}

static inline void crypto_free_acomp(struct crypto_acomp *tfm) { crypto_destroy_tfm(tfm, crypto_acomp_tfm(tfm)); }

static inline struct crypto_acomp *crypto_acomp_reqtfm(struct acomp_req *req)
{
	return __crypto_acomp_tfm(req->base.tfm);
}

static inline unsigned int crypto_acomp_reqsize(struct crypto_acomp *tfm) { return tfm->reqsize; }

static inline void acomp_request_set_tfm(struct acomp_req *req, struct crypto_acomp *tfm)
{
	req->base.tfm = crypto_acomp_tfm(tfm);
}

static inline void acomp_request_set_callback(struct acomp_req *req, u32 flgs, crypto_completion_t cmpl,
					      void *data)
{
	req->base.complete = cmpl;
	req->base.data = data;
	// Overwrites the generic flags as a whole; the acomp flags in req->flags are a separate word
	// and stay as they were.
	req->base.flags = flgs;
}

// A NULL destination asks for an allocated one.
static inline void acomp_request_set_params(struct acomp_req *req, struct scatterlist *src,
					    struct scatterlist *dst, unsigned int slen, unsigned int dlen)
{
	req->src = src;
	req->dst = dst;
	req->slen = slen;
	req->dlen = dlen;
	// Cleared first so that a reused request does not keep an old answer: a call with a NULL dst
	// leaves bit 0 set, and a later call with a real list must drop it. The other bits are kept.
	req->flags &= ~CRYPTO_ACOMP_ALLOC_OUTPUT;
	if (!req->dst)
		req->flags |= CRYPTO_ACOMP_ALLOC_OUTPUT;
}

static inline int crypto_acomp_compress(struct acomp_req *req) { return crypto_acomp_reqtfm(req)->compress(req); }

static inline int crypto_acomp_decompress(struct acomp_req *req)
{
	return crypto_acomp_reqtfm(req)->decompress(req);
}
