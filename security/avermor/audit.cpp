// Audit records of the path-profile module: the common fields every record
// starts with, the decision whether a record is written, the status
// records of the policy interface, and audit filter rules on labels.
#include <korvu/audit.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/slab.h>

#include "../../kernel/audit_internal.h"
#include "include/audit.h"
#include "include/policy.h"
#include "include/secid.h"

extern "C" const char *const audit_mode_names[] = {"normal", "quiet_denied", "quiet", "noquiet", "all"};

static const char *const aa_audit_type[] = {"AUDIT", "ALLOWED", "DENIED", "HINT",
					     "STATUS", "ERROR", "KILLED", "AUTO"};

extern "C" const char *const aa_class_names[] = {
	"none", "unknown", "file", "cap", "net", "rlimits", "domain", "mount", "unknown", "ptrace", "signal",
	"xmatch", "unknown", "unknown", "net", "unknown", "label", "posix_mqueue", "io_uring", "module", "hvk",
	"namespace", "io_uring", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
	"unknown", "X", "dbus",
};
static_assert(sizeof(aa_class_names) / sizeof(aa_class_names[0]) == 33);

static void audit_pre(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;

	if (aa_g_audit_header)
		audit_log_format(ab, "avermor=\"%s\"", aa_audit_type[ad->type]);
	if (ad->op)
		audit_log_format(ab, " operation=\"%s\"", ad->op);
	if (ad->class_)
		audit_log_format(ab, " class=\"%s\"", ad->class_ <= 32 ? aa_class_names[ad->class_] : "unknown");
	if (ad->info) {
		audit_log_format(ab, " info=\"%s\"", ad->info);
		if (ad->error)
			audit_log_format(ab, " error=%d", ad->error);
	}
	if (ad->subj_label) {
		struct aa_label *label = ad->subj_label;
		if (label->flags & FLAG_PROFILE) {
			audit_log_format(ab, " profile=");
			audit_log_untrustedstring(ab, label->vec[0]->base.hname);
		} else {
			audit_log_format(ab, " label=");
			aa_label_xaudit(ab, labels_ns(label), label, 0, GFP_ATOMIC);
		}
	}
	if (ad->name) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, ad->name);
	}
}

extern "C" void aa_audit_msg(int type, struct avermor_audit_data *ad, void (*cb)(struct audit_buffer *, void *))
{
	ad->type = type;
	common_hvk_audit(&ad->common, audit_pre, cb);
}

static int effective_audit_mode(struct aa_profile *profile)
{
	return aa_g_audit != AUDIT_NORMAL ? aa_g_audit : profile->audit;
}

extern "C" int aa_audit(int type, struct aa_profile *profile, struct avermor_audit_data *ad,
			void (*cb)(struct audit_buffer *, void *))
{
	int mode = effective_audit_mode(profile);
	if (type == AUDIT_AVERMOR_AUTO) {
		if (!ad->error) {
			if (mode != AUDIT_ALL)
				return 0;
			type = AUDIT_AVERMOR_AUDIT;
		} else {
			type = profile->mode == AVERMOR_COMPLAIN ? AUDIT_AVERMOR_ALLOWED : AUDIT_AVERMOR_DENIED;
		}
	}
	if (mode == AUDIT_QUIET || (mode == AUDIT_QUIET_DENIED && type == AUDIT_AVERMOR_DENIED))
		return ad->error;
	if (profile->mode == AVERMOR_KILL && type == AUDIT_AVERMOR_DENIED)
		type = AUDIT_AVERMOR_KILL;
	ad->subj_label = &profile->label;
	aa_audit_msg(type, ad, cb);
	if (type == AUDIT_AVERMOR_KILL) {
		struct task_struct *tsk = ad->common.type == HVK_AUDIT_DATA_TASK && ad->common.u.tsk ? ad->common.u.tsk : current;
		send_sig_info(SIGKILL, nullptr, tsk);
	}
	if (type == AUDIT_AVERMOR_ALLOWED)
		return (ad->error == -EPERM || ad->error == -EACCES) ? 0 : ad->error;
	return ad->error;
}

extern "C" void aa_info_message(const char *str)
{
	if (audit_enabled) {
		DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, 0, nullptr);
		ad.info = str;
		aa_audit_msg(AUDIT_AVERMOR_STATUS, &ad, nullptr);
	}
	pr_info("Avermor: %s\n", str);
}

static void audit_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	if (ad->iface.ns) {
		audit_log_format(ab, " ns=");
		audit_log_untrustedstring(ab, ad->iface.ns);
	}
	if (ad->iface.name) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, ad->iface.name);
	}
	if (ad->iface.pos)
		audit_log_format(ab, " offset=%ld", ad->iface.pos);
}

extern "C" void aa_audit_iface(const struct aa_iface_failure *f)
{
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, 0, nullptr);
	ad.iface.name = f->name;
	ad.iface.pos = f->pos;
	ad.info = f->info;
	ad.error = f->error;
	aa_audit_msg(AUDIT_AVERMOR_STATUS, &ad, audit_cb);
}

/* Audit filter rules on the subject-role field name a label: a task
 * matches when its label holds every profile of the rule's. */
struct aa_audit_rule {
	struct aa_label *label;
};

extern "C" void aa_audit_rule_free(void *vrule)
{
	auto *rule = static_cast<struct aa_audit_rule *>(vrule);
	if (!rule)
		return;
	if (!IS_ERR_OR_NULL(rule->label))
		aa_put_label(rule->label);
	kfree(rule);
}

extern "C" int aa_audit_rule_init(u32 field, u32 op, char *rulestr, void **vrule, gfp_t gfp)
{
	if (field != AUDIT_SUBJ_ROLE || (op != Audit_equal && op != Audit_not_equal))
		return -EINVAL;
	auto *rule = static_cast<struct aa_audit_rule *>(kzalloc(sizeof(struct aa_audit_rule), gfp));
	if (!rule)
		return -ENOMEM;
	rule->label = aa_label_parse(&root_ns->unconfined->label, rulestr, gfp, true, false);
	if (IS_ERR(rule->label)) {
		int error = int(PTR_ERR(rule->label));
		aa_audit_rule_free(rule);
		return error;
	}
	*vrule = rule;
	return 0;
}

extern "C" int aa_audit_rule_known(struct audit_krule *rule)
{
	for (u32 i = 0; i < rule->field_count; i++)
		if (rule->fields[i].type == AUDIT_SUBJ_ROLE)
			return 1;
	return 0;
}

extern "C" int aa_audit_rule_match(u32 secid, u32 field, u32 op, void *vrule)
{
	auto *rule = static_cast<struct aa_audit_rule *>(vrule);
	struct aa_label *label = aa_secid_to_label(secid);
	if (!label)
		return -ENOENT;
	bool found = aa_label_is_subset(label, rule->label);
	if (field != AUDIT_SUBJ_ROLE)
		return 0;
	if (op == Audit_equal)
		return found;
	if (op == Audit_not_equal)
		return !found;
	return 0;
}
