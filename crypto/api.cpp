// Finding algorithms and making transforms of them.
//
// A lookup names a generic name ("sha256") or a driver name
// ("sha256-generic") with a type and a mask; a record matches when it
// agrees with the type in every bit the mask selects. An exact driver name
// wins at once; among records found by generic name the highest priority
// wins, ties going to the newest. Only tested algorithms are handed out:
// one under test stands behind a test larval, one being built from a
// template behind a request larval, and callers wait on those.
//
// crypto_alg_sem (a read-write semaphore) guards the list and the records'
// state flags; references are atomic counts, so a record found under the
// lock stays valid after it is dropped. All waiting happens without it.
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);
/* Off until the late start-up step: self-tests of what registers during
 * start-up wait for it, or for somebody who needs the algorithm. */
DEFINE_STATIC_KEY_FALSE(__crypto_boot_test_finished);

} // extern "C"

static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg, u32 type, u32 mask);

extern "C" {

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}

void crypto_mod_put(struct crypto_alg *alg)
{
	struct module *module = alg->cra_module;

	crypto_alg_put(alg);
	module_put(module);
}

} // extern "C"

/* The raw search; the caller holds crypto_alg_sem. */
static struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *q, *alg = nullptr;
	int best = -2;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		int exact, fuzzy;

		if (crypto_is_moribund(q))
			continue;
		if ((q->cra_flags ^ type) & mask)
			continue;
		exact = !strcmp(q->cra_driver_name, name);
		fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		if (unlikely(!crypto_mod_get(q)))
			continue;
		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		if (exact)
			break;
	}
	return alg;
}

static void crypto_larval_destroy(struct crypto_alg *alg)
{
	struct crypto_larval *larval = (struct crypto_larval *)alg;

	BUG_ON(!crypto_is_larval(alg));
	if (!IS_ERR_OR_NULL(larval->adult))
		crypto_mod_put(larval->adult);
	kfree(larval);
}

extern "C" struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = (struct crypto_larval *)kzalloc(sizeof(*larval), GFP_KERNEL);

	if (!larval)
		return (struct crypto_larval *)ERR_PTR(-ENOMEM);
	if (mask)
		type &= mask | ~CRYPTO_ALG_TYPE_MASK;
	larval->mask = mask;
	larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	strscpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->completion);
	return larval;
}

/* Allocates a request larval and puts it on the list, unless a record of
 * the name appeared meanwhile: then that record's outcome. */
static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
	struct crypto_alg *alg;

	if (IS_ERR(larval))
		return (struct crypto_alg *)ERR_CAST(larval);
	/* The list's reference and the caller's. */
	refcount_set(&larval->alg.cra_refcnt, 2);

	down_write(&crypto_alg_sem);
	alg = __crypto_alg_lookup(name, type, mask);
	if (!alg) {
		alg = &larval->alg;
		list_add(&alg->cra_list, &crypto_alg_list);
	}
	up_write(&crypto_alg_sem);

	if (alg != &larval->alg) {
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_wait(alg, type, mask);
	}
	return alg;
}

extern "C" void crypto_larval_kill(struct crypto_larval *larval)
{
	bool linked;

	down_write(&crypto_alg_sem);
	linked = !list_empty(&larval->alg.cra_list);
	if (linked)
		list_del_init(&larval->alg.cra_list);
	up_write(&crypto_alg_sem);
	if (!linked)
		return;
	complete_all(&larval->completion);
	crypto_alg_put(&larval->alg);
}

