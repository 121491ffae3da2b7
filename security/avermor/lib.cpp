// Small operations the path-profile module shares: splitting fully
// qualified profile names (":namespace:profile" or ":namespace://profile")
// and naming policy objects.
#include <korvu/audit.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "include/policy.h"

// Splits profile names, manages the storage of names, and turns a policy match into a decision
// with its audit record. A label check enters at aa_profile_label_perm, which runs the match,
// overlays the audit and profile modes, and then has aa_check_perms decide and log, with
// aa_audit_perms_cb writing the fields. That order matters, because the decision reads the kill,
// complain and quiet bits which the mode step may set. Both name splitters return a null profile
// name, not an empty one, when nothing follows the namespace.
extern "C" const char *skipn_spaces(const char *str, size_t n)
{
	// A NUL is not a space, so the scan also stops there and may return a pointer to it; null
	// means that all n bytes were spaces or n was zero.
	for (; n && isspace(*str); --n)
		++str;
	return n ? str : nullptr;
}

extern "C" char *aa_split_fqname(char *fqname, char **ns_name)
{
	char *name = strim(fqname);
	*ns_name = nullptr;
	if (name[0] == ':') {
		char *split = strchr(&name[1], ':');
		*ns_name = skip_spaces(&name[1]);
		if (split) {
			*split++ = 0;
			if (strncmp(split, "//", 2) == 0)
				split += 2;
			name = skip_spaces(split);
		} else {
			/* The whole remainder names the namespace. */
			name = nullptr;
		}
	}
	if (name && *name == 0)
		name = nullptr;
	return name;
}

extern "C" const char *aa_splitn_fqname(const char *fqname, size_t n, const char **ns_name, size_t *ns_len)
{
	const char *end = fqname + n;
	const char *name = skipn_spaces(fqname, n);

	*ns_name = nullptr;
	*ns_len = 0;
	if (!name)
		return nullptr;
	if (name[0] == ':') {
		const char *split = nullptr;
		for (const char *p = name + 1; p < end && *p; p++)
			if (*p == ':') {
				split = p;
				break;
			}
		*ns_name = skipn_spaces(&name[1], size_t(end - &name[1]));
		if (!*ns_name)
			return nullptr;
		if (split) {
			*ns_len = size_t(split - *ns_name);
			if (*ns_len == 0)
				*ns_name = nullptr;
			split++;
			// The length test comes first to keep the two-byte comparison inside n.
			if (end - split > 1 && strncmp(split, "//", 2) == 0)
				split += 2;
			name = skipn_spaces(split, size_t(end - split));
		} else {
			name = nullptr;
			*ns_len = strnlen(*ns_name, size_t(end - *ns_name));
		}
	}
	if (name && (name == end || *name == 0))
		name = nullptr;
	return name;
}

// The caller gets the address of the name inside the counted block, so it must be released through
// the count and never by kfree on the returned pointer. size has to include the terminator.
extern "C" char *aa_str_alloc(int size, gfp_t gfp)
{
	auto *str = static_cast<struct counted_str *>(kmalloc(sizeof(struct counted_str) + size_t(size), gfp));
	if (!str)
		return nullptr;
	kref_init(&str->count);
	return str->name;
}

extern "C" void aa_str_kref(struct kref *kref)
{
	kfree(container_of(kref, struct counted_str, count));
}

extern "C" bool aa_policy_init(struct aa_policy *policy, const char *prefix, const char *name, gfp_t gfp)
{
	char *hname = prefix ? kasprintf(gfp, "%s//%s", prefix, name) : kstrdup(name, gfp);
	if (!hname)
		return false;
	policy->hname = hname;
	/* The base name is the last component of the hierarchical one. */
	const char *base = hname;
	// For "a//b//c" base moves to "b//c" and then to "c"; without a separator it stays at the full
	// name.
	for (const char *p = hname; (p = strstr(p, "//")) != nullptr; p += 2)
		base = p + 2;
	// The name points into hname, so only hname is ever freed.
	policy->name = base;
	INIT_LIST_HEAD(&policy->list);
	INIT_LIST_HEAD(&policy->profiles);
	return true;
}

extern "C" void aa_policy_destroy(struct aa_policy *policy)
{
	kfree_sensitive(policy->hname);
	policy->hname = nullptr;
	policy->name = nullptr;
}

