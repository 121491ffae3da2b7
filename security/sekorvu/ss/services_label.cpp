// Labelling decisions: the context of a new object or process from its
// creator, its parent or target and the policy's transition rules and
// class defaults, and the MLS copy of one SID's range onto another.
#include <korvu/audit.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "services.h"

/* The kernel's process class. */
#define SECCLASS_PROCESS 2

/* Both levels of dst from the intersection of two ranges. */
static int mls_context_glblub(struct context *dst, const struct context *c1, const struct context *c2)
{
	const struct mls_range *r1 = &c1->range, *r2 = &c2->range;

	// Two ranges are disjoint when one ends below the start of the other: 0-1 and 3-4 fail here
	// because 1 < 3. Past this test the computed low cannot exceed the computed high.
	if (r1->level[1].sens < r2->level[0].sens || r2->level[1].sens < r1->level[0].sens)
		return -EINVAL; /* no sensitivity in common */
	// The higher of the lows and the lower of the highs: 0-5 and 2-8 give 2-5.
	dst->range.level[0].sens = max(r1->level[0].sens, r2->level[0].sens);
	dst->range.level[1].sens = min(r1->level[1].sens, r2->level[1].sens);
	int rc = ebitmap_and(&dst->range.level[0].cat, &r1->level[0].cat, &r2->level[0].cat);
	if (rc)
		return rc;
	rc = ebitmap_and(&dst->range.level[1].cat, &r1->level[1].cat, &r2->level[1].cat);
	// The low level's categories were already built, so they are dropped when the high level's
	// fail.
	if (rc)
		ebitmap_destroy(&dst->range.level[0].cat);
	return rc;
}

// Fills only the range of newcontext. For a transition, an explicit range rule wins over the
// class's default_range, which wins over the built-in choice. Without MLS the range stays as the
// caller initialised it.
extern "C" int mls_compute_sid(struct policydb *p, struct context *scontext, struct context *tcontext, u16 tclass,
			       u32 specified, struct context *newcontext, bool sock)
{
	if (!p->mls_enabled)
		return 0;

	switch (specified) {
	case AVTAB_TRANSITION: {
		struct range_trans rtr = {scontext->type, tcontext->type, tclass};
		struct mls_range *r = policydb_rangetr_search(p, &rtr);
		if (r)
			return mls_range_set(newcontext, r);

		// Class 0 and classes beyond the policy's have no datum, so they skip the class default
		// and take the built-in choice. Class values start at 1, hence the index tclass - 1.
		if (tclass && tclass <= p->p_classes.nprim) {
			// Values 1 to 3 take the source's low level, high level or whole range; 4 to 6 do the
			// same with the target's. Any other value except DEFAULT_GLBLUB leaves the switch and
			// falls through.
			switch (p->class_val_to_struct[tclass - 1]->default_range) {
			case 1:
				return mls_context_cpy_low(newcontext, scontext);
			case 2:
				return mls_context_cpy_high(newcontext, scontext);
			case 3:
				return mls_context_cpy(newcontext, scontext);
			case 4:
				return mls_context_cpy_low(newcontext, tcontext);
			case 5:
				return mls_context_cpy_high(newcontext, tcontext);
			case 6:
				return mls_context_cpy(newcontext, tcontext);
			case DEFAULT_GLBLUB:
				return mls_context_glblub(newcontext, scontext, tcontext);
			}
		}
	}
		[[fallthrough]];
	case AVTAB_CHANGE:
		// Processes and sockets act for their creator and keep its whole range; other objects get
		// a single level, the creator's low one. From a creator at 0-3, a socket gets 0-3 and a
		// file gets 0.
		if (tclass == p->process_class || sock)
			return mls_context_cpy(newcontext, scontext);
		return mls_context_cpy_low(newcontext, scontext);
	case AVTAB_MEMBER:
		return mls_context_cpy_low(newcontext, scontext);
	}
	// Reached only when specified is none of the three rule kinds.
	return -EINVAL;
}

/* Texts of the entries and the new context for a record; none printed
 * when any fails. */
