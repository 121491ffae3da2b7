// The public-key cipher front end, and the synchronous wrappers that run
// one of its operations on flat buffers: the input is copied into a bounce
// buffer behind the request, the operation runs in place there, and the
// whole allocation is wiped when it is freed, since it held key-dependent
// data.
#include <crypto/internal/akcipher.h>
#include <korvu/bug.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

// Connects public-key algorithms to the common transform code and offers blocking encrypt and
// decrypt calls on flat buffers. Registration puts -ENOSYS stubs in place of missing operations,
// so these can be called without a null test. A blocking call runs in three steps: sync_prep
// builds the request and its buffer, the operation is started, and sync_post waits, copies the
// output back and frees the request. The three share one crypto_akcipher_sync_data, which must
// stay alive until sync_post returns.
static int akcipher_default_op(struct akcipher_request *req) { return -ENOSYS; }

static int akcipher_default_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return -ENOSYS;
}

static void crypto_akcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_akcipher *akcipher = __crypto_akcipher_tfm(tfm);

	crypto_akcipher_alg(akcipher)->exit(akcipher);
}

extern "C" int crypto_akcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_akcipher *akcipher = __crypto_akcipher_tfm(tfm);
	struct akcipher_alg *alg = crypto_akcipher_alg(akcipher);

	// The exit hook is installed only for algorithms that have one, which is why
	// crypto_akcipher_exit_tfm calls it untested.
	if (alg->exit)
		akcipher->base.exit = crypto_akcipher_exit_tfm;
	if (alg->init)
		return alg->init(akcipher);
	return 0;
}

static void crypto_akcipher_free_instance(struct crypto_instance *inst)
{
	struct akcipher_instance *akcipher = container_of(inst, struct akcipher_instance, s.base);

	akcipher->free(akcipher);
}

static void crypto_akcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : akcipher\n");
}

extern "C" const struct crypto_type crypto_akcipher_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_akcipher_init_tfm,
	.show = crypto_akcipher_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = crypto_akcipher_free_instance,
	.type = CRYPTO_ALG_TYPE_AKCIPHER,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_SIG_MASK,
	.tfmsize = offsetof(struct crypto_akcipher, base),
};

static void akcipher_prepare_alg(struct akcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	// Only the type bits are replaced; the other flags the algorithm set are kept.
	base->cra_type = &crypto_akcipher_type;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_AKCIPHER;
}

/* One operation on flat buffers; the output length the algorithm left
 * goes to produced when asked for. */
static int akcipher_sync_op(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
			    unsigned int dlen, int (*op)(struct akcipher_request *req), unsigned int *produced)
{
	struct crypto_akcipher_sync_data data = {
		.tfm = tfm,
		.src = src,
		.dst = dst,
		.slen = slen,
		.dlen = dlen,
	};
	// If prep fails nothing is left to free, and the early return leaves *produced unwritten.
	int err = crypto_akcipher_sync_prep(&data);

	if (err)
		return err;
	// op may return a queued status; sync_post turns it into the final one by waiting. data is on
	// this stack and holds both the scatterlist and the wait object, so returning earlier would
	// leave the operation with dangling pointers.
	err = crypto_akcipher_sync_post(&data, op(data.req));
	if (produced)
		*produced = data.dlen;
	return err;
}

extern "C" {

int crypto_grab_akcipher(struct crypto_akcipher_spawn *spawn, struct crypto_instance *inst, const char *name,
			 u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_akcipher_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_akcipher *)crypto_alloc_tfm_node(alg_name, &crypto_akcipher_type, type, mask,
							       NUMA_NO_NODE);
}

int crypto_register_akcipher(struct akcipher_alg *alg)
{
	if (!alg->sign)
		alg->sign = akcipher_default_op;
	if (!alg->verify)
		alg->verify = akcipher_default_op;
	if (!alg->encrypt)
		alg->encrypt = akcipher_default_op;
	if (!alg->decrypt)
		alg->decrypt = akcipher_default_op;
	if (!alg->set_priv_key)
		alg->set_priv_key = akcipher_default_set_key;

	akcipher_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_akcipher(struct akcipher_alg *alg) { crypto_unregister_alg(&alg->base); }

int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst)
{
	// crypto_akcipher_free_instance calls free without a test, so an instance must bring one.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	akcipher_prepare_alg(&inst->alg);
	return crypto_register_instance(tmpl, akcipher_crypto_instance(inst));
}

// With a destination, input and output share the buffer, so it takes the larger length: 256 in and
// 128 out need 256 bytes. Without one the lengths are added, 384 here, which leaves dlen zeroed
// bytes after the input at data->buf + slen. On success the request belongs to data until
// sync_post frees it.
int crypto_akcipher_sync_prep(struct crypto_akcipher_sync_data *data)
{
	unsigned int reqsize = crypto_akcipher_reqsize(data->tfm);
	struct akcipher_request *req;
	struct scatterlist *sg;
	unsigned int mlen;
	unsigned int len;
	u64 total;
	u8 *buf;

	/* Sizes that do not fit 32 bits are refused before allocating. */
	if (data->dst)
		total = max(data->slen, data->dlen);
	else
		total = (u64)data->slen + data->dlen;
	// The cast can drop high bits, but total keeps them: two lengths of 0x80000000 without a
	// destination give mlen 0 and a total above the limit, so the call is refused before mlen is
	// used.
	mlen = (unsigned int)total;
	total += sizeof(*req) + (u64)reqsize;
	if (total > 0xffffffffULL)
		return -EOVERFLOW;
	len = (unsigned int)total;

	req = (struct akcipher_request *)kzalloc(len, GFP_KERNEL);
	if (!req)
		return -ENOMEM;

	data->req = req;
	akcipher_request_set_tfm(req, data->tfm);

	// The algorithm's request context comes directly after the request, so the data has to start
	// reqsize bytes further on.
	buf = (u8 *)req + sizeof(*req) + reqsize;
	memcpy(buf, data->src, data->slen);
	data->buf = buf;

	sg = &data->sg;
	sg_init_one(sg, buf, mlen);
	akcipher_request_set_crypt(req, sg, data->dst ? sg : nullptr, data->slen, data->dlen);

	crypto_init_wait(&data->cwait);
	akcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &data->cwait);
	return 0;
}

int crypto_akcipher_sync_post(struct crypto_akcipher_sync_data *data, int err)
{
	err = crypto_wait_req(err, &data->cwait);
	// The copy uses the caller's dlen and must come before the next line overwrites it with the
	// length the algorithm left. That keeps it within the caller's buffer whatever dst_len says.
	// dst_len in turn has to be read before the request is freed.
	if (data->dst)
		memcpy(data->dst, data->buf, data->dlen);
	data->dlen = data->req->dst_len;
	kfree_sensitive(data->req);
	return err;
}

int crypto_akcipher_sync_encrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				 unsigned int dlen)
{
	return akcipher_sync_op(tfm, src, slen, dst, dlen, crypto_akcipher_encrypt, nullptr);
}

int crypto_akcipher_sync_decrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen, void *dst,
				 unsigned int dlen)
{
	unsigned int produced;
	int err = akcipher_sync_op(tfm, src, slen, dst, dlen, crypto_akcipher_decrypt, &produced);

	// Returns the output length on success and a negative error otherwise; produced is read only
	// when err is zero, as a failed prep leaves it unset.
	return err ?: (int)produced;
}

} // extern "C"
