// Registering algorithms, templates and template instances.
//
// A new algorithm goes on the list behind a test larval, which lookups
// find first and wait on until the manager reports the self-test's result.
// A template builds instances ("hmac(sha256)") that use other algorithms
// through spawns; each used algorithm keeps its spawns on cra_users, so
// that when it goes away, or a better implementation of it arrives, every
// instance built on it (transitively) is found, flagged dead and released,
// and the next lookup builds a fresh one.
//
// Everything here changes under crypto_alg_sem held for writing; records
// collected for release are dropped after it is released.
#include <korvu/fips.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

#include "internal.h"

static LIST_HEAD(crypto_template_list);

/* No algorithm or template is built as a module: they are the image's,
 * whose code needs no signature, so FIPS mode has no unsigned module to
 * refuse here. */
static void crypto_check_module_sig(struct module *mod) {}

extern "C" int crypto_check_alg(struct crypto_alg *alg)
{
	crypto_check_module_sig(alg->cra_module);

	if (!alg->cra_name[0] || !alg->cra_driver_name[0])
		return -EINVAL;
	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_alignmask > MAX_ALGAPI_ALIGNMASK)
		return -EINVAL;
	if (alg->cra_blocksize > MAX_ALGAPI_BLOCKSIZE)
		return -EINVAL;
	if (!alg->cra_type && (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
		if (alg->cra_alignmask > MAX_CIPHER_ALIGNMASK)
			return -EINVAL;
		if (alg->cra_blocksize > MAX_CIPHER_BLOCKSIZE)
			return -EINVAL;
	}
	if (alg->cra_priority < 0)
		return -EINVAL;
	refcount_set(&alg->cra_refcnt, 1);
	return 0;
}

static void crypto_free_instance(struct crypto_instance *inst) { inst->alg.cra_type->free(inst); }

static void crypto_destroy_instance_workfn(struct work_struct *w)
{
	struct crypto_instance *inst = container_of(w, struct crypto_instance, free_work);
	struct crypto_template *tmpl = inst->tmpl;

	crypto_free_instance(inst);
	module_put(tmpl->module);
}

/* The last reference to a removed instance: its type's free may drop
 * spawns and so take the registry lock, so it runs from a work item. */
static void crypto_destroy_instance(struct crypto_alg *alg)
{
	struct crypto_instance *inst = container_of(alg, struct crypto_instance, alg);

	INIT_WORK(&inst->free_work, crypto_destroy_instance_workfn);
	queue_work(system_percpu_wq, &inst->free_work);
}

/* Flags an instance dead and moves it to `list` for release. */
static void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
	struct crypto_template *tmpl = inst->tmpl;

	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
	if (!tmpl || !try_module_get(tmpl->module))
		return;
	list_move(&inst->alg.cra_list, list);
	hlist_del(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;
	BUG_ON(!list_empty(&inst->alg.cra_users));
}

/* The next level of the walk in crypto_remove_spawns: takes the spawn on
 * top of the stack off to `secondary`; a spawn that survived keeps the
 * one below it (its instance's own spawn) alive. Returns the list to go
 * on with: the siblings of the spawn taken off, or the top list. */
static struct list_head *crypto_more_spawns(struct list_head *stack, struct list_head *top,
					    struct list_head *secondary)
{
	struct crypto_spawn *spawn, *below;

	spawn = list_first_entry_or_null(stack, struct crypto_spawn, list);
	if (!spawn)
		return nullptr;
	list_move(&spawn->list, secondary);

	below = list_first_entry_or_null(stack, struct crypto_spawn, list);
	if (!below)
		return top;
	if (!spawn->dead)
		below->dead = false;
	return &below->inst->alg.cra_users;
}

