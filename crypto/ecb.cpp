// "ecb": each block through the cipher on its own. Over a single-block
// cipher the instance is a linear cipher of its own; over an IV-less
// linear cipher it takes that cipher's operations unchanged.
#include <crypto/internal/skcipher.h>
#include <korvu/init.h>
#include <korvu/slab.h>

// Runs whole blocks through a block cipher independently of one another and builds the "ecb"
// instances that do so. The create function first tries to wrap a linear cipher and falls back to
// a single-block one, whose handle each transform then keeps as a pointer in its context. Setkey,
// encrypt and decrypt fetch the handle from there, so init must have run before them. Encryption
// and decryption share one loop that returns the count of unprocessed tail bytes: 20 bytes in
// 8-byte blocks leave 4, or give -EINVAL if the call is final.
static int crypto_ecb_crypt(struct crypto_cipher *cipher, const u8 *src, u8 *dst, unsigned nbytes, bool final,
			    void (*fn)(struct crypto_cipher *, u8 *, const u8 *))
{
	const unsigned int bsize = crypto_cipher_blocksize(cipher);

	while (nbytes >= bsize) {
		fn(cipher, dst, src);
		src += bsize;
		dst += bsize;
		nbytes -= bsize;
	}
	return nbytes && final ? -EINVAL : (int)nbytes;
}

extern "C" {

// iv goes unused, as the instance declares an ivsize of 0. Only the final flag matters here:
// without it a partial block is reported back, not refused.
int crypto_ecb_encrypt2(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv, u32 flags)
{
	struct crypto_cipher *cipher = *(struct crypto_cipher **)crypto_lskcipher_ctx(tfm);

	return crypto_ecb_crypt(cipher, src, dst, len, flags & CRYPTO_LSKCIPHER_FLAG_FINAL,
				crypto_cipher_encrypt_one);
}

int crypto_ecb_decrypt2(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv, u32 flags)
{
	struct crypto_cipher *cipher = *(struct crypto_cipher **)crypto_lskcipher_ctx(tfm);

	return crypto_ecb_crypt(cipher, src, dst, len, flags & CRYPTO_LSKCIPHER_FLAG_FINAL,
				crypto_cipher_decrypt_one);
}

} // extern "C"

