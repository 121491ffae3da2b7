// Synchronous compression over flat buffers, and the adapter that serves
// it to acomp users: scatterlists of more than one entry are flattened
// into per-CPU scratch areas of 128 KiB (from the page allocator when it
// has them, else virtually mapped), allocated for the first scomp
// transform and freed with the last.
#include <crypto/internal/scompress.h>
#include <crypto/scatterwalk.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/seq_file.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <korvu/slab.h>

#include "internal.h"

// Lets acomp users run a synchronous compressor. The acomp transform's context holds just a
// pointer to a scomp transform, which crypto_init_scomp_ops_async creates. A request needs
// crypto_acomp_scomp_alloc_ctx before it runs, because both directions read the algorithm's
// context from the request. They share scomp_acomp_comp_decomp, which holds one CPU's scratch lock
// from choosing the buffers until the result is copied out. Creating and destroying scomp
// transforms moves a user count under scomp_lock, and that count decides when the scratch areas
// exist.
struct scomp_scratch {
	spinlock_t lock;
	void *src;
	void *dst;
};

static DEFINE_PER_CPU(struct scomp_scratch, scomp_scratch);
// Guarded by scomp_lock. It counts transforms whose init succeeded, so the scratch pointers are
// valid while it is above zero.
static int scomp_scratch_users;
static DEFINE_MUTEX(scomp_lock);

// Visits every possible CPU, so it also cleans up a half-finished allocation: kvfree ignores null,
// and nulling the pointers keeps a later failed allocation from freeing them twice.
static void crypto_scomp_free_scratches(void)
{
	unsigned int i;

	for_each_possible_cpu(i) {
		struct scomp_scratch *scratch = per_cpu_ptr(&scomp_scratch, i);

		kvfree(scratch->src);
		kvfree(scratch->dst);
		scratch->src = nullptr;
		scratch->dst = nullptr;
	}
}

static int crypto_scomp_alloc_scratches(void)
{
	unsigned int i;

	for_each_possible_cpu(i) {
		struct scomp_scratch *scratch = per_cpu_ptr(&scomp_scratch, i);

		spin_lock_init(&scratch->lock);
		scratch->src = kvmalloc_node(SCOMP_SCRATCH_SIZE, GFP_KERNEL, cpu_to_node((int)i));
		// The second area is tried only if the first succeeded, so a null dst stands for a failure
		// of either.
		scratch->dst = scratch->src ? kvmalloc_node(SCOMP_SCRATCH_SIZE, GFP_KERNEL, cpu_to_node((int)i)) : nullptr;
		if (!scratch->dst) {
			crypto_scomp_free_scratches();
			return -ENOMEM;
		}
	}
	return 0;
}

// The last scomp transform takes the scratch areas with it.
static void crypto_scomp_exit_tfm(struct crypto_tfm *tfm)
{
	mutex_lock(&scomp_lock);
	if (!--scomp_scratch_users)
		crypto_scomp_free_scratches();
	mutex_unlock(&scomp_lock);
}

// The count and the exit handler change on success alone, so a failed init leaves nothing for
// crypto_scomp_exit_tfm to undo.
static int crypto_scomp_init_tfm(struct crypto_tfm *tfm)
{
	int ret = 0;

	mutex_lock(&scomp_lock);
	if (!scomp_scratch_users)
		ret = crypto_scomp_alloc_scratches();
	if (!ret) {
		scomp_scratch_users++;
		tfm->exit = crypto_scomp_exit_tfm;
	}
	mutex_unlock(&scomp_lock);
	return ret;
}

static void crypto_scomp_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : scomp\n");
}

extern "C" const struct crypto_type crypto_scomp_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_scomp_init_tfm,
	.show = crypto_scomp_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = nullptr,
	.type = CRYPTO_ALG_TYPE_SCOMPRESS,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_scomp, base),
};

static struct crypto_scomp *scomp_of(struct crypto_acomp *tfm)
{
	return *(struct crypto_scomp **)acomp_tfm_ctx(tfm);
}

// A single entry long enough is used where it lies.
static void *scomp_flat(struct scatterlist *sg, unsigned int len)
{
	// A null list, as when the output is still to be allocated, also yields null and so sends the
	// caller to scratch.
	if (sg && sg_nents(sg) == 1 && sg->length >= len)
		return sg_virt(sg);
	return nullptr;
}