static void audit_invalid_context(struct sekorvu_policy *policy, const char *op, struct context *newcontext,
				  struct sidtab_entry *sentry, struct sidtab_entry *tentry, u16 tclass)
{
	char *s = nullptr, *t = nullptr, *n = nullptr;
	u32 len;

	// The tests stop at the first failure, leaving later pointers null, so the shared exit can
	// free all three whichever one failed.
	if (sidtab_entry_to_string(&policy->policydb, policy->sidtab, sentry, &s, &len) ||
	    sidtab_entry_to_string(&policy->policydb, policy->sidtab, tentry, &t, &len) ||
	    context_struct_to_string(&policy->policydb, newcontext, &n, &len))
		goto out;
	{
		struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_SEKORVU_ERR);
		if (!ab)
			goto out;
		audit_log_format(ab, "op=%s invalid_context=", op);
		audit_log_untrustedstring(ab, n);
		// A class the policy does not define has no name to index, so it is logged as "unknown".
		const char *klass = tclass && tclass <= policy->policydb.p_classes.nprim
					    ? policy->policydb.sym_val_to_name[SYM_CLASSES][tclass - 1]
					    : "unknown";
		audit_log_format(ab, " scontext=%s tcontext=%s tclass=%s", s, t, klass);
		audit_log_end(ab);
	}
out:
	kfree(s);
	kfree(t);
	kfree(n);
}

/* The type a name-based rule gives, or the one already chosen. */
static void filename_compute_type(struct policydb *policydb, struct context *newcontext, u32 stype, u32 ttype,
				  u16 tclass, const char *objname)
{
	// A cheap test that skips the lookup when no name-based rule concerns this target type. This
	// bitmap is indexed by the type value itself, unlike stypes below.
	if (!ebitmap_get_bit(&policydb->filename_trans_ttypes, ttype))
		return;
	struct filename_trans_key ft = {ttype, tclass, objname};
	for (struct filename_trans_datum *datum = policydb_filenametr_search(policydb, &ft); datum;
	     datum = datum->next) {
		// Entries on the chain share target type, class and name but differ in their source types.
		// Source types are stored from bit 0, so type 7 is bit 6. The first entry containing the
		// source decides.
		if (ebitmap_get_bit(&datum->stypes, stype - 1)) {
			newcontext->type = datum->otype;
			return;
		}
	}
}

