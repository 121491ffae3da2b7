// The current task's confinement: its credential label, changed only by
// preparing and committing new credentials, and its task context (the
// label saved on entering a hat with the hat's token, a pending change
// for the next exec, the label no_new_privs was first seen under).
//
// A credential label made stale by a policy change is used at its newest
// version at once and replaced in the credentials by task work queued on
// the task, on its next return to user mode.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/task_work.h>

#include "include/cred.h"
#include "include/policy.h"

extern "C" void aa_clear_task_ctx_trans(struct aa_task_ctx *ctx)
{
	aa_put_label(ctx->previous);
	aa_put_label(ctx->onexec);
	ctx->previous = nullptr;
	ctx->onexec = nullptr;
	ctx->token = 0;
}

extern "C" struct aa_label *aa_get_task_label(struct task_struct *task)
{
	rcu_read_lock();
	struct aa_label *l = cred_label(__task_cred(task));
	struct aa_label *label = l ? aa_get_newest_label(l) : aa_get_label(&root_ns->unconfined->label);
	rcu_read_unlock();
	return label;
}

extern "C" int aa_replace_current_label(struct aa_label *label)
{
	struct aa_label *old = cred_label(current_cred());
	if (old == label)
		return 0;
	/* An override in force would be replaced, not the task's own. */
	if (current_cred() != current_real_cred())
		return -EBUSY;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (struct aa_task_ctx *ctx = task_ctx(current)) {
		if (ctx->nnp && label_is_stale(ctx->nnp)) {
			struct aa_label *tmp = ctx->nnp;
			ctx->nnp = aa_get_newest_label(tmp);
			aa_put_label(tmp);
		}
		struct aa_ns *old_ns = old ? labels_ns(old) : root_ns;
		if (unconfined(label) || labels_ns(label) != old_ns)
			aa_clear_task_ctx_trans(ctx);
	}
	aa_get_label(label);
	aa_put_label(cred_label(new_cred));
	set_cred_label(new_cred, label);
	commit_creds(new_cred);
	return 0;
}

extern "C" int aa_set_current_onexec(struct aa_label *label, bool stack)
{
	struct aa_task_ctx *ctx = task_ctx(current);
	if (!ctx)
		return -ENOMEM;
	aa_get_label(label);
	aa_put_label(ctx->onexec);
	ctx->onexec = label;
	ctx->token = stack;
	return 0;
}

extern "C" int aa_set_current_hat(struct aa_label *label, u64 token)
{
	struct aa_task_ctx *ctx = task_ctx(current);
	if (!ctx)
		return -ENOMEM;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (!ctx->previous) {
		/* The label outside the hats is kept to return to. */
		ctx->previous = cred_label(new_cred);
		ctx->token = token;
	} else if (ctx->token != token) {
		abort_creds(new_cred);
		return -EACCES;
	} else {
		aa_put_label(cred_label(new_cred));
	}
	set_cred_label(new_cred, aa_get_newest_label(label));
	aa_put_label(ctx->onexec);
	ctx->onexec = nullptr;
	commit_creds(new_cred);
	return 0;
}

extern "C" int aa_restore_previous_label(u64 token)
{
	struct aa_task_ctx *ctx = task_ctx(current);
	if (!ctx)
		return 0;
	if (ctx->token != token)
		return -EACCES;
	if (!ctx->previous)
		return 0;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	aa_put_label(cred_label(new_cred));
	set_cred_label(new_cred, aa_get_newest_label(ctx->previous));
	aa_clear_task_ctx_trans(ctx);
	commit_creds(new_cred);
	return 0;
}

extern "C" void aa_replace_stale_label_tw_func(struct callback_head *cb)
{
	struct aa_task_ctx *ctx = container_of(cb, struct aa_task_ctx, label_replacement_tw);
	ctx->label_replacement_pending = false;
	struct aa_label *label = cred_label(current_cred());
	if (!label || !label_is_stale(label))
		return;
	struct aa_label *newest = aa_get_newest_label(label);
	/* A failure leaves the stale label; the next check queues this
	 * again. */
	if (newest)
		aa_replace_current_label(newest);
	aa_put_label(newest);
}

extern "C" void aa_schedule_stale_label_replacement(void)
{
	struct aa_task_ctx *ctx = task_ctx(current);
	if (!ctx || ctx->label_replacement_pending || (current->flags & PF_KTHREAD))
		return;
	init_task_work(&ctx->label_replacement_tw, aa_replace_stale_label_tw_func);
	if (task_work_add(current, &ctx->label_replacement_tw, TWA_RESUME) == 0)
		ctx->label_replacement_pending = true;
}

extern "C" struct aa_label *begin_current_label(void)
{
	struct aa_label *label = cred_label(current_cred());
	if (!label)
		return &root_ns->unconfined->label;
	if (!label_is_stale(label))
		return label;
	struct aa_label *newest = aa_get_newest_label(label);
	aa_schedule_stale_label_replacement();
	return newest;
}

extern "C" void end_current_label(struct aa_label *label)
{
	struct aa_label *cred = cred_label(current_cred());
	if (cred && label != cred)
		aa_put_label(label);
}
