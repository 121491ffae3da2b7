// The linear cipher front end: synchronous operations on flat buffers,
// with the IV followed by the chaining state in one caller buffer, so a
// message may be cut into several calls. Buffers that miss the
// implementation's alignment are bounced a page at a time. The wrapper at
// the end runs an lskcipher for skcipher users by walking the request's
// scatterlists.
#include <crypto/internal/skcipher.h>
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "internal.h"

// Runs ciphers over flat buffers, over scatterlists on behalf of skcipher requests, and as the
// inner cipher of simple template instances. Flat calls go straight to the algorithm or through
// bounce pages, depending on alignment. Scatterlist calls reach an inner handle that
// crypto_init_lskcipher_ops_sg stored in the skcipher's context, and they keep the IV and state in
// the request context between steps. Registration checks the algorithm and stamps it with the type
// that allocation and spawns look up. The instance builder fills in everything but the mode's own
// encrypt and decrypt.
typedef int (*lskcipher_crypt_t)(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv,
				 u32 flags);

extern "C" int crypto_lskcipher_setkey(struct crypto_lskcipher *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_lskcipher_alignmask(tfm);
	struct lskcipher_alg *cipher = crypto_lskcipher_alg(tfm);

	// The key range is checked here, so an algorithm's setkey sees only lengths within its
	// declared limits. It must use the pointer the lambda receives, not the caller's key, which
	// may be misaligned.
	if (keylen < cipher->co.min_keysize || keylen > cipher->co.max_keysize)
		return -EINVAL;
	return crypto_setkey_aligned(key, keylen, alignmask, [&](const u8 *k) { return cipher->setkey(tfm, k, keylen); });
}

// Copies each piece into a page, runs the cipher in place there and copies the result out. With
// 4096-byte pages, a block size of 16 and a chunk size of 64, 5000 bytes go as 4096, then 896 (904
// rounded down to 64); the 8 left are less than a block, so the call returns -EINVAL with 4992
// bytes already written to dst.
static int crypto_lskcipher_crypt_unaligned(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len,
					    u8 *iv, lskcipher_crypt_t crypt)
{
	unsigned statesize = crypto_lskcipher_statesize(tfm);
	unsigned ivsize = crypto_lskcipher_ivsize(tfm);
	unsigned bs = crypto_lskcipher_blocksize(tfm);
	unsigned cs = crypto_lskcipher_chunksize(tfm);
	int err = 0;
	u8 *tiv;
	u8 *p;

	// One page holds the IV and the state behind it, so their sizes together must fit in it. The
	// allocations are atomic because this path is not told whether the caller may sleep.
	tiv = (u8 *)kmalloc(PAGE_SIZE, GFP_ATOMIC);
	if (!tiv)
		return -ENOMEM;
	memcpy(tiv, iv, ivsize + statesize);

	p = (u8 *)kmalloc(PAGE_SIZE, GFP_ATOMIC);
	if (!p) {
		err = -ENOMEM;
		goto out;
	}

	while (len >= bs) {
		unsigned chunk = min((unsigned)PAGE_SIZE, len);

		// Rounding down to whole chunks relies on cs being a power of two, which
		// lskcipher_prepare_alg enforces. A piece no longer than one chunk is passed on unrounded.
		if (chunk > cs)
			chunk &= ~(cs - 1);
		memcpy(p, src, chunk);
		err = crypt(tfm, p, p, chunk, tiv, CRYPTO_LSKCIPHER_FLAG_FINAL);
		if (err)
			goto out;
		memcpy(dst, p, chunk);
		src += chunk;
		dst += chunk;
		len -= chunk;
	}
	err = len ? -EINVAL : 0;

// Reached on failure too: the caller gets back the IV and state as far as the cipher advanced
// them, or unchanged if the second page could not be had. Both pages are wiped on freeing, as they
// held message data and chaining state.
out:
	memcpy(iv, tiv, ivsize + statesize);
	kfree_sensitive(p);
	kfree_sensitive(tiv);
	return err;
}