extern "C" void aa_free_str_table(struct aa_str_table *t)
{
	if (!t)
		return;
	if (t->table) {
		for (int i = 0; i < t->size; i++)
			kfree_sensitive(t->table[i]);
		kfree_sensitive(t->table);
		t->table = nullptr;
	}
	t->size = 0;
}

#include "include/audit.h"

extern "C" void aa_apply_modes_to_perms(struct aa_profile *profile, struct aa_perms *perms)
{
	// A global audit mode other than normal overrides the profile's own.
	int mode = aa_g_audit != AUDIT_NORMAL ? aa_g_audit : profile->audit;
	switch (mode) {
	case AUDIT_ALL:
		perms->audit = ~0u;
		perms->quiet = 0;
		break;
	case AUDIT_NOQUIET:
		perms->quiet = 0;
		break;
	case AUDIT_QUIET:
		perms->audit = 0;
		perms->quiet = ~0u;
		break;
	// Unlike AUDIT_QUIET, this leaves the audit bits alone, so granted requests are still logged.
	case AUDIT_QUIET_DENIED:
		perms->quiet = ~0u;
		break;
	default:
		break;
	}
	if (profile->mode == AVERMOR_KILL)
		perms->kill = ~0u;
	else if (profile->mode == AVERMOR_COMPLAIN)
		perms->complain = ~0u;
	else if (profile->mode == AVERMOR_USER)
		perms->prompt = ~0u;
}

// Folds one profile's answer into a running one, so that a stack is allowed only what each of its
// profiles allows. Deny and allow are updated first because the lines below read their new values.
// With no denials, allow 6 folded with allow 3 leaves 2.
extern "C" void aa_perms_accum(struct aa_perms *accum, const struct aa_perms *addend)
{
	accum->deny |= addend->deny;
	accum->allow &= addend->allow & ~accum->deny;
	accum->audit |= addend->audit & accum->allow;
	accum->quiet &= addend->quiet & ~accum->allow;
	accum->kill |= addend->kill & ~accum->allow;
	accum->complain |= addend->complain & ~accum->allow & ~accum->deny;
	accum->cond |= addend->cond & ~accum->allow & ~accum->deny;
	accum->hide &= addend->hide & ~accum->allow;
	accum->prompt |= addend->prompt & ~accum->allow & ~accum->deny;
	accum->subtree &= addend->subtree & ~accum->deny;
	// The first nonzero value wins, so for these three fields the order of the profiles matters.
	if (!accum->xindex)
		accum->xindex = addend->xindex;
	if (!accum->tag)
		accum->tag = addend->tag;
	if (!accum->label)
		accum->label = addend->label;
}

extern "C" int aa_check_perms(struct aa_profile *profile, struct aa_perms *perms, u32 request,
			      struct avermor_audit_data *ad, void (*cb)(struct audit_buffer *, void *))
{
	// An explicit deny beats an allow: request 6 with allow 6 and deny 4 leaves 4 denied.
	u32 denied = request & (~perms->allow | perms->deny);
	int type, error;
	if (!denied) {
		u32 audited = request & perms->audit;
		if (!audited || !ad)
			return 0;
		ad->request = audited;
		ad->denied = 0;
		ad->error = 0;
		ad->subj_label = &profile->label;
		aa_audit_msg(AUDIT_AVERMOR_AUDIT, ad, cb);
		return 0;
	}
	// The object is reported as absent only if every denied bit is hidden.
	error = (denied & perms->hide) == denied ? -ENOENT : -EACCES;
	// One kill bit is enough, while complain must cover all the denied bits.
	if (denied & perms->kill)
		type = AUDIT_AVERMOR_KILL;
	else if ((denied & perms->complain) == denied)
		type = AUDIT_AVERMOR_ALLOWED;
	else
		type = AUDIT_AVERMOR_DENIED;
	// Done after the type and the error are chosen, so quiet bits still count towards both.
	denied &= ~perms->quiet;
	if (!denied || !ad)
		return error;
	ad->request = request;
	ad->denied = denied;
	ad->error = error;
	ad->subj_label = &profile->label;
	aa_audit_msg(type, ad, cb);
	return type == AUDIT_AVERMOR_ALLOWED ? 0 : error;
}

extern "C" void aa_profile_match_label(struct aa_profile *profile, struct aa_ruleset *rules, struct aa_label *peer,
				       int type, u32 request, struct aa_perms *perms)
{
	// The type byte is consumed first, so rules for different types branch apart before the peer's
	// name is matched.
	aa_state_t state = aa_dfa_next(rules->policy->dfa, rules->policy->start[AA_CLASS_LABEL], char(type));
	aa_label_match(profile, rules, peer, state, false, request, perms);
}