extern "C" void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg)
{
	u32 new_type = (nalg ? nalg : alg)->cra_flags;
	struct crypto_spawn *spawn, *n;
	LIST_HEAD(secondary);
	LIST_HEAD(stack);
	LIST_HEAD(top);
	struct list_head *spawns;

	/* The spawns whose lookup would also accept the replacement. */
	list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	/* Depth first through the users of the instances reached; the stack
	 * holds the path from alg to the current spawn, top first. */
	spawns = &top;
	do {
		while (!list_empty(spawns)) {
			struct crypto_instance *inst;

			spawn = list_first_entry(spawns, struct crypto_spawn, list);
			inst = spawn->inst;
			list_move(&spawn->list, &stack);
			spawn->dead = !spawn->registered || &inst->alg != nalg;
			if (!spawn->registered)
				break;
			BUG_ON(&inst->alg == alg);
			if (&inst->alg == nalg)
				break;
			spawns = &inst->alg.cra_users;
			/* An instance whose registration never got as far as its
			 * own user list has no users. */
			if (!spawns->next)
				break;
		}
	} while ((spawns = crypto_more_spawns(&stack, &top, &secondary)));

	/* Survivors go back to their algorithms; the dead take their
	 * instances with them. */
	list_for_each_entry_safe(spawn, n, &secondary, list) {
		if (!spawn->dead)
			list_move(&spawn->list, &spawn->alg->cra_users);
		else if (spawn->registered)
			crypto_remove_instance(spawn->inst, list);
	}
}

extern "C" void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;

	list_for_each_entry_safe(alg, n, list, cra_list) {
		list_del_init(&alg->cra_list);
		crypto_alg_put(alg);
	}
}

extern "C" void crypto_alg_finish_registration(struct crypto_alg *alg, struct list_head *algs_to_put)
{
	struct crypto_alg *q;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			continue;
		if (crypto_is_moribund(q) || crypto_is_larval(q))
			continue;
		if (strcmp(alg->cra_name, q->cra_name))
			continue;
		/* A better implementation keeps its instances. */
		if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
			continue;
		crypto_remove_spawns(q, algs_to_put, alg);
	}
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_LOADED, alg);
}

extern "C" struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg, struct list_head *algs_to_put)
{
	struct crypto_larval *larval;
	struct crypto_alg *q;

	if (crypto_is_dead(alg))
		return (struct crypto_larval *)ERR_PTR(-EAGAIN);

	INIT_LIST_HEAD(&alg->cra_users);

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			return (struct crypto_larval *)ERR_PTR(-EEXIST);
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
				return (struct crypto_larval *)ERR_PTR(-EEXIST);
			continue;
		}
		/* No name may serve both as a generic and as a driver name. */
		if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_driver_name, alg->cra_driver_name) ||
		    !strcmp(q->cra_name, alg->cra_driver_name))
			return (struct crypto_larval *)ERR_PTR(-EEXIST);
	}

	if (alg->cra_flags & CRYPTO_ALG_INTERNAL) {
		/* Building blocks need no self-test of their own. */
		list_add(&alg->cra_list, &crypto_alg_list);
		alg->cra_flags |= CRYPTO_ALG_TESTED;
		crypto_alg_finish_registration(alg, algs_to_put);
		return nullptr;
	}

	larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
	if (IS_ERR(larval))
		return larval;
	larval->adult = crypto_mod_get(alg);
	if (!larval->adult) {
		kfree(larval);
		return (struct crypto_larval *)ERR_PTR(-ENOENT);
	}
	refcount_set(&larval->alg.cra_refcnt, 1);
	memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	larval->alg.cra_priority = alg->cra_priority;

	list_add(&alg->cra_list, &crypto_alg_list);
	alg->cra_flags &= ~CRYPTO_ALG_TESTED;
	list_add(&larval->alg.cra_list, &crypto_alg_list);
	return larval;
}

