/* The confinement label every credential carries, in the module's part of
 * the credential's security blob: one counted reference. What concerns the
 * task rather than its credentials (a pending exec change, the hat state)
 * lives in the task's own blob. */
#pragma once

#include <korvu/cred.h>
#include <korvu/hvk_hooks.h>
#include <korvu/sched.h>

#include "policy.h"

extern "C" {
extern struct hvk_blob_sizes avermor_blob_sizes;
}

struct aa_cred_ctx {
	struct aa_label *label;
};

/* Only the task itself changes its context: no lock. token is the hat's
 * magic while in a hat, else the stack flag of a pending onexec. */
struct aa_task_ctx {
	struct aa_label *nnp;
	struct aa_label *onexec;
	struct aa_label *previous;
	u64 token;
	struct callback_head label_replacement_tw;
	bool label_replacement_pending;
};

/* None for a task made before the module started. */
static inline struct aa_task_ctx *task_ctx(struct task_struct *task)
{
	return hvk_blob_at<struct aa_task_ctx>(task->security, avermor_blob_sizes.lbs_task);
}

static inline struct aa_cred_ctx *cred_ctx(const struct cred *cred)
{
	return hvk_blob_at<struct aa_cred_ctx>(cred->security, avermor_blob_sizes.lbs_cred);
}

static inline struct aa_label **cred_label_slot(const struct cred *cred)
{
	struct aa_cred_ctx *ctx = cred_ctx(cred);
	return ctx ? &ctx->label : nullptr;
}

static inline struct aa_label *cred_label(const struct cred *cred)
{
	struct aa_label **slot = cred_label_slot(cred);
	return slot ? *slot : nullptr;
}

static inline void set_cred_label(const struct cred *cred, struct aa_label *label)
{
	*cred_label_slot(cred) = label;
}

/* A credential's label at its newest version, with a reference; one made
 * before the module started counts as the root namespace's unconfined. */
static inline struct aa_label *aa_get_newest_cred_label(const struct cred *cred)
{
	struct aa_label *l = cred_label(cred);
	return l ? aa_get_newest_label(l) : aa_get_label(&root_ns->unconfined->label);
}

/* The current task's label at its newest version, with a reference: a
 * replaced profile's holders see its successor at their next check. */
static inline struct aa_label *aa_begin_current_label(void)
{
	struct aa_label *l = cred_label(current_cred());
	if (!l)
		return aa_get_label(&root_ns->unconfined->label);
	return aa_get_newest_label(l);
}

extern "C" {
struct aa_label *aa_get_task_label(struct task_struct *task);
int aa_replace_current_label(struct aa_label *label);
int aa_set_current_onexec(struct aa_label *label, bool stack);
int aa_set_current_hat(struct aa_label *label, u64 token);
int aa_restore_previous_label(u64 token);
void aa_schedule_stale_label_replacement(void);
void aa_replace_stale_label_tw_func(struct callback_head *cb);
struct aa_label *begin_current_label(void);
void end_current_label(struct aa_label *label);
void aa_clear_task_ctx_trans(struct aa_task_ctx *ctx);
}
