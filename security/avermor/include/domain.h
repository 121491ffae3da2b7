/* Exec transitions of the path-profile module. */
#pragma once

struct korvu_binprm;

#include <korvu/types.h>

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
