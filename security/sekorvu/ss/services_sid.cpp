// The security server's calls on SIDs: each takes the published policy
// object once under RCU and uses only it. Before the first load every
// access is allowed and only the initial SIDs have names.
#include <korvu/audit.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "services.h"

// The caller must be inside an RCU read section. Before the first load the result is null, so
// callers check sekorvu_initialized() before following it.
static struct sekorvu_policy *current_policy(void)
{
	return rcu_dereference(sekorvu_state.policy);
}

/* The entry of a SID, or none with the caller's message. */
static struct sidtab_entry *entry_of(struct sidtab *sidtab, u32 sid, const char *op)
{
	struct sidtab_entry *entry = sidtab_search_entry(sidtab, sid);
	if (!entry)
		pr_err("SEKorvu: %s:  unrecognized SID %d\n", op, sid);
	return entry;
}

// Starts from a refusal: nothing allowed and every denial audited, so a caller that leaves early
// has denied. The sequence number ties the decision to its policy; without a policy it is zero.
static void avd_init(struct sekorvu_policy *policy, struct av_decision *avd)
{
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;
	avd->seqno = policy ? policy->latest_granting : 0;
	avd->flags = 0;
}

/* The source context and the decision's permissive flag; none when even
 * unlabeled is missing. */
static struct context *source_of(struct sekorvu_policy *policy, u32 ssid, struct av_decision *avd, const char *op)
{
	struct sidtab_entry *entry = entry_of(policy->sidtab, ssid, op);
	if (!entry)
		return nullptr;
	/* The map is numbered by type value, not value - 1. */
	if (ebitmap_get_bit(&policy->policydb.permissive_map, entry->context.type))
		avd->flags |= AVD_FLAGS_PERMISSIVE;
	// The context lives in the SID table, so it must not be used after the read section ends.
	return &entry->context;
}

// Every path out either keeps the refusal set by avd_init or passes through the allow label, which
// opens all permissions. The kernel's class number is translated to the policy's for the
// computation, and the resulting permission bits are mapped back afterwards.
extern "C" void security_compute_av(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd,
				    struct extended_perms *xperms)
{
	struct sidtab_entry *tentry;
	struct context *scontext;
	u16 tclass;

	rcu_read_lock();
	struct sekorvu_policy *policy = current_policy();
	avd_init(policy, avd);
	if (xperms)
		xperms->len = 0;
	// Tested only after avd_init, which copes with a null policy, so even this early answer is
	// fully filled in.
	if (!sekorvu_initialized())
		goto allow;

	scontext = source_of(policy, ssid, avd, "security_compute_av");
	if (!scontext)
		goto out;
	tentry = entry_of(policy->sidtab, tsid, "security_compute_av");
	if (!tentry)
		goto out;

	tclass = unmap_class(&policy->map, orig_tclass);
	if (unlikely(orig_tclass && !tclass)) {
		/* The policy lacks the class: its unknown-class rule decides. */
		if (policy->policydb.allow_unknown)
			goto allow;
		goto out;
	}
	// The computation speaks the policy's permission bits; map_decision then needs the kernel's
	// class number to rearrange them into the bits the kernel tests.
	context_struct_compute_av(&policy->policydb, scontext, &tentry->context, tclass, avd, xperms);
	map_decision(&policy->map, orig_tclass, avd, policy->policydb.allow_unknown);
out:
	rcu_read_unlock();
	return;
allow:
	// Only the allowed set changes: a permissive flag already found stays, and the audit masks
	// keep their defaults.
	avd->allowed = 0xffffffff;
	goto out;
}

