// The life of a loaded policy: the two-phase load that converts every SID
// of the running policy before the switch, boolean changes, and the
// read-back of the loaded image. Writers hold sekorvu_state.policy_mutex;
// readers take the published object under RCU.
#include <korvu/audit.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/kernel.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <korvu/vmalloc.h>

#include "../include/avc.h"
#include "../include/netlabel.h"
#include "../include/objsec.h"
#include "../include/sekorvufs.h"
#include "services.h"

struct sekorvu_state sekorvu_state = {
	.enforcing = false,
	.initialized = false,
	.policycap = {},
	.status_page = nullptr,
	.status_lock = __MUTEX_INITIALIZER(sekorvu_state.status_lock),
	.policy = nullptr,
	.policy_mutex = __MUTEX_INITIALIZER(sekorvu_state.policy_mutex),
};

const char *const sekorvu_policycap_names[__POLICYDB_CAP_MAX] = {
	"network_peer_controls", "open_perms", "extended_socket_class",
	"always_check_network", "cgroup_seclabel", "nnp_nosuid_transition",
	"genfs_seclabel_symlinks", "ioctl_skip_cloexec", "userspace_initial_context",
};

/* The current object, for a writer holding the policy mutex. */
static struct sekorvu_policy *sekorvu_policy_locked(void)
{
	return rcu_dereference_protected(sekorvu_state.policy, lockdep_is_held(&sekorvu_state.policy_mutex));
}

static void sekorvu_mark_initialized(void)
{
	smp_store_release(&sekorvu_state.initialized, true);
}

void sekorvu_policy_free(struct sekorvu_policy *policy)
{
	if (!policy)
		return;
	sidtab_destroy(policy->sidtab);
	kfree(policy->sidtab);
	kfree(policy->map.mapping);
	policydb_destroy(&policy->policydb);
	kfree(policy);
}

/* A sibling made by a boolean change: only its conditional part and the
 * record are its own. */
static void sekorvu_policy_cond_free(struct sekorvu_policy *policy)
{
	cond_policydb_destroy_dup(&policy->policydb);
	kfree(policy);
}

static void sekorvu_load_policycaps(const struct sekorvu_policy *policy)
{
	const struct policydb *p = &policy->policydb;
	struct ebitmap_node *node;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(sekorvu_state.policycap); i++)
		WRITE_ONCE(sekorvu_state.policycap[i], ebitmap_get_bit(&p->policycaps, i));
	for (i = 0; i < ARRAY_SIZE(sekorvu_policycap_names); i++)
		pr_info("SEKorvu:  policy capability %s=%d\n", sekorvu_policycap_names[i],
			ebitmap_get_bit(&p->policycaps, i));
	ebitmap_for_each_positive_bit(&p->policycaps, node, i) {
		if (i >= ARRAY_SIZE(sekorvu_policycap_names))
			pr_info("SEKorvu:  unknown policy capability %u\n", i);
	}
}

/* Cached routes may carry labels of the old policy: every namespace looks
 * its routes up again. */
static void sekorvu_xfrm_notify_policyload(void)
{
	struct net *net;

	down_read(&net_rwsem);
	for_each_net(net) {
		rt_genid_bump_ipv4(net);
		fib6_flush_trees(net);
	}
	up_read(&net_rwsem);
}

/* Everything that keeps decisions or labels of the old policy, and user
 * space's object managers, learn of the new one. */
static void sekorvu_notify_policy_change(u32 seqno)
{
	avc_ss_reset(seqno);
	seknl_notify_policyload(seqno);
	sekorvu_status_update_policyload(seqno);
	sekorvu_netlbl_cache_invalidate();
	sekorvu_xfrm_notify_policyload();
	sekorvu_ima_measure_state_locked();
}

static void free_bools(u32 len, char **names, int *values)
{
	if (names)
		for (u32 i = 0; i < len; i++)
			kfree(names[i]);
	kfree(names);
	kfree(values);
}

/* Never sleeps. */
extern "C" int security_get_bools(struct sekorvu_policy *policy, u32 *len, char ***names, int **values)
{
	struct policydb *policydb = &policy->policydb;
	u32 n = policydb->p_bools.nprim;

	*len = 0;
	*names = nullptr;
	*values = nullptr;
	if (!n)
		return 0;

	*names = static_cast<char **>(kcalloc(n, sizeof(char *), GFP_ATOMIC));
	*values = static_cast<int *>(kcalloc(n, sizeof(int), GFP_ATOMIC));
	if (!*names || !*values)
		goto err;
	for (u32 i = 0; i < n; i++) {
		(*values)[i] = policydb->bool_val_to_struct[i]->state;
		(*names)[i] = kstrdup(policydb->sym_val_to_name[SYM_BOOLS][i], GFP_ATOMIC);
		if (!(*names)[i])
			goto err;
	}
	*len = n;
	return 0;
err:
	free_bools(n, *names, *values);
	*names = nullptr;
	*values = nullptr;
	return -ENOMEM;
}

