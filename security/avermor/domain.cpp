// Exec transitions: the label a task runs under after exec, decided by
// each profile of its label from the executable's path and exec rules (or
// by a pending change_onexec), the results joined into one label that
// must keep the no_new_privs label's profiles and satisfy a tracer.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "include/audit.h"
#include "include/cred.h"
#include "include/buffers.h"
#include "include/domain.h"
#include "include/file.h"
#include "include/ipc.h"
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
		// Profiles with a usable xmatch are judged by pattern alone; the name comparison is left
		// for those without one, so a profile whose xmatch fails is not tried again by its name.
		if (x && x != nullpdb && x->dfa && x->perms) {
			aa_state_t s = aa_dfa_match(x->dfa, x->start[AA_CLASS_XMATCH], name);
			// The length compared is the profile's fixed xmatch_len, not how much of this name
			// matched, and a tie goes to the later profile in the list. With lengths 5, 9 and 9
			// all matching, the third is returned. As best_len stays 0 after a match by name, any
			// pattern match found later replaces it.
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

// Wraps __find_attach in the namespace lock and hands back a counted label, or null when nothing
// attaches. The reference is taken before the unlock, because the bare profile pointer is only
// good while the lock holds the list still.
static struct aa_label *find_attach(struct aa_ns *ns, struct list_head *head, const char *name)
{
	mutex_lock(&ns->lock);
	struct aa_profile *p = __find_attach(head, name);
	struct aa_label *l = p ? aa_get_newest_label(&p->label) : nullptr;
	mutex_unlock(&ns->lock);
	return l;
}

/* The label a transition-table entry names, a leading "&" set aside: a
 * child of the profile for a child transition, else the entry read as a
 * label from the profile's. */
static struct aa_label *x_table_lookup(struct aa_profile *profile, u32 xindex, const char **name)
{
	struct aa_policydb *file = aa_first_ruleset(profile)->file;
	u32 index = xindex & AA_X_INDEX_MASK;
	*name = nullptr;
	// The index comes out of the rule's xindex, so it is checked against the table before use.
	// With a size of 3, indexes 0 to 2 are read and 3 gives null, which the caller treats as no
	// target.
	if (index >= u32(file->trans.size))
		return nullptr;
	const char *entry = file->trans.table[index];
	*name = entry;
	// Only the local pointer moves past the "&". The caller's name keeps it, since x_to_label
	// looks for that character to tell stacking from a plain transition.
	if (*entry == '&')
		entry++;
	if (xindex & AA_X_CHILD) {
		struct aa_profile *target = aa_find_child(profile, entry);
		if (!target)
			return nullptr;
		// The reference from aa_find_child is on the profile while the caller expects one on the
		// label, so the label is taken first and the profile dropped after.
		struct aa_label *l = aa_get_newest_label(&target->label);
		aa_put_profile(target);
		return l;
	}
	struct aa_label *l = aa_label_parse(&profile->label, entry, GFP_KERNEL, true, false);
	return IS_ERR(l) ? nullptr : l;
}

/* The target of an exec rule, with the fallbacks of ix and ux; a table
 * entry beginning with "&" is stacked on what attaches or falls back. */
static struct aa_label *x_to_label(struct aa_profile *profile, const char *name, u32 xindex, const char **target,
				   const char **info)
{
	struct aa_label *new_label = nullptr, *stack = nullptr;
	*target = nullptr;
	switch (xindex & AA_X_TYPE_MASK) {
	case AA_X_TABLE:
		new_label = x_table_lookup(profile, xindex, target);
		// The test for null has to come first: a lookup with an index out of range leaves target
		// null, and only a returned label proves that there is a string to read.
		if (!new_label || **target != '&')
			break;
		// For an entry "&foo" the label foo is put aside in stack and the lookup by path below
		// runs as for a name rule. If the path attaches bar, the result holds both bar and foo; if
		// nothing attaches, foo is stacked on the ix or ux fallback instead.
		stack = new_label;
		new_label = nullptr;
		[[fallthrough]];
	case AA_X_NAME: {
		struct list_head *head = (xindex & AA_X_CHILD) ? &profile->base.profiles : &profile->ns->base.profiles;
		new_label = find_attach(profile->ns, head, name);
		*target = name;
		break;
	}
	default:
		break;
	}
	// The fallbacks also serve a failed table lookup and a rule type with no case above. Inherit
	// is tried before unconfined, so a rule with both bits stays in the profile. With neither bit
	// the result is null even when a stack label was found, and the exec is refused.
	if (!new_label) {
		if (xindex & AA_X_INHERIT) {
			new_label = aa_get_newest_label(&profile->label);
			*info = "ix fallback";
		} else if (xindex & AA_X_UNCONFINED) {
			new_label = aa_get_newest_label(&profile->ns->unconfined->label);
			*info = "ux fallback";
		}
	}
	if (new_label && stack) {
		// The merge yields a label of its own, so both inputs are released whether it works or
		// not. A failed merge returns null, which profile_transition reports as a missing
		// transition.
		struct aa_label *merged = aa_label_merge(new_label, stack, GFP_KERNEL);
		aa_put_label(new_label);
		new_label = merged;
	}
	aa_put_label(stack);
	return new_label;
}

// Decides the exec for one profile; build_label calls it through the callbacks below and joins the
// answers. It returns a counted label with error at 0, or null with error set. The secure_exec
// flag is shared by all profiles of the task's label and is only ever raised here, so one profile
// that asks for scrubbing is enough.
static struct aa_label *profile_transition(const struct cred *subj_cred, struct aa_profile *profile,
					   struct korvu_binprm *bprm, char *buffer, struct path_cond *cond,
					   bool *secure_exec, int *error)
{
	const char *name = nullptr, *info = nullptr, *target = nullptr;
	struct aa_label *new_label = nullptr;
	struct aa_perms perms = {};
	struct aa_ruleset *rules = aa_first_ruleset(profile);

	*error = aa_path_name(&bprm->file->f_path, int(profile->path_flags), buffer, &name, &info,
			      profile->disconnected);
	// A program without a usable name can't be matched against rules. An unconfined profile, or
	// one flagged to inherit on name errors, keeps its label and the error is cleared; for others
	// new_label stays null and the exec fails. The audit record uses the file name given to exec,
	// as the path lookup has no good one.
	if (*error) {
		if (profile->mode == AVERMOR_UNCONFINED || (profile->label.flags & FLAG_IX_ON_NAME_ERROR)) {
			new_label = aa_get_newest_label(&profile->label);
			*error = 0;
		}
		name = bprm->filename;
		goto audit;
	}
	// An unconfined profile has no exec rule to consult, but the program may still have a profile
	// that attaches to it. This is how confinement starts; without a match the task stays as it
	// is. The return skips both the audit and the secure_exec flag.
	if (profile->mode == AVERMOR_UNCONFINED) {
		new_label = find_attach(profile->ns, &profile->ns->base.profiles, name);
		if (!new_label)
			new_label = aa_get_newest_label(&profile->label);
		return new_label;
	}

	aa_str_perms(rules->file, rules->file->start[AA_CLASS_FILE], name, cond, &perms);
	if (perms.allow & AA_MAY_EXEC) {
		new_label = x_to_label(profile, name, perms.xindex, &target, &info);
		/* Staying in the profile asks for no scrubbing. */
		if (new_label && new_label->proxy == profile->label.proxy && info)
			goto audit;
		if (!new_label) {
			*error = -EACCES;
			info = "profile transition not found";
			// aa_audit_file removes allowed bits from the request and stays silent when none are
			// left. The rule did allow exec, so the bit is cleared here to have the missing target
			// logged as a denial.
			perms.allow &= ~AA_MAY_EXEC;
		}
	} else if (profile->mode == AVERMOR_COMPLAIN || aa_g_profile_mode == AVERMOR_COMPLAIN) {
		/* Learning: the task moves into a null profile named after the
		 * program, and the denial is reported as allowed. */
		struct aa_profile *learning = aa_new_learning_profile(profile, false, name, GFP_KERNEL);
		if (learning) {
			// The error set with the learning label serves the audit record only. Because
			// new_label is set, the end of the function clears it and the exec goes ahead.
			new_label = aa_get_newest_label(&learning->label);
			aa_put_profile(learning);
			*error = -EACCES;
		} else {
			*error = -ENOMEM;
			info = "could not create null profile";
		}
		// Marking the transition unsafe keeps the test below from raising secure_exec, so learning
		// does not alter the program's environment.
		perms.xindex |= AA_X_UNSAFE;
	} else {
		*error = -EACCES;
	}
	if (new_label && !(perms.xindex & AA_X_UNSAFE))
		*secure_exec = true;
audit:
	{
		int e = aa_audit_file(subj_cred, profile, &perms, "exec", AA_MAY_EXEC, name, target, new_label, cond->uid,
				      info, *error);
		// The label decides the outcome, not the audit result. Even if aa_audit_file returns 0 for
		// a failure, a null label must leave with an error, or build_label's caller could not tell
		// refusal from lack of memory.
		if (!new_label) {
			*error = e ? e : -EACCES;
			return nullptr;
		}
		*error = 0;
	}
	return new_label;
}

/* Whether a profile of the current label may carry out the pending
 * change_onexec to onexec for this program; audited. */
extern "C" int profile_onexec(const struct cred *subj_cred, struct aa_profile *profile, struct aa_label *onexec,
			      bool stack, struct korvu_binprm *bprm, char *buffer, struct path_cond *cond,
			      bool *secure_exec)
{
	const char *name = nullptr, *info = "change_profile onexec";
	struct aa_perms perms = {};
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	int error;

	// An unconfined profile puts no limit on the change, so it agrees without looking at the path
	// or writing a record.
	if (profile->mode == AVERMOR_UNCONFINED)
		return 0;
	error = aa_path_name(&bprm->file->f_path, int(profile->path_flags), buffer, &name, &info,
			     profile->disconnected);
	if (error) {
		if (profile->label.flags & FLAG_IX_ON_NAME_ERROR)
			error = 0;
		name = bprm->filename;
		goto audit;
	}
	{
		aa_state_t state = aa_str_perms(rules->file, rules->file->start[AA_CLASS_FILE], name, cond, &perms);
		if (!(perms.allow & AA_MAY_ONEXEC)) {
			info = "no change_onexec valid for executable";
			error = -EACCES;
			goto audit;
		}
		// An onexec rule is two strings joined by a NUL: the program's path, then the label to
		// change to. Stepping over the zero byte from the state the path ended in lets label_match
		// go on with the second half, so a permission for one program does not carry over to
		// another.
		state = aa_dfa_next(rules->file->dfa, state, 0);
		struct aa_perms match;
		error = label_match(profile, onexec, stack, state, AA_MAY_ONEXEC, &match);
		// The path half was allowed, so without clearing the bit a refusal of the label half would
		// drop out of the audit record, as in profile_transition.
		if (error)
			perms.allow &= ~AA_MAY_ONEXEC;
		else if (!(perms.xindex & AA_X_UNSAFE))
			*secure_exec = true;
	}
audit:
	return aa_audit_file(subj_cred, profile, &perms, "exec", AA_MAY_ONEXEC, name, nullptr, onexec, cond->uid, info,
			     error);
}

// Carries out a change_onexec made earlier, in two passes: first every profile in the label's own
// namespace must agree, then the new label is built. The onexec label stays the caller's; the
// result is a counted label or an error pointer, never null.
extern "C" struct aa_label *handle_onexec(const struct cred *subj_cred, struct aa_label *label,
					  struct aa_label *onexec, bool stack, struct korvu_binprm *bprm,
					  char *buffer, struct path_cond *cond, bool *secure_exec)
{
	struct aa_ns *ns = labels_ns(label);
	int error = 0;
	for (int i = 0; i < label->size; i++) {
		if (label->vec[i]->ns != ns)
			continue;
		// The loop runs on after a refusal so that each refusing profile gets its own audit
		// record. The last error is the one returned.
		int e = profile_onexec(subj_cred, label->vec[i], onexec, stack, bprm, buffer, cond, secure_exec);
		if (e)
			error = e;
	}
	if (error)
		return static_cast<struct aa_label *>(ERR_PTR(error));

	struct aa_label *new_label = build_label(label, &error, [&](struct aa_profile *p, int *err) {
		// Profiles of other namespaces did not take part in the request and follow their own exec
		// rules. Those of this namespace are replaced by onexec, or kept and joined with it when
		// stacking.
		if (p->ns != ns)
			return profile_transition(subj_cred, p, bprm, buffer, cond, secure_exec, err);
		return stack ? aa_label_merge(&p->label, onexec, GFP_KERNEL) : aa_get_newest_label(onexec);
	});
	if (new_label)
		return new_label;
	// An error set by a callback was already audited in profile_transition. Only a null label
	// without an error, meaning the build itself failed, goes on to the records below.
	if (error)
		return static_cast<struct aa_label *>(ERR_PTR(error));
	for (int i = 0; i < label->size; i++) {
		if (label->vec[i]->ns != ns)
			continue;
		struct aa_perms perms = {};
		int e = aa_audit_file(subj_cred, label->vec[i], &perms, "change_onexec", AA_MAY_ONEXEC, bprm->filename,
				      nullptr, onexec, GLOBAL_ROOT_UID, "failed to build target label", -ENOMEM);
		if (e)
			error = e;
	}
	return static_cast<struct aa_label *>(ERR_PTR(error ? error : -ENOMEM));
}

/* A traced task changes domain only if its tracer may trace the new
 * label. */
extern "C" int may_change_ptraced_domain(const struct cred *to_cred, struct aa_label *to_label, const char **info)
{
	struct aa_label *tracer_label = nullptr;
	const struct cred *tracer_cred = nullptr;
	rcu_read_lock();
	if (current->ptrace & PT_PTRACED) {
		// The parent pointer is only stable inside the RCU section. get_task_cred takes a
		// reference there, so the credentials can be used after the unlock even if the tracer
		// exits.
		struct task_struct *tracer = rcu_dereference(current->parent);
		tracer_cred = get_task_cred(tracer);
	}
	rcu_read_unlock();
	if (!tracer_cred)
		return 0;
	tracer_label = aa_get_newest_cred_label(tracer_cred);
	int error = 0;
	// An unconfined tracer is not asked about the new label. A confined one needs trace permission
	// on it, otherwise a task could be followed into a domain its tracer has no right to.
	if (!unconfined(tracer_label)) {
		error = aa_may_ptrace(tracer_cred, tracer_label, to_cred, to_label, AA_PTRACE_TRACE);
		if (error)
			*info = "ptrace prevents transition";
	}
	aa_put_label(tracer_label);
	put_cred(tracer_cred);
	return error;
}

// Computes the new label, tests it against no_new_privs and the tracer, and only then touches
// bprm, so a refused exec leaves the old label and flags in its credentials. The steps after the
// tests can't fail.
extern "C" int avermor_bprm_creds_for_exec(struct korvu_binprm *bprm)
{
	struct inode *inode = file_inode(bprm->file);
	struct path_cond cond = {inode->i_uid, inode->i_mode};
	struct aa_label *label = aa_get_newest_cred_label(bprm->cred);
	struct aa_task_ctx *ctx = task_ctx(current);
	struct aa_label *new_label = nullptr;
	const char *info = nullptr;
	bool secure_exec = false;
	int error = 0;

	// The label is recorded before any transition is worked out and only if none is recorded yet.
	// Later execs are thus measured against the first confined label, and a chain of small steps
	// can't wear it down.
	if ((bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS) && !unconfined(label) && ctx && !ctx->nnp)
		ctx->nnp = aa_get_label(label);

	char *buffer = aa_get_buffer(false);
	if (!buffer) {
		aa_put_label(label);
		return -ENOMEM;
	}
	if (ctx && ctx->onexec) {
		// A pending change_onexec takes the place of the ordinary attachment for this exec. The
		// context's token field is read here as the stack flag of that request, not as a hat
		// token.
		new_label = handle_onexec(bprm->cred, label, ctx->onexec, ctx->token != 0, bprm, buffer, &cond,
					  &secure_exec);
	} else {
		new_label = build_label(label, &error, [&](struct aa_profile *p, int *err) {
			return profile_transition(bprm->cred, p, bprm, buffer, &cond, &secure_exec, err);
		});
		if (!new_label)
			new_label = static_cast<struct aa_label *>(ERR_PTR(error ? error : -ENOMEM));
	}
	aa_put_buffer(buffer);
	// Both branches report failure as an error pointer, which is not a reference, so only the old
	// label is released.
	if (IS_ERR(new_label)) {
		aa_put_label(label);
		return int(PTR_ERR(new_label));
	}

	/* no_new_privs: the new label keeps every confined profile of the
	 * label first seen under it. */
	if ((bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS) && !unconfined(label) && ctx && ctx->nnp &&
	    !aa_label_is_unconfined_subset(new_label, ctx->nnp)) {
		error = -EPERM;
		info = "no new privs";
		goto audit;
	}
	if (bprm->unsafe & LSM_UNSAFE_PTRACE) {
		error = may_change_ptraced_domain(bprm->cred, new_label, &info);
		if (error)
			goto audit;
	}
	if (secure_exec)
		bprm->secureexec = 1;
	/* A real change of domain clears the personality bits a set-id exec
	 * would. */
	if (new_label->proxy != label->proxy)
		bprm->per_clear |= 0x740000;
	aa_put_label(cred_label(bprm->cred));
	// The reference held in new_label passes to the credentials, which is why it is not put on
	// this path, while the refusal path below has to drop it.
	set_cred_label(bprm->cred, new_label);
	aa_put_label(label);
	return 0;

audit:
	for (int i = 0; i < label->size; i++) {
		// Empty permissions make the whole request count as denied, so the refusal is logged for
		// each profile of the old label whatever its rules say about the file.
		struct aa_perms perms = {};
		int e = aa_audit_file(bprm->cred, label->vec[i], &perms, "exec", AA_MAY_EXEC, bprm->filename, nullptr,
				      new_label, cond.uid, info, error);
		if (e)
			error = e;
	}
	aa_put_label(new_label);
	aa_put_label(label);
	return error;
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

/* The hat a profile moves to: a child of the profile, or of its parent
 * when it is in a hat; in complain mode a missing hat is learned. */
extern "C" struct aa_label *build_change_hat(const struct cred *subj_cred, struct aa_profile *profile,
					     const char *name, bool sibling)
{
	struct aa_profile *root = nullptr, *hat = nullptr;
	const char *info = nullptr;
	int error = 0;
	// The sibling flag is worked out once for the whole label, from one profile, and has to fit
	// this one too. A hat can only move to another hat of its parent, and a profile outside a hat
	// only to its own children; a mix gives -EPERM.
	if (sibling && (profile->label.flags & FLAG_HAT))
		root = profile->parent;
	else if (!sibling && !(profile->label.flags & FLAG_HAT))
		root = profile;
	if (!root) {
		error = -EPERM;
		info = "conflicting target types";
		goto audit;
	}
	hat = aa_find_child(root, name);
	if (!hat) {
		// The error stays at -ENOENT even when a learning hat is made next, so that the audit
		// shows the hat as missing. The test after the audit lets that one error through if there
		// is a hat to enter.
		error = -ENOENT;
		if (profile->mode == AVERMOR_COMPLAIN) {
			hat = aa_new_learning_profile(profile, true, name, GFP_KERNEL);
			if (!hat) {
				info = "failed null profile create";
				error = -ENOMEM;
			}
		}
	}
audit:
	error = audit_change_hat(profile, name, hat ? &hat->label : nullptr, info, error, false);
	struct aa_label *label = nullptr;
	if (hat && (!error || error == -ENOENT))
		label = aa_get_newest_label(&hat->label);
	aa_put_profile(hat);
	return label ? label : static_cast<struct aa_label *>(ERR_PTR(error ? error : -ENOENT));
}

/* The label of the first named hat that every profile of the label's
 * namespace has. Takes the namespace lock, so hats stay while resolved. */
extern "C" struct aa_label *change_hat(const struct cred *subj_cred, struct aa_label *label, char **hats, int count,
				       int flags)
{
	struct aa_label *new_label = nullptr;
	const char *info = nullptr, *name = nullptr;
	int error = 0;
	label = aa_get_newest_label(label);
	struct aa_ns *ns = labels_ns(label);
	struct aa_profile *root = labels_profile(label);
	bool sibling = root->label.flags & FLAG_HAT;

	mutex_lock_nested(&ns->lock, unsigned(ns->level));
	// The first name that suits every profile wins, in the caller's order. Take two enforcing
	// profiles, one with hats A and B, the other with only B: A fails at the second profile, B
	// passes both, and name becomes B.
	for (int i = 0; i < count && !name; i++) {
		bool all = true;
		for (int k = 0; k < label->size && all; k++) {
			struct aa_profile *p = label->vec[k];
			if (p->ns != ns)
				continue;
			bool hat = p->label.flags & FLAG_HAT;
			struct aa_profile *search = sibling && hat ? p->parent : (!sibling && !hat ? p : nullptr);
			if (!search) {
				error = -EPERM;
				info = "conflicting targets types";
				goto fail;
			}
			struct aa_profile *found = __aa_find_child(&search->base.profiles, hats[i], strlen(hats[i]));
			if (!found) {
				/* Complain mode accepts the missing hat. */
				if (p->mode != AVERMOR_COMPLAIN)
					all = false;
			} else if (!(found->label.flags & FLAG_HAT)) {
				name = hats[i];
				error = -EPERM;
				info = "target not hat";
				goto fail;
			}
		}
		if (all)
			name = hats[i];
	}
	if (!name) {
		// The two errors let the caller tell a wrong name from a profile with no children at all:
		// -ENOENT if any searched profile has a child, -ECHILD if none has.
		bool children = false;
		for (int k = 0; k < label->size; k++)
			if (label->vec[k]->ns == ns) {
				struct aa_profile *p = label->vec[k];
				struct aa_profile *search = sibling ? p->parent : p;
				if (search && !list_empty(&search->base.profiles))
					children = true;
			}
		error = children ? -ENOENT : -ECHILD;
		info = children ? "hat not found" : "no hats defined";
		goto fail;
	}
	mutex_unlock(&ns->lock);

	new_label = build_label(label, &error, [&](struct aa_profile *p, int *err) -> struct aa_label * {
		if (p->ns != ns)
			return aa_get_newest_label(&p->label);
		// The namespace lock has been released, so the hat is looked up again by name. If it went
		// away in between, an enforcing profile gets -ENOENT here and the whole change fails.
		struct aa_label *l = build_change_hat(subj_cred, p, name, sibling);
		if (IS_ERR(l)) {
			*err = int(PTR_ERR(l));
			return nullptr;
		}
		return l;
	});
	if (!new_label) {
		// An error from build_change_hat already has its audit record, so it is returned without
		// passing through the audit loop.
		if (error) {
			aa_put_label(label);
			return static_cast<struct aa_label *>(ERR_PTR(error));
		}
		error = -ENOMEM;
		info = "label build failed";
		goto audit;
	}
	aa_put_label(label);
	return new_label;

fail:
	mutex_unlock(&ns->lock);
audit:
	for (int k = 0; k < label->size; k++) {
		struct aa_profile *p = label->vec[k];
		/* Probing a single name stays silent unless complaining. */
		if (p->ns == ns && (count > 1 || p->mode == AVERMOR_COMPLAIN))
			audit_change_hat(p, name, nullptr, info, error, false);
	}
	aa_put_label(label);
	return static_cast<struct aa_label *>(ERR_PTR(error));
}

/* The label a no_new_privs task must keep, recorded the first time it is
 * seen confined. */
static bool nnp_allows(struct aa_task_ctx *ctx, struct aa_label *label, struct aa_label *new_label)
{
	if (!task_no_new_privs(current) || unconfined(label) || !ctx)
		return true;
	if (!ctx->nnp)
		ctx->nnp = aa_get_label(label);
	return aa_label_is_unconfined_subset(new_label, ctx->nnp);
}

// With names given, the task enters the first fitting hat; with none, it returns to the label
// saved on entry. With no names and nothing saved, it changes nothing and returns 0. A wrong token
// is the one failure that is marked for a kill.
extern "C" int aa_change_hat(char **hats, int count, u64 token, int flags)
{
	const struct cred *subj_cred = current_cred();
	struct aa_task_ctx *ctx = task_ctx(current);
	struct aa_label *label = aa_begin_current_label();
	struct aa_label *previous = ctx && ctx->previous ? aa_get_newest_label(ctx->previous) : nullptr;
	struct aa_label *target = nullptr;
	struct aa_perms perms = {};
	const char *info = nullptr;
	int error = 0;

	if (task_no_new_privs(current) && !unconfined(label) && ctx && !ctx->nnp)
		ctx->nnp = aa_get_label(label);
	if (unconfined(label)) {
		info = "unconfined can not change_hat";
		error = -EPERM;
		goto audit;
	}
	if (count > 0) {
		target = change_hat(subj_cred, label, hats, count, flags);
		if (IS_ERR(target)) {
			error = int(PTR_ERR(target));
			// The exit path puts target, so an error pointer must not stay in it. change_hat has
			// dealt with its own audit records.
			target = nullptr;
			goto out;
		}
		error = may_change_ptraced_domain(subj_cred, target, &info);
		if (error)
			goto audit;
		if (!nnp_allows(ctx, label, target)) {
			if (aa_g_debug)
				pr_debug("Avermor: no_new_privs - change_hat denied\n");
			error = -EPERM;
			goto out;
		}
		// A test request goes through the same lookup, tracer and no_new_privs checks as a real
		// one and stops just before the task's label would change.
		if (flags & CHANGE_TEST)
			goto out;
		/* Entering from outside a hat saves the label and the token;
		 * moving between hats needs the same token. */
		error = aa_set_current_hat(target, token);
		if (error == -EACCES)
			goto kill;
		if (error)
			goto audit;
	} else if (previous && !(flags & CHANGE_TEST)) {
		if (!nnp_allows(ctx, label, previous)) {
			error = -EPERM;
			goto out;
		}
		error = aa_restore_previous_label(token);
		if (error == -EACCES) {
			// The record names the label the task tried to return to. Target needs its own
			// reference because the exit path puts both target and previous.
			target = aa_get_label(previous);
			goto kill;
		}
		if (error)
			goto audit;
	}
	goto out;

kill:
	info = "failed token match";
	// With this bit set, aa_audit_file turns the denial into a kill record instead of an ordinary
	// one.
	perms.kill = AA_MAY_CHANGEHAT;
audit:
	for (int k = 0; k < label->size; k++) {
		struct aa_profile *p = label->vec[k];
		if (p->ns != labels_ns(label))
			continue;
		error = aa_audit_file(subj_cred, p, &perms, "change_hat", AA_MAY_CHANGEHAT, nullptr, nullptr, target,
				      GLOBAL_ROOT_UID, info, error);
	}
out:
	aa_put_label(target);
	aa_put_label(previous);
	aa_put_label(label);
	return error;
}

// Changes the current label now, or stores the target for the next exec with CHANGE_ONEXEC. The
// target is parsed, each confined profile of the namespace must permit it, the tracer must accept
// it, and only then is the label replaced or stacked.
extern "C" int aa_change_profile(const char *fqname, int flags)
{
	const struct cred *subj_cred = current_cred();
	struct aa_task_ctx *ctx = task_ctx(current);
	struct aa_label *label = aa_begin_current_label();
	struct aa_label *target = nullptr, *new_label = nullptr;
	struct aa_ns *ns = labels_ns(label);
	struct aa_perms perms = {};
	// The audit name keeps the string as the caller wrote it; fqname itself moves past a leading
	// "&" further down.
	const char *info = nullptr, *op, *auditname = fqname;
	bool stack = flags & CHANGE_STACK;
	u32 request;
	int error = 0;

	if (task_no_new_privs(current) && !unconfined(label) && ctx && !ctx->nnp)
		ctx->nnp = aa_get_label(label);
	if (!fqname || !*fqname) {
		aa_put_label(label);
		if (aa_g_debug)
			pr_debug("Avermor: no profile name\n");
		return -EINVAL;
	}
	if (flags & CHANGE_ONEXEC) {
		request = AA_MAY_ONEXEC;
		op = stack ? "stack_onexec" : "change_onexec";
	} else {
		request = AA_MAY_CHANGE_PROFILE;
		op = stack ? "stack" : "change_profile";
	}
	/* An unprivileged unconfined task may only add to its confinement. */
	if (!stack && unconfined(label) && label == &ns->unconfined->label && aa_unprivileged_unconfined_restricted &&
	    security_capable(subj_cred, subj_cred->user_ns, CAP_MAC_OVERRIDE, CAP_OPT_NOAUDIT)) {
		stack = true;
		// aa_audit_file records a success only for bits in the audit mask, so the request is put
		// there for this one notice. It is cleared afterwards, or the final loop would log the
		// success too.
		perms.audit = request;
		for (int k = 0; k < label->size; k++)
			if (label->vec[k]->ns == ns)
				aa_audit_file(subj_cred, label->vec[k], &perms, op, request, auditname, nullptr, nullptr,
					      GLOBAL_ROOT_UID,
					      "change_profile unprivileged unconfined converted to stacking", 0);
		perms.audit = 0;
	}
	if (*fqname == '&') {
		stack = true;
		fqname++;
	}
	target = aa_label_parse(label, fqname, GFP_KERNEL, true, false);
	if (IS_ERR(target)) {
		struct aa_profile *profile = labels_profile(label);
		error = int(PTR_ERR(target));
		target = nullptr;
		info = "label not found";
		// Only a real request from a complaining profile creates the missing target. It then jumps
		// past the rule check, as no rule can exist yet for a label just made.
		if ((flags & CHANGE_TEST) || profile->mode != AVERMOR_COMPLAIN)
			goto audit;
		/* Learning: the missing target is made under the profile. */
		struct aa_profile *learning = aa_new_learning_profile(profile, false, fqname, GFP_KERNEL);
		if (!learning) {
			info = "failed null profile create";
			error = -ENOMEM;
			goto audit;
		}
		target = aa_get_newest_label(&learning->label);
		aa_put_profile(learning);
		info = nullptr;
		error = 0;
		goto check;
	}

	for (int k = 0; k < label->size; k++) {
		struct aa_profile *p = label->vec[k];
		if (p->ns != ns || p->mode == AVERMOR_UNCONFINED)
			continue;
		struct aa_ruleset *rules = aa_first_ruleset(p);
		struct aa_perms match;
		// The whole label is walked so that each refusal is logged. It counts as a failure only if
		// aa_audit_file returns an error for it.
		if (label_match(p, target, stack, rules->file->start[AA_CLASS_FILE], request, &match)) {
			int e = aa_audit_file(subj_cred, p, &match, op, request, auditname, nullptr, target,
					      GLOBAL_ROOT_UID, nullptr, -EACCES);
			if (e)
				error = e;
		}
	}
	// The refusals were audited one by one above, so this leaves without the final audit loop.
	if (error)
		goto out;

check:
	{
		int e = may_change_ptraced_domain(subj_cred, target, &info);
		bool complain = false;
		for (int k = 0; k < label->size; k++)
			if (label->vec[k]->ns == ns && label->vec[k]->mode == AVERMOR_COMPLAIN)
				complain = true;
		// One complaining profile in the namespace is enough for the tracer's refusal to be passed
		// over.
		if (e && !complain) {
			error = e;
			goto audit;
		}
	}
	if (flags & CHANGE_TEST)
		goto out;

	// For an onexec request this label is built only to test no_new_privs early and is dropped
	// again below, since handle_onexec builds the real one at exec. Stacking skips the test
	// because it adds to the current label and removes nothing.
	if (!stack) {
		new_label = build_label(label, &error, [&](struct aa_profile *p, int *) -> struct aa_label * {
			return p->ns == ns ? aa_get_label(target) : aa_get_newest_label(&p->label);
		});
		if (!new_label) {
			info = "failed to build target label";
			error = -ENOMEM;
			goto audit;
		}
		if (!nnp_allows(ctx, label, new_label)) {
			if (aa_g_debug)
				pr_debug("Avermor: no_new_privs - change_hat denied\n");
			error = -EPERM;
			goto out;
		}
	}
	if (!(flags & CHANGE_ONEXEC)) {
		if (stack) {
			new_label = aa_label_merge(label, target, GFP_KERNEL);
			if (!new_label) {
				info = "failed to build target label";
				error = -ENOMEM;
				perms.allow = 0;
				goto audit;
			}
		}
		error = aa_replace_current_label(new_label);
	} else {
		aa_put_label(new_label);
		// Cleared so that the audit loop names target instead, and so that the exit path does not
		// put the same reference twice.
		new_label = nullptr;
		error = aa_set_current_onexec(target, stack);
	}

audit:
	// Success comes through here as well. With an error of 0 and an empty audit mask, a record
	// appears only if the profile or the global setting audits everything.
	for (int k = 0; k < label->size; k++) {
		struct aa_profile *p = label->vec[k];
		if (p->ns != ns)
			continue;
		int e = aa_audit_file(subj_cred, p, &perms, op, request, auditname, nullptr,
				      new_label ? new_label : target, GLOBAL_ROOT_UID, info, error);
		if (e)
			error = e;
	}
out:
	aa_put_label(new_label);
	aa_put_label(target);
	aa_put_label(label);
	return error;
}