// For user space, whose class number is already the policy's: nothing is translated on the way in
// or out, and no extended permissions are reported. Class zero stands for an unknown class and
// follows the policy's unknown-class rule.
extern "C" void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
	struct sidtab_entry *tentry;
	struct context *scontext;

	rcu_read_lock();
	struct sekorvu_policy *policy = current_policy();
	avd_init(policy, avd);
	if (!sekorvu_initialized())
		goto allow;

	scontext = source_of(policy, ssid, avd, "security_compute_av_user");
	if (!scontext)
		goto out;
	tentry = entry_of(policy->sidtab, tsid, "security_compute_av_user");
	if (!tentry)
		goto out;

	if (unlikely(!tclass)) {
		if (policy->policydb.allow_unknown)
			goto allow;
		goto out;
	}
	context_struct_compute_av(&policy->policydb, scontext, &tentry->context, tclass, avd, nullptr);
out:
	rcu_read_unlock();
	return;
allow:
	avd->allowed = 0xffffffff;
	goto out;
}

// Answers for one driver at a time, the extended permissions of a source, target and class. The
// sets start empty, so a missing SID or an invalid class leaves everything refused.
extern "C" void security_compute_xperms_decision(u32 ssid, u32 tsid, u16 orig_tclass, u8 driver,
						 struct extended_perms_decision *xpermd)
{
	struct sidtab_entry *sentry, *tentry;
	struct avtab_key avkey;
	struct ebitmap_node *snode, *tnode;
	unsigned int i, j;
	u16 tclass;

	xpermd->driver = driver;
	xpermd->used = 0;
	memset(xpermd->allowed->p, 0, sizeof(xpermd->allowed->p));
	memset(xpermd->auditallow->p, 0, sizeof(xpermd->auditallow->p));
	memset(xpermd->dontaudit->p, 0, sizeof(xpermd->dontaudit->p));

	rcu_read_lock();
	struct sekorvu_policy *policy = current_policy();
	struct policydb *policydb;
	if (!sekorvu_initialized())
		goto allow;
	policydb = &policy->policydb;

	sentry = entry_of(policy->sidtab, ssid, "security_compute_xperms_decision");
	if (!sentry)
		goto out;
	tentry = entry_of(policy->sidtab, tsid, "security_compute_xperms_decision");
	if (!tentry)
		goto out;

	tclass = unmap_class(&policy->map, orig_tclass);
	if (unlikely(orig_tclass && !tclass)) {
		if (policydb->allow_unknown)
			goto allow;
		goto out;
	}
	// Class zero gets past the unknown-class test above, which fires only for a nonzero kernel
	// number, so it is caught here with numbers past the policy's last class.
	if (unlikely(!tclass || tclass > policydb->p_classes.nprim)) {
		pr_warn_ratelimited("SEKorvu:  Invalid class %u\n", tclass);
		goto out;
	}

	avkey.target_class = tclass;
	avkey.specified = AVTAB_XPERMS;
	// Rules may name attributes as well as types, so every pair from the two attribute maps is
	// looked up. The maps are indexed by type value - 1, and their bits are also value - 1, hence
	// the + 1 when the key is filled.
	ebitmap_for_each_positive_bit(&policydb->type_attr_map_array[sentry->context.type - 1], snode, i) {
		ebitmap_for_each_positive_bit(&policydb->type_attr_map_array[tentry->context.type - 1], tnode, j) {
			avkey.source_type = i + 1;
			avkey.target_type = j + 1;
			// One key may have several nodes, one per kind of rule, so the walk goes on past the
			// first hit.
			for (struct avtab_node *node = avtab_search_node(&policydb->te_avtab, &avkey); node;
			     node = avtab_search_node_next(node, avkey.specified))
				services_compute_xperms_decision(xpermd, node);
			// Rules under booleans sit in a table of their own and have to be asked separately.
			cond_compute_xperms(&policydb->te_cond_avtab, &avkey, xpermd);
		}
	}
out:
	rcu_read_unlock();
	return;
allow:
	memset(xpermd->allowed->p, 0xff, sizeof(xpermd->allowed->p));
	goto out;
}