/* Booleans both policies define keep their run-time state; new ones keep
 * the state the image stores. */
static int security_preserve_bools(struct sekorvu_policy *oldpolicy, struct sekorvu_policy *newpolicy)
{
	char **bnames;
	int *bvalues;
	u32 nbools;

	int rc = security_get_bools(oldpolicy, &nbools, &bnames, &bvalues);
	if (rc)
		return rc;
	for (u32 i = 0; i < nbools; i++) {
		auto *booldatum = static_cast<struct cond_bool_datum *>(symtab_search(&newpolicy->policydb.p_bools, bnames[i]));
		if (booldatum)
			booldatum->state = bvalues[i];
	}
	evaluate_cond_nodes(&newpolicy->policydb);
	free_bools(nbools, bnames, bvalues);
	return 0;
}

extern "C" int security_load_policy(void *data, size_t len, struct sekorvu_load_state *load_state)
{
	struct policy_file file = {static_cast<char *>(data), len};
	struct sekorvu_policy_convert_data *convert_data;
	struct sekorvu_policy *newpolicy, *oldpolicy;
	int rc;

	newpolicy = static_cast<struct sekorvu_policy *>(kzalloc(sizeof(*newpolicy), GFP_KERNEL));
	if (!newpolicy)
		return -ENOMEM;
	newpolicy->sidtab = static_cast<struct sidtab *>(kzalloc(sizeof(*newpolicy->sidtab), GFP_KERNEL));
	if (!newpolicy->sidtab) {
		rc = -ENOMEM;
		goto err_policy;
	}

	/* A failed read has released the database already. */
	rc = policydb_read(&newpolicy->policydb, &file);
	if (rc)
		goto err_sidtab;
	newpolicy->policydb.len = len;

	rc = sekorvu_set_mapping(&newpolicy->policydb, secclass_map, &newpolicy->map);
	if (rc)
		goto err_policydb;

	rc = policydb_load_isids(&newpolicy->policydb, newpolicy->sidtab);
	if (rc) {
		pr_err("SEKorvu:  unable to load the initial SIDs\n");
		goto err_sidtab_contents;
	}

	if (!sekorvu_initialized()) {
		/* The rules follow the booleans, whatever the image stored. */
		evaluate_cond_nodes(&newpolicy->policydb);
		load_state->policy = newpolicy;
		load_state->convert_data = nullptr;
		return 0;
	}

	oldpolicy = sekorvu_policy_locked();
	rc = security_preserve_bools(oldpolicy, newpolicy);
	if (rc) {
		pr_err("SEKorvu:  unable to preserve booleans\n");
		rc = -ENOMEM;
		goto err_sidtab_contents;
	}

	convert_data = static_cast<struct sekorvu_policy_convert_data *>(kmalloc(sizeof(*convert_data), GFP_KERNEL));
	if (!convert_data) {
		rc = -ENOMEM;
		goto err_sidtab_contents;
	}
	convert_data->args.oldp = &oldpolicy->policydb;
	convert_data->args.newp = &newpolicy->policydb;
	convert_data->sidtab_params.args = &convert_data->args;
	convert_data->sidtab_params.target = newpolicy->sidtab;

	/* From here contexts added to the old table are converted as they
	 * come. */
	rc = sidtab_convert(oldpolicy->sidtab, &convert_data->sidtab_params);
	if (rc) {
		pr_err("SEKorvu:  unable to convert the internal representation of contexts in the new SID table\n");
		kfree(convert_data);
		goto err_sidtab_contents;
	}

	load_state->policy = newpolicy;
	load_state->convert_data = convert_data;
	return 0;

err_sidtab_contents:
	sidtab_destroy(newpolicy->sidtab);
	kfree(newpolicy->map.mapping);
err_policydb:
	policydb_destroy(&newpolicy->policydb);
err_sidtab:
	kfree(newpolicy->sidtab);
err_policy:
	kfree(newpolicy);
	return rc;
}

