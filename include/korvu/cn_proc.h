/* Process events reported to the connector's listeners. Each hook does
 * nothing while nobody listens. */
#pragma once

#include <uapi/korvu/cn_proc.h>

struct cn_msg;
struct netlink_skb_parms;
struct sk_buff;
struct sock;
struct task_struct;

/* ptrace_id of proc_ptrace_connector: the request that attached or
 * detached. */
#define PROC_PTRACE_ATTACH 16
#define PROC_PTRACE_DETACH 17

extern "C" {
void proc_fork_connector(struct task_struct *task);
void proc_exec_connector(struct task_struct *task);
/* Reports an identity change of task; which_id is PROC_EVENT_UID or
 * PROC_EVENT_GID. */
void proc_id_connector(struct task_struct *task, int which_id);
void proc_sid_connector(struct task_struct *task);
void proc_ptrace_connector(struct task_struct *task, int ptrace_id);
void proc_comm_connector(struct task_struct *task);
void proc_coredump_connector(struct task_struct *task);
void proc_exit_connector(struct task_struct *task);
/* The subscription callback of the connector's process-event client. */
void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp);
/* Whether the listener dsk skips the event described by data. */
int cn_filter(struct sock *dsk, struct sk_buff *skb, void *data);
}