/* Texts of SID-table entries for a record: 0 when every one printed. */
static int entries_to_strings(struct sekorvu_policy *policy, struct sidtab_entry *const *entries, char **texts,
			      unsigned int n)
{
	// After the first failure no more texts are made, but the remaining slots are still set to
	// null, so callers can free all n of them whatever the result.
	int rc = 0;
	u32 len;

	for (unsigned int i = 0; i < n; i++) {
		texts[i] = nullptr;
		if (!rc)
			rc = sidtab_entry_to_string(&policy->policydb, policy->sidtab, entries[i], &texts[i], &len);
	}
	return rc;
}

// Logs a refused transition and turns it into the caller's result. If a text cannot be made, the
// audit record is dropped but the verdict stands. Runs inside the read section, hence the atomic
// allocation.
static int security_validtrans_handle_fail(struct sekorvu_policy *policy, struct sidtab_entry *const entries[3],
					   u16 tclass)
{
	char *texts[3];

	if (!entries_to_strings(policy, entries, texts, 3)) {
		struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_SEKORVU_ERR);
		if (ab) {
			audit_log_format(ab,
					 "op=security_validate_transition seresult=denied oldcontext=%s newcontext=%s taskcontext=%s tclass=%s",
					 texts[0], texts[1], texts[2],
					 policy->policydb.sym_val_to_name[SYM_CLASSES][tclass - 1]);
			audit_log_end(ab);
		}
	}
	for (char *t : texts)
		kfree(t);
	// In permissive mode the refusal is only logged and the transition goes ahead.
	return READ_ONCE(sekorvu_state.enforcing) ? -EPERM : 0;
}

// The order old, new, task matters: the constraint evaluation and the audit record both pick
// entries by position. With user set, the class is already in the policy's numbering, and a
// refusal is -EPERM in either mode, without an audit record.
static int security_compute_validatetrans(u32 oldsid, u32 newsid, u32 tasksid, u16 orig_tclass, bool user)
{
	struct sidtab_entry *entries[3];
	const u32 sids[3] = {oldsid, newsid, tasksid};
	u16 tclass;
	int rc = 0;

	if (!sekorvu_initialized())
		return 0;

	rcu_read_lock();
	struct sekorvu_policy *policy = current_policy();
	struct policydb *policydb = &policy->policydb;

	tclass = user ? orig_tclass : unmap_class(&policy->map, orig_tclass);
	// Classes count from 1, so this also guards the tclass - 1 indexing here and in the failure
	// handler.
	if (!tclass || tclass > policydb->p_classes.nprim) {
		rc = -EINVAL;
		goto out;
	}
	for (unsigned int i = 0; i < 3; i++) {
		entries[i] = entry_of(policy->sidtab, sids[i], "security_compute_validatetrans");
		if (!entries[i]) {
			rc = -EINVAL;
			goto out;
		}
	}

	// All constraints of the class must hold. The first that fails ends the walk, even in
	// permissive mode, so a call logs at most one refusal.
	for (struct constraint_node *constraint = policydb->class_val_to_struct[tclass - 1]->validatetrans;
	     constraint; constraint = constraint->next) {
		if (!constraint_expr_eval(policydb, &entries[0]->context, &entries[1]->context,
					  &entries[2]->context, constraint->expr)) {
			rc = user ? -EPERM : security_validtrans_handle_fail(policy, entries, tclass);
			break;
		}
	}
out:
	rcu_read_unlock();
	return rc;
}

extern "C" int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 tclass)
{
	return security_compute_validatetrans(oldsid, newsid, tasksid, tclass, false);
}

extern "C" int security_validate_transition_user(u32 oldsid, u32 newsid, u32 tasksid, u16 tclass)
{
	return security_compute_validatetrans(oldsid, newsid, tasksid, tclass, true);
}

