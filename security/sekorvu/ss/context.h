/* The security context record: user, role, type and MLS range of a subject
 * or object.
 *
 * Two shapes share the record. A context the loaded policy knows has its
 * numeric fields set, len 0 and no text. A context the policy does not know
 * keeps only its text (str) and len, the text's length with its NUL, so
 * that a label survives a policy that lacks it. The two never meet within
 * one policy. The record owns str and both category sets; an initialised
 * record is all zero. Records have no lock: inside a policy they are
 * read-only once it is published. */
#pragma once

#include "mls_types.h"

/* The built-in object role. */
#define OBJECT_R_VAL 1

struct context {
	u32 user;
	u32 role;
	u32 type;
	u32 len;
	struct mls_range range;
	char *str;
};

extern "C" {
u32 context_compute_hash(const struct context *c);
}

void context_init(struct context *c);
void context_destroy(struct context *c);
/* 1 when both name the same context. */
int context_equal(const struct context *c1, const struct context *c2);
/* 0 or -ENOMEM; never sleeps. On failure dst owns no text and no categories. */
int context_cpy(struct context *dst, const struct context *src);
/* Both levels of dst from src's low level, its high level, or level by level. */
int mls_context_cpy_low(struct context *dst, const struct context *src);
int mls_context_cpy_high(struct context *dst, const struct context *src);
int mls_context_cpy(struct context *dst, const struct context *src);
