// Exec transitions: the label a task runs under after exec, decided by
// each profile of its label from the executable's path and exec rules.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/buffers.h"
#include "include/domain.h"
#include "include/file.h"
#include "include/policy.h"

/* The profile attaching to a path: one whose attachment automaton
 * matches it, the longest match winning, else one named by the path
 * itself. Caller holds ns->lock. */
static struct aa_profile *__find_attach(struct list_head *head, const char *name)
{
	struct aa_profile *best = nullptr, *p;
	unsigned int best_len = 0;
	list_for_each_entry (p, head, base.list) {
		struct aa_policydb *x = p->attach.xmatch;
		if (x && x != nullpdb && x->dfa && x->perms) {
			aa_state_t s = aa_dfa_match(x->dfa, x->start[AA_CLASS_XMATCH], name);
			if (s && x->perms[ACCEPT_TABLE(x->dfa)[s]].allow && p->attach.xmatch_len >= best_len) {
				best = p;
				best_len = p->attach.xmatch_len;
			}
		} else if (!best && strcmp(p->base.hname, name) == 0) {
			best = p;
		}
	}
	return best;
}

static struct aa_label *find_attach(struct aa_ns *ns, struct list_head *head, const char *name)
{
	mutex_lock(&ns->lock);
	struct aa_profile *p = __find_attach(head, name);
	struct aa_label *l = p ? aa_get_newest_label(&p->label) : nullptr;
	mutex_unlock(&ns->lock);
	return l;
}

/* The label a transition-table entry names: a child of the profile for a
 * child transition, else a profile of the profile's namespace. */
static struct aa_label *x_table_lookup(struct aa_profile *profile, u32 xindex, const char **name)
{
	struct aa_policydb *file = aa_first_ruleset(profile)->file;
	u32 index = xindex & AA_X_INDEX_MASK;
	*name = nullptr;
	if (index >= u32(file->trans.size))
		return nullptr;
	const char *entry = file->trans.table[index];
	*name = entry;
	struct aa_profile *target = nullptr;
	if (xindex & AA_X_CHILD)
		target = aa_find_child(profile, entry);
	if (!target)
		target = aa_lookup_profile(profile->ns, entry);
	if (!target)
		return nullptr;
	struct aa_label *l = aa_get_newest_label(&target->label);
	aa_put_profile(target);
	return l;
}

static struct aa_label *profile_transition(const struct cred *subj_cred, struct aa_profile *profile,
					   struct korvu_binprm *bprm, char *buffer, struct path_cond *cond,
					   int *error)
{
	const char *name = nullptr, *info = nullptr, *target = nullptr;
	struct aa_label *new_label = nullptr;
	struct aa_perms perms = {};
	struct aa_ruleset *rules = aa_first_ruleset(profile);

	*error = aa_path_name(&bprm->file->f_path, int(profile->path_flags), buffer, &name, &info,
			      profile->disconnected);
	if (*error) {
		if (profile->mode == AVERMOR_UNCONFINED || (profile->label.flags & FLAG_IX_ON_NAME_ERROR)) {
			new_label = aa_get_newest_label(&profile->label);
			*error = 0;
		}
		name = bprm->filename;
		goto audit;
	}
	if (profile->mode == AVERMOR_UNCONFINED) {
		new_label = find_attach(profile->ns, &profile->ns->base.profiles, name);
		if (!new_label)
			new_label = aa_get_newest_label(&profile->label);
		return new_label;
	}

	aa_str_perms(rules->file, rules->file->start[AA_CLASS_FILE], name, cond, &perms);
	if (perms.allow & AA_MAY_EXEC) {
		u32 type = perms.xindex & AA_X_TYPE_MASK;
		if (type == AA_X_TABLE) {
			new_label = x_table_lookup(profile, perms.xindex, &target);
		} else if (type == AA_X_NAME) {
			struct list_head *head =
				(perms.xindex & AA_X_CHILD) ? &profile->base.profiles : &profile->ns->base.profiles;
			new_label = find_attach(profile->ns, head, name);
			target = name;
		}
		if (!new_label) {
			if (perms.xindex & AA_X_INHERIT) {
				new_label = aa_get_newest_label(&profile->label);
				info = "ix fallback";
			} else if (perms.xindex & AA_X_UNCONFINED) {
				new_label = aa_get_newest_label(&profile->ns->unconfined->label);
				info = "ux fallback";
			} else {
				*error = -EACCES;
				info = "profile transition not found";
				perms.allow &= ~AA_MAY_EXEC;
			}
		}
	} else if (profile->mode == AVERMOR_COMPLAIN || aa_g_profile_mode == AVERMOR_COMPLAIN) {
		/* Learning: the task stays in the profile and the denial is
		 * reported as allowed. */
		new_label = aa_get_newest_label(&profile->label);
		*error = -EACCES;
	} else {
		*error = -EACCES;
	}
audit:
	{
		int e = aa_audit_file(subj_cred, profile, &perms, "exec", AA_MAY_EXEC, name, target, new_label, cond->uid,
				      info, *error);
		if (!new_label) {
			*error = e ? e : -EACCES;
			return nullptr;
		}
		*error = 0;
		(void)e;
	}
	return new_label;
}