static int crypto_lskcipher_crypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv,
				  lskcipher_crypt_t crypt)
{
	unsigned long alignmask = crypto_lskcipher_alignmask(tfm);

	// ORing the addresses tests all three at once. With a mask of 3, a dst of 0x2002 beside
	// aligned src and iv leaves 2, so one misaligned pointer is enough to bounce the whole call.
	if (((unsigned long)src | (unsigned long)dst | (unsigned long)iv) & alignmask)
		return crypto_lskcipher_crypt_unaligned(tfm, src, dst, len, iv, crypt);
	return crypt(tfm, src, dst, len, iv, CRYPTO_LSKCIPHER_FLAG_FINAL);
}

extern "C" {

int crypto_lskcipher_encrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv)
{
	return crypto_lskcipher_crypt(tfm, src, dst, len, iv, crypto_lskcipher_alg(tfm)->encrypt);
}

int crypto_lskcipher_decrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv)
{
	return crypto_lskcipher_crypt(tfm, src, dst, len, iv, crypto_lskcipher_alg(tfm)->decrypt);
}

} // extern "C"

static int crypto_lskcipher_crypt_sg(struct skcipher_request *req, lskcipher_crypt_t crypt)
{
	struct crypto_skcipher *skcipher = crypto_skcipher_reqtfm(req);
	// The request context must have room for the IV, the state and the bytes that aligning the
	// pointer may skip.
	u8 *ivs = PTR_ALIGN((u8 *)skcipher_request_ctx(req), crypto_skcipher_alignmask(skcipher) + 1);
	struct crypto_lskcipher *tfm = *(struct crypto_lskcipher **)crypto_skcipher_ctx(skcipher);
	struct skcipher_walk walk;
	unsigned ivsize;
	u32 flags;
	int err;

	ivsize = crypto_lskcipher_ivsize(tfm);
	// Only the IV comes from the request. The state behind it is left as it lies in the context,
	// which is where a request continuing an earlier one picks it up.
	memcpy(ivs, req->iv, ivsize);

	// The request marks the exception, NOTFINAL, while the cipher expects FINAL, so that bit is
	// inverted; a plain request is therefore both first and last.
	flags = req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP;
	if (req->base.flags & CRYPTO_SKCIPHER_REQ_CONT)
		flags |= CRYPTO_LSKCIPHER_FLAG_CONT;
	if (!(req->base.flags & CRYPTO_SKCIPHER_REQ_NOTFINAL))
		flags |= CRYPTO_LSKCIPHER_FLAG_FINAL;

	err = skcipher_walk_virt(&walk, req, false);
	// FINAL is held back until the step that covers all that remains. If 5000 bytes come as 4096
	// and 904, the first step has 4096 against a total of 5000 and loses the flag; the second has
	// 904 against 904 and keeps it.
	while (walk.nbytes) {
		err = crypt(tfm, (const u8 *)walk.src.virt.addr, (u8 *)walk.dst.virt.addr, walk.nbytes, ivs,
			    flags & ~(walk.nbytes == walk.total ? 0 : CRYPTO_LSKCIPHER_FLAG_FINAL));
		// The cipher's result is handed to the walk, which decides whether another step follows,
		// and err then carries the walk's own result.
		err = skcipher_walk_done(&walk, err);
		// From the second step on, the cipher must carry on from the state in ivs instead of
		// starting afresh.
		flags |= CRYPTO_LSKCIPHER_FLAG_CONT;
	}

	// Done after a failed walk as well, so req->iv then shows where the cipher stopped.
	memcpy(req->iv, ivs, ivsize);
	return err;
}

extern "C" {

// The skcipher's context holds nothing but a pointer to the inner lskcipher, hence the double
// indirection.
int crypto_lskcipher_encrypt_sg(struct skcipher_request *req)
{
	struct crypto_skcipher *skcipher = crypto_skcipher_reqtfm(req);
	struct crypto_lskcipher *tfm = *(struct crypto_lskcipher **)crypto_skcipher_ctx(skcipher);

	return crypto_lskcipher_crypt_sg(req, crypto_lskcipher_alg(tfm)->encrypt);
}

int crypto_lskcipher_decrypt_sg(struct skcipher_request *req)
{
	struct crypto_skcipher *skcipher = crypto_skcipher_reqtfm(req);
	struct crypto_lskcipher *tfm = *(struct crypto_lskcipher **)crypto_skcipher_ctx(skcipher);

	return crypto_lskcipher_crypt_sg(req, crypto_lskcipher_alg(tfm)->decrypt);
}

} // extern "C"

