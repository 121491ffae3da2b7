// Who may view and change policy: user 0 (or group 0) of the caller's
// user namespace, for namespaces at or below its label's, with the
// MAC-administration capability allowed by the system and by the
// caller's own profiles for changes, while policy is not locked. A writer
// must also hold no more than the task that opened the interface file.
// Refusals and policy changes are reported by one status record.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/user_namespace.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/policy.h"

static void audit_cb_ns(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	if (ad->iface.ns) {
		audit_log_format(ab, " ns=");
		audit_log_untrustedstring(ab, ad->iface.ns);
	}
}

extern "C" int audit_policy(struct aa_label *label, const char *op, const char *ns_name, const char *name,
			    const char *info, int error)
{
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, 0, op);
	ad.iface.ns = ns_name;
	ad.name = name;
	ad.info = info;
	ad.error = error;
	ad.subj_label = label;
	aa_audit_msg(AUDIT_AVERMOR_STATUS, &ad, audit_cb_ns);
	return error;
}

extern "C" bool aa_policy_view_capable(const struct cred *subj_cred, struct aa_label *label, struct aa_ns *ns)
{
	struct user_namespace *user_ns = subj_cred->user_ns;
	struct aa_ns *view_ns = labels_ns(label);
	bool root_in_user_ns = uid_eq(current_euid(), make_kuid(user_ns, 0)) || in_egroup_p(make_kgid(user_ns, 0));
	if (!ns)
		ns = view_ns;
	if (!root_in_user_ns || !aa_ns_visible(view_ns, ns, true))
		return false;
	return user_ns == &init_user_ns || (unprivileged_userns_avermor_policy != 0 && user_ns->level == view_ns->level);
}

extern "C" bool aa_policy_admin_capable(const struct cred *subj_cred, struct aa_label *label, struct aa_ns *ns)
{
	bool capable = security_capable(subj_cred, subj_cred->user_ns, CAP_MAC_ADMIN, CAP_OPT_NONE) == 0;
	if (aa_g_debug) {
		pr_debug_ratelimited("Avermor: cap_mac_admin? %d\n", capable);
		pr_debug_ratelimited("Avermor: policy locked? %d\n", aa_g_lock_policy);
	}
	return aa_policy_view_capable(subj_cred, label, ns) && capable && !aa_g_lock_policy;
}

extern "C" bool aa_current_policy_view_capable(struct aa_ns *ns)
{
	struct aa_label *label = aa_begin_current_label();
	bool res = aa_policy_view_capable(current_cred(), label, ns);
	aa_put_label(label);
	return res;
}

extern "C" bool aa_current_policy_admin_capable(struct aa_ns *ns)
{
	struct aa_label *label = aa_begin_current_label();
	bool res = aa_policy_admin_capable(current_cred(), label, ns);
	aa_put_label(label);
	return res;
}

/* The writer holds nothing the opener lacked: every profile of the
 * opener's label, the same user namespace, and no capability beyond the
 * opener's in any set. */
static bool is_subset_of_obj_privilege(const struct cred *cred, struct aa_label *label, const struct cred *ocred)
{
	struct aa_label *olabel = aa_get_newest_cred_label(ocred);
	bool ok = aa_label_is_subset(label, olabel) && cred->user_ns == ocred->user_ns &&
		  cap_issubset(cred->cap_inheritable, ocred->cap_inheritable) &&
		  cap_issubset(cred->cap_permitted, ocred->cap_permitted) &&
		  cap_issubset(cred->cap_effective, ocred->cap_effective) &&
		  cap_issubset(cred->cap_bset, ocred->cap_bset) && cap_issubset(cred->cap_ambient, ocred->cap_ambient);
	aa_put_label(olabel);
	return ok;
}

extern "C" int aa_may_manage_policy(const struct cred *subj_cred, struct aa_label *label, struct aa_ns *ns,
				    const struct cred *ocred, u32 mask)
{
	const char *op = mask & AA_MAY_REMOVE_POLICY ? "profile_remove"
			 : mask & AA_MAY_REPLACE_POLICY ? "profile_replace"
							 : "profile_load";
	if (aa_g_lock_policy)
		return audit_policy(label, op, nullptr, nullptr, "policy_locked", -EACCES);
	if (ocred && ocred != subj_cred && !is_subset_of_obj_privilege(subj_cred, label, ocred))
		return audit_policy(label, op, nullptr, nullptr, "not privileged for target profile", -EACCES);
	if (!aa_policy_admin_capable(subj_cred, label, ns))
		return audit_policy(label, op, nullptr, nullptr, "not policy admin", -EACCES);
	return 0;
}
