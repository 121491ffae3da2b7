/* Credential sets: who a task is and what it may do.
 *
 * A set is immutable once another task can see it. Every change copies the
 * caller's set (prepare_creds), edits the copy and installs it
 * (commit_creds) or drops it (abort_creds). A task has two pointers:
 * real_cred, the objective set others check against, and cred, the
 * subjective set it acts with; override_creds changes only the latter.
 * Other tasks read real_cred under RCU and take a reference to keep it. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/capability.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct key;
struct inode;
struct task_struct;
struct user_struct;
struct user_namespace;
struct ucounts;

/* Supplementary groups, sorted ascending once installed; never changed
 * while a credential set holds the list. */
struct group_info {
	refcount_t usage;
	int ngroups;
	kgid_t gid[];
};

#define NGROUPS_MAX 65536

struct cred {
	atomic_long_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct group_info *group_info;
	/* non_rcu: the set was never published through real_cred, so its last
	 * release may free it without waiting for a grace period. */
	union {
		int non_rcu;
		struct rcu_head rcu;
	};
};

extern "C" {
extern struct cred init_cred;
extern struct group_info init_groups;

void __put_cred(struct cred *cred);
void put_cred_rcu(struct rcu_head *rcu);
struct cred *prepare_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *prepare_exec_creds(void);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
int copy_creds(struct task_struct *p, u64 clone_flags);
void exit_creds(struct task_struct *tsk);
const struct cred *get_task_cred(struct task_struct *task);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
int cred_fscmp(const struct cred *a, const struct cred *b);
int set_cred_ucounts(struct cred *new_cred);
void cred_init(void);

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void groups_sort(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
bool may_setgroups(void);
long __do_sys_getgroups(int gidsetsize, gid_t __user *grouplist);
long __do_sys_setgroups(int gidsetsize, gid_t __user *grouplist);
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
	refcount_inc(&gi->usage);
	return gi;
}

static inline void put_group_info(struct group_info *gi)
{
	if (refcount_dec_and_test(&gi->usage))
		groups_free(gi);
}

static inline struct cred *get_new_cred_many(struct cred *cred, int nr)
{
	atomic_long_add(nr, &cred->usage);
	return cred;
}

static inline struct cred *get_new_cred(struct cred *cred) { return get_new_cred_many(cred, 1); }

/* Taking a reference for publication: the set may now be seen by RCU
 * readers, so its release must wait for them. */
static inline const struct cred *get_cred_many(const struct cred *cred, int nr)
{
	struct cred *nonconst = (struct cred *)cred;

	if (!cred)
		return cred;
	nonconst->non_rcu = 0;
	return get_new_cred_many(nonconst, nr);
}

static inline const struct cred *get_cred(const struct cred *cred) { return get_cred_many(cred, 1); }

static inline void put_cred_many(const struct cred *cred, int nr)
{
	struct cred *c = (struct cred *)cred;

	if (c && atomic_long_sub_and_test(nr, &c->usage))
		__put_cred(c);
}

static inline void put_cred(const struct cred *cred) { put_cred_many(cred, 1); }

#define current_cred() (current->cred)
#define current_real_cred() (current->real_cred)
#define current_user_ns() (current_cred()->user_ns)
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_suid() (current_cred()->suid)
#define current_sgid() (current_cred()->sgid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
#define current_user() (current_cred()->user)
#define current_ucounts() (current_cred()->ucounts)

/* Another task's objective set; the caller is inside an RCU read section. */
#define __task_cred(task) rcu_dereference((task)->real_cred)
#define task_uid(task) (__task_cred(task)->uid)
#define task_euid(task) (__task_cred(task)->euid)