static void crypto_lskcipher_exit_tfm_sg(struct crypto_tfm *tfm)
{
	struct crypto_lskcipher **ctx = (struct crypto_lskcipher **)crypto_tfm_ctx(tfm);

	crypto_free_lskcipher(*ctx);
}

// Gives an skcipher handle its inner lskcipher, built from the very same algorithm. As no lookup
// by name takes place, the module reference for the second handle is taken by hand, and given back
// if creation fails.
extern "C" int crypto_init_lskcipher_ops_sg(struct crypto_tfm *tfm)
{
	struct crypto_lskcipher **ctx = (struct crypto_lskcipher **)crypto_tfm_ctx(tfm);
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_lskcipher *skcipher;

	if (!crypto_mod_get(calg))
		return -EAGAIN;

	skcipher = (struct crypto_lskcipher *)crypto_create_tfm_node(calg, &crypto_lskcipher_type, NUMA_NO_NODE);
	if (IS_ERR(skcipher)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(skcipher);
	}

	*ctx = skcipher;
	// Set only once the pointer is stored, since the exit hook frees whatever the context points
	// to.
	tfm->exit = crypto_lskcipher_exit_tfm_sg;
	return 0;
}

static void crypto_lskcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_lskcipher *skcipher = __crypto_lskcipher_cast(tfm);

	crypto_lskcipher_alg(skcipher)->exit(skcipher);
}

static int crypto_lskcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_lskcipher *skcipher = __crypto_lskcipher_cast(tfm);
	struct lskcipher_alg *alg = crypto_lskcipher_alg(skcipher);

	// An algorithm may leave out exit or init; the wrapper that calls exit unchecked is installed
	// only when there is one.
	if (alg->exit)
		skcipher->base.exit = crypto_lskcipher_exit_tfm;
	if (alg->init)
		return alg->init(skcipher);
	return 0;
}

static void crypto_lskcipher_free_instance(struct crypto_instance *inst)
{
	struct lskcipher_instance *skcipher = container_of(inst, struct lskcipher_instance, s.base);

	skcipher->free(skcipher);
}

static void crypto_lskcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct lskcipher_alg *skcipher = container_of(alg, struct lskcipher_alg, co.base);

	seq_printf(m, "type         : lskcipher\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", skcipher->co.min_keysize);
	seq_printf(m, "max keysize  : %u\n", skcipher->co.max_keysize);
	seq_printf(m, "ivsize       : %u\n", skcipher->co.ivsize);
	seq_printf(m, "chunksize    : %u\n", skcipher->co.chunksize);
	seq_printf(m, "statesize    : %u\n", skcipher->co.statesize);
}

extern "C" const struct crypto_type crypto_lskcipher_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_lskcipher_init_tfm,
	.show = crypto_lskcipher_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = crypto_lskcipher_free_instance,
	.type = CRYPTO_ALG_TYPE_LSKCIPHER,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = 0,
};

extern "C" {

int crypto_grab_lskcipher(struct crypto_lskcipher_spawn *spawn, struct crypto_instance *inst, const char *name,
			  u32 type, u32 mask)
{
	// The spawn must know its front end before the grab, which gets no other hint of the kind
	// wanted.
	spawn->base.frontend = &crypto_lskcipher_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct crypto_lskcipher *crypto_alloc_lskcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_lskcipher *)crypto_alloc_tfm_node(alg_name, &crypto_lskcipher_type, type, mask,
								NUMA_NO_NODE);
}

} // extern "C"

static int lskcipher_prepare_alg(struct lskcipher_alg *alg)
{
	struct crypto_alg *base = &alg->co.base;
	int err;

	err = skcipher_prepare_alg_common(&alg->co);
	if (err)
		return err;
	// Chunk sizes serve as bit masks in the bounce path, so only powers of two pass: 64 & 63 is 0,
	// while 48 & 47 is 32 and is refused. Type and flags are set only after the checks.
	if (alg->co.chunksize & (alg->co.chunksize - 1))
		return -EINVAL;
	base->cra_type = &crypto_lskcipher_type;
	base->cra_flags |= CRYPTO_ALG_TYPE_LSKCIPHER;
	return 0;
}

