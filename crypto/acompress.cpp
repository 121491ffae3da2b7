// The asynchronous compression front end. A lookup for an acomp finds
// acomp and scomp algorithms alike (type bits 1-3); an scomp one is served
// through the adapter of scompress.cpp, whose transform the context holds.
#include <crypto/internal/scompress.h>
#include <korvu/bug.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

#include "internal.h"

// Allocates compression transforms and their requests, and registers acomp algorithms. Most paths
// turn on whether the algorithm's cra_type is crypto_acomp_type: if it is, the init hook copies
// the algorithm's operations into the transform; if not, transform setup and the per-request
// context go to the scomp adapter. Freeing a request reads its transform again, so the transform
// must outlive its requests.
static void crypto_acomp_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);

	crypto_acomp_alg(acomp)->exit(acomp);
}

static int crypto_acomp_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_acomp *acomp = __crypto_acomp_tfm(tfm);
	struct acomp_alg *alg = crypto_acomp_alg(acomp);

	// This test comes before any use of alg: for an scomp algorithm the pointer does not lead to a
	// real acomp_alg, so its fields must not be read.
	if (tfm->__crt_alg->cra_type != &crypto_acomp_type)
		return crypto_init_scomp_ops_async(tfm);

	acomp->compress = alg->compress;
	acomp->decompress = alg->decompress;
	acomp->dst_free = alg->dst_free;
	acomp->reqsize = alg->reqsize;
	// The exit hook is set only when there is an exit to call, since crypto_acomp_exit_tfm calls
	// it without a null check.
	if (alg->exit)
		acomp->base.exit = crypto_acomp_exit_tfm;
	if (alg->init)
		return alg->init(acomp);
	return 0;
}

// An scomp algorithm's context holds the inner scomp transform.
static unsigned int crypto_acomp_extsize(struct crypto_alg *alg)
{
	unsigned int extsize = crypto_alg_extsize(alg);

	if (alg->cra_type != &crypto_acomp_type)
		extsize += sizeof(struct crypto_scomp *);
	return extsize;
}

static void crypto_acomp_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : acomp\n");
}

extern "C" const struct crypto_type crypto_acomp_type = {
	.ctxsize = nullptr,
	.extsize = crypto_acomp_extsize,
	.init_tfm = crypto_acomp_init_tfm,
	.show = crypto_acomp_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = nullptr,
	.type = CRYPTO_ALG_TYPE_ACOMPRESS,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_ACOMPRESS_MASK,
	.tfmsize = offsetof(struct crypto_acomp, base),
};

extern "C" {

struct crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_acomp *)crypto_alloc_tfm_node(alg_name, &crypto_acomp_type, type, mask, NUMA_NO_NODE);
}

struct crypto_acomp *crypto_alloc_acomp_node(const char *alg_name, u32 type, u32 mask, int node)
{
	return (struct crypto_acomp *)crypto_alloc_tfm_node(alg_name, &crypto_acomp_type, type, mask, node);
}

struct acomp_req *acomp_request_alloc(struct crypto_acomp *tfm)
{
	struct acomp_req *req;

	req = (struct acomp_req *)kzalloc(sizeof(*req) + crypto_acomp_reqsize(tfm), GFP_KERNEL);
	if (!req)
		return nullptr;
	// The adapter below is handed only the request, so the transform must be set in it first.
	acomp_request_set_tfm(req, tfm);
	if (crypto_acomp_tfm(tfm)->__crt_alg->cra_type != &crypto_acomp_type)
		return crypto_acomp_scomp_alloc_ctx(req);
	return req;
}

void acomp_request_free(struct acomp_req *req)
{
	struct crypto_acomp *tfm = crypto_acomp_reqtfm(req);

	if (crypto_acomp_tfm(tfm)->__crt_alg->cra_type != &crypto_acomp_type)
		crypto_acomp_scomp_free_ctx(req);
	// With this flag the destination goes away with the request, so the caller must be done with
	// the output by now.
	if (req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT) {
		tfm->dst_free(req->dst);
		req->dst = nullptr;
	}
	kfree_sensitive(req);
}

void comp_prepare_alg(struct comp_alg_common *alg) { alg->base.cra_flags &= ~CRYPTO_ALG_TYPE_MASK; }

int crypto_register_acomp(struct acomp_alg *alg)
{
	struct crypto_alg *base = &alg->calg.base;

	// Clears the type bits first, so that the OR below cannot mix with a type left in cra_flags.
	comp_prepare_alg(&alg->calg);
	base->cra_type = &crypto_acomp_type;
	base->cra_flags |= CRYPTO_ALG_TYPE_ACOMPRESS;
	return crypto_register_alg(base);
}

void crypto_unregister_acomp(struct acomp_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_acomps(struct acomp_alg *algs, int count)
{
	int i, ret;

	for (i = 0; i < count; i++) {
		ret = crypto_register_acomp(&algs[i]);
		if (ret)
			goto err;
	}
	return 0;
err:
	// Entry i failed and is not registered, so the undo starts one below it: a failure at 2
	// unregisters 1, then 0; a failure at 0 unregisters nothing.
	for (--i; i >= 0; --i)
		crypto_unregister_acomp(&algs[i]);
	return ret;
}

void crypto_unregister_acomps(struct acomp_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_acomp(&algs[i]);
}

} // extern "C"