extern "C" {

int crypto_register_alg(struct crypto_alg *alg)
{
	struct crypto_larval *larval;
	LIST_HEAD(algs_to_put);
	int err;

	alg->cra_flags &= ~CRYPTO_ALG_DEAD;
	err = crypto_check_alg(alg);
	if (err)
		return err;

	down_write(&crypto_alg_sem);
	larval = __crypto_register_alg(alg, &algs_to_put);
	if (!IS_ERR_OR_NULL(larval)) {
		bool started = static_key_enabled(&__crypto_boot_test_finished);

		larval->test_started = started;
		if (started)
			crypto_schedule_test(larval);
	}
	up_write(&crypto_alg_sem);

	if (IS_ERR(larval))
		return (int)PTR_ERR(larval);
	crypto_remove_final(&algs_to_put);
	return 0;
}

void crypto_unregister_alg(struct crypto_alg *alg)
{
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	if (!crypto_alg_linked(alg)) {
		up_write(&crypto_alg_sem);
		WARN(1, "Algorithm %s is not registered", alg->cra_driver_name);
		return;
	}
	alg->cra_flags |= CRYPTO_ALG_DEAD;
	list_del_init(&alg->cra_list);
	crypto_remove_spawns(alg, &list, nullptr);
	up_write(&crypto_alg_sem);

	if (WARN(refcount_read(&alg->cra_refcnt) != 1, "alg: %s unregistered while %u references remain\n",
		 alg->cra_driver_name, refcount_read(&alg->cra_refcnt) - 1))
		return;
	if (alg->cra_destroy)
		alg->cra_destroy(alg);
	crypto_remove_final(&list);
}

int crypto_register_algs(struct crypto_alg *algs, int count)
{
	int i, ret;

	for (i = 0; i < count; i++) {
		ret = crypto_register_alg(&algs[i]);
		if (ret) {
			for (--i; i >= 0; --i)
				crypto_unregister_alg(&algs[i]);
			return ret;
		}
	}
	return 0;
}

void crypto_unregister_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++)
		crypto_unregister_alg(&algs[i]);
}

void crypto_alg_tested(const char *name, int err)
{
	struct crypto_larval *test;
	struct crypto_alg *alg;
	struct crypto_alg *q;
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q) || !crypto_is_larval(q))
			continue;
		test = (struct crypto_larval *)q;
		if (!strcmp(q->cra_driver_name, name))
			goto found;
	}
	up_write(&crypto_alg_sem);
	pr_err("alg: Unexpected test result for %s: %d\n", name, err);
	return;

found:
	q->cra_flags |= CRYPTO_ALG_DEAD;
	alg = test->adult;
	if (crypto_is_dead(alg))
		goto complete;
	if (err == -ECANCELED)
		alg->cra_flags |= CRYPTO_ALG_FIPS_INTERNAL;
	else if (err)
		goto complete;
	else
		alg->cra_flags &= ~CRYPTO_ALG_FIPS_INTERNAL;
	alg->cra_flags |= CRYPTO_ALG_TESTED;
	crypto_alg_finish_registration(alg, &list);

complete:
	list_del_init(&test->alg.cra_list);
	complete_all(&test->completion);
	up_write(&crypto_alg_sem);

	crypto_alg_put(&test->alg);
	crypto_remove_final(&list);
}

/* ---- templates ---- */

int crypto_register_template(struct crypto_template *tmpl)
{
	struct crypto_template *q;
	int err = -EEXIST;

	down_write(&crypto_alg_sem);
	crypto_check_module_sig(tmpl->module);
	list_for_each_entry(q, &crypto_template_list, list) {
		if (q == tmpl)
			goto out;
	}
	list_add(&tmpl->list, &crypto_template_list);
	err = 0;
out:
	up_write(&crypto_alg_sem);
	return err;
}

int crypto_register_templates(struct crypto_template *tmpls, int count)
{
	int i, err;

	for (i = 0; i < count; i++) {
		err = crypto_register_template(&tmpls[i]);
		if (err) {
			for (--i; i >= 0; --i)
				crypto_unregister_template(&tmpls[i]);
			return err;
		}
	}
	return 0;
}

void crypto_unregister_template(struct crypto_template *tmpl)
{
	struct crypto_instance *inst;
	struct hlist_node *n;
	LIST_HEAD(users);

	down_write(&crypto_alg_sem);
	BUG_ON(list_empty(&tmpl->list));
	list_del_init(&tmpl->list);
	hlist_for_each_entry(inst, &tmpl->instances, list) {
		struct crypto_alg *alg = &inst->alg;

		BUG_ON(!crypto_alg_linked(alg));
		alg->cra_flags |= CRYPTO_ALG_DEAD;
		list_del_init(&alg->cra_list);
		crypto_remove_spawns(alg, &users, nullptr);
	}
	up_write(&crypto_alg_sem);

	hlist_for_each_entry_safe(inst, n, &tmpl->instances, list) {
		BUG_ON(refcount_read(&inst->alg.cra_refcnt) != 1);
		crypto_free_instance(inst);
	}
	crypto_remove_final(&users);
}

