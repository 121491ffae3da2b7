// Audit rules on labels: a rule field naming a user, role, type or level
// is compiled against the loaded policy and matched against a SID's
// context, and recompiled on every policy change; the translation between
// SIDs and labelled networking's label records; and the reconciliation of
// a packet's two peer labels.
#include <korvu/audit.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <uapi/korvu/audit.h>

#include "../include/avc.h"

#include "../../../kernel/audit_internal.h"
#include "services.h"

// Together with is_level_field this splits the supported fields into two disjoint groups.
// Compiling, recognising and matching a rule all branch on the same pair, so a new field has to be
// added to one of them and to the selections in sekorvu_audit_rule_init and
// sekorvu_audit_rule_match.
static bool is_name_field(u32 field)
{
	return field == AUDIT_SUBJ_USER || field == AUDIT_SUBJ_ROLE || field == AUDIT_SUBJ_TYPE ||
	       field == AUDIT_OBJ_USER || field == AUDIT_OBJ_ROLE || field == AUDIT_OBJ_TYPE;
}

static bool is_level_field(u32 field)
{
	return field == AUDIT_SUBJ_SEN || field == AUDIT_SUBJ_CLR || field == AUDIT_OBJ_LEV_LOW ||
	       field == AUDIT_OBJ_LEV_HIGH;
}

// Accepts null. The context goes first because its category bitmaps hang off the rule that kfree
// then releases.
extern "C" void sekorvu_audit_rule_free(void *vrule)
{
	auto *rule = static_cast<struct sekorvu_audit_rule *>(vrule);
	if (!rule)
		return;
	context_destroy(&rule->au_ctxt);
	kfree(rule);
}

// Compiles one field into a rule the caller owns and releases with sekorvu_audit_rule_free. *vrule
// is cleared first and set only on success, so a caller sees null after an error.
extern "C" int sekorvu_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule, gfp_t gfp)
{
	struct sekorvu_audit_rule *tmprule;
	int rc = 0;

	*vrule = nullptr;
	if (!sekorvu_initialized())
		return -EOPNOTSUPP;

	// Names have no order, so only equality and inequality make sense for them; level fields are
	// not restricted here, since levels can also be ranked.
	if (is_name_field(field)) {
		if (op != Audit_equal && op != Audit_not_equal)
			return -EINVAL;
	} else if (is_level_field(field)) {
		/* One level, never a range. */
		if (strchr(rulestr, '-'))
			return -EINVAL;
	} else {
		return -EINVAL;
	}

	// Allocated before the RCU section so that the caller's gfp flags, which may allow sleeping,
	// can be used.
	tmprule = static_cast<struct sekorvu_audit_rule *>(kzalloc(sizeof(*tmprule), gfp));
	if (!tmprule)
		return -ENOMEM;
	// Done before anything can fail, so the error path can pass a half-built rule to
	// sekorvu_audit_rule_free.
	context_init(&tmprule->au_ctxt);

	rcu_read_lock();
	{
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		struct policydb *policydb = &policy->policydb;
		// Taken from the same policy pointer that resolves the string below, so the number
		// identifies the policy whose values the rule holds. A rule compiled at 3 is stale once
		// the loaded policy carries 4.
		tmprule->au_seqno = policy->latest_granting;

		if (is_level_field(field)) {
			// Sleeping is not allowed inside the RCU read section, hence GFP_ATOMIC rather than
			// gfp.
			rc = mls_from_string(policydb, rulestr, &tmprule->au_ctxt, GFP_ATOMIC);
		} else {
			struct symtab *table = field == AUDIT_SUBJ_USER || field == AUDIT_OBJ_USER   ? &policydb->p_users
					       : field == AUDIT_SUBJ_ROLE || field == AUDIT_OBJ_ROLE ? &policydb->p_roles
												: &policydb->p_types;
			/* Users, roles and types all start with their value. */
			auto *value = static_cast<u32 *>(symtab_search(table, rulestr));
			// A name the loaded policy lacks is an error. A found name fills just one field of the
			// context, and the match later reads that same field.
			if (!value)
				rc = -EINVAL;
			else if (table == &policydb->p_users)
				tmprule->au_ctxt.user = *value;
			else if (table == &policydb->p_roles)
				tmprule->au_ctxt.role = *value;
			else
				tmprule->au_ctxt.type = *value;
		}
	}
	rcu_read_unlock();

	if (rc) {
		sekorvu_audit_rule_free(tmprule);
		return rc;
	}
	*vrule = tmprule;
	return 0;
}