extern "C" int crypto_probing_notify(unsigned long val, void *v)
{
	int ok = blocking_notifier_call_chain(&crypto_chain, val, v);

	if (ok == NOTIFY_DONE) {
		request_module("cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}

extern "C" void crypto_schedule_test(struct crypto_larval *larval)
{
	int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);

	WARN(err != NOTIFY_STOP, "alg: self-test of %s could not be scheduled: %d\n", larval->alg.cra_driver_name,
	     err);
}

/* Before the late start-up step, the first waiter on a test larval starts
 * its self-test. */
static void crypto_start_test(struct crypto_larval *larval)
{
	if (!crypto_is_test_larval(larval))
		return;
	if (READ_ONCE(larval->test_started))
		return;

	down_write(&crypto_alg_sem);
	if (larval->test_started) {
		up_write(&crypto_alg_sem);
		return;
	}
	larval->test_started = true;
	up_write(&crypto_alg_sem);

	crypto_schedule_test(larval);
}

/* The policy lookup: only tested algorithms unless the caller names the
 * bit, never a FIPS-internal one unless the caller names that bit, and
 * -ELIBBAD when all there is of the name failed its self-test. */
static struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	const u32 fips = CRYPTO_ALG_FIPS_INTERNAL;
	struct crypto_alg *alg;
	u32 test = 0;

	if (!((type | mask) & CRYPTO_ALG_TESTED))
		test |= CRYPTO_ALG_TESTED;

	down_read(&crypto_alg_sem);
	alg = __crypto_alg_lookup(name, (type | test) & ~fips, (mask | test) & ~fips);
	if (alg) {
		u32 fmask = mask;

		if (!((type | mask) & fips))
			fmask |= fips;
		if (!crypto_is_larval(alg) && ((type ^ alg->cra_flags) & fmask & fips)) {
			crypto_mod_put(alg);
			alg = alg_err(-ENOENT);
		}
	} else if (test) {
		alg = __crypto_alg_lookup(name, type, mask);
		if (alg && !crypto_is_larval(alg)) {
			/* Exists, but never passed its self-test. */
			crypto_mod_put(alg);
			alg = alg_err(-ELIBBAD);
		}
	}
	up_read(&crypto_alg_sem);
	return alg;
}

/* Waits for a larval's job to end and turns it into its outcome; the
 * caller's reference on the larval is dropped. */
static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg, u32 type, u32 mask)
{
	for (;;) {
		struct crypto_larval *larval = (struct crypto_larval *)alg;
		long timeout;

		if (!static_branch_likely(&__crypto_boot_test_finished))
			crypto_start_test(larval);

		timeout = wait_for_completion_killable_timeout(&larval->completion, 60 * HZ);

		alg = larval->adult;
		if (timeout < 0) {
			alg = alg_err(-EINTR);
		} else if (!timeout) {
			alg = alg_err(-ETIMEDOUT);
			if (crypto_is_test_larval(larval))
				crypto_larval_kill(larval);
		} else if (!alg) {
			/* Built: the instance is on the list now. */
			alg = crypto_alg_lookup(larval->alg.cra_name, type, mask);
			if (!alg)
				alg = alg_err(-EAGAIN);
		} else if (IS_ERR(alg)) {
			/* Somebody else built the same instance first. */
			if (PTR_ERR(alg) == -EEXIST) {
				alg = crypto_alg_lookup(larval->alg.cra_name, type, mask);
				if (!alg)
					alg = alg_err(-EEXIST);
			}
		} else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED)) {
			alg = alg_err(-EAGAIN);
		} else if (alg->cra_flags & CRYPTO_ALG_FIPS_INTERNAL) {
			alg = alg_err(-EAGAIN);
		} else if (!crypto_mod_get(alg)) {
			alg = alg_err(-EAGAIN);
		}
		crypto_mod_put(&larval->alg);

		if (IS_ERR(alg) || !crypto_is_larval(alg))
			return alg;
	}
}

/* Everything short of announcing a new request larval: the lookup, the
 * module requests, the wait on a larval found, or a new request larval. */
static struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;

	if (!name)
		return alg_err(-ENOENT);

	type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);

	alg = crypto_alg_lookup(name, type, mask);
	if (!alg && !(mask & CRYPTO_ALG_NOLOAD)) {
		request_module("crypto-%s", name);
		if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
			request_module("crypto-%s-all", name);
		alg = crypto_alg_lookup(name, type, mask);
	}

	if (!IS_ERR_OR_NULL(alg) && crypto_is_larval(alg))
		alg = crypto_larval_wait(alg, type, mask);
	else if (alg)
		;
	else if (!(mask & CRYPTO_ALG_TESTED))
		alg = crypto_larval_add(name, type, mask);
	else
		alg = alg_err(-ENOENT);
	return alg;
}

extern "C" struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg, *larval;
	int ok;

	/* Internal building blocks only for those who ask for them. */
	if (!((type | mask) & CRYPTO_ALG_INTERNAL))
		mask |= CRYPTO_ALG_INTERNAL;

	larval = crypto_larval_lookup(name, type, mask);
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;

	/* A request larval this lookup made: ask the manager to build it. */
	ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
	if (ok == NOTIFY_STOP) {
		crypto_alg_get(larval);
		alg = crypto_larval_wait(larval, type, mask);
	} else {
		alg = alg_err(-ENOENT);
	}
	crypto_larval_kill((struct crypto_larval *)larval);
	crypto_alg_put(larval);
	return alg;
}

extern "C" void crypto_shoot_alg(struct crypto_alg *alg)
{
	down_write(&crypto_alg_sem);
	alg->cra_flags |= CRYPTO_ALG_DYING;
	up_write(&crypto_alg_sem);
}

extern "C" int crypto_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}

extern "C" int crypto_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

/* ---- transforms ---- */

/* Finds an implementation and makes a transform of it until the answer
 * is final: a shot-down implementation or a failed test (-EAGAIN) is
 * looked up again, unless the caller is being killed. */
template <typename Find, typename Create> static void *crypto_alloc_retrying(Find find, Create create)
{
	int err;

	for (;;) {
		struct crypto_alg *alg = find();

		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
		} else {
			void *tfm = create(alg);

			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = (int)PTR_ERR(tfm);
		}
		if (err != -EAGAIN)
			break;
		if (fatal_signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}
	return ERR_PTR(err);
}

/* The exit half of a transform's set-up, for algorithms of a front end. */
static void crypto_exit_ops(struct crypto_tfm *tfm)
{
	const struct crypto_type *type = tfm->__crt_alg->cra_type;

	if (type && tfm->exit)
		tfm->exit(tfm);
}

