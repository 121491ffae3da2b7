// Capability and resource-limit mediation: a confined task holds a
// capability only when its profile allows it, and may not raise a hard
// limit above its profile's cap.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/resource.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>

#include "include/audit.h"
#include "include/capability.h"
#include "include/cred.h"
#include "include/policy.h"

static const char *const capability_names[] = {
	"chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid", "setpcap",
	"linux_immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw", "ipc_lock", "ipc_owner",
	"sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct", "sys_admin", "sys_boot", "sys_nice",
	"sys_resource", "sys_time", "sys_tty_config", "mknod", "lease", "audit_write", "audit_control", "setfcap",
	"mac_override", "mac_admin", "syslog", "wake_alarm", "block_suspend", "audit_read", "perfmon", "bpf",
	"checkpoint_restore",
};
static_assert(sizeof(capability_names) / sizeof(capability_names[0]) == CAP_LAST_CAP + 1);

static const char *const rlim_names[RLIM_NLIMITS_AA] = {
	"cpu", "fsize", "data", "stack", "core", "rss", "nproc", "nofile",
	"memlock", "as", "locks", "sigpending", "msgqueue", "nice", "rtprio", "rttime",
};

/* The system's number of each resource of the compiled policy: on this
 * architecture the two orders are the same. */
static const int rlim_map[RLIM_NLIMITS_AA] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static_assert(RLIM_NLIMITS_AA == RLIM_NLIMITS);

extern "C" int aa_map_resource(int resource) { return rlim_map[resource]; }

static bool in_complain(struct aa_profile *profile)
{
	return profile->mode == AVERMOR_COMPLAIN || aa_g_profile_mode == AVERMOR_COMPLAIN;
}

static void audit_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	audit_log_format(ab, " capname=");
	audit_log_untrustedstring(ab, capability_names[a->u.cap]);
}

static int profile_capable(struct aa_profile *profile, int cap, unsigned int opts)
{
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	u64 bit = 1ull << cap;
	int error = ((rules->caps.allow.val & bit) && !(rules->caps.denied.val & bit)) ? 0 : -EPERM;
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_CAP, AA_CLASS_CAP, "capable");
	ad.common.u.cap = cap;
	ad.error = error;

	if (opts & CAP_OPT_NOAUDIT) {
		if (!in_complain(profile))
			return error;
		ad.info = "optional: no audit";
	}
	int mode = aa_g_audit != AUDIT_NORMAL ? aa_g_audit : profile->audit;
	int type = AUDIT_AVERMOR_AUTO;
	if (!error) {
		if (mode != AUDIT_ALL && !(rules->caps.audit.val & bit))
			return 0;
		type = AUDIT_AVERMOR_AUDIT;
	} else if (profile->mode == AVERMOR_KILL || aa_g_profile_mode == AVERMOR_KILL ||
		   (rules->caps.kill.val & bit)) {
		type = AUDIT_AVERMOR_KILL;
	} else if ((rules->caps.quiet.val & bit) && mode != AUDIT_NOQUIET && mode != AUDIT_ALL) {
		return error;
	}
	return aa_audit(type, profile, &ad, audit_cb);
}

extern "C" int aa_capable(const struct cred *subj_cred, struct aa_label *label, int cap, unsigned int opts)
{
	int error = 0;
	for (int i = 0; i < label->size; i++) {
		struct aa_profile *profile = label->vec[i];
		if (profile->mode == AVERMOR_UNCONFINED)
			continue;
		int e = profile_capable(profile, cap, opts);
		if (e)
			error = e;
	}
	return error;
}

static void audit_rlimit_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	audit_log_format(ab, " rlimit=%s value=%lu", rlim_names[ad->rlim.rlim], ad->rlim.max);
	if (ad->peer) {
		audit_log_format(ab, " peer=");
		aa_label_xaudit(ab, ad->subj_label ? labels_ns(ad->subj_label) : nullptr, ad->peer, 0, GFP_ATOMIC);
	}
}

static int audit_resource(struct aa_profile *profile, unsigned int resource, unsigned long value,
			  struct aa_label *peer, const char *info, int error)
{
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_RLIMITS, "setrlimit");
	ad.rlim.rlim = int(resource);
	ad.rlim.max = value;
	ad.peer = peer;
	ad.info = info;
	ad.error = error;
	return aa_audit(AUDIT_AVERMOR_AUTO, profile, &ad, audit_rlimit_cb);
}

extern "C" int aa_task_setrlimit(const struct cred *subj_cred, struct aa_label *label, struct task_struct *task,
				 unsigned int resource, struct rlimit *new_rlim)
{
	if (resource >= RLIM_NLIMITS_AA)
		return 0;
	rcu_read_lock();
	struct aa_label *peer = aa_get_label(cred_label(__task_cred(task)));
	rcu_read_unlock();
	struct aa_label *newest = peer ? aa_get_newest_label(peer) : aa_get_label(&root_ns->unconfined->label);
	aa_put_label(peer);
	int error = 0;
	if (newest != label && aa_capable(subj_cred, label, CAP_SYS_RESOURCE, CAP_OPT_NOAUDIT)) {
		for (int i = 0; i < label->size; i++)
			error = audit_resource(label->vec[i], resource, new_rlim->rlim_max, newest, "cap_sys_resource",
					       -EACCES);
	} else {
		for (int i = 0; i < label->size; i++) {
			struct aa_profile *profile = label->vec[i];
			if (profile->mode == AVERMOR_UNCONFINED)
				continue;
			struct aa_ruleset *rules = aa_first_ruleset(profile);
			int e = ((rules->rlimits.mask & (1u << resource)) &&
				 new_rlim->rlim_max > rules->rlimits.limits[resource])
					? -EACCES
					: 0;
			e = audit_resource(profile, resource, new_rlim->rlim_max, nullptr, nullptr, e);
			if (e)
				error = e;
		}
	}
	aa_put_label(newest);
	return error;
}

/* At exec into new: the hard limits new caps come down to its caps;
 * limits old capped get back the initial task's soft limit. */
extern "C" void __aa_transition_rlimits(struct aa_label *old, struct aa_label *new_label)
{
	struct rlimit *rlim = current->signal->rlim;
	for (int i = 0; i < old->size; i++) {
		struct aa_profile *p = old->vec[i];
		u32 mask = p->mode == AVERMOR_UNCONFINED ? 0 : aa_first_ruleset(p)->rlimits.mask;
		for (unsigned r = 0; r < RLIM_NLIMITS_AA; r++)
			if (mask & (1u << r)) {
				unsigned long init_soft = init_task.signal->rlim[r].rlim_cur;
				rlim[r].rlim_cur = rlim[r].rlim_max < init_soft ? rlim[r].rlim_max : init_soft;
			}
	}
	for (int i = 0; i < new_label->size; i++) {
		struct aa_profile *p = new_label->vec[i];
		u32 mask = p->mode == AVERMOR_UNCONFINED ? 0 : aa_first_ruleset(p)->rlimits.mask;
		for (unsigned r = 0; r < RLIM_NLIMITS_AA; r++)
			if (mask & (1u << r)) {
				unsigned long cap = aa_first_ruleset(p)->rlimits.limits[r];
				if (rlim[r].rlim_max > cap)
					rlim[r].rlim_max = cap;
				if (rlim[r].rlim_cur > rlim[r].rlim_max)
					rlim[r].rlim_cur = rlim[r].rlim_max;
			}
	}
}