// Returns 1 as soon as one field of the audit rule is a label field, so a rule mixing label and
// other fields counts as known.
extern "C" int sekorvu_audit_rule_known(struct audit_krule *rule)
{
	for (u32 i = 0; i < rule->field_count; i++)
		if (is_name_field(rule->fields[i].type) || is_level_field(rule->fields[i].type))
			return 1;
	return 0;
}

// Returns 1 for a match, 0 for none and a negative error otherwise, so callers must not treat
// every nonzero result as a match. Before a policy is loaded nothing matches.
extern "C" int sekorvu_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule)
{
	auto *rule = static_cast<struct sekorvu_audit_rule *>(vrule);
	int match = 0;

	if (unlikely(!rule)) {
		WARN_ONCE(1, "sekorvu_audit_rule_match: missing rule\n");
		return -ENOENT;
	}
	if (!sekorvu_initialized())
		return 0;

	rcu_read_lock();
	{
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		// Must come before any comparison: the numeric user, role and type values are only
		// meaningful within the policy that assigned them, and a new policy may give the same
		// number to another name.
		if (rule->au_seqno < policy->latest_granting) {
			/* Compiled for an older policy: the audit core recompiles it. */
			match = -ESTALE;
			goto out;
		}
		struct context *ctxt = sidtab_search(policy->sidtab, sid);
		if (unlikely(!ctxt)) {
			WARN_ONCE(1, "sekorvu_audit_rule_match: unrecognized SID %d\n", sid);
			match = -ENOENT;
			goto out;
		}

		// The field picks the same member from both contexts, so a role is compared with a role.
		// Subject and object variants share a branch because the caller has already chosen whose
		// SID to pass.
		if (is_name_field(field)) {
			u32 have = field == AUDIT_SUBJ_USER || field == AUDIT_OBJ_USER   ? ctxt->user
				   : field == AUDIT_SUBJ_ROLE || field == AUDIT_OBJ_ROLE ? ctxt->role
											: ctxt->type;
			u32 want = field == AUDIT_SUBJ_USER || field == AUDIT_OBJ_USER   ? rule->au_ctxt.user
				   : field == AUDIT_SUBJ_ROLE || field == AUDIT_OBJ_ROLE ? rule->au_ctxt.role
											: rule->au_ctxt.type;
			if (op == Audit_equal)
				match = have == want;
			else if (op == Audit_not_equal)
				match = have != want;
		} else if (is_level_field(field)) {
			// The SID's context has a low and a high level: sensitivity and low-level fields read
			// index 0, clearance and high-level fields index 1. The rule was compiled from a
			// single level, so its side is read from index 0.
			const struct mls_level *level =
				&ctxt->range.level[field == AUDIT_SUBJ_SEN || field == AUDIT_OBJ_LEV_LOW ? 0 : 1];
			const struct mls_level *r = &rule->au_ctxt.range.level[0];
			// The comparison reads as "SID's level op rule's level". With equal categories, a SID
			// at sensitivity 1 against a rule at 3 satisfies Audit_lt, because the rule dominates
			// and the two differ. Dominance is only a partial order: when neither category set
			// contains the other, all four ordering tests fail. An operator not listed leaves
			// match at 0.
			switch (op) {
			case Audit_equal:
				match = mls_level_eq(r, level);
				break;
			case Audit_not_equal:
				match = !mls_level_eq(r, level);
				break;
			case Audit_lt:
				match = mls_level_dom(r, level) && !mls_level_eq(r, level);
				break;
			case Audit_le:
				match = mls_level_dom(r, level);
				break;
			case Audit_gt:
				match = mls_level_dom(level, r) && !mls_level_eq(level, r);
				break;
			case Audit_ge:
				match = mls_level_dom(level, r);
				break;
			}
		}
	}
out:
	rcu_read_unlock();
	return match;
}