static int scomp_acomp_comp_decomp(struct acomp_req *req, bool dir)
{
	struct crypto_scomp *scomp = scomp_of(crypto_acomp_reqtfm(req));
	struct scomp_alg *alg = crypto_scomp_alg(scomp);
	void **ctx = (void **)acomp_request_ctx(req);
	struct scomp_scratch *scratch;
	unsigned int dlen;
	u8 *src, *dst;
	int ret;

	if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_SIZE)
		return -EINVAL;
	if (req->dst && !req->dlen)
		return -EINVAL;
	// An unset or larger capacity becomes 128 KiB, so the limit given to the algorithm fits the
	// scratch area: 200 KiB is cut to 128 KiB.
	if (!req->dlen || req->dlen > SCOMP_SCRATCH_SIZE)
		req->dlen = SCOMP_SCRATCH_SIZE;
	// Kept because req->dlen is passed by pointer and comes back as the length produced; the two
	// are compared below.
	dlen = req->dlen;

	// The task may move to another CPU after this line; the lock, not the CPU, is what guards the
	// area.
	scratch = raw_cpu_ptr(&scomp_scratch);
	spin_lock(&scratch->lock);

	src = (u8 *)scomp_flat(req->src, req->slen);
	if (!src) {
		src = (u8 *)scratch->src;
		scatterwalk_map_and_copy(src, req->src, 0, req->slen, 0);
	}
	dst = (u8 *)scomp_flat(req->dst, dlen);
	if (!dst)
		dst = (u8 *)scratch->dst;

	if (dir)
		ret = alg->compress(scomp, src, req->slen, dst, &req->dlen, *ctx);
	else
		ret = alg->decompress(scomp, src, req->slen, dst, &req->dlen, *ctx);
	if (!ret) {
		if (!req->dst) {
			// Sized by the real output, not the capacity, and atomic because sleeping is not
			// allowed under the spinlock.
			req->dst = sgl_alloc(req->dlen, GFP_ATOMIC, nullptr);
			if (!req->dst) {
				ret = -ENOMEM;
				goto out;
			}
		} else if (req->dlen > dlen) {
			ret = -ENOSPC;
			goto out;
		}
		// A flat destination was written in place and needs no copy. The copy must precede the
		// unlock, after which another request may overwrite the area.
		if (dst == scratch->dst)
			scatterwalk_map_and_copy(scratch->dst, req->dst, 0, req->dlen, 1);
	}
out:
	spin_unlock(&scratch->lock);
	return ret;
}

static int scomp_acomp_compress(struct acomp_req *req) { return scomp_acomp_comp_decomp(req, true); }

static int scomp_acomp_decompress(struct acomp_req *req) { return scomp_acomp_comp_decomp(req, false); }

static void crypto_exit_scomp_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_scomp **ctx = (struct crypto_scomp **)crypto_tfm_ctx(tfm);

	crypto_free_scomp(*ctx);
}

extern "C" {

int crypto_init_scomp_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_acomp *crt = __crypto_acomp_tfm(tfm);
	struct crypto_scomp **ctx = (struct crypto_scomp **)crypto_tfm_ctx(tfm);
	struct crypto_scomp *scomp;

	// The new transform needs its own reference on the algorithm, given back below if creation
	// fails.
	if (!crypto_mod_get(calg))
		return -EAGAIN;
	scomp = (struct crypto_scomp *)crypto_create_tfm_node(calg, &crypto_scomp_type, NUMA_NO_NODE);
	if (IS_ERR(scomp)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(scomp);
	}
	*ctx = scomp;
	tfm->exit = crypto_exit_scomp_ops_async;
	crt->compress = scomp_acomp_compress;
	crt->decompress = scomp_acomp_decompress;
	crt->dst_free = sgl_free;
	// Room for one pointer per request, the context that crypto_acomp_scomp_alloc_ctx stores.
	crt->reqsize = sizeof(void *);
	return 0;
}

// On failure the request itself is freed and null returned, so the caller must go on with the
// returned pointer and not touch the old one.
struct acomp_req *crypto_acomp_scomp_alloc_ctx(struct acomp_req *req)
{
	struct crypto_scomp *scomp = scomp_of(crypto_acomp_reqtfm(req));
	struct scomp_alg *alg = crypto_scomp_alg(scomp);
	void *ctx = alg->alloc_ctx(scomp);

	if (IS_ERR(ctx)) {
		kfree(req);
		return nullptr;
	}
	*(void **)acomp_request_ctx(req) = ctx;
	return req;
}

// Releases the algorithm's context only; the request stays with the caller.
void crypto_acomp_scomp_free_ctx(struct acomp_req *req)
{
	struct crypto_scomp *scomp = scomp_of(crypto_acomp_reqtfm(req));
	struct scomp_alg *alg = crypto_scomp_alg(scomp);
	void *ctx = *(void **)acomp_request_ctx(req);

	if (ctx)
		alg->free_ctx(scomp, ctx);
}

int crypto_register_scomp(struct scomp_alg *alg)
{
	struct crypto_alg *base = &alg->calg.base;

	comp_prepare_alg(&alg->calg);
	base->cra_type = &crypto_scomp_type;
	base->cra_flags |= CRYPTO_ALG_TYPE_SCOMPRESS;
	return crypto_register_alg(base);
}

void crypto_unregister_scomp(struct scomp_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_scomps(struct scomp_alg *algs, int count)
{
	int i, ret;

	for (i = 0; i < count; i++) {
		ret = crypto_register_scomp(&algs[i]);
		if (ret)
			goto err;
	}
	return 0;
err:
	// The entry that failed is not registered, so the unwind starts one below it: if index 2
	// fails, 1 and 0 are removed.
	for (--i; i >= 0; --i)
		crypto_unregister_scomp(&algs[i]);
	return ret;
}

void crypto_unregister_scomps(struct scomp_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_scomp(&algs[i]);
}

} // extern "C"