// Builds the new context field by field from the class defaults, the type rules, a name-based
// rule, a role transition and the MLS range, then validates it and turns it into a SID. The order
// matters: later steps overwrite what earlier ones chose. With kern set, orig_tclass is a kernel
// class number; otherwise it is already the policy's.
extern "C" int security_compute_sid(u32 ssid, u32 tsid, u16 orig_tclass, u16 specified, const char *objname,
				    u32 *out_sid, bool kern)
{
	struct context newcontext;
	int rc;

	// With no policy loaded, a process keeps its creator's SID and anything else takes the SID of
	// its parent or target.
	if (!sekorvu_initialized()) {
		*out_sid = orig_tclass == SECCLASS_PROCESS ? ssid : tsid;
		return 0;
	}

retry:
	// Every pass starts from an empty context, so the exit path can destroy it even when an early
	// lookup failed.
	context_init(&newcontext);
	rcu_read_lock();
	{
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		struct policydb *policydb = &policy->policydb;
		u16 tclass;
		bool sock;

		if (kern) {
			// Rules are keyed by the policy's class numbers, while the socket test knows only the
			// kernel's. Each branch therefore translates in the direction it needs.
			tclass = unmap_class(&policy->map, orig_tclass);
			sock = security_is_socket_class(orig_tclass);
		} else {
			tclass = orig_tclass;
			sock = security_is_socket_class(map_class(&policy->map, tclass));
		}

		// Entries are fetched instead of bare contexts because the audit record prints from them.
		struct sidtab_entry *sentry = sidtab_search_entry(policy->sidtab, ssid);
		if (!sentry) {
			pr_err("SEKorvu: %s:  unrecognized SID %d\n", "security_compute_sid", ssid);
			rc = -EINVAL;
			goto out_unlock;
		}
		struct sidtab_entry *tentry = sidtab_search_entry(policy->sidtab, tsid);
		if (!tentry) {
			pr_err("SEKorvu: %s:  unrecognized SID %d\n", "security_compute_sid", tsid);
			rc = -EINVAL;
			goto out_unlock;
		}
		struct context *scontext = &sentry->context, *tcontext = &tentry->context;
		struct class_datum *cladatum =
			tclass && tclass <= policydb->p_classes.nprim ? policydb->class_val_to_struct[tclass - 1] : nullptr;
		/* Processes and sockets take after their creator, other objects
		 * after their parent. */
		const bool like_creator = tclass == policydb->process_class || sock;

		// Transition and change start from the source's user unless the class says target; a
		// member SID takes the target's user.
		if (specified & (AVTAB_TRANSITION | AVTAB_CHANGE))
			newcontext.user = cladatum && cladatum->default_user == DEFAULT_TARGET ? tcontext->user
											      : scontext->user;
		else
			newcontext.user = tcontext->user;

		// An explicit class default wins. Otherwise processes and sockets keep the source's role,
		// and other objects get OBJECT_R_VAL.
		if (cladatum && cladatum->default_role == DEFAULT_SOURCE)
			newcontext.role = scontext->role;
		else if (cladatum && cladatum->default_role == DEFAULT_TARGET)
			newcontext.role = tcontext->role;
		else
			newcontext.role = like_creator ? scontext->role : OBJECT_R_VAL;

		struct avtab_key avkey = {static_cast<u16>(scontext->type), static_cast<u16>(tcontext->type), tclass,
					  specified};
		struct avtab_node *avnode = avtab_search_node(&policydb->te_avtab, &avkey);
		if (!avnode) {
			// The unconditional table is searched first. Conditional entries stay in their table
			// while switched off, so the walk goes on until it finds one marked AVTAB_ENABLED.
			for (avnode = avtab_search_node(&policydb->te_cond_avtab, &avkey); avnode;
			     avnode = avtab_search_node_next(avnode, specified))
				if (avnode->key.specified & AVTAB_ENABLED)
					break;
		}
		// A matching type rule wins over the class default, which wins over the built-in choice of
		// source type or target type.
		if (avnode)
			newcontext.type = avnode->datum.u.data;
		else if (cladatum && cladatum->default_type == DEFAULT_SOURCE)
			newcontext.type = scontext->type;
		else if (cladatum && cladatum->default_type == DEFAULT_TARGET)
			newcontext.type = tcontext->type;
		else
			newcontext.type = like_creator ? scontext->type : tcontext->type;

		// Runs after the type is chosen so that a matching name rule overrides it; without a match
		// the type stays.
		if (objname)
			filename_compute_type(policydb, &newcontext, scontext->type, tcontext->type, tclass, objname);

		// Only a transition consults role rules, and a match replaces even the class's default
		// role.
		if (specified & AVTAB_TRANSITION) {
			struct role_trans_key rtk = {scontext->role, tcontext->type, tclass};
			struct role_trans_datum *rtd = policydb_roletr_search(policydb, &rtk);
			if (rtd)
				newcontext.role = rtd->new_role;
		}

		rc = mls_compute_sid(policydb, scontext, tcontext, tclass, specified, &newcontext, sock);
		if (rc)
			goto out_unlock;

		// The parts come from separate rules and may not fit together, for instance a role not
		// allowed for the new type. Enforcing mode refuses the result; permissive mode logs it and
		// still goes on to give it a SID.
		if (!policydb_context_isvalid(policydb, &newcontext)) {
			audit_invalid_context(policy, "security_compute_sid", &newcontext, sentry, tentry, tclass);
			if (READ_ONCE(sekorvu_state.enforcing)) {
				rc = -EACCES;
				goto out_unlock;
			}
		}

		/* An unchanged context keeps the SID it came with. */
		if (context_equal(scontext, &newcontext)) {
			*out_sid = ssid;
		} else if (context_equal(tcontext, &newcontext)) {
			*out_sid = tsid;
		} else {
			rc = sidtab_context_to_sid(policy->sidtab, &newcontext, out_sid);
			// The table is being replaced by a newer policy's. Everything is recomputed, as class
			// numbers, rules and type values may all differ there; the read section is left first
			// so that the next pass can see the new policy.
			if (rc == -ESTALE) {
				rcu_read_unlock();
				context_destroy(&newcontext);
				goto retry;
			}
		}
	}
out_unlock:
	rcu_read_unlock();
	// Releases the category bitmaps on success and failure alike.
	context_destroy(&newcontext);
	return rc;
}

