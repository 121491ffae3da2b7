/* Signal and ptrace mediation of the path-profile module. */
#pragma once

#include <korvu/types.h>

/* Declares the permission checks for signals, ptrace, user namespace creation and uring
   credentials. The signal and ptrace checks prefixed aa_ receive the credentials and labels of
   both sides, while the functions prefixed avermor_ receive tasks, credentials or nothing and are
   given no label. */
#define AA_PTRACE_TRACE 0x2u

struct aa_label;
struct cred;
struct kernel_siginfo;
struct task_struct;

extern "C" {
int map_signal_num(int sig);
int aa_may_signal(const struct cred *subj_cred, struct aa_label *sender, const struct cred *target_cred,
		  struct aa_label *target, int sig);
int aa_may_ptrace(const struct cred *tracer_cred, struct aa_label *tracer, const struct cred *tracee_cred,
		  struct aa_label *tracee, u32 request);
int avermor_task_kill(struct task_struct *target, struct kernel_siginfo *info, int sig, const struct cred *cred);
int avermor_ptrace_access_check(struct task_struct *child, unsigned int mode);
int avermor_ptrace_traceme(struct task_struct *parent);
struct audit_buffer;
struct aa_profile;
struct avermor_audit_data;
/* Matches the callback type of aa_check_perms, which is why the audit data arrives as an untyped
   pointer. */
void audit_ns_cb(struct audit_buffer *ab, void *va);
int aa_profile_ns_perm(struct aa_profile *profile, struct avermor_audit_data *ad, u32 request);
int avermor_userns_create(const struct cred *cred);
int avermor_uring_override_creds(const struct cred *new_cred);
int avermor_uring_sqpoll(void);
}
