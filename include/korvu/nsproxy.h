/* A task's set of namespaces, shared by every task that has the same set;
 * a change gives the task a new set. */
#pragma once

#include <korvu/refcount.h>
#include <korvu/types.h>

struct cred;
struct fs_struct;
struct ipc_namespace;
struct mnt_namespace;
struct net;
struct pid_namespace;
struct task_struct;
struct time_namespace;
struct cgroup_namespace;
struct uts_namespace;

struct nsproxy {
	refcount_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	/* The namespace new children are numbered in; a task's own is that
	 * of its PID. */
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct time_namespace *time_ns;
	struct time_namespace *time_ns_for_children;
	struct cgroup_namespace *cgroup_ns;
};

/* setns's working set: the record being built and what joining needs. */
struct nsset {
	unsigned int flags; /* the kinds being changed */
	struct nsproxy *nsproxy;
	struct fs_struct *fs; /* the caller's own, a private copy, or NULL */
	struct cred *cred;    /* a prepared copy when the user namespace changes */
};

extern "C" {
extern struct nsproxy init_nsproxy;

int copy_namespaces(u64 flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *tsk);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
void free_nsproxy(struct nsproxy *ns);
int unshare_nsproxy_namespaces(u64 unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs);
void nsproxy_cache_init(void);
int exec_task_namespaces(void);
void put_nsset(struct nsset *nsset);
long __do_sys_setns(int fd, int flags);
}

static inline void get_nsproxy(struct nsproxy *ns) { refcount_inc(&ns->count); }

static inline void put_nsproxy(struct nsproxy *ns)
{
	if (refcount_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
