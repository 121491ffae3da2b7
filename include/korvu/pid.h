/* Process identifiers: reference-counted records that carry one number in
 * each PID namespace from the task's own up to the initial one. Tasks
 * point at records, never at bare numbers; a number is produced for a
 * given namespace when it is reported. */
#pragma once

#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>
#include <korvu/wait.h>

typedef int pid_t;

struct dentry;
struct file;
struct pid_namespace;
struct task_struct;

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_TGID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

struct upid {
	int nr;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned int level;
	spinlock_t lock; /* guards inodes */
	struct dentry *stashed;
	u64 ino;
	struct hlist_head tasks[PIDTYPE_MAX];
	struct hlist_head inodes;
	wait_queue_head_t wait_pidfd;
	struct rcu_head rcu;
	struct upid numbers[];
};

#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT (4 * 1024 * 1024)
#define RESERVED_PIDS 300

extern "C" {
extern struct pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;
extern spinlock_t pidmap_lock;

struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void delayed_put_pid(struct rcu_head *rhp);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void exchange_tids(struct task_struct *left, struct task_struct *right);
void transfer_pid(struct task_struct *old, struct task_struct *new_task, enum pid_type type);
void disable_pid_allocation(struct pid_namespace *ns);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct pid *find_get_pid(int nr);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t vnr);
struct task_struct *find_get_task_by_vpid(pid_t nr);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
void pid_idr_init(void);

/* Process descriptors: a close-on-exec descriptor number reserved and its
 * file made (not installed); the number or an error. pidfd_prepare wants
 * a pid in use (as thread, with the thread flag, else as process). */
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
/* The pid of descriptor fd with a reference and its file's flags. */
struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);
/* The leader of the process of a pidfd, with a reference. */
struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags);
}

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}

/* Whether some task uses pid as the kind given. */
static inline bool pid_has_task(struct pid *pid, enum pid_type type) { return !hlist_empty(&pid->tasks[type]); }

/* The number in the initial namespace. */
static inline pid_t pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }

static inline pid_t task_pid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
static inline pid_t task_tgid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_TGID, nullptr); }
static inline pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}
