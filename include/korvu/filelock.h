/* File locks and leases: POSIX byte-range locks (owned by a process's
 * file table or, for OFD locks, by an open file), whole-file flock locks,
 * leases and delegations, and what an inode or a closing file gives up. */
#pragma once

#include <korvu/list.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>
#include <korvu/wait.h>

struct file;
struct files_struct;
struct flock;
struct inode;
struct seq_file;

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

#define FL_POSIX 0x1
#define FL_FLOCK 0x2
#define FL_DELEG 0x4
#define FL_ACCESS 0x8	/* only test for a conflict */
#define FL_EXISTS 0x10	/* unlocking nothing is -ENOENT */
#define FL_LEASE 0x20
#define FL_CLOSE 0x40	/* unlock because the file is being closed */
#define FL_SLEEP 0x80	/* queue a conflicting request */
#define FL_DOWNGRADE_PENDING 0x100
#define FL_UNLOCK_PENDING 0x200
#define FL_OFDLCK 0x400 /* POSIX lock owned by an open file */
#define FL_LAYOUT 0x800
#define FL_RECLAIM 0x1000

typedef void *fl_owner_t;

/* The head of every lock record. */
struct file_lock_core {
	struct file_lock_core *flc_blocker; /* what this request waits on; cleared last, with release */
	struct list_head flc_list;	    /* in a context list or a disposal list */
	struct hlist_node flc_link;	    /* in file_lock_list while applied, blocked_hash while waiting */
	struct list_head flc_blocked_requests;
	struct list_head flc_blocked_member;
	fl_owner_t flc_owner;
	unsigned int flc_flags;
	unsigned char flc_type;
	pid_t flc_pid;
	int flc_link_cpu;
	wait_queue_head_t flc_wait;
	struct file *flc_file;
};

struct file_lock;

struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *, struct file_lock *);
	void (*fl_release_private)(struct file_lock *);
};

struct module;
struct lock_manager_operations {
	struct module *lm_mod_owner;
	fl_owner_t (*lm_get_owner)(fl_owner_t);
	void (*lm_put_owner)(fl_owner_t);
	void (*lm_notify)(struct file_lock *);
	int (*lm_grant)(struct file_lock *, int);
	bool (*lm_lock_expirable)(struct file_lock *);
	void (*lm_expire_lock)(void);
};

struct file_lock {
	struct file_lock_core c;
	loff_t fl_start;
	loff_t fl_end; /* inclusive; OFFSET_MAX: to any end of file */
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		unsigned char fl_private[32]; /* a network file system's lock manager's */
	} fl_u;
};

struct fasync_struct;
struct file_lease;
struct notifier_block;
struct timespec64;

/* How a lease's holder is told of a break and how its lease changes. */
struct lease_manager_operations {
	bool (*lm_break)(struct file_lease *); /* true: remove the lease at once */
	int (*lm_change)(struct file_lease *, int, struct list_head *);
	void (*lm_setup)(struct file_lease *, void **);
	bool (*lm_breaker_owns_lease)(struct file_lease *);
};

/* A lease or delegation, on its inode's flc_lease list. */
struct file_lease {
	struct file_lock_core c;
	struct fasync_struct *fl_fasync; /* whom a break signals */
	unsigned long fl_break_time;	 /* jiffies when an unlock-pending lease goes by force; 0: never */
	unsigned long fl_downgrade_time; /* jiffies when a downgrade-pending lease is made a read lease */
	const struct lease_manager_operations *fl_lmops;
};

/* Per inode, created on its first lock and freed with it. */
struct file_lock_context {
	spinlock_t flc_lock; /* guards the three lists */
	struct list_head flc_flock;
	struct list_head flc_posix;
	struct list_head flc_lease;
};

extern "C" {
struct file_lock_context *locks_get_lock_context(struct inode *inode, int type);
void locks_free_lock_context(struct inode *inode);
struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *new_fl, struct file_lock *fl);
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_dispose_list(struct list_head *dispose);
void locks_insert_lock_ctx(struct file_lock_core *fl, struct list_head *before);
void locks_unlink_lock_ctx(struct file_lock_core *fl);
void locks_delete_lock_ctx(struct file_lock_core *fl, struct list_head *dispose);
bool posix_locks_conflict(struct file_lock_core *caller, struct file_lock_core *sys);
bool flock_locks_conflict(struct file_lock_core *caller, struct file_lock_core *sys);
void __locks_insert_block(struct file_lock_core *blocker, struct file_lock_core *waiter,
			  bool (*conflict)(struct file_lock_core *, struct file_lock_core *));
void __locks_wake_up_blocks(struct file_lock_core *blocker);
int locks_delete_block(struct file_lock *waiter);
void locks_move_blocks(struct file_lock *new_fl, struct file_lock *fl);
bool posix_locks_deadlock(struct file_lock *caller, struct file_lock *block_fl);

int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock);
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
void posix_test_lock(struct file *filp, struct file_lock *fl);
int flock_lock_inode(struct inode *inode, struct file_lock *request);
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
bool vfs_inode_has_locks(struct inode *inode);
bool locks_owner_has_blockers(struct file_lock_context *flctx, fl_owner_t owner);

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlease(unsigned int fd, struct file *filp, int arg);
int fcntl_getlease(struct file *filp);
void locks_remove_posix(struct file *filp, fl_owner_t owner);
/* The flock lock held through filp, dropped at its final close. */
void locks_remove_flock(struct file *filp, struct file_lock_context *ctx);
void locks_remove_file(struct file *filp);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
int break_deleg_wait(struct inode **delegated_inode);
int vfs_setlease(struct file *filp, int arg, struct file_lease **lease, void **priv);
int kernel_setlease(struct file *filp, int arg, struct file_lease **lease, void **priv);
int generic_setlease(struct file *filp, int arg, struct file_lease **flp, void **priv);
int lease_modify(struct file_lease *fl, int arg, struct list_head *dispose);
void time_out_leases(struct inode *inode, struct list_head *dispose);
void lease_get_mtime(struct inode *inode, struct timespec64 *time);
int lease_register_notifier(struct notifier_block *nb);
void lease_unregister_notifier(struct notifier_block *nb);
bool leases_conflict(struct file_lock_core *lc, struct file_lock_core *bc);

struct pt_regs;
long __x64_sys_flock(const struct pt_regs *regs);
long __ia32_sys_flock(const struct pt_regs *regs);

/* The record caches and the per-CPU lists, once at start-up. */
int filelock_init(void);

/* One /proc/locks line. */
void lock_get_status(struct seq_file *f, struct file_lock_core *flc, loff_t id, const char *pfx, int repeat);
/* The lock lines of a file's fdinfo. */
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);
}