static int lskcipher_setkey_simple2(struct crypto_lskcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_cipher *cipher = *(struct crypto_cipher **)crypto_lskcipher_ctx(tfm);

	// The request flags on the inner cipher are replaced by the caller's, so none remain from an
	// earlier setkey.
	crypto_cipher_clear_flags(cipher, CRYPTO_TFM_REQ_MASK);
	crypto_cipher_set_flags(cipher, crypto_lskcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	return crypto_cipher_setkey(cipher, key, keylen);
}

static int lskcipher_init_tfm_simple2(struct crypto_lskcipher *tfm)
{
	struct lskcipher_instance *inst = lskcipher_alg_instance(tfm);
	struct crypto_cipher **ctx = (struct crypto_cipher **)crypto_lskcipher_ctx(tfm);
	struct crypto_cipher_spawn *spawn = (struct crypto_cipher_spawn *)lskcipher_instance_ctx(inst);
	struct crypto_cipher *cipher;

	// Each transform gets a cipher handle of its own, so keys are not shared between transforms of
	// one instance.
	cipher = crypto_spawn_cipher(spawn);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	*ctx = cipher;
	return 0;
}

static void lskcipher_exit_tfm_simple2(struct crypto_lskcipher *tfm)
{
	crypto_free_cipher(*(struct crypto_cipher **)crypto_lskcipher_ctx(tfm));
}

static void lskcipher_free_instance_simple2(struct lskcipher_instance *inst)
{
	crypto_drop_cipher((struct crypto_cipher_spawn *)lskcipher_instance_ctx(inst));
	kfree(inst);
}

static struct lskcipher_instance *lskcipher_alloc_instance_simple2(struct crypto_template *tmpl,
								   struct rtattr **tb)
{
	struct crypto_cipher_spawn *spawn;
	struct lskcipher_instance *inst;
	struct crypto_alg *cipher_alg;
	u32 mask;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_LSKCIPHER, &mask);
	if (err)
		return (struct lskcipher_instance *)ERR_PTR(err);

	// The spawn lives in the instance's context area right behind it, so a single kfree releases
	// both.
	inst = (struct lskcipher_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return (struct lskcipher_instance *)ERR_PTR(-ENOMEM);
	spawn = (struct crypto_cipher_spawn *)lskcipher_instance_ctx(inst);

	err = crypto_grab_cipher(spawn, lskcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	cipher_alg = crypto_spawn_cipher_alg(spawn);

	err = crypto_inst_setname(lskcipher_crypto_instance(inst), tmpl->name, cipher_alg);
	if (err)
		goto err_free_inst;

	// From here the instance can be released through inst->free, which crypto_ecb_create relies on
	// when registration fails.
	inst->free = lskcipher_free_instance_simple2;

	inst->alg.co.base.cra_blocksize = cipher_alg->cra_blocksize;
	inst->alg.co.base.cra_alignmask = cipher_alg->cra_alignmask;
	inst->alg.co.base.cra_priority = cipher_alg->cra_priority;
	inst->alg.co.min_keysize = cipher_alg->cra_u.cipher.cia_min_keysize;
	inst->alg.co.max_keysize = cipher_alg->cra_u.cipher.cia_max_keysize;

	// The context holds just the pointer that init stores and exit frees.
	inst->alg.co.base.cra_ctxsize = sizeof(struct crypto_cipher *);
	inst->alg.setkey = lskcipher_setkey_simple2;
	inst->alg.init = lskcipher_init_tfm_simple2;
	inst->alg.exit = lskcipher_exit_tfm_simple2;
	return inst;

err_free_inst:
	lskcipher_free_instance_simple2(inst);
	return (struct lskcipher_instance *)ERR_PTR(err);
}

extern "C" int crypto_ecb_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct lskcipher_alg *cipher_alg;
	struct lskcipher_instance *inst;
	int err;

	inst = lskcipher_alloc_instance_simple(tmpl, tb);
	if (IS_ERR(inst)) {
		// An error of any kind from the first attempt leads here, and only the second attempt's
		// error reaches the caller.
		inst = lskcipher_alloc_instance_simple2(tmpl, tb);
		if (IS_ERR(inst))
			return (int)PTR_ERR(inst);

		inst->alg.co.ivsize = 0;
		inst->alg.encrypt = crypto_ecb_encrypt2;
		inst->alg.decrypt = crypto_ecb_decrypt2;
	} else {
		cipher_alg = lskcipher_ialg_simple(inst);
		inst->alg.co.ivsize = 0;
		err = -EINVAL;
		// A cipher that needs an IV is refused, since the instance would advertise none. err is
		// set beforehand for this jump.
		if (cipher_alg->co.ivsize)
			goto out_free_inst;

		// The inner cipher's functions work directly on the transform's context, so its size must
		// be taken over along with them.
		inst->alg.co.base.cra_ctxsize = cipher_alg->co.base.cra_ctxsize;
		inst->alg.setkey = cipher_alg->setkey;
		inst->alg.encrypt = cipher_alg->encrypt;
		inst->alg.decrypt = cipher_alg->decrypt;
		inst->alg.init = cipher_alg->init;
		inst->alg.exit = cipher_alg->exit;
	}

	err = lskcipher_register_instance(tmpl, inst);
	if (err) {
// Both the IV refusal and a failed registration end here; a registered instance is not freed.
out_free_inst:
		inst->free(inst);
	}
	return err;
}

static struct crypto_template crypto_ecb_tmpl = {
	.create = crypto_ecb_create,
	.name = "ecb",
};

static int __init crypto_ecb_module_init(void) { return crypto_register_template(&crypto_ecb_tmpl); }
// Registers at the subsystem level, ahead of device-level initcalls that may ask for the template.
subsys_initcall(crypto_ecb_module_init);
