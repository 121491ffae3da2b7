// The synchronous hash front end. The running state of a computation
// lives in the caller's descriptor, not in the transform, so one keyed
// transform serves any number of computations at once; the operations
// that take data go straight to the implementation.
#include <crypto/internal/hash.h>
#include <korvu/bug.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

#include "hash.h"
#include "internal.h"

// Registration checks an algorithm's sizes and fills the finup, digest and setkey pointers it left
// empty, so the calls below use those pointers without testing them. Setting up a transform copies
// the descriptor size and raises CRYPTO_TFM_NEED_KEY when the algorithm needs a key; a successful
// setkey clears the flag, and digest and import refuse to run while it is set. Single, array and
// template-instance registration share shash_prepare_alg. This stub fills an empty setkey and also
// marks an algorithm as keyless, since crypto_shash_alg_has_setkey compares against its address.
static int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

extern "C" {

// Meaningful only after shash_prepare_alg has replaced a null setkey with the stub; before that,
// null would count as a setkey.
bool crypto_shash_alg_has_setkey(struct shash_alg *alg) { return alg->setkey != shash_no_setkey; }

} // extern "C"

/* A keyed algorithm that cannot run without its key. */
static void shash_set_needkey(struct crypto_shash *tfm, struct shash_alg *alg)
{
	if (crypto_shash_alg_needs_key(alg))
		crypto_shash_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

extern "C" {

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	// A keyless algorithm ends up in the stub here and reports -ENOSYS.
	int err = shash->setkey(tfm, key, keylen);

	if (unlikely(err)) {
		/* A failed re-key leaves the transform without a key. */
		shash_set_needkey(tfm, shash);
		return err;
	}
	crypto_shash_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}

int crypto_shash_final(struct shash_desc *desc, u8 *out) { return crypto_shash_alg(desc->tfm)->final(desc, out); }

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	return crypto_shash_alg(desc->tfm)->finup(desc, data, len, out);
}

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;

	// The default digest calls the algorithm's own init directly, so a missing key has to be
	// caught here.
	if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}

int crypto_shash_tfm_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out)
{
	SHASH_DESC_ON_STACK(desc, tfm);
	int err;

	desc->tfm = tfm;
	err = crypto_shash_digest(desc, data, len, out);
	/* No intermediate state stays on the stack. */
	shash_desc_zero(desc);
	return err;
}

int crypto_shash_export(struct shash_desc *desc, void *out)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);

	// Registration demands export and import together, so a state is read back in the same form it
	// was written.
	if (shash->export_)
		return shash->export_(desc, out);
	memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(tfm));
	return 0;
}

int crypto_shash_import(struct shash_desc *desc, const void *in)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);

	// Otherwise a restored state could be continued on a transform that has no key.
	if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	if (shash->import)
		return shash->import(desc, in);
	memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(tfm));
	return 0;
}

} // extern "C"

static int shash_default_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);

	// The ?: operator returns its left value when that is nonzero, so a failed update skips final
	// and its error is returned.
	return shash->update(desc, data, len) ?: shash->final(desc, out);
}

static int shash_default_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct shash_alg *shash = crypto_shash_alg(desc->tfm);

	// Goes through the finup pointer, so an algorithm that supplies only finup still has it used
	// for a digest.
	return shash->init(desc) ?: shash->finup(desc, data, len, out);
}

static void crypto_shash_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);

	// Installed only when exit_tfm exists, so the pointer needs no test.
	crypto_shash_alg(hash)->exit_tfm(hash);
}

static int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);
	struct shash_alg *alg = crypto_shash_alg(hash);
	int err;

	// Set before init_tfm runs, because that hook may change it.
	hash->descsize = alg->descsize;
	shash_set_needkey(hash, alg);
	if (alg->exit_tfm)
		tfm->exit = crypto_shash_exit_tfm;
	if (!alg->init_tfm)
		return 0;
	err = alg->init_tfm(hash);
	if (err)
		return err;
	/* An init_tfm may enlarge the descriptor; it must still fit on the
	 * stack. */
	if (WARN_ON_ONCE(hash->descsize > HASH_MAX_DESCSIZE)) {
		// init_tfm has already succeeded, so its work is undone here before the error is returned.
		if (alg->exit_tfm)
			alg->exit_tfm(hash);
		return -EINVAL;
	}
	return 0;
}

static void crypto_shash_free_instance(struct crypto_instance *inst)
{
	struct shash_instance *shash = shash_instance(inst);

	shash->free(shash);
}

static void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct shash_alg *salg = __crypto_shash_alg(alg);

	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