extern "C" {

int crypto_register_lskcipher(struct lskcipher_alg *alg)
{
	int err = lskcipher_prepare_alg(alg);

	if (err)
		return err;
	return crypto_register_alg(&alg->co.base);
}

void crypto_unregister_lskcipher(struct lskcipher_alg *alg) { crypto_unregister_alg(&alg->co.base); }

int crypto_register_lskciphers(struct lskcipher_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_lskcipher, crypto_unregister_lskcipher);
}

void crypto_unregister_lskciphers(struct lskcipher_alg *algs, int count)
{
	crypto_unregister_array(algs, count, crypto_unregister_lskcipher);
}

int lskcipher_register_instance(struct crypto_template *tmpl, struct lskcipher_instance *inst)
{
	int err;

	// The type's free hook calls inst->free without a check, so it has to be there before
	// registration.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	err = lskcipher_prepare_alg(&inst->alg);
	if (err)
		return err;
	return crypto_register_instance(tmpl, lskcipher_crypto_instance(inst));
}

} // extern "C"

/* ---- simple instances over one IV-less lskcipher ---- */

static int lskcipher_setkey_simple(struct crypto_lskcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_lskcipher *cipher = lskcipher_cipher_simple(tfm);

	// The inner cipher gets exactly the request flags of the outer handle; clearing first keeps
	// those of an earlier setkey from lingering.
	crypto_lskcipher_clear_flags(cipher, CRYPTO_TFM_REQ_MASK);
	crypto_lskcipher_set_flags(cipher, crypto_lskcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	return crypto_lskcipher_setkey(cipher, key, keylen);
}

// Each outer handle gets an inner cipher of its own, made from the spawn in the instance context,
// so keys are not shared between handles. The outer context stores only the pointer, which
// lskcipher_exit_tfm_simple frees.
static int lskcipher_init_tfm_simple(struct crypto_lskcipher *tfm)
{
	struct lskcipher_instance *inst = lskcipher_alg_instance(tfm);
	struct crypto_lskcipher **ctx = (struct crypto_lskcipher **)crypto_lskcipher_ctx(tfm);
	struct crypto_lskcipher_spawn *spawn = (struct crypto_lskcipher_spawn *)lskcipher_instance_ctx(inst);
	struct crypto_lskcipher *cipher;

	cipher = crypto_spawn_lskcipher(spawn);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	*ctx = cipher;
	return 0;
}

static void lskcipher_exit_tfm_simple(struct crypto_lskcipher *tfm)
{
	struct crypto_lskcipher **ctx = (struct crypto_lskcipher **)crypto_lskcipher_ctx(tfm);

	crypto_free_lskcipher(*ctx);
}

// The spawn lies inside the instance's allocation, so it is dropped before the memory goes. The
// builder's error path uses this function too.
static void lskcipher_free_instance_simple(struct lskcipher_instance *inst)
{
	crypto_drop_lskcipher((struct crypto_lskcipher_spawn *)lskcipher_instance_ctx(inst));
	kfree(inst);
}

// Builds an instance for a mode over the cipher named in tb[1] and returns it unregistered, or an
// ERR_PTR. The calling template still has to supply encrypt and decrypt and register it.
extern "C" struct lskcipher_instance *lskcipher_alloc_instance_simple(struct crypto_template *tmpl,
									struct rtattr **tb)
{
	struct crypto_lskcipher_spawn *spawn;
	struct lskcipher_instance *inst;
	struct lskcipher_alg *cipher_alg;
	char ecb_name[CRYPTO_MAX_ALG_NAME];
	const char *cipher_name;
	u32 mask;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_LSKCIPHER, &mask);
	if (err)
		return (struct lskcipher_instance *)ERR_PTR(err);

	cipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(cipher_name))
		return (struct lskcipher_instance *)ERR_CAST(cipher_name);

	// Instance and spawn share one zeroed allocation, because the error path hands the spawn to
	// the drop even when the grab failed.
	inst = (struct lskcipher_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return (struct lskcipher_instance *)ERR_PTR(-ENOMEM);
	spawn = (struct crypto_lskcipher_spawn *)lskcipher_instance_ctx(inst);

	err = crypto_grab_lskcipher(spawn, lskcipher_crypto_instance(inst), cipher_name, 0, mask);

	/* A plain block cipher is reached through its ECB mode. */
	ecb_name[0] = 0;
	// For cbc over "aes", a missing "aes" is retried as "ecb(aes)". The ecb template itself must
	// not do so, or it would ask for itself; comparing 4 bytes includes the terminator, so only
	// the exact name "ecb" is excluded.
	if (err == -ENOENT && !!memcmp(tmpl->name, "ecb", 4)) {
		err = -ENAMETOOLONG;
		if (snprintf(ecb_name, CRYPTO_MAX_ALG_NAME, "ecb(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		err = crypto_grab_lskcipher(spawn, lskcipher_crypto_instance(inst), ecb_name, 0, mask);
	}
	if (err)
		goto err_free_inst;

	cipher_alg = crypto_spawn_lskcipher_alg(spawn);

	err = crypto_inst_setname(lskcipher_crypto_instance(inst), tmpl->name, &cipher_alg->co.base);
	if (err)
		goto err_free_inst;

	// The ecb layer added above is taken out of the public name: from "ecb(aes)", skipping 4
	// characters gives "aes)", and cutting the bracket gives "aes", so the instance becomes
	// "cbc(aes)". The length test also rejects an empty inner name.
	if (ecb_name[0]) {
		char plain[CRYPTO_MAX_ALG_NAME];
		unsigned int len;

		err = -EINVAL;
		strscpy(plain, &cipher_alg->co.base.cra_name[4], sizeof(plain));
		len = (unsigned int)strlen(plain);
		if (len < 2 || plain[len - 1] != ')')
			goto err_free_inst;
		plain[len - 1] = 0;

		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.co.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, plain) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		// If the caller named a particular driver, say "aes-generic" where the algorithm is "aes",
		// the driver name becomes "cbc(aes-generic)". Otherwise the one from crypto_inst_setname
		// stands.
		if (strcmp(plain, cipher_name) &&
		    snprintf(inst->alg.co.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
			     cipher_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
	} else {
		/* Templates of this kind do not nest. */
		err = -ELOOP;
		// Tested only for a cipher found under the name as given; the ecb(...) fallback may itself
		// be an instance and is allowed.
		if (cipher_alg->co.base.cra_flags & CRYPTO_ALG_INSTANCE)
			goto err_free_inst;
	}

	err = -EINVAL;
	// The inner cipher must not have an IV of its own, as the mode supplies one, sized below to
	// one cipher block.
	if (cipher_alg->co.ivsize)
		goto err_free_inst;

	inst->free = lskcipher_free_instance_simple;

	inst->alg.co.base.cra_blocksize = cipher_alg->co.base.cra_blocksize;
	inst->alg.co.base.cra_alignmask = cipher_alg->co.base.cra_alignmask;
	inst->alg.co.base.cra_priority = cipher_alg->co.base.cra_priority;
	inst->alg.co.min_keysize = cipher_alg->co.min_keysize;
	inst->alg.co.max_keysize = cipher_alg->co.max_keysize;
	inst->alg.co.ivsize = cipher_alg->co.base.cra_blocksize;
	inst->alg.co.statesize = cipher_alg->co.statesize;

	// Room for the single pointer that lskcipher_init_tfm_simple stores.
	inst->alg.co.base.cra_ctxsize = sizeof(struct crypto_lskcipher *);
	inst->alg.setkey = lskcipher_setkey_simple;
	inst->alg.init = lskcipher_init_tfm_simple;
	inst->alg.exit = lskcipher_exit_tfm_simple;
	return inst;

// Each jump here must have set err first, since it becomes the returned ERR_PTR.
err_free_inst:
	lskcipher_free_instance_simple(inst);
	return (struct lskcipher_instance *)ERR_PTR(err);
}
