/* Exec transitions of the path-profile module. */
#pragma once

/* Declares the exec, profile and hat changes, and defines build_label, which turns a per-profile
   transition into one for a whole label. It calls the callback on each profile in turn, pools the
   profiles of the resulting labels, removes duplicates and returns one label for the set. The
   callback's references are consumed here. */
struct korvu_binprm;

#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/types.h>

#include "label.h"
#include "policy.h"

#define CHANGE_TEST 0x1
#define CHANGE_ONEXEC 0x4
#define CHANGE_STACK 0x8

struct aa_label;
struct aa_profile;
struct cred;
struct path_cond;

extern "C" {
int avermor_bprm_creds_for_exec(struct korvu_binprm *bprm);
struct aa_label *handle_onexec(const struct cred *subj_cred, struct aa_label *label, struct aa_label *onexec,
			       bool stack, struct korvu_binprm *bprm, char *buffer, struct path_cond *cond,
			       bool *secure_exec);
int profile_onexec(const struct cred *subj_cred, struct aa_profile *profile, struct aa_label *onexec, bool stack,
		   struct korvu_binprm *bprm, char *buffer, struct path_cond *cond, bool *secure_exec);
int may_change_ptraced_domain(const struct cred *to_cred, struct aa_label *to_label, const char **info);
struct aa_label *build_change_hat(const struct cred *subj_cred, struct aa_profile *profile, const char *name,
				  bool sibling);
struct aa_label *change_hat(const struct cred *subj_cred, struct aa_label *label, char **hats, int count, int flags);
int aa_change_profile(const char *fqname, int flags);
int aa_getprocattr(struct aa_label *label, char **string, bool newline);
int aa_change_hat(char **hats, int count, u64 token, int flags);
}

/* The label a stack of profiles moves to: the union of what each one's
 * transition gives. The first error ends it. */
template <typename Fn> static inline struct aa_label *build_label(struct aa_label *label, int *error, Fn &&per_profile)
{
	*error = 0;
	/* A lone profile needs no merging, so the callback's reference passes straight to the caller. */
	if (label->size == 1)
		return per_profile(label->vec[0], error);

	struct aa_profile *small[8];
	struct aa_label *results[8];
	int total = 0, n = 0;
	struct aa_label *built = nullptr;
	struct aa_profile **vec = small;
	struct aa_label **res = results;
	if (label->size > 8) {
		/* Running out of memory returns null with *error still 0, so callers must test the pointer
		   too. */
		res = static_cast<struct aa_label **>(kcalloc(size_t(label->size), sizeof(*res), GFP_KERNEL));
		if (!res)
			return nullptr;
	}
	for (; n < label->size; n++) {
		res[n] = per_profile(label->vec[n], error);
		/* A null result ends the loop, not *error. n then counts only the finished results, which
		   are what the cleanup puts. */
		if (!res[n])
			goto out;
		/* Sums label sizes, not inputs: three results of three profiles give 9, which no longer
		   fits small. */
		total += res[n]->size;
	}
	if (total > 8) {
		vec = static_cast<struct aa_profile **>(kcalloc(size_t(total), sizeof(*vec), GFP_KERNEL));
		if (!vec)
			goto out;
	}
	{
		/* The enclosing block keeps k out of reach of the gotos, since C++ forbids jumping past an
		   initialization into its scope. */
		int k = 0;
		for (int i = 0; i < n; i++)
			for (int j = 0; j < res[i]->size; j++)
				vec[k++] = aa_get_profile(res[i]->vec[j]);
		/* Results {A, B} and {B} give k = 3, less one duplicate, so 2. */
		k -= aa_vec_unique(vec, k, 0);
		/* A single survivor uses the label embedded in its profile, with a new reference that
		   outlasts the puts below. */
		built = k == 1 ? aa_get_label(&vec[0]->label) : aa_vec_find_or_create_label(vec, k, GFP_KERNEL);
		for (int i = 0; i < k; i++)
			aa_put_profile(vec[i]);
	}
	if (!built && aa_g_debug)
		pr_debug("Avermor: label build failed\n");
out:
	for (int i = 0; i < n; i++)
		aa_put_label(res[i]);
	if (vec != small)
		kfree(vec);
	if (res != results)
		kfree(res);
	return built;
}