extern "C" void sekorvu_policy_commit(struct sekorvu_load_state *load_state)
{
	struct sekorvu_policy *oldpolicy = sekorvu_policy_locked(), *newpolicy = load_state->policy;
	unsigned long flags;
	u32 seqno;

	if (oldpolicy) {
		if (oldpolicy->policydb.mls_enabled && !newpolicy->policydb.mls_enabled)
			pr_info("SEKorvu: Disabling MLS support...\n");
		else if (!oldpolicy->policydb.mls_enabled && newpolicy->policydb.mls_enabled)
			pr_info("SEKorvu: Enabling MLS support...\n");
	}

	seqno = oldpolicy ? oldpolicy->latest_granting + 1 : 1;
	newpolicy->latest_granting = seqno;

	if (oldpolicy) {
		/* A writer adding to the old table after this gets -ESTALE and
		 * retries on the new policy, so no SID is lost in the switch. */
		sidtab_freeze_begin(oldpolicy->sidtab, &flags);
		rcu_assign_pointer(sekorvu_state.policy, newpolicy);
		sidtab_freeze_end(oldpolicy->sidtab, &flags);
	} else {
		rcu_assign_pointer(sekorvu_state.policy, newpolicy);
	}

	sekorvu_load_policycaps(newpolicy);

	bool first = !sekorvu_initialized();
	if (first)
		sekorvu_mark_initialized();

	synchronize_rcu();
	sekorvu_policy_free(oldpolicy);
	kfree(load_state->convert_data);

	sekorvu_notify_policy_change(seqno);
	/* The superblocks mounted before the first policy get their labels;
	 * without the module started there are no records to label. */
	if (first && sekorvu_started)
		sekorvu_complete_init();
}

extern "C" void sekorvu_policy_cancel(struct sekorvu_load_state *load_state)
{
	struct sekorvu_policy *oldpolicy = sekorvu_policy_locked();

	if (oldpolicy)
		sidtab_cancel_convert(oldpolicy->sidtab);
	sekorvu_policy_free(load_state->policy);
	kfree(load_state->convert_data);
}

extern "C" int security_set_bools(u32 len, const int *values)
{
	struct sekorvu_policy *newpolicy, *oldpolicy;
	u32 seqno;

	if (!sekorvu_initialized())
		return -EINVAL;
	oldpolicy = sekorvu_policy_locked();
	if (WARN_ON(len != oldpolicy->policydb.p_bools.nprim))
		return -EINVAL;

	/* The sibling shares the SID table, the class map and all the
	 * database but its conditional part. */
	newpolicy = static_cast<struct sekorvu_policy *>(kmemdup(oldpolicy, sizeof(*oldpolicy), GFP_KERNEL));
	if (!newpolicy)
		return -ENOMEM;
	if (cond_policydb_dup(&newpolicy->policydb, &oldpolicy->policydb)) {
		kfree(newpolicy);
		return -ENOMEM;
	}

	for (u32 i = 0; i < len; i++) {
		struct cond_bool_datum *booldatum = newpolicy->policydb.bool_val_to_struct[i];
		int new_state = !!values[i];
		int old_state = booldatum->state;

		if (new_state == old_state)
			continue;
		struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_MAC_CONFIG_CHANGE);
		if (ab) {
			audit_log_format(ab, "bool=%s val=%d old_val=%d auid=%u ses=%u",
					 newpolicy->policydb.sym_val_to_name[SYM_BOOLS][i], new_state, old_state,
					 from_kuid(&init_user_ns, audit_get_loginuid(current)),
					 audit_get_sessionid(current));
			audit_log_end(ab);
		}
		booldatum->state = new_state;
	}
	evaluate_cond_nodes(&newpolicy->policydb);

	seqno = oldpolicy->latest_granting + 1;
	newpolicy->latest_granting = seqno;
	rcu_assign_pointer(sekorvu_state.policy, newpolicy);

	synchronize_rcu();
	sekorvu_policy_cond_free(oldpolicy);

	sekorvu_notify_policy_change(seqno);
	return 0;
}

extern "C" int security_get_bool_value(u32 index)
{
	int rc;

	if (!sekorvu_initialized())
		return 0;
	rcu_read_lock();
	struct policydb *policydb = &rcu_dereference(sekorvu_state.policy)->policydb;
	rc = -EFAULT;
	if (index < policydb->p_bools.nprim)
		rc = policydb->bool_val_to_struct[index]->state;
	rcu_read_unlock();
	return rc;
}

/* Writes the current database into data, of *len bytes; *len becomes the
 * bytes written. */
static int sekorvu_write_policy(void *data, size_t *len)
{
	struct policy_file fp = {static_cast<char *>(data), *len};

	int rc = policydb_write(&sekorvu_policy_locked()->policydb, &fp);
	if (rc)
		return rc;
	*len = fp.data - static_cast<char *>(data);
	return 0;
}

extern "C" int security_read_policy(void **data, size_t *len)
{
	if (!sekorvu_initialized())
		return -EINVAL;
	*len = sekorvu_policy_locked()->policydb.len;
	*data = vmalloc_user(*len);
	if (!*data)
		return -ENOMEM;
	/* On a writer's error the buffer stays the caller's to free. */
	return sekorvu_write_policy(*data, len);
}