void crypto_unregister_templates(struct crypto_template *tmpls, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_template(&tmpls[i]);
}

} // extern "C"

static struct crypto_template *__crypto_lookup_template(const char *name)
{
	struct crypto_template *q, *tmpl = nullptr;

	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_template_list, list) {
		if (strcmp(q->name, name))
			continue;
		if (unlikely(!try_module_get(q->module)))
			continue;
		tmpl = q;
		break;
	}
	up_read(&crypto_alg_sem);
	return tmpl;
}

extern "C" {

struct crypto_template *crypto_lookup_template(const char *name)
{
	struct crypto_template *tmpl = __crypto_lookup_template(name);

	if (tmpl)
		return tmpl;
	request_module("crypto-%s", name);
	return __crypto_lookup_template(name);
}

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	struct crypto_larval *larval;
	struct crypto_spawn *spawn;
	u32 fips_internal = 0;
	LIST_HEAD(algs_to_put);
	int err;

	err = crypto_check_alg(&inst->alg);
	if (err)
		return err;
	inst->alg.cra_module = tmpl->module;
	inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;

	down_write(&crypto_alg_sem);

	larval = (struct crypto_larval *)ERR_PTR(-EAGAIN);
	for (spawn = inst->spawns; spawn;) {
		struct crypto_spawn *next;

		/* Its algorithm went away since it was grabbed: the
		 * template tries again. */
		if (spawn->dead)
			goto unlock;
		next = spawn->next;
		spawn->inst = inst;
		spawn->registered = true;
		fips_internal |= spawn->alg->cra_flags;
		crypto_mod_put(spawn->alg);
		spawn = next;
	}
	/* Built on a FIPS-internal algorithm, it is one itself. */
	inst->alg.cra_flags |= fips_internal & CRYPTO_ALG_FIPS_INTERNAL;

	larval = __crypto_register_alg(&inst->alg, &algs_to_put);
	if (IS_ERR(larval))
		goto unlock;
	if (larval) {
		/* Instances are tested at once, also during start-up. */
		larval->test_started = true;
		crypto_schedule_test(larval);
	}
	hlist_add_head(&inst->list, &tmpl->instances);
	inst->tmpl = tmpl;

unlock:
	up_write(&crypto_alg_sem);

	if (IS_ERR(larval))
		return (int)PTR_ERR(larval);
	crypto_remove_final(&algs_to_put);
	return 0;
}

void crypto_unregister_instance(struct crypto_instance *inst)
{
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	crypto_remove_spawns(&inst->alg, &list, nullptr);
	crypto_remove_instance(inst, &list);
	up_write(&crypto_alg_sem);

	crypto_remove_final(&list);
}

int crypto_grab_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask)
{
	struct crypto_alg *alg;
	int err = -EAGAIN;

	if (WARN_ON_ONCE(inst == nullptr))
		return -EINVAL;
	/* Straight from crypto_attr_alg_name. */
	if (IS_ERR(name))
		return (int)PTR_ERR(name);

	/* Instances may be built on FIPS-internal building blocks. */
	alg = crypto_find_alg(name, spawn->frontend, type | CRYPTO_ALG_FIPS_INTERNAL, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	down_write(&crypto_alg_sem);
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->cra_users);
		spawn->alg = alg;
		spawn->mask = mask;
		spawn->next = inst->spawns;
		inst->spawns = spawn;
		inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_INHERITED_FLAGS;
		err = 0;
	}
	up_write(&crypto_alg_sem);
	if (err)
		crypto_mod_put(alg);
	return err;
}

void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	if (!spawn->alg)
		return;

	down_write(&crypto_alg_sem);
	if (!spawn->dead)
		list_del(&spawn->list);
	up_write(&crypto_alg_sem);

	/* Until registration the spawn holds the lookup's reference. */
	if (!spawn->registered)
		crypto_mod_put(spawn->alg);
}

} // extern "C"

