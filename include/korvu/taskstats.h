/* Task statistics: the "TASKSTATS" generic netlink family that answers
 * for a live task or thread group and sends each exiting task's record to
 * the listeners registered for its processor, and the accounting that
 * fills the general part of a record. */
#pragma once

#include <korvu/types.h>

struct cgroupstats;
struct dentry;
struct genl_info;
struct sk_buff;
struct pid_namespace;
struct signal_struct;
struct task_struct;
struct taskstats;
struct user_namespace;

extern "C" {

/* Before the first fork: the group-record cache and the listener lists. */
void taskstats_init_early(void);
/* Every exiting task; group_dead for the last one of its thread group. */
void taskstats_exit(struct task_struct *tsk, int group_dead);
/* The group record of exited threads, freed with the signal structure. */
void taskstats_tgid_free(struct signal_struct *sig);
/* The family's requests: a task or group query or a listener change, and
 * a control group's task-state counts. */
int taskstats_user_cmd(struct sk_buff *skb, struct genl_info *info);
int cgroupstats_user_cmd(struct sk_buff *skb, struct genl_info *info);

/* The basic fields of a record: identity, times, flags (kernel/tsacct.cpp). */
void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
		   struct task_struct *tsk);
/* The memory integrals, peak sizes and I/O figures. */
void xacct_add_tsk(struct taskstats *stats, struct task_struct *p);
/* The memory integrals brought up to the task's CPU time: at exec and exit
 * (acct_update_integrals), after a tick's charge (acct_account_cputime). */
void acct_update_integrals(struct task_struct *tsk);
void acct_account_cputime(struct task_struct *tsk);
void acct_clear_integrals(struct task_struct *tsk);

/* Adds the task-state counts of the version-1 control-group directory
 * dentry to stats (kernel/cgroup/cgroup-v1.cpp). */
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry);

} // extern "C"