extern "C" int security_read_state_kernel(void **data, size_t *len)
{
	if (!sekorvu_initialized())
		return -EINVAL;
	*len = sekorvu_policy_locked()->policydb.len;
	*data = vmalloc(*len);
	if (!*data)
		return -ENOMEM;
	int rc = sekorvu_write_policy(*data, len);
	if (rc) {
		vfree(*data);
		*data = nullptr;
		*len = 0;
	}
	return rc;
}

extern "C" int security_policycap_supported(unsigned int req_cap)
{
	if (!sekorvu_initialized())
		return 0;
	rcu_read_lock();
	int rc = ebitmap_get_bit(&rcu_dereference(sekorvu_state.policy)->policydb.policycaps, req_cap);
	rcu_read_unlock();
	return rc;
}

extern "C" int security_mls_enabled(void)
{
	if (!sekorvu_initialized())
		return 0;
	rcu_read_lock();
	int mls = rcu_dereference(sekorvu_state.policy)->policydb.mls_enabled;
	rcu_read_unlock();
	return mls;
}

/* --- converting one context to the policy being loaded --- */

/* In permissive mode a context the new policy finds invalid keeps its
 * numbers; in enforcing mode it falls back to its text. */
static int convert_context_handle_invalid_context(struct policydb *oldp, struct context *oldc)
{
	char *s;
	u32 len;

	if (READ_ONCE(sekorvu_state.enforcing))
		return -EINVAL;
	if (!context_struct_to_string(oldp, oldc, &s, &len)) {
		pr_warn("SEKorvu:  Context %s would be invalid if enforcing\n", s);
		kfree(s);
	}
	return 0;
}

static u32 value_by_name(struct symtab *to, char **from_names, u32 from_value)
{
	/* Users, roles and types all start with their value. */
	auto *value = static_cast<u32 *>(symtab_search(to, from_names[from_value - 1]));
	return value ? *value : 0;
}

extern "C" int services_convert_context(struct convert_context_args *args, struct context *oldc, struct context *newc,
					gfp_t gfp_flags)
{
	struct policydb *oldp = args->oldp, *newp = args->newp;
	int rc;

	if (oldc->len) {
		/* A text the old policy could not represent: the new one may. */
		char *s = kstrdup(oldc->str, gfp_flags);
		if (!s)
			return -ENOMEM;
		rc = string_to_context_struct(newp, nullptr, s, newc, SECSID_NULL);
		if (rc == -EINVAL) {
			/* Parsing cut the text at its separators. */
			memcpy(s, oldc->str, oldc->len);
			context_init(newc);
			newc->str = s;
			newc->len = oldc->len;
			return 0;
		}
		kfree(s);
		if (rc) {
			pr_err("SEKorvu:   Unable to map context %s, rc = %d.\n", oldc->str, -rc);
			return rc;
		}
		pr_info("SEKorvu:  Context %s became valid (mapped).\n", oldc->str);
		return 0;
	}

	context_init(newc);
	newc->user = value_by_name(&newp->p_users, oldp->sym_val_to_name[SYM_USERS], oldc->user);
	newc->role = value_by_name(&newp->p_roles, oldp->sym_val_to_name[SYM_ROLES], oldc->role);
	newc->type = value_by_name(&newp->p_types, oldp->sym_val_to_name[SYM_TYPES], oldc->type);
	if (!newc->user || !newc->role || !newc->type)
		goto bad;

	if (oldp->mls_enabled && newp->mls_enabled) {
		if (mls_convert_context(oldp, newp, oldc, newc))
			goto bad;
	} else if (!oldp->mls_enabled && newp->mls_enabled) {
		/* Without a range of its own the context takes unlabeled's. */
		struct ocontext *oc = newp->ocontexts[OCON_ISID];
		while (oc && oc->sid[0] != SECINITSID_UNLABELED)
			oc = oc->next;
		if (!oc) {
			pr_err("SEKorvu:  unable to look up the initial SIDs list\n");
			goto bad;
		}
		if (mls_range_set(newc, &oc->context[0].range))
			goto bad;
	}

	if (!policydb_context_isvalid(newp, newc) && convert_context_handle_invalid_context(oldp, oldc))
		goto bad;
	return 0;

bad:
	/* The label survives as its text, mapped again by a policy that can
	 * express it. */
	{
		char *s;
		u32 len;
		rc = context_struct_to_string(oldp, oldc, &s, &len);
		context_destroy(newc);
		if (rc)
			return rc;
		newc->str = s;
		newc->len = len;
		pr_info("SEKorvu:  Context %s became invalid (unmapped).\n", newc->str);
	}
	return 0;
}
