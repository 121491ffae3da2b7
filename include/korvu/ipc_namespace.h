/* IPC namespaces: each holds its own System V identifier sets and limits
 * and its own POSIX message-queue file system. Tasks reach theirs through
 * nsproxy->ipc_ns. */
#pragma once

#include <korvu/ipc.h>
#include <korvu/llist.h>
#include <korvu/ns_common.h>
#include <korvu/percpu_counter.h>
#include <korvu/rwsem.h>
#include <korvu/idr.h>
#include <korvu/rhashtable.h>
#include <korvu/sysctl.h>
#include <korvu/types.h>

struct user_namespace;
struct ucounts;
struct vfsmount;

/* One object kind's identifiers in one namespace. */
struct ipc_ids {
	int in_use;
	unsigned short seq;
	/* Written by every create, remove and IPC_SET; read by the info
	 * commands and /proc; taken before any object lock. */
	struct rw_semaphore rwsem;
	struct idr ipcs_idr;
	int max_idx;
	int last_idx;
	/* The identifier the next creation takes (-1: any). */
	int next_id;
	struct rhashtable key_ht;
};

#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

/* The defaults of a new namespace. */
#define SEMMSL 32000
#define SEMMNS (SEMMNI * SEMMSL)
#define SEMOPM 500
#define SEMMNI 32000
#define MSGMAX 8192
#define MSGMNB 16384
#define MSGMNI 32000
#define SHMMAX (ULONG_MAX - (1UL << 24))
#define SHMALL (ULONG_MAX - (1UL << 24))
#define SHMMNI 4096
#define DFLT_QUEUESMAX 256
#define DFLT_MSG 10
#define DFLT_MSGMAX 10
#define DFLT_MSGSIZE 8192
#define DFLT_MSGSIZEMAX 8192
#define HARD_MSGMAX 65536
#define HARD_MSGSIZEMAX (16 * 1024 * 1024)
#define MIN_MSGMAX 1
#define MIN_MSGSIZEMAX 128

struct ipc_namespace {
	struct ipc_ids ids[3];

	/* semmsl, semmns, semopm, semmni. */
	int sem_ctls[4];
	int used_sems;

	unsigned int msg_ctlmax;
	unsigned int msg_ctlmnb;
	unsigned int msg_ctlmni;
	struct percpu_counter percpu_msg_bytes;
	struct percpu_counter percpu_msg_hdrs;

	size_t shm_ctlmax;
	size_t shm_ctlall;
	unsigned long shm_tot;
	int shm_ctlmni;
	int shm_rmid_forced;

	/* The POSIX message-queue file system of the namespace and its
	 * limits; mq_queues_count under mq_lock. */
	struct vfsmount *mq_mnt;
	unsigned int mq_queues_count;
	unsigned int mq_queues_max;
	unsigned int mq_msg_max;
	unsigned int mq_msgsize_max;
	unsigned int mq_msg_default;
	unsigned int mq_msgsize_default;

	struct ctl_table_set mq_set;
	struct ctl_table_header *mq_sysctls;
	struct ctl_table_set ipc_set;
	struct ctl_table_header *ipc_sysctls;

	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct llist_node mnt_llist;
	struct ns_common ns;
};

extern "C" {
extern struct ipc_namespace init_ipc_ns;
extern const struct proc_ns_operations ipcns_operations;

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns, struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);

/* The POSIX message-queue side of a namespace. */
int mq_init_ns(struct ipc_namespace *ns);
void mq_clear_sbinfo(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);
bool setup_mq_sysctls(struct ipc_namespace *ns);
void retire_mq_sysctls(struct ipc_namespace *ns);
}

static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	if (ns)
		refcount_inc(&ns->ns.count);
	return ns;
}

static inline struct ipc_namespace *get_ipc_ns_not_zero(struct ipc_namespace *ns)
{
	if (ns && refcount_inc_not_zero(&ns->ns.count))
		return ns;
	return nullptr;
}