extern "C" const struct crypto_type crypto_shash_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_shash_init_tfm,
	.show = crypto_shash_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = crypto_shash_free_instance,
	.type = CRYPTO_ALG_TYPE_SHASH,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_shash, base),
};
// Pins the space in front of the embedded crypto_tfm, which tfmsize reports; a layout change that
// moves base stops the build.
static_assert(offsetof(struct crypto_shash, base) == 8);

extern "C" {

int crypto_grab_shash(struct crypto_shash_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask)
{
	spawn->base.frontend = &crypto_shash_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_shash *)crypto_alloc_tfm_node(alg_name, &crypto_shash_type, type, mask, NUMA_NO_NODE);
}

int crypto_has_shash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_shash_type, type, mask);
}

struct crypto_shash *crypto_clone_shash(struct crypto_shash *hash)
{
	struct crypto_tfm *tfm = crypto_shash_tfm(hash);
	struct shash_alg *alg = crypto_shash_alg(hash);
	struct crypto_shash *nhash;
	int err;

	/* Without a key there is nothing of its own to copy: share it. */
	if (!crypto_shash_alg_has_setkey(alg)) {
		// The clone is the same pointer with one more reference, so each holder still frees it
		// once.
		if (!refcount_inc_not_zero(&tfm->refcnt))
			return (struct crypto_shash *)ERR_PTR(-EOVERFLOW);
		return hash;
	}
	// Private setup without a clone hook cannot be duplicated by a plain copy.
	if (!alg->clone_tfm && (alg->init_tfm || alg->base.cra_init))
		return (struct crypto_shash *)ERR_PTR(-ENOSYS);

	nhash = (struct crypto_shash *)crypto_clone_tfm(&crypto_shash_type, tfm);
	if (IS_ERR(nhash))
		return nhash;
	// Taken from the source transform and not from alg, since init_tfm may have changed it.
	nhash->descsize = hash->descsize;
	if (alg->clone_tfm) {
		err = alg->clone_tfm(nhash, hash);
		if (err) {
			crypto_free_shash(nhash);
			return (struct crypto_shash *)ERR_PTR(err);
		}
	}
	return nhash;
}

int hash_prepare_alg(struct hash_alg_common *alg)
{
	struct crypto_alg *base = &alg->base;

	if (alg->digestsize > HASH_MAX_DIGESTSIZE)
		return -EINVAL;
	/* Hashes take their data where it lies. */
	if (base->cra_alignmask)
		return -EINVAL;
	// Clears the type bits so that the caller can OR in its own afterwards.
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	return 0;
}

} // extern "C"

static int shash_prepare_alg(struct shash_alg *alg)
{
	struct crypto_alg *base = &alg->halg.base;
	int err;

	if (alg->descsize > HASH_MAX_DESCSIZE)
		return -EINVAL;
	if ((alg->export_ && !alg->import) || (alg->import && !alg->export_))
		return -EINVAL;
	// Has to run before the type is set below, because it clears the type bits.
	err = hash_prepare_alg(&alg->halg);
	if (err)
		return err;

	base->cra_type = &crypto_shash_type;
	base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;

	if (!alg->finup)
		alg->finup = shash_default_finup;
	if (!alg->digest)
		alg->digest = shash_default_digest;
	/* Without export and import the descriptor's state is copied. */
	if (!alg->export_)
		alg->halg.statesize = alg->descsize;
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	return 0;
}

extern "C" {

int crypto_register_shash(struct shash_alg *alg)
{
	int err = shash_prepare_alg(alg);

	if (err)
		return err;
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_shash(struct shash_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_shashes(struct shash_alg *algs, int count)
{
	int i, ret;

	for (i = 0; i < count; i++) {
		ret = shash_prepare_alg(&algs[i]) ? -EINVAL : crypto_register_alg(&algs[i].base);
		if (ret) {
			// Entry i was not registered, so the rollback starts below it: a failure at i = 2
			// removes 1 and then 0.
			for (--i; i >= 0; --i)
				crypto_unregister_shash(&algs[i]);
			return ret;
		}
	}
	return 0;
}

void crypto_unregister_shashes(struct shash_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_shash(&algs[i]);
}

int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
	// crypto_shash_free_instance calls this pointer without a test.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	if (shash_prepare_alg(&inst->alg))
		return -EINVAL;
	return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_singlespawn_instance(struct shash_instance *inst)
{
	// The spawn lies at the start of the instance context, so it is dropped before kfree releases
	// that memory.
	crypto_drop_spawn((struct crypto_spawn *)shash_instance_ctx(inst));
	kfree(inst);
}

} // extern "C"