// Allows a change of type only to the same type or to one bounded, directly or through others, by
// the old type. Unlike the constraint check, a refusal is -EPERM in permissive mode too.
extern "C" int security_bounded_transition(u32 old_sid, u32 new_sid)
{
	struct sidtab_entry *entries[2];
	const u32 sids[2] = {old_sid, new_sid};
	int rc = 0;

	if (!sekorvu_initialized())
		return 0;

	rcu_read_lock();
	struct sekorvu_policy *policy = current_policy();
	struct policydb *policydb = &policy->policydb;

	for (unsigned int i = 0; i < 2; i++) {
		entries[i] = sidtab_search_entry(policy->sidtab, sids[i]);
		if (!entries[i]) {
			pr_err("SEKorvu: %s: unrecognized SID %u\n", "security_bounded_transition", sids[i]);
			rc = -EINVAL;
			goto out;
		}
	}

	{
		// Climbs from the new type to its bounds. If type 7 is bounded by 5 and 5 by 3, going from
		// 3 to 7 walks 7, 5, 3 and succeeds; going from 7 to 3 finds no bounds on 3 and is
		// refused.
		u32 old_type = entries[0]->context.type, index = entries[1]->context.type;
		/* The reader bounded every chain, so the walk ends. */
		while (index != old_type) {
			u32 bounds = policydb->type_val_to_struct[index - 1]->bounds;
			if (!bounds) {
				rc = -EPERM;
				break;
			}
			index = bounds;
		}
	}

	if (rc) {
		char *texts[2];
		if (!entries_to_strings(policy, entries, texts, 2)) {
			struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUDIT_SEKORVU_ERR);
			if (ab) {
				audit_log_format(ab, "op=security_bounded_transition seresult=denied oldcontext=%s newcontext=%s",
						 texts[0], texts[1]);
				audit_log_end(ab);
			}
		}
		for (char *t : texts)
			kfree(t);
	}
out:
	rcu_read_unlock();
	return rc;
}

/* --- SIDs and context texts --- */

extern "C" int security_sid_to_context_core(u32 sid, char **scontext, u32 *scontext_len, int force,
					    int only_invalid)
{
	// A null scontext asks for the length alone, which counts the terminating NUL. Otherwise the
	// caller frees the text.
	struct sidtab_entry *entry;
	int rc = 0;

	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;

	if (!sekorvu_initialized()) {
		// Guards the name table, which has entries only up to SECINITSID_NUM.
		if (sid > SECINITSID_NUM) {
			pr_err("SEKorvu: %s:  called before initial load_policy on unknown SID %d\n",
			       "security_sid_to_context_core", sid);
			return -EINVAL;
		}
		/* The first process has no label of its own before a policy. */
		const char *name = initial_sid_to_string[sid == SECINITSID_INIT ? SECINITSID_KERNEL : sid];
		// Some numbers in the range may have no name.
		if (!name)
			return -EINVAL;
		*scontext_len = strlen(name) + 1;
		if (!scontext)
			return 0;
		*scontext = kstrdup(name, GFP_ATOMIC);
		return *scontext ? 0 : -ENOMEM;
	}

	rcu_read_lock();
	struct sekorvu_policy *policy = current_policy();
	entry = force ? sidtab_search_entry_force(policy->sidtab, sid) : sidtab_search_entry(policy->sidtab, sid);
	if (!entry) {
		pr_err("SEKorvu: %s:  unrecognized SID %d\n", "security_sid_to_context_core", sid);
		rc = -EINVAL;
	} else if (!only_invalid || entry->context.len) {
		// A nonzero len marks a context kept as raw text. When only those are wanted, a valid
		// context returns 0 with a null text and zero length, which callers must expect.
		rc = sidtab_entry_to_string(&policy->policydb, policy->sidtab, entry, scontext, scontext_len);
	}
	rcu_read_unlock();
	return rc;
}

extern "C" int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len)
{
	return security_sid_to_context_core(sid, scontext, scontext_len, 0, 0);
}

extern "C" int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len)
{
	return security_sid_to_context_core(sid, scontext, scontext_len, 1, 0);
}

