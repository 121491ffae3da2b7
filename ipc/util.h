/* The common core of the System V IPC kinds: identifier sets, the get
 * algorithm, permission tests and the /proc/sysvipc framework, shared by
 * ipc/sem, ipc/msg and ipc/shm, and the calls each kind and the namespace
 * code make on the others.
 *
 * Objects are found under RCU, locked by their own spin lock and tested
 * for removal once locked; an identifier set's rwsem comes before any
 * object lock. Memory is freed by the kind's RCU callback after the last
 * reference. */
#pragma once

#include <korvu/ipc.h>
#include <korvu/ipc_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <uapi/korvu/ipc.h>

struct seq_file;
struct pid_namespace;

/* The permission classes of an object's mode. */
#define S_IRWXUGO 0777
#define S_IRUGO 0444
#define S_IWUGO 0222
#define S_IXUGO 0111

#define ipcmni_seq_shift() ipc_mni_shift
#define IPCMNI_IDX_MASK ((1 << ipc_mni_shift) - 1)
/* Sequence numbers stay below this, so that identifiers stay positive. */
#define ipcid_seq_max() (INT_MAX >> ipc_mni_shift)

/* What the get algorithm takes: the key, the caller's flag word, and the
 * kind's size argument. */
struct ipc_params {
	key_t key;
	int flg;
	union {
		size_t size; /* shared memory */
		int nsems;   /* semaphores */
	} u;
};

/* A kind's part of the get algorithm. */
struct ipc_ops {
	int (*getnew)(struct ipc_namespace *ns, struct ipc_params *params);
	int (*associate)(struct kern_ipc_perm *perm, int flg);
	int (*more_checks)(struct kern_ipc_perm *perm, struct ipc_params *params);
};

extern "C" {
/* Identifier sets. */
void ipc_init_ids(struct ipc_ids *ids);
int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params);
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *newp, int limit);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp);
void ipc_set_key_private(struct ipc_ids *ids, struct kern_ipc_perm *ipcp);
struct kern_ipc_perm *ipc_obtain_object_idr(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id);
int ipc_get_maxidx(struct ipc_ids *ids);
void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *));

/* Permissions and the user block. */
int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag);
struct kern_ipc_perm *ipcctl_obtain_check(struct ipc_namespace *ns, struct ipc_ids *ids, int id, int cmd,
					  struct ipc64_perm *perm, int extra_perm);
int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out);
void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out);

/* References across sleeps. */
bool ipc_rcu_getref(struct kern_ipc_perm *ptr);
void ipc_rcu_putref(struct kern_ipc_perm *ptr, void (*func)(struct rcu_head *head));

/* /proc/sysvipc. */
void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *, void *));
struct pid_namespace *ipc_seq_pid_ns(struct seq_file *s);
struct user_namespace *ipc_seq_user_ns(struct seq_file *s);

/* The kinds: namespaces and their destroy functions (their start-up is
 * in ipc_init.h). */
void sem_init_ns(struct ipc_namespace *ns);
int msg_init_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void sem_exit_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);

/* The namespace's System V sysctl files; the owner of a namespace's
 * sysctl files (its root, the global root where unmapped), and the one
 * class of a file's mode that applies to the caller, granted to all
 * three classes. */
void ipc_ns_root_ids(struct ipc_namespace *ns, kuid_t *uid, kgid_t *gid);
int ipc_ns_sysctl_mode(struct ipc_namespace *ns, int mode);
bool setup_ipc_sysctls(struct ipc_namespace *ns);
void retire_ipc_sysctls(struct ipc_namespace *ns);

/* The native operations the 32-bit entries share. */
struct sembuf;
struct __kernel_timespec;
long ksys_semget(key_t key, int nsems, int semflg);
long ksys_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops,
		     const struct __kernel_timespec __user *timeout);
long ksys_msgget(key_t key, int msgflg);
long ksys_shmget(key_t key, size_t size, int shmflg);

/* The message kind's send and receive, shared with the 32-bit entries:
 * the fill function writes the type and text in the caller's layout. */
struct msg_msg;
long do_msgsnd(int msqid, long mtype, void __user *mtext, size_t msgsz, int msgflg);
long do_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg,
	       long (*msg_handler)(void __user *, struct msg_msg *, size_t));

/* The POSIX queues' global lock: the queue count, the resource charge,
 * the file system's namespace pointer. */
extern spinlock_t mq_lock;

/* The shared-memory kind's orphan clean-up ("shm_rmid_forced"). */
void shm_destroy_orphaned(struct ipc_namespace *ns);
}

static inline int ipcid_to_idx(int id) { return id & IPCMNI_IDX_MASK; }
static inline int ipcid_to_seqx(int id) { return id >> ipcmni_seq_shift(); }
static inline int ipc_buildid(int idx, unsigned long seq) { return (int)((seq << ipcmni_seq_shift()) + idx); }

static inline int ipc_checkid(struct kern_ipc_perm *ipcp, int id)
{
	return ipcid_to_seqx(id) != (int)ipcp->seq;
}

/* A last-sender or last-receiver record: the new pid referenced, the old
 * one dropped. */
static inline void ipc_update_pid(struct pid **pos, struct pid *pid)
{
	struct pid *old = *pos;

	if (old != pid) {
		*pos = get_pid(pid);
		put_pid(old);
	}
}

static inline void ipc_lock_object(struct kern_ipc_perm *perm) { spin_lock(&perm->lock); }
static inline void ipc_unlock_object(struct kern_ipc_perm *perm) { spin_unlock(&perm->lock); }
static inline void ipc_assert_locked_object(struct kern_ipc_perm *perm) { assert_spin_locked(&perm->lock); }

static inline void ipc_unlock(struct kern_ipc_perm *perm)
{
	ipc_unlock_object(perm);
	rcu_read_unlock();
}

/* Not removed since the caller found it. Caller holds the object lock. */
static inline bool ipc_valid_object(struct kern_ipc_perm *perm) { return !perm->deleted; }

/* The caller's namespace. */
#define current_ipc_ns() (current->nsproxy->ipc_ns)