/* Every policy load and boolean commit resets the cache: rules compiled
 * against the old policy are compiled again. */
static int aurule_avc_callback(u32 event)
{
	if (event == AVC_CALLBACK_RESET)
		return audit_update_hvk_rules();
	return 0;
}

// Registered at boot so that a policy change triggers recompilation; until then
// sekorvu_audit_rule_match answers -ESTALE for old rules. Failure panics.
extern "C" int aurule_init(void)
{
	int err = avc_add_callback(aurule_avc_callback, AVC_CALLBACK_RESET);
	if (err)
		panic("avc_add_callback() failed, error %d\n", err);
	return err;
}
device_initcall(aurule_init);

// Release hook stored in the cache entry by security_netlbl_cache_add; it frees the separately
// allocated SID.
static void security_netlbl_cache_free(const void *data)
{
	kfree(data);
}

/* Lets labelling answer the same received label with this SID next time,
 * without the policy. Caching is an optimisation: an allocation failure
 * only skips it. */
static void security_netlbl_cache_add(struct netlbl_hvk_secattr *secattr, u32 sid)
{
	u32 *sid_cache = static_cast<u32 *>(kmalloc(sizeof(u32), GFP_ATOMIC));
	if (!sid_cache)
		return;
	// Atomic allocation, because the caller is still inside its RCU read section.
	secattr->cache = netlbl_secattr_cache_alloc(GFP_ATOMIC);
	if (!secattr->cache) {
		kfree(sid_cache);
		return;
	}
	*sid_cache = sid;
	secattr->cache->free = security_netlbl_cache_free;
	secattr->cache->data = sid_cache;
	// The flag is set last, once data is in place, since security_netlbl_secattr_to_sid
	// dereferences cache->data whenever it sees the flag.
	secattr->flags |= NLBL_SECATTR_F_CACHE;
}

// Tries the sources from cheapest to dearest: a cached SID, a SID carried in the attributes, then
// a context built from the packet's level. With none of these, or with no policy loaded, the
// result is SECSID_NULL and success.
extern "C" int security_netlbl_secattr_to_sid(struct netlbl_hvk_secattr *secattr, u32 *sid)
{
	int rc;

	if (!sekorvu_initialized()) {
		*sid = SECSID_NULL;
		return 0;
	}
retry:
	rc = 0;
	rcu_read_lock();
	{
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		struct policydb *policydb = &policy->policydb;

		if (secattr->flags & NLBL_SECATTR_F_CACHE) {
			*sid = *static_cast<const u32 *>(secattr->cache->data);
		} else if (secattr->flags & NLBL_SECATTR_F_SECID) {
			*sid = secattr->attr.secid;
		} else if (secattr->flags & NLBL_SECATTR_F_MLS_LVL) {
			struct context *ctx = sidtab_search(policy->sidtab, SECINITSID_NETMSG);
			if (!ctx) {
				rc = -EIDRM;
				goto out;
			}
			/* The network message's user, role and type at the
			 * packet's level; the high level shares the low level's
			 * categories, so only the low level's are released. */
			struct context ctx_new;
			context_init(&ctx_new);
			ctx_new.user = ctx->user;
			ctx_new.role = ctx->role;
			ctx_new.type = ctx->type;
			mls_import_netlbl_lvl(policydb, &ctx_new, secattr);
			if (secattr->flags & NLBL_SECATTR_F_MLS_CAT) {
				rc = mls_import_netlbl_cat(policydb, &ctx_new, secattr);
				if (rc)
					goto out;
			}
			// The imported level may be one the policy does not allow for this user, role and
			// type; such a label is refused instead of being given a SID.
			if (!mls_context_isvalid(policydb, &ctx_new)) {
				rc = -EIDRM;
			} else {
				rc = sidtab_context_to_sid(policy->sidtab, &ctx_new, sid);
				// The SID table is being replaced by a newer policy's. The read section must be
				// left before retrying so that the next pass picks up the new policy, and the
				// categories are released because that pass builds its own.
				if (rc == -ESTALE) {
					rcu_read_unlock();
					ebitmap_destroy(&ctx_new.range.level[0].cat);
					goto retry;
				}
			}
			ebitmap_destroy(&ctx_new.range.level[0].cat);
			// Only a SID that was really obtained is cached.
			if (rc == 0)
				security_netlbl_cache_add(secattr, *sid);
		} else {
			*sid = SECSID_NULL;
		}
	}
out:
	rcu_read_unlock();
	return rc;
}