extern "C" int security_sid_to_context_inval(u32 sid, char **scontext, u32 *scontext_len)
{
	return security_sid_to_context_core(sid, scontext, scontext_len, 1, 1);
}

// Parses a private copy of the text and enters the resulting context in the SID table, starting
// over when a new policy is committed in between. With force, text the policy cannot parse still
// gets a SID, keeping its raw form.
extern "C" int security_context_to_sid_core(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid,
					    gfp_t gfp_flags, int force)
{
	char *scontext2, *str = nullptr;
	struct context context;
	int rc;

	if (!scontext_len)
		return -EINVAL;
	// The input need not be terminated, and parsing writes into the text, so it works on a
	// terminated copy.
	scontext2 = kmemdup_nul(scontext, scontext_len, gfp_flags);
	if (!scontext2)
		return -ENOMEM;

	if (!sekorvu_initialized()) {
		/* Only the initial SIDs have names yet; anything else is the
		 * kernel's. */
		*sid = SECINITSID_KERNEL;
		for (u32 i = 1; i <= SECINITSID_NUM; i++) {
			const char *name = initial_sid_to_string[i];
			if (name && !strcmp(name, scontext2)) {
				*sid = i;
				break;
			}
		}
		kfree(scontext2);
		return 0;
	}
	*sid = SECSID_NULL;

	// Duplicated before the loop, while the text is whole and outside the read section, where
	// gfp_flags may allow sleeping.
	if (force) {
		str = kstrdup(scontext2, gfp_flags);
		if (!str) {
			kfree(scontext2);
			return -ENOMEM;
		}
	}

	for (;;) {
		rcu_read_lock();
		struct sekorvu_policy *policy = current_policy();
		rc = string_to_context_struct(&policy->policydb, policy->sidtab, scontext2, &context, def_sid);
		if (rc == -EINVAL && force) {
			/* Kept as its text, for a later policy to map. */
			context.str = str;
			// The length counts the NUL, so "a:b:c" gives 6. The context owns the string from
			// here, and str is cleared so that the final kfree does not free it twice.
			context.len = strlen(str) + 1;
			str = nullptr;
		} else if (rc) {
			rcu_read_unlock();
			break;
		}
		rc = sidtab_context_to_sid(policy->sidtab, &context, sid);
		rcu_read_unlock();
		if (rc != -ESTALE) {
			context_destroy(&context);
			break;
		}
		/* A new policy was committed meanwhile: parse again under it,
		 * from the text as given (parsing cut the copy). */
		if (context.str) {
			// Takes the raw text back before context_destroy would free it, as the next pass may
			// need it again.
			str = context.str;
			context.str = nullptr;
		}
		context_destroy(&context);
		// Restores the separators; the NUL after scontext_len bytes is still in place.
		memcpy(scontext2, scontext, scontext_len);
	}
	kfree(scontext2);
	// Frees the duplicate when the text parsed and it was never handed over; otherwise str is
	// null.
	kfree(str);
	return rc;
}

// The strict form: text the policy cannot parse fails with -EINVAL and leaves the SID null.
extern "C" int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *sid, gfp_t gfp)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, SECSID_NULL, gfp, 0);
}

extern "C" int security_context_str_to_sid(const char *scontext, u32 *sid, gfp_t gfp)
{
	return security_context_to_sid(scontext, strlen(scontext), sid, gfp);
}

extern "C" int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid,
					       gfp_t gfp)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, def_sid, gfp, 1);
}

// Allocates with GFP_KERNEL, so it must be called where sleeping is allowed.
extern "C" int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, SECSID_NULL, GFP_KERNEL, 1);
}

extern "C" int security_sidtab_hash_stats(char *page)
{
	if (!sekorvu_initialized()) {
		pr_err("SEKorvu: %s:  called before initial load_policy\n", "security_sidtab_hash_stats");
		return -EINVAL;
	}
	rcu_read_lock();
	int rc = sidtab_hash_stats(current_policy()->sidtab, page);
	rcu_read_unlock();
	return rc;
}