// Entry for in-kernel callers: tclass is a kernel class number, and a null qstr simply disables
// name-based rules.
extern "C" int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const struct qstr *qstr, u32 *out_sid)
{
	return security_compute_sid(ssid, tsid, tclass, AVTAB_TRANSITION, qstr ? reinterpret_cast<const char *>(qstr->name) : nullptr, out_sid, true);
}

// The same decision for callers that use the policy's own class numbers, so no kernel-to-policy
// translation takes place.
extern "C" int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid)
{
	return security_compute_sid(ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid, false);
}

// Takes a policy class number. Member lookups use no object name and skip role transitions.
extern "C" int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
	return security_compute_sid(ssid, tsid, tclass, AVTAB_MEMBER, nullptr, out_sid, false);
}

extern "C" int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
	return security_compute_sid(ssid, tsid, tclass, AVTAB_CHANGE, nullptr, out_sid, false);
}

// Combines the user, role and type of sid with the range of mls_sid. With no policy or no MLS
// there is no range to copy, so sid itself is returned.
extern "C" int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid)
{
	struct context newcon;
	int rc;

	if (!sekorvu_initialized()) {
		*new_sid = sid;
		return 0;
	}

retry:
	context_init(&newcon);
	rcu_read_lock();
	{
		struct sekorvu_policy *policy = rcu_dereference(sekorvu_state.policy);
		struct policydb *policydb = &policy->policydb;
		rc = 0;
		if (!policydb->mls_enabled) {
			*new_sid = sid;
			goto out_unlock;
		}

		struct context *context1 = sidtab_search(policy->sidtab, sid);
		if (!context1) {
			pr_err("SEKorvu: %s:  unrecognized SID %d\n", "security_sid_mls_copy", sid);
			rc = -EINVAL;
			goto out_unlock;
		}
		struct context *context2 = sidtab_search(policy->sidtab, mls_sid);
		if (!context2) {
			pr_err("SEKorvu: %s:  unrecognized SID %d\n", "security_sid_mls_copy", mls_sid);
			rc = -EINVAL;
			goto out_unlock;
		}

		newcon.user = context1->user;
		newcon.role = context1->role;
		newcon.type = context1->type;
		// Copies both levels with their categories, which newcon then owns until context_destroy.
		rc = mls_context_cpy(&newcon, context2);
		if (rc)
			goto out_unlock;

		// The range may exceed what this user is cleared for, so the mix is checked. Permissive
		// mode only warns and continues; enforcing mode logs a record and returns -EINVAL.
		if (!policydb_context_isvalid(policydb, &newcon)) {
			char *s;
			u32 len;
			// s holds an allocated string only when the conversion succeeded, so every use of it
			// and the kfree depend on printed.
			bool printed = !context_struct_to_string(policydb, &newcon, &s, &len);
			if (!READ_ONCE(sekorvu_state.enforcing)) {
				if (printed)
					pr_warn("SEKorvu:  Context %s would be invalid if enforcing\n", s);
			} else {
				if (printed) {
					struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_SEKORVU_ERR);
					if (ab) {
						audit_log_format(ab, "op=security_sid_mls_copy invalid_context=");
						audit_log_untrustedstring(ab, s);
						audit_log_end(ab);
					}
				}
				rc = -EINVAL;
			}
			if (printed)
				kfree(s);
			if (rc)
				goto out_unlock;
		}

		rc = sidtab_context_to_sid(policy->sidtab, &newcon, new_sid);
		// As in security_compute_sid, a table under replacement means starting over with the new
		// policy, after leaving the read section and freeing the copied categories.
		if (rc == -ESTALE) {
			rcu_read_unlock();
			context_destroy(&newcon);
			goto retry;
		}
	}
out_unlock:
	rcu_read_unlock();
	context_destroy(&newcon);
	return rc;
}