extern "C" {

unsigned int crypto_alg_extsize(struct crypto_alg *alg)
{
	return alg->cra_ctxsize + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1));
}

struct crypto_tfm *__crypto_alloc_tfmgfp(struct crypto_alg *alg, u32 type, u32 mask, gfp_t gfp)
{
	unsigned int tfm_size = sizeof(struct crypto_tfm) + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1)) +
				alg->cra_ctxsize;
	struct crypto_tfm *tfm;
	int err;

	tfm = (struct crypto_tfm *)kzalloc(tfm_size, gfp);
	if (!tfm)
		return (struct crypto_tfm *)ERR_PTR(-ENOMEM);
	tfm->__crt_alg = alg;
	refcount_set(&tfm->refcnt, 1);
	tfm->node = NUMA_NO_NODE;

	if (alg->cra_init) {
		err = alg->cra_init(tfm);
		if (err) {
			crypto_exit_ops(tfm);
			if (err == -EAGAIN)
				crypto_shoot_alg(alg);
			kfree(tfm);
			return (struct crypto_tfm *)ERR_PTR(err);
		}
	}
	return tfm;
}

struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	return __crypto_alloc_tfmgfp(alg, type, mask, GFP_KERNEL);
}

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_tfm *)crypto_alloc_retrying(
		[&] { return crypto_alg_mod_lookup(alg_name, type, mask); },
		[&](struct crypto_alg *alg) -> void * { return __crypto_alloc_tfm(alg, type, mask); });
}

} // extern "C"

/* One zeroed block: the front end's fields, the crypto_tfm, the context. */
static void *crypto_alloc_tfmmem(struct crypto_alg *alg, const struct crypto_type *frontend, int node, gfp_t gfp)
{
	unsigned int tfmsize = frontend->tfmsize;
	size_t total = tfmsize + sizeof(struct crypto_tfm) + frontend->extsize(alg);
	char *mem = (char *)kzalloc_node(total, gfp, node);
	struct crypto_tfm *tfm;

	if (!mem)
		return ERR_PTR(-ENOMEM);
	tfm = (struct crypto_tfm *)(mem + tfmsize);
	tfm->__crt_alg = alg;
	tfm->node = node;
	refcount_set(&tfm->refcnt, 1);
	return mem;
}

extern "C" {

void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_type *frontend, int node)
{
	struct crypto_tfm *tfm;
	char *mem;
	int err;

	mem = (char *)crypto_alloc_tfmmem(alg, frontend, node, GFP_KERNEL);
	if (IS_ERR(mem))
		return mem;
	tfm = (struct crypto_tfm *)(mem + frontend->tfmsize);

	err = frontend->init_tfm(tfm);
	if (err)
		goto out_free_tfm;
	if (!tfm->exit && alg->cra_init) {
		err = alg->cra_init(tfm);
		if (err) {
			crypto_exit_ops(tfm);
			goto out_free_tfm;
		}
	}
	return mem;

out_free_tfm:
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(mem);
	return ERR_PTR(err);
}

void *crypto_clone_tfm(const struct crypto_type *frontend, struct crypto_tfm *otfm)
{
	struct crypto_alg *alg = otfm->__crt_alg;
	struct crypto_tfm *tfm;
	char *mem;

	if (unlikely(!crypto_mod_get(alg)))
		return ERR_PTR(-ESTALE);

	/* Cloning works in atomic context. */
	mem = (char *)crypto_alloc_tfmmem(alg, frontend, otfm->node, GFP_ATOMIC);
	if (IS_ERR(mem)) {
		crypto_mod_put(alg);
		return mem;
	}
	tfm = (struct crypto_tfm *)(mem + frontend->tfmsize);
	tfm->crt_flags = otfm->crt_flags;
	tfm->exit = otfm->exit;
	return mem;
}

struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	if (frontend) {
		type &= frontend->maskclear;
		mask &= frontend->maskclear;
		type |= frontend->type;
		mask |= frontend->maskset;
	}
	return crypto_alg_mod_lookup(alg_name, type, mask);
}

void *crypto_alloc_tfm_node(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask,
			    int node)
{
	return crypto_alloc_retrying([&] { return crypto_find_alg(alg_name, frontend, type, mask); },
				     [&](struct crypto_alg *alg) { return crypto_create_tfm_node(alg, frontend, node); });
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);

	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);

	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
	struct crypto_alg *alg;

	if (IS_ERR_OR_NULL(mem))
		return;
	if (!refcount_dec_and_test(&tfm->refcnt))
		return;
	alg = tfm->__crt_alg;
	if (!tfm->exit && alg->cra_exit)
		alg->cra_exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	/* Keys and other secrets do not outlive the transform. */
	kfree_sensitive(mem);
}

void crypto_req_done(void *data, int err)
{
	struct crypto_wait *wait = (struct crypto_wait *)data;

	/* A backlogged request merely started. */
	if (err == -EINPROGRESS)
		return;
	wait->err = err;
	complete(&wait->completion);
}

} // extern "C"
