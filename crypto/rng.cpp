// The random-number generator front end and the shared default
// generator. The default is created and seeded from the kernel's pool by
// its first borrower and survives its borrowers, so key generation does
// not pay for an instantiation each time; only an explicit delete, with
// no borrower left, frees it.
#include <crypto/rng.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>

#include <crypto/algapi.h>

#include "internal.h"

/* crypto_default_rng_lock guards the default generator and its count. */
static DEFINE_MUTEX(crypto_default_rng_lock);
static int crypto_default_rng_refcnt;

extern "C" {

struct crypto_rng *crypto_default_rng;

int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	u8 *buf = nullptr;
	int err;

	/* No seed given: one from the kernel's pool. */
	if (!seed && slen) {
		buf = (u8 *)kmalloc(slen, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		err = wait_for_random_bytes();
		if (err)
			goto out;
		get_random_bytes(buf, slen);
		seed = buf;
	}

	err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
out:
	kfree_sensitive(buf);
	return err;
}

} // extern "C"

static int crypto_rng_init_tfm(struct crypto_tfm *tfm) { return 0; }

static void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : rng\n");
	seq_printf(m, "seedsize     : %u\n", container_of(alg, struct rng_alg, base)->seedsize);
}

extern "C" const struct crypto_type crypto_rng_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_rng_init_tfm,
	.show = crypto_rng_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = nullptr,
	.type = CRYPTO_ALG_TYPE_RNG,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_rng, base),
};

static void rng_default_set_ent(struct crypto_rng *tfm, const u8 *data, unsigned int len) {}

extern "C" {

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_rng *)crypto_alloc_tfm_node(alg_name, &crypto_rng_type, type, mask, NUMA_NO_NODE);
}

int crypto_get_default_rng(void)
{
	struct crypto_rng *rng;
	int err;

	mutex_lock(&crypto_default_rng_lock);
	if (!crypto_default_rng) {
		rng = crypto_alloc_rng("stdrng", 0, 0);
		err = (int)PTR_ERR(rng);
		if (IS_ERR(rng))
			goto unlock;

		err = crypto_rng_reset(rng, nullptr, (unsigned int)crypto_rng_seedsize(rng));
		if (err) {
			crypto_free_rng(rng);
			goto unlock;
		}
		crypto_default_rng = rng;
	}
	crypto_default_rng_refcnt++;
	err = 0;
unlock:
	mutex_unlock(&crypto_default_rng_lock);
	return err;
}

void crypto_put_default_rng(void)
{
	mutex_lock(&crypto_default_rng_lock);
	crypto_default_rng_refcnt--;
	mutex_unlock(&crypto_default_rng_lock);
}

int crypto_del_default_rng(void)
{
	int err = -EBUSY;

	mutex_lock(&crypto_default_rng_lock);
	if (crypto_default_rng_refcnt)
		goto out;
	if (crypto_default_rng)
		crypto_free_rng(crypto_default_rng);
	crypto_default_rng = nullptr;
	err = 0;
out:
	mutex_unlock(&crypto_default_rng_lock);
	return err;
}

int crypto_register_rng(struct rng_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	if (alg->seedsize > PAGE_SIZE / 8)
		return -EINVAL;
	base->cra_type = &crypto_rng_type;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_RNG;
	if (!alg->set_ent)
		alg->set_ent = rng_default_set_ent;
	return crypto_register_alg(base);
}

void crypto_unregister_rng(struct rng_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_rngs(struct rng_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_rng, crypto_unregister_rng);
}

void crypto_unregister_rngs(struct rng_alg *algs, int count)
{
	crypto_unregister_array(algs, count, crypto_unregister_rng);
}

} // extern "C"