/* Letters of the file permissions, one per bit from bit 0, and the names
 * of every bit. */
extern "C" const char aa_file_perm_chrs[] = "xwracd         km l     ";
extern "C" const char *const aa_file_perm_names[] = {
	"exec",	   "write",   "read",	 "append",   "create",	"delete",  "open",    "rename",
	"setattr", "getattr", "setcred", "getcred",  "chmod",	"chown",   "chgrp",   "lock",
	"mmap",	   "mprot",   "link",	 "snapshot", "unknown", "unknown", "unknown", "unknown",
	"unknown", "unknown", "unknown", "unknown",  "stack",	"change_onexec", "change_profile", "change_hat",
};

extern "C" void aa_perm_mask_to_str(char *str, size_t str_size, const char *chrs, u32 mask)
{
	if (!str_size)
		return;
	// One byte stays reserved for the terminator, and letters that do not fit are dropped. The
	// shift limits chrs to 32 letters.
	size_t n = 0;
	for (unsigned int i = 0; chrs[i] && n + 1 < str_size; i++)
		if (mask & (1u << i))
			str[n++] = chrs[i];
	str[n] = 0;
}

extern "C" void aa_audit_perm_names(struct audit_buffer *ab, const char *const *names, u32 mask)
{
	const char *sep = "";
	for (unsigned int i = 0; i < 32; i++)
		if (mask & (1u << i)) {
			audit_log_format(ab, "%s%s", sep, names[i]);
			sep = " ";
		}
}

// Bits with a letter are printed as letters and then cleared, so that none is named twice. Mask
// 0x86 with the file tables has bits 1, 2 and 7 and prints "wr rename".
extern "C" void aa_audit_perm_mask(struct audit_buffer *ab, u32 mask, const char *chrs, u32 chrsmask,
				   const char *const *names, u32 namesmask)
{
	char str[33];
	audit_log_format(ab, "\"");
	if ((mask & chrsmask) && chrs) {
		aa_perm_mask_to_str(str, sizeof(str), chrs, mask & chrsmask);
		mask &= ~chrsmask;
		audit_log_format(ab, "%s", str);
		if (mask & namesmask)
			audit_log_format(ab, " ");
	}
	if ((mask & namesmask) && names)
		aa_audit_perm_names(ab, names, mask & namesmask);
	audit_log_format(ab, "\"");
}

// The letter mask selects bits 0 to 5, 15, 16 and 18, the positions of aa_file_perm_chrs that are
// not blank. The name mask leaves out bits 20 to 27, which are "unknown"; a change to either table
// needs its mask changed too.
#define AA_PERMS_CHRS_MASK 0x5803Fu
#define AA_PERMS_NAMES_MASK 0xF00FFFFFu

extern "C" void aa_audit_perms_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	if (ad->request) {
		audit_log_format(ab, " requested_mask=");
		aa_audit_perm_mask(ab, ad->request, aa_file_perm_chrs, AA_PERMS_CHRS_MASK, aa_file_perm_names,
				   AA_PERMS_NAMES_MASK);
	}
	if (ad->denied) {
		audit_log_format(ab, " denied_mask=");
		aa_audit_perm_mask(ab, ad->denied, aa_file_perm_chrs, AA_PERMS_CHRS_MASK, aa_file_perm_names,
				   AA_PERMS_NAMES_MASK);
	}
	audit_log_format(ab, " peer=");
	if (ad->peer)
		aa_label_xaudit(ab, ad->subj_label ? labels_ns(ad->subj_label) : nullptr, ad->peer, 0, GFP_ATOMIC);
}

// The denied bits are added to *deny, so the caller must initialise it. ad must not be null.
extern "C" int aa_profile_label_perm(struct aa_profile *profile, struct aa_profile *target, u32 request, int type,
				     u32 *deny, struct avermor_audit_data *ad)
{
	struct aa_perms perms;
	// Set before the check because the audit callback prints the peer.
	ad->peer = &target->label;
	ad->request = request;
	aa_profile_match_label(profile, aa_first_ruleset(profile), &target->label, type, request, &perms);
	aa_apply_modes_to_perms(profile, &perms);
	*deny |= request & perms.deny;
	return aa_check_perms(profile, &perms, request, ad, aa_audit_perms_cb);
}