extern "C" int avermor_bprm_creds_for_exec(struct korvu_binprm *bprm)
{
	struct inode *inode = file_inode(bprm->file);
	struct path_cond cond = {inode->i_uid, inode->i_mode};
	struct aa_label *label = aa_get_newest_cred_label(bprm->cred);
	struct aa_label *new_label = nullptr;
	int error = 0;

	char *buffer = aa_get_buffer(false);
	if (!buffer) {
		aa_put_label(label);
		return -ENOMEM;
	}
	/* Labels here hold one profile each: the transition of that profile
	 * is the new label. */
	new_label = profile_transition(bprm->cred, labels_profile(label), bprm, buffer, &cond, &error);
	aa_put_buffer(buffer);
	if (!new_label) {
		aa_put_label(label);
		return error ? error : -ENOMEM;
	}
	aa_put_label(cred_label(bprm->cred));
	set_cred_label(bprm->cred, new_label);
	aa_put_label(label);
	return 0;
}

static int audit_change_hat(struct aa_profile *profile, const char *name, struct aa_label *target, const char *info,
			    int error, bool kill)
{
	struct aa_perms perms = {};
	if (kill)
		perms.kill = AA_MAY_CHANGEHAT;
	return aa_audit_file(current_cred(), profile, &perms, "change_hat", AA_MAY_CHANGEHAT, name, nullptr, target,
			     GLOBAL_ROOT_UID, info, error);
}

/* The hat of that name for a task in profile: a child of the profile, or
 * a sibling when the task is in a hat already. */
static struct aa_label *find_hat(struct aa_profile *profile, char **hats, int count, int *error, const char **info,
				 const char **name)
{
	bool sibling = profile->label.flags & FLAG_HAT;
	struct aa_profile *root = sibling ? profile->parent : profile;
	*error = 0;
	if (!root) {
		*error = -EPERM;
		*info = "conflicting targets types";
		return nullptr;
	}
	mutex_lock(&profile->ns->lock);
	for (int i = 0; i < count; i++) {
		struct aa_profile *hat = __aa_find_child(&root->base.profiles, hats[i], strlen(hats[i]));
		if (!hat)
			continue;
		*name = hats[i];
		if (!(hat->label.flags & FLAG_HAT)) {
			mutex_unlock(&profile->ns->lock);
			*error = -EPERM;
			*info = "target not hat";
			return nullptr;
		}
		struct aa_label *l = aa_get_newest_label(&hat->label);
		mutex_unlock(&profile->ns->lock);
		return l;
	}
	bool children = !list_empty(&root->base.profiles);
	mutex_unlock(&profile->ns->lock);
	*name = nullptr;
	*error = children ? -ENOENT : -ECHILD;
	*info = children ? "hat not found" : "no hats defined";
	return nullptr;
}

extern "C" int aa_change_hat(char **hats, int count, u64 token, int flags)
{
	struct aa_task_ctx *ctx = task_ctx(current);
	struct aa_label *label = aa_begin_current_label();
	struct aa_label *previous = ctx && ctx->previous ? aa_get_newest_label(ctx->previous) : nullptr;
	struct aa_label *target = nullptr;
	struct aa_profile *profile = labels_profile(label);
	const char *info = nullptr, *name = nullptr;
	int error = 0;
	bool kill = false;

	if (unconfined(label)) {
		info = "unconfined can not change_hat";
		error = -EPERM;
		goto audit;
	}
	if (count > 0) {
		target = find_hat(profile, hats, count, &error, &info, &name);
		if (!target) {
			if (count > 1 || profile->mode == AVERMOR_COMPLAIN)
				audit_change_hat(profile, name, nullptr, info, error, false);
			goto out;
		}
		audit_change_hat(profile, name, target, nullptr, 0, false);
		if (flags & CHANGE_TEST)
			goto out;
		/* Entering from outside a hat saves the label and the token;
		 * moving between hats needs the same token. */
		error = aa_set_current_hat(target, token);
		if (error == -EACCES) {
			info = "failed token match";
			kill = true;
		}
		if (error)
			goto audit;
	} else if (previous && !(flags & CHANGE_TEST)) {
		error = aa_restore_previous_label(token);
		if (error == -EACCES) {
			info = "failed token match";
			kill = true;
			target = aa_get_label(previous);
		}
		if (error)
			goto audit;
	}
	goto out;

audit:
	error = audit_change_hat(profile, nullptr, target, info, error, kill);
out:
	aa_put_label(target);
	aa_put_label(previous);
	aa_put_label(label);
	return error;
}
