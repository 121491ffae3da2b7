// The AEAD front end. Every AEAD is keyed: a transform refuses to run
// until a key has been set, and a failed re-key takes its key away again.
// The tag size starts at the algorithm's largest and may be narrowed; a
// decryption that cannot even hold the tag is refused before the
// algorithm sees it.
#include <crypto/internal/aead.h>
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

// Keeps a key-needed flag and a tag size on each transform and leaves the cipher work to the
// algorithm's callbacks. A new transform starts with CRYPTO_TFM_NEED_KEY set and the largest tag;
// a successful setkey clears the flag, and encrypt and decrypt test it before they call the
// algorithm. Registration fills in the type bits and points cra_type at crypto_aead_type, the same
// table that the allocation, lookup and spawn helpers pass on.
int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_aead_alignmask(tfm);
	int err;

	// The callback must use k, the pointer the helper hands it, and not key: alignmask tells the
	// helper which alignment the algorithm asks for.
	err = crypto_setkey_aligned(key, keylen, alignmask,
				    [&](const u8 *k) { return crypto_aead_alg(tfm)->setkey(tfm, k, keylen); });

	if (unlikely(err)) {
		crypto_aead_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
		return err;
	}
	crypto_aead_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}

// Zero is accepted only when the algorithm's maximum is itself zero. With a maximum of 16, sizes 1
// to 16 pass this test while 0 and 17 give -EINVAL; the algorithm's own setauthsize may then
// refuse more of them.
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	int err;

	if ((!authsize && crypto_aead_maxauthsize(tfm)) || authsize > crypto_aead_maxauthsize(tfm))
		return -EINVAL;
	if (crypto_aead_alg(tfm)->setauthsize) {
		err = crypto_aead_alg(tfm)->setauthsize(tfm, authsize);
		if (err)
			return err;
	}
	// Stored only after the algorithm has agreed, so a refused size leaves the previous one in
	// force.
	tfm->authsize = authsize;
	return 0;
}

int crypto_aead_encrypt(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);

	if (crypto_aead_get_flags(aead) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return crypto_aead_alg(aead)->encrypt(req);
}

int crypto_aead_decrypt(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);

	if (crypto_aead_get_flags(aead) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	// cryptlen counts the tag on decryption. With a 16-byte tag, 15 is refused and 16 means an
	// empty message with its tag, so an algorithm can subtract the tag size without the unsigned
	// result wrapping.
	if (req->cryptlen < crypto_aead_authsize(aead))
		return -EINVAL;
	return crypto_aead_alg(aead)->decrypt(req);
}

} // extern "C"

static void crypto_aead_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);

	crypto_aead_alg(aead)->exit(aead);
}

static int crypto_aead_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);
	struct aead_alg *alg = crypto_aead_alg(aead);

	// The flag and the tag size are set before alg->init runs, so an init callback finds them in
	// place.
	crypto_aead_set_flags(aead, CRYPTO_TFM_NEED_KEY);
	aead->authsize = alg->maxauthsize;
	if (alg->exit)
		aead->base.exit = crypto_aead_exit_tfm;
	if (alg->init)
		return alg->init(aead);
	return 0;
}

static void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct aead_alg *aead = container_of(alg, struct aead_alg, base);

	seq_printf(m, "type         : aead\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : <none>\n");
}

// Calls free without a null test; aead_register_instance refuses an instance that lacks it.
static void crypto_aead_free_instance(struct crypto_instance *inst)
{
	struct aead_instance *aead = container_of(inst, struct aead_instance, s.base);

	aead->free(aead);
}

extern "C" const struct crypto_type crypto_aead_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_aead_init_tfm,
	.show = crypto_aead_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = crypto_aead_free_instance,
	.type = CRYPTO_ALG_TYPE_AEAD,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_aead, base),
};

// Checks the sizes and stamps the algorithm as an AEAD, for plain algorithms and template
// instances alike. With 4096-byte pages the limit is 512 bytes for each of the three sizes. A zero
// chunksize passes the limit and is then replaced by the block size.
static int aead_prepare_alg(struct aead_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	if (max3(alg->maxauthsize, alg->ivsize, alg->chunksize) > PAGE_SIZE / 8)
		return -EINVAL;
	if (!alg->chunksize)
		alg->chunksize = base->cra_blocksize;
	base->cra_type = &crypto_aead_type;
	// The old type bits are cleared first so that they cannot mix with the AEAD type; the other
	// flags stay as the algorithm set them.
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_AEAD;
	return 0;
}

extern "C" {

int crypto_grab_aead(struct crypto_aead_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		     u32 mask)
{
	// Must be set before the grab, which receives only the base spawn and so learns the wanted
	// front end from this field.
	spawn->base.frontend = &crypto_aead_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_aead *)crypto_alloc_tfm_node(alg_name, &crypto_aead_type, type, mask, NUMA_NO_NODE);
}

int crypto_has_aead(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_aead_type, type, mask);
}

int crypto_register_aead(struct aead_alg *alg)
{
	int err = aead_prepare_alg(alg);

	if (err)
		return err;
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_aead(struct aead_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_aeads(struct aead_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_aead, crypto_unregister_aead);
}

void crypto_unregister_aeads(struct aead_alg *algs, int count) { crypto_unregister_array(algs, count, crypto_unregister_aead); }

int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst)
{
	int err;

	if (WARN_ON(!inst->free))
		return -EINVAL;
	err = aead_prepare_alg(&inst->alg);
	if (err)
		return err;
	return crypto_register_instance(tmpl, aead_crypto_instance(inst));
}

} // extern "C"