// The reverse translation. With no policy loaded it succeeds and leaves secattr untouched.
extern "C" int security_netlbl_sid_to_secattr(u32 sid, struct netlbl_hvk_secattr *secattr)
{
	int rc = 0;

	if (!sekorvu_initialized())
		return 0;

	rcu_read_lock();
	{
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		struct policydb *policydb = &policy->policydb;
		struct context *ctx = sidtab_search(policy->sidtab, sid);
		if (!ctx) {
			rc = -ENOENT;
			goto out;
		}
		// The name belongs to the policy, which may go away after the read section, so secattr
		// gets its own copy. Type values start at 1 and the name array at 0: type 5 is named by
		// entry 4.
		secattr->domain = kstrdup(policydb->sym_val_to_name[SYM_TYPES][ctx->type - 1], GFP_ATOMIC);
		if (!secattr->domain) {
			rc = -ENOMEM;
			goto out;
		}
		secattr->attr.secid = sid;
		// NLBL_SECATTR_F_FREE_DOMAIN hands ownership of the copied name to secattr, also when the
		// category export below fails.
		secattr->flags |= NLBL_SECATTR_F_DOMAIN | NLBL_SECATTR_F_FREE_DOMAIN | NLBL_SECATTR_F_SECID;
		mls_export_netlbl_lvl(policydb, ctx, secattr);
		rc = mls_export_netlbl_cat(policydb, ctx, secattr);
	}
out:
	rcu_read_unlock();
	return rc;
}

// Settles on one peer SID. If only one source labelled the packet, that label wins; if both did,
// their MLS ranges must agree and the xfrm SID is used, as in equal ranges giving xfrm_sid and
// differing ones giving -EACCES with *peer_sid left at SECSID_NULL.
extern "C" int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid)
{
	int rc = 0;

	*peer_sid = SECSID_NULL;
	if (xfrm_sid == SECSID_NULL) {
		*peer_sid = nlbl_sid;
		return 0;
	}
	if (nlbl_sid == SECSID_NULL || nlbl_type == NLBL_PROTO_UNLABELED) {
		*peer_sid = xfrm_sid;
		return 0;
	}
	if (!sekorvu_initialized())
		return 0;

	rcu_read_lock();
	{
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		// Without MLS there are no ranges to compare, so the call returns 0 with *peer_sid still
		// SECSID_NULL.
		if (!policy->policydb.mls_enabled)
			goto out;
		struct context *nlbl_ctx = sidtab_search(policy->sidtab, nlbl_sid);
		if (!nlbl_ctx) {
			pr_err("SEKorvu: %s:  unrecognized SID %d\n", "security_net_peersid_resolve", nlbl_sid);
			rc = -EINVAL;
			goto out;
		}
		struct context *xfrm_ctx = sidtab_search(policy->sidtab, xfrm_sid);
		if (!xfrm_ctx) {
			pr_err("SEKorvu: %s:  unrecognized SID %d\n", "security_net_peersid_resolve", xfrm_sid);
			rc = -EINVAL;
			goto out;
		}
		/* Both labels must name one range; only the MLS part counts. */
		if (mls_level_eq(&nlbl_ctx->range.level[0], &xfrm_ctx->range.level[0]) &&
		    mls_level_eq(&nlbl_ctx->range.level[1], &xfrm_ctx->range.level[1]))
			*peer_sid = xfrm_sid;
		else
			rc = -EACCES;
	}
out:
	rcu_read_unlock();
	return rc;
}