/* The spawn's algorithm, pinned, or -EAGAIN when it is gone. */
static struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg = alg_err(-EAGAIN);
	struct crypto_alg *target = nullptr;

	down_read(&crypto_alg_sem);
	if (!spawn->dead) {
		alg = spawn->alg;
		if (!crypto_mod_get(alg)) {
			/* Its module is going: make lookups pass it over. */
			target = crypto_alg_get(alg);
			alg = alg_err(-EAGAIN);
		}
	}
	up_read(&crypto_alg_sem);

	if (target) {
		crypto_shoot_alg(target);
		crypto_alg_put(target);
	}
	return alg;
}

extern "C" {

struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	struct crypto_tfm *tfm;

	if (IS_ERR(alg))
		return (struct crypto_tfm *)ERR_CAST(alg);

	tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
	if (unlikely((alg->cra_flags ^ type) & mask))
		goto out_put_alg;
	tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		goto out_put_alg;
	return tfm;

out_put_alg:
	crypto_mod_put(alg);
	return tfm;
}

void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	void *tfm;

	if (IS_ERR(alg))
		return ERR_CAST(alg);
	tfm = crypto_create_tfm_node(alg, spawn->frontend, NUMA_NO_NODE);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
	struct rtattr *rta = tb[0];

	if (!rta)
		return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_type))
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	if (rta->rta_type != CRYPTOA_TYPE)
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	return (struct crypto_attr_type *)RTA_DATA(rta);
}

int crypto_check_attr_type(struct rtattr **tb, u32 type, u32 *mask_ret)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);

	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	/* The caller asked for another type of algorithm. */
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	*mask_ret = crypto_algt_inherited_mask(algt);
	return 0;
}

const char *crypto_attr_alg_name(struct rtattr *rta)
{
	struct crypto_attr_alg *alga;

	if (!rta)
		return (const char *)ERR_PTR(-ENOENT);
	if (RTA_PAYLOAD(rta) < (int)sizeof(*alga))
		return (const char *)ERR_PTR(-EINVAL);
	if (rta->rta_type != CRYPTOA_ALG)
		return (const char *)ERR_PTR(-EINVAL);
	alga = (struct crypto_attr_alg *)RTA_DATA(rta);
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}

int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg)
{
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	return 0;
}

} // extern "C"

/* The longest start-up waits for one deferred self-test. */
#define CRYPTO_BOOT_TEST_WAIT (60 * HZ)

/* The late start-up step: /proc/crypto, then every self-test that waited
 * for the end of start-up. Start-up then waits for those tests, so that it
 * ends with every built-in algorithm tested and no test thread still
 * competing with what runs next. */
static int __init crypto_algapi_init(void)
{
	struct crypto_larval **started = nullptr;
	unsigned int nr_started = 0, room = 0;

	crypto_init_proc();
	static_branch_enable(&__crypto_boot_test_finished);

	for (;;) {
		struct crypto_larval *found = nullptr;
		struct crypto_alg *q;

		if (nr_started == room) {
			unsigned int more = room ? 2 * room : 32;
			struct crypto_larval **p =
				(struct crypto_larval **)krealloc(started, more * sizeof(*started), GFP_KERNEL);

			/* Without room to remember them the tests still run;
			 * they are only not waited for. */
			if (p) {
				started = p;
				room = more;
			}
		}

		down_write(&crypto_alg_sem);
		list_for_each_entry(q, &crypto_alg_list, cra_list) {
			struct crypto_larval *l = (struct crypto_larval *)q;

			if (!crypto_is_larval(q) || !crypto_is_test_larval(l) || l->test_started)
				continue;
			found = l;
			break;
		}
		if (found) {
			found->test_started = true;
			if (nr_started < room)
				started[nr_started++] = (struct crypto_larval *)crypto_alg_get(&found->alg);
			crypto_schedule_test(found);
		}
		up_write(&crypto_alg_sem);
		if (!found)
			break;
	}

	for (unsigned int i = 0; i < nr_started; i++) {
		struct crypto_larval *l = started[i];

		if (!wait_for_completion_timeout(&l->completion, CRYPTO_BOOT_TEST_WAIT))
			pr_warn("alg: self-test of %s still running at the end of start-up\n", l->alg.cra_driver_name);
		crypto_alg_put(&l->alg);
	}
	kfree(started);
	return 0;
}
late_initcall(crypto_algapi_init);