/* --- read-back of classes, permissions and unknown-class rules --- */

/* A copy of a class's or permission's name in the slot of its value. */
template <typename Datum> static int name_into_slot(void *key, void *datum, void *args)
{
	// Called for each symbol of a table. Values count from 1, so value 3 lands in slot 2; the
	// array must have room for the highest value.
	auto **names = static_cast<char **>(args);
	u32 value = static_cast<Datum *>(datum)->value;
	char *name = kstrdup(static_cast<const char *>(key), GFP_ATOMIC);
	if (!name)
		return -ENOMEM;
	names[value - 1] = name;
	return 0;
}

// Also works on a half-filled array: the slots come zeroed from kcalloc, and kfree ignores null.
static void free_names(char **names, u32 n)
{
	for (u32 i = 0; i < n; i++)
		kfree(names[i]);
	kfree(names);
}

// On success the caller owns the array and each name in it. On failure the array pointer is null
// and the count is left unwritten.
extern "C" int security_get_classes(struct sekorvu_policy *policy, char ***classes, u32 *nclasses)
{
	struct policydb *policydb = &policy->policydb;
	u32 n = policydb->p_classes.nprim;

	*classes = static_cast<char **>(kcalloc(n, sizeof(char *), GFP_ATOMIC));
	if (!*classes)
		return -ENOMEM;
	int rc = hashtab_map(&policydb->p_classes.table, name_into_slot<struct class_datum>, *classes);
	// Every value up to n must have a name: with classes 1 and 3 but no 2, slot 1 stays null and
	// the call fails with -EINVAL.
	for (u32 i = 0; !rc && i < n; i++)
		if (!(*classes)[i])
			rc = -EINVAL;
	if (rc) {
		free_names(*classes, n);
		*classes = nullptr;
		return rc;
	}
	*nclasses = n;
	return 0;
}

extern "C" int security_get_permissions(struct sekorvu_policy *policy, const char *tclass, char ***perms,
					u32 *nperms)
{
	struct policydb *policydb = &policy->policydb;
	auto *match = static_cast<struct class_datum *>(symtab_search(&policydb->p_classes, tclass));
	int rc = 0;

	if (!match) {
		pr_err("SEKorvu: %s:  unrecognized class %s\n", "security_get_permissions", tclass);
		return -EINVAL;
	}
	// The array holds the class's own permissions and those inherited from its common set, so this
	// count has to cover both.
	u32 n = match->permissions.nprim;
	*perms = static_cast<char **>(kcalloc(n, sizeof(char *), GFP_ATOMIC));
	if (!*perms)
		return -ENOMEM;
	// Inherited and own names share one numbering, so both passes fill the same array without
	// shifting slots.
	if (match->comdatum)
		rc = hashtab_map(&match->comdatum->permissions.table, name_into_slot<struct perm_datum>, *perms);
	if (!rc)
		rc = hashtab_map(&match->permissions.table, name_into_slot<struct perm_datum>, *perms);
	if (rc) {
		free_names(*perms, n);
		*perms = nullptr;
		return rc;
	}
	*nperms = n;
	return 0;
}

extern "C" int security_get_reject_unknown(void)
{
	if (!sekorvu_initialized())
		return 0;
	rcu_read_lock();
	int value = current_policy()->policydb.reject_unknown;
	rcu_read_unlock();
	return value;
}

// The same flag that security_compute_av consults for classes the policy lacks. Before a load it
// reads 0, although every access is then allowed.
extern "C" int security_get_allow_unknown(void)
{
	if (!sekorvu_initialized())
		return 0;
	rcu_read_lock();
	int value = current_policy()->policydb.allow_unknown;
	rcu_read_unlock();
	return value;
}
