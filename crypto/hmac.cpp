// The "hmac" template: the keyed-hash message authentication code over
// any unkeyed synchronous hash. The key itself is not kept: setting it
// hashes the padded key blocks once and stores the two intermediate
// states, so each message costs its own blocks plus one outer block.
#include <crypto/internal/hash.h>
#include <korvu/fips.h>
#include <korvu/init.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* The transform's context: the inner transform, then the inner state
 * after the key block XOR 0x36 (ipad) and after the key block XOR 0x5c
 * (opad), each statesize bytes. */
struct hmac_ctx {
	struct crypto_shash *hash;
	u8 pads[];
};

static inline struct hmac_ctx *hmac_ctx(struct crypto_shash *tfm) { return (struct hmac_ctx *)crypto_shash_ctx(tfm); }

static int hmac_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
	unsigned int bs = crypto_shash_blocksize(parent);
	unsigned int ds = crypto_shash_digestsize(parent);
	unsigned int ss = crypto_shash_statesize(parent);
	struct hmac_ctx *tctx = hmac_ctx(parent);
	struct crypto_shash *hash = tctx->hash;
	u8 *ipad = &tctx->pads[0];
	u8 *opad = ipad + ss;
	SHASH_DESC_ON_STACK(shash, hash);
	int err;

	/* 112 bits at least. */
	if (fips_enabled && keylen < 14)
		return -EINVAL;

	shash->tfm = hash;
	if (keylen > bs) {
		err = crypto_shash_digest(shash, inkey, keylen, ipad);
		if (err)
			goto out_zero;
		keylen = ds;
	} else {
		memcpy(ipad, inkey, keylen);
	}
	memset(ipad + keylen, 0, bs - keylen);
	memcpy(opad, ipad, bs);
	for (unsigned int i = 0; i < bs; i++) {
		ipad[i] ^= 0x36;
		opad[i] ^= 0x5c;
	}

	err = crypto_shash_init(shash) ?: crypto_shash_update(shash, ipad, bs) ?: crypto_shash_export(shash, ipad)
		?: crypto_shash_init(shash) ?: crypto_shash_update(shash, opad, bs)
		?: crypto_shash_export(shash, opad);
out_zero:
	shash_desc_zero(shash);
	return err;
}

/* The HMAC descriptor's state is one whole inner descriptor. */
static int hmac_export(struct shash_desc *pdesc, void *out)
{
	return crypto_shash_export((struct shash_desc *)shash_desc_ctx(pdesc), out);
}

static int hmac_import(struct shash_desc *pdesc, const void *in)
{
	struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);

	desc->tfm = hmac_ctx(pdesc->tfm)->hash;
	return crypto_shash_import(desc, in);
}

static int hmac_init(struct shash_desc *pdesc) { return hmac_import(pdesc, hmac_ctx(pdesc->tfm)->pads); }

static int hmac_update(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes)
{
	return crypto_shash_update((struct shash_desc *)shash_desc_ctx(pdesc), data, nbytes);
}

static int hmac_final(struct shash_desc *pdesc, u8 *out)
{
	struct crypto_shash *parent = pdesc->tfm;
	unsigned int ds = crypto_shash_digestsize(parent);
	unsigned int ss = crypto_shash_statesize(parent);
	const u8 *opad = hmac_ctx(parent)->pads + ss;
	struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);

	return crypto_shash_final(desc, out) ?: crypto_shash_import(desc, opad) ?: crypto_shash_finup(desc, out, ds, out);
}

static int hmac_finup(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes, u8 *out)
{
	struct crypto_shash *parent = pdesc->tfm;
	unsigned int ds = crypto_shash_digestsize(parent);
	unsigned int ss = crypto_shash_statesize(parent);
	const u8 *opad = hmac_ctx(parent)->pads + ss;
	struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);

	return crypto_shash_finup(desc, data, nbytes, out) ?: crypto_shash_import(desc, opad)
		?: crypto_shash_finup(desc, out, ds, out);
}

static int hmac_init_tfm(struct crypto_shash *parent)
{
	struct shash_instance *inst = shash_alg_instance(parent);
	struct crypto_shash_spawn *spawn = (struct crypto_shash_spawn *)shash_instance_ctx(inst);
	struct crypto_shash *hash = crypto_spawn_shash(spawn);

	if (IS_ERR(hash))
		return (int)PTR_ERR(hash);
	parent->descsize = sizeof(struct shash_desc) + crypto_shash_descsize(hash);
	hmac_ctx(parent)->hash = hash;
	return 0;
}

/* A clone keeps the key: the pad states are copied with the (shared,
 * unkeyed) inner transform, so the clone computes the same MACs. */
static int hmac_clone_tfm(struct crypto_shash *dst, struct crypto_shash *src)
{
	struct hmac_ctx *sctx = hmac_ctx(src);
	struct hmac_ctx *dctx = hmac_ctx(dst);
	struct crypto_shash *hash = crypto_clone_shash(sctx->hash);

	if (IS_ERR(hash))
		return (int)PTR_ERR(hash);
	dctx->hash = hash;
	memcpy(dctx->pads, sctx->pads, 2 * crypto_shash_statesize(src));
	return 0;
}

static void hmac_exit_tfm(struct crypto_shash *parent) { crypto_free_shash(hmac_ctx(parent)->hash); }

static int hmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct shash_instance *inst;
	struct crypto_shash_spawn *spawn;
	struct crypto_alg *alg;
	struct shash_alg *salg;
	unsigned int ds, ss;
	u32 mask;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);
	if (err)
		return err;

	inst = (struct shash_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	spawn = (struct crypto_shash_spawn *)shash_instance_ctx(inst);

	err = crypto_grab_shash(spawn, shash_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	salg = crypto_spawn_shash_alg(spawn);
	alg = &salg->base;

	/* The inner hash must be unkeyed, and its state must hold a block. */
	err = -EINVAL;
	if (crypto_shash_alg_needs_key(salg))
		goto err_free_inst;
	ds = salg->digestsize;
	ss = salg->statesize;
	if (ds > alg->cra_blocksize || ss < alg->cra_blocksize)
		goto err_free_inst;

	err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
	if (err)
		goto err_free_inst;

	inst->alg.base.cra_priority = alg->cra_priority;
	inst->alg.base.cra_blocksize = alg->cra_blocksize;
	inst->alg.base.cra_ctxsize = sizeof(struct hmac_ctx) + 2 * ss;

	inst->alg.digestsize = ds;
	inst->alg.statesize = ss;
	inst->alg.init = hmac_init;
	inst->alg.update = hmac_update;
	inst->alg.final = hmac_final;
	inst->alg.finup = hmac_finup;
	inst->alg.export_ = hmac_export;
	inst->alg.import = hmac_import;
	inst->alg.setkey = hmac_setkey;
	inst->alg.init_tfm = hmac_init_tfm;
	inst->alg.clone_tfm = hmac_clone_tfm;
	inst->alg.exit_tfm = hmac_exit_tfm;

	inst->free = shash_free_singlespawn_instance;

	err = shash_register_instance(tmpl, inst);
	if (err) {
err_free_inst:
		shash_free_singlespawn_instance(inst);
	}
	return err;
}

static struct crypto_template hmac_tmpl = {
	.create = hmac_create,
	.name = "hmac",
};

static int __init hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }
subsys_initcall(hmac_module_init);
