/* The confinement label every credential carries, in the module's part of
 * the credential's security blob: one counted reference. Tasks have no
 * blob of their own in this build, so the hat state (the label saved on
 * entering a hat and the token that returns to it) travels with the
 * credential too. */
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
	struct aa_label *previous;
	u64 token;
};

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
