// The key-agreement front end: a type of its own (a lookup matches only
// kpp algorithms), whose operations go straight to the algorithm.
#include <crypto/internal/kpp.h>
#include <korvu/bug.h>
#include <korvu/seq_file.h>

#include "internal.h"

// Connects key-agreement algorithms to the crypto core. Registration stamps an algorithm with
// crypto_kpp_type, and allocating a handle or grabbing a spawn by name hands over the same type,
// so both sides meet on it. When a handle is set up, the type's init_tfm hook wires in the
// algorithm's exit and then runs its init. Template instances take the same path but must bring a
// free hook.
static void crypto_kpp_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_kpp *kpp = __crypto_kpp_tfm(tfm);

	crypto_kpp_alg(kpp)->exit(kpp);
}

static int crypto_kpp_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_kpp *kpp = __crypto_kpp_tfm(tfm);
	struct kpp_alg *alg = crypto_kpp_alg(kpp);

	// The hook is installed only when the algorithm has an exit, because crypto_kpp_exit_tfm calls
	// it without a check.
	if (alg->exit)
		kpp->base.exit = crypto_kpp_exit_tfm;
	if (alg->init)
		return alg->init(kpp);
	return 0;
}

static void crypto_kpp_free_instance(struct crypto_instance *inst)
{
	struct kpp_instance *kpp = container_of(inst, struct kpp_instance, s.base);

	kpp->free(kpp);
}

static void crypto_kpp_show(struct seq_file *m, struct crypto_alg *alg) { seq_printf(m, "type         : kpp\n"); }

extern "C" const struct crypto_type crypto_kpp_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_kpp_init_tfm,
	.show = crypto_kpp_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = crypto_kpp_free_instance,
	.type = CRYPTO_ALG_TYPE_KPP,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_kpp, base),
};

// The old type bits are cleared before the new ones go in, so a stale type cannot mix with this
// one; the other flags stay.
static void kpp_prepare_alg(struct kpp_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	base->cra_type = &crypto_kpp_type;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_KPP;
}

extern "C" {

struct crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_kpp *)crypto_alloc_tfm_node(alg_name, &crypto_kpp_type, type, mask, NUMA_NO_NODE);
}

int crypto_has_kpp(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_kpp_type, type, mask);
}

int crypto_grab_kpp(struct crypto_kpp_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		    u32 mask)
{
	// Set before the grab: nothing else in the call says that a kpp algorithm is wanted.
	spawn->base.frontend = &crypto_kpp_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

int crypto_register_kpp(struct kpp_alg *alg)
{
	kpp_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_kpp(struct kpp_alg *alg) { crypto_unregister_alg(&alg->base); }

int kpp_register_instance(struct crypto_template *tmpl, struct kpp_instance *inst)
{
	// crypto_kpp_free_instance calls free unchecked, so an instance lacking it is refused before
	// its algorithm is touched.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	kpp_prepare_alg(&inst->alg);
	return crypto_register_instance(tmpl, kpp_crypto_instance(inst));
}

} // extern "C"
