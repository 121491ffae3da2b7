// The signature front end. No algorithm of this type is registered here:
// a lookup for a signature compares type bits 1-3 only, so it finds the
// public-key cipher of the same name, and the transform wraps a
// public-key cipher transform that does the work.
#include <crypto/internal/akcipher.h>
#include <crypto/sig.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

#include "internal.h"

static struct crypto_akcipher *crypto_sig_inner(struct crypto_sig *tfm)
{
	return *(struct crypto_akcipher **)crypto_tfm_ctx(crypto_sig_tfm(tfm));
}

static void crypto_exit_akcipher_ops_sig(struct crypto_tfm *tfm)
{
	struct crypto_akcipher **ctx = (struct crypto_akcipher **)crypto_tfm_ctx(tfm);

	crypto_free_akcipher(*ctx);
}

static int crypto_init_akcipher_ops_sig(struct crypto_tfm *tfm)
{
	struct crypto_akcipher **ctx = (struct crypto_akcipher **)crypto_tfm_ctx(tfm);
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_akcipher *akcipher;

	if (!crypto_mod_get(calg))
		return -EAGAIN;

	akcipher = (struct crypto_akcipher *)crypto_create_tfm_node(calg, &crypto_akcipher_type, NUMA_NO_NODE);
	if (IS_ERR(akcipher)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(akcipher);
	}

	*ctx = akcipher;
	tfm->exit = crypto_exit_akcipher_ops_sig;
	return 0;
}

extern "C" int crypto_sig_init_tfm(struct crypto_tfm *tfm)
{
	if (tfm->__crt_alg->cra_type == &crypto_sig_type)
		return 0;
	return crypto_init_akcipher_ops_sig(tfm);
}

static void crypto_sig_show(struct seq_file *m, struct crypto_alg *alg) { seq_printf(m, "type         : sig\n"); }

/* The context holds the wrapped transform. */
static unsigned int crypto_sig_extsize(struct crypto_alg *alg)
{
	if (alg->cra_type == &crypto_sig_type)
		return crypto_alg_extsize(alg);
	return sizeof(struct crypto_akcipher *);
}

extern "C" const struct crypto_type crypto_sig_type = {
	.ctxsize = nullptr,
	.extsize = crypto_sig_extsize,
	.init_tfm = crypto_sig_init_tfm,
	.show = crypto_sig_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = nullptr,
	.type = CRYPTO_ALG_TYPE_SIG,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_SIG_MASK,
	.tfmsize = offsetof(struct crypto_sig, base),
};

extern "C" {

struct crypto_sig *crypto_alloc_sig(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_sig *)crypto_alloc_tfm_node(alg_name, &crypto_sig_type, type, mask, NUMA_NO_NODE);
}

int crypto_sig_maxsize(struct crypto_sig *tfm) { return (int)crypto_akcipher_maxsize(crypto_sig_inner(tfm)); }

int crypto_sig_set_pubkey(struct crypto_sig *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_set_pub_key(crypto_sig_inner(tfm), key, keylen);
}

int crypto_sig_set_privkey(struct crypto_sig *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_set_priv_key(crypto_sig_inner(tfm), key, keylen);
}

int crypto_sig_sign(struct crypto_sig *tfm, const void *src, unsigned int slen, void *dst, unsigned int dlen)
{
	struct crypto_akcipher_sync_data data = {
		.tfm = crypto_sig_inner(tfm),
		.src = src,
		.dst = dst,
		.slen = slen,
		.dlen = dlen,
	};

	return crypto_akcipher_sync_prep(&data) ?: crypto_akcipher_sync_post(&data, crypto_akcipher_sign(data.req));
}

int crypto_sig_verify(struct crypto_sig *tfm, const void *src, unsigned int slen, const void *digest,
		      unsigned int dlen)
{
	struct crypto_akcipher_sync_data data = {
		.tfm = crypto_sig_inner(tfm),
		.src = src,
		.dst = nullptr,
		.slen = slen,
		.dlen = dlen,
	};
	int err;

	err = crypto_akcipher_sync_prep(&data);
	if (err)
		return err;
	/* The expected digest follows the signature. */
	memcpy(data.buf + slen, digest, dlen);
	return crypto_akcipher_sync_post(&data, crypto_akcipher_verify(data.req));
}

} // extern "C"
