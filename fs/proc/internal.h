/* The proc file system's private records: entries, their openers, the
 * inode, and the operations shared between its files. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/capability.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/list.h>
#include <korvu/proc_fs.h>
#include <korvu/rbtree.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/rwlock.h>
#include <korvu/signal_types.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct completion;
struct ctl_table;
struct ctl_table_header;
struct delayed_call;
struct dir_context;
struct kernel_cpustat;
struct fs_context;
struct mm_struct;
struct kstat;
struct mm_struct;
struct mnt_idmap;
struct path;
struct pid;
struct pid_namespace;
struct proc_ns_operations;
struct task_struct;

#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO)

/* proc_dir_entry.flags: the creator's choice, then what registration
 * derives from the entry's proc_ops. */
enum {
	PROC_ENTRY_proc_read_iter = 1U << 1,
	PROC_ENTRY_proc_compat_ioctl = 1U << 2,
	PROC_ENTRY_proc_lseek = 1U << 3,
};

/* One node of the entry tree. Freed when refcnt reaches zero. */
struct proc_dir_entry {
	/* Operations running through the entry; driven negative for ever
	 * once removal starts. */
	atomic_t in_use;
	refcount_t refcnt;
	struct list_head pde_openers; /* openers needing a release call */
	spinlock_t pde_unload_lock;   /* guards pde_openers and the closing handshake */
	struct completion *pde_unload_completion;
	const struct inode_operations *proc_iops;
	union {
		const struct proc_ops *proc_ops;
		const struct file_operations *proc_dir_ops;
	};
	const struct dentry_operations *proc_dops;
	union {
		const struct seq_operations *seq_ops;
		int (*single_show)(struct seq_file *, void *);
	};
	proc_write_t write;
	void *data;
	unsigned int state_size;
	unsigned int low_ino;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct proc_dir_entry *parent;
	struct rb_root subdir;
	struct rb_node subdir_node;
	char *name;
	umode_t mode;
	u8 flags;
	u8 namelen;
	char inline_name[];
};

/* Entries are 192-byte objects: names of up to 15 characters live inline. */
#define SIZEOF_PDE 192
#define SIZEOF_PDE_INLINE_NAME (SIZEOF_PDE - sizeof(struct proc_dir_entry))
static_assert(SIZEOF_PDE_INLINE_NAME >= 16, "an entry keeps 15-character names inline");

static inline bool pde_is_permanent(const struct proc_dir_entry *pde)
{
	return pde->flags & PROC_ENTRY_PERMANENT;
}

/* Entries that are never removed: opens skip the removal guard. */
static inline void pde_make_permanent(struct proc_dir_entry *pde)
{
	if (pde)
		pde->flags |= PROC_ENTRY_PERMANENT;
}

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
	refcount_inc(&pde->refcnt);
	return pde;
}

/* An open file of an entry whose owner asked for a release call. */
struct pde_opener {
	struct list_head lh;
	struct file *file;
	bool closing;
	struct completion *c;
};

union proc_op {
	int (*proc_get_link)(struct dentry *, struct path *, struct task_struct *);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
	int hvkid;
};

struct proc_inode {
	struct pid *pid;
	unsigned int fd;
	union proc_op op;
	struct proc_dir_entry *pde;
	struct ctl_table_header *sysctl;
	const struct ctl_table *sysctl_entry;
	struct hlist_node sibling_inodes;
	const struct proc_ns_operations *ns_ops;
	struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return container_of(inode, struct proc_inode, vfs_inode);
}

static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }

extern "C" {

/* Guards every subdir tree, every parent link and directories' nlink. */
extern rwlock_t proc_subdir_lock;

extern const struct inode_operations proc_dir_inode_operations;
extern const struct inode_operations proc_file_inode_operations;
extern const struct inode_operations proc_link_inode_operations;
extern const struct file_operations proc_dir_operations;
extern const struct dentry_operations proc_misc_dentry_ops;
extern const struct dentry_operations proc_net_dentry_ops;
extern const struct super_operations proc_sops;
extern const struct file_operations proc_reg_file_ops;
extern const struct file_operations proc_reg_file_ops_compat;
extern const struct file_operations proc_iter_file_ops;
extern const struct file_operations proc_iter_file_ops_compat;

/* Entries. */
int proc_match(const char *name, struct proc_dir_entry *de, unsigned int len);
struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name, umode_t mode,
				     unsigned int nlink);
struct proc_dir_entry *proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp);
/* A regular file entry under *parent, not yet registered. */
struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode, struct proc_dir_entry **parent, void *data);
void pde_put(struct proc_dir_entry *pde);
void pde_free(struct proc_dir_entry *pde);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de);
int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		 unsigned int query_flags);
int proc_notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
unsigned int name_to_int(const struct qstr *qstr);
int proc_misc_d_revalidate(struct dentry *dentry, unsigned int flags);
int proc_misc_d_delete(const struct dentry *dentry);
int proc_net_d_revalidate(struct dentry *dentry, unsigned int flags);

/* Inodes and the guarded file operations. */
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_entry_rundown(struct proc_dir_entry *de);
unsigned long pde_get_unmapped_area(struct proc_dir_entry *pde, struct file *file, unsigned long orig_addr,
				    unsigned long len, unsigned long pgoff, unsigned long flags);
const char *proc_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
struct inode *proc_alloc_inode(struct super_block *sb);
void proc_free_inode(struct inode *inode);
void proc_evict_inode(struct inode *inode);
void proc_invalidate_siblings_dcache(struct hlist_head *inodes, spinlock_t *lock);
void proc_init_kmemcache(void);

/* /proc/sys. */
int proc_sys_init(void);
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head);
/* Applies one command-line word "sysctl.a.b=v" (or an alias); *arg is the
 * private proc mount, made on first use. */
int process_sysctl_arg(char *param, char *val, const char *unused, void *arg);

/* Makes /proc/tty and its files; with the /proc root. */
void proc_tty_init(void);

/* Idle and I/O-wait time of a CPU in ns (stat.cpp): the tick-less
 * accounting's when it runs for an online CPU, else the tick's count. */
u64 get_idle_time(struct kernel_cpustat *kcs, int cpu);
u64 get_iowait_time(struct kernel_cpustat *kcs, int cpu);

/* The files of a process or thread directory (array.cpp, task_mmu.cpp).
 * Each show writes the whole file; the caller holds a reference to task. */
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
/* stat of the thread (whole 0) or the whole group (whole 1); 0, or the
 * error of a wait broken by a fatal signal. */
int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task,
		 int whole);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
extern const struct file_operations proc_tid_children_operations;
/* The "ns" directory of a process or thread. */
extern const struct file_operations proc_ns_dir_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape);
void render_cap_t(struct seq_file *m, const char *header, kernel_cap_t *a);
void task_mem(struct seq_file *m, struct mm_struct *mm);
unsigned long task_vsize(struct mm_struct *mm);
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
			 unsigned long *resident);

} // extern "C"

/* Creates the entry cache; part of proc_init_kmemcache. */
void proc_init_entry_cache(void);

/* Mount options of one proc superblock. */
enum proc_hidepid {
	HIDEPID_OFF = 0,
	HIDEPID_NO_ACCESS = 1,
	HIDEPID_INVISIBLE = 2,
	HIDEPID_NOT_PTRACEABLE = 4,
};

enum proc_pidonly {
	PROC_PIDONLY_OFF = 0,
	PROC_PIDONLY_ON = 1,
};

/* One per superblock; freed after a grace period because lockless path
 * walks read it. The option fields are plain values: a remount changes
 * them in place. */
struct proc_fs_info {
	struct pid_namespace *pid_ns;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
	enum proc_hidepid hide_pid;
	enum proc_pidonly pidonly;
	struct rcu_head rcu;
};

static inline struct proc_fs_info *proc_sb_info(const struct super_block *sb)
{
	return (struct proc_fs_info *)sb->s_fs_info;
}

static inline struct pid_namespace *proc_pid_ns(const struct super_block *sb) { return proc_sb_info(sb)->pid_ns; }

/* The process-only view of a mount hides the entry tree. */
static inline bool proc_pid_only(const struct super_block *sb)
{
	return proc_sb_info(sb) && proc_sb_info(sb)->pidonly == PROC_PIDONLY_ON;
}

/* One row of a per-process directory table. */
struct pid_entry {
	const char *name;
	unsigned int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

/* Cursor of the walk over a namespace's processes. */
struct tgid_iter {
	unsigned int tgid;
	struct task_struct *task;
};

/* What an fd or fdinfo entry is made from. */
struct fd_data {
	fmode_t mode;
	unsigned int fd;
};

static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }

extern "C" struct task_struct *get_proc_task(const struct inode *inode);

/* Pins a task for the length of a scope. */
class TaskRef {
public:
	explicit TaskRef(struct task_struct *task) : task_(task) {}
	~TaskRef()
	{
		if (task_)
			put_task_struct(task_);
	}
	TaskRef(const TaskRef &) = delete;
	TaskRef &operator=(const TaskRef &) = delete;
	struct task_struct *get() const { return task_; }
	explicit operator bool() const { return task_ != nullptr; }

private:
	struct task_struct *task_;
};


/* Instantiates one entry of a per-process directory. */
typedef struct dentry *instantiate_t(struct dentry *, struct task_struct *, const void *);

extern "C" {

/* The mount and the root. */
extern struct file_system_type proc_fs_type;
extern const struct inode_operations proc_root_inode_operations;
extern const struct file_operations proc_root_operations;
extern unsigned int self_inum;
extern unsigned int thread_self_inum;
int proc_init_fs_context(struct fs_context *fc);
int proc_show_options(struct seq_file *seq, struct dentry *root);
struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_root_readdir(struct file *file, struct dir_context *ctx);
int proc_root_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags);
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);
void proc_self_init(void);
void proc_thread_self_init(void);

/* Process and thread directories. */
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct inode_operations proc_def_inode_operations;
extern const struct dentry_operations pid_dentry_operations;
extern const struct file_operations proc_tgid_base_operations;
extern u8 nlink_tgid;
extern u8 nlink_tid;
void set_proc_pid_nlink(void);
struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter);
struct dentry *proc_pid_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr);
struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr);
struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *p,
				  const struct pid_entry *end);
int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
			unsigned int nents);
struct dentry *proc_pident_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
		     instantiate_t instantiate, struct task_struct *task, const void *ptr);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
void pid_update_inode(struct task_struct *task, struct inode *inode);
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags);
int proc_nochmod_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int proc_pid_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int proc_tid_comm_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task, enum proc_hidepid hide_pid_min);
void proc_pid_evict_inode(struct proc_inode *ei);
int proc_pid_readlink(struct dentry *dentry, char __user *buffer, int buflen);

/* The memory access files. */
extern const struct file_operations proc_pid_cmdline_ops;
extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_auxv_operations;
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_map_files_operations;
extern const struct inode_operations proc_map_files_inode_operations;
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
/* Seeks to any 64-bit position, as mem and pagemap index by address. */
loff_t mem_lseek(struct file *file, loff_t offset, int orig);
int mem_release(struct inode *inode, struct file *file);
/* The range a map_files name stands for; 0 or -EINVAL. */
int dname_to_vma_addr(const char *name, unsigned long *start, unsigned long *end);

/* The descriptor directories. */
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
int proc_fd_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);

/* Status and statistics files, the children list and the namespace
 * directory. */
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
extern const struct file_operations proc_tid_children_operations;
extern const struct file_operations proc_ns_dir_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;

/* The mount tables of a process. */
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

/* The network directory. */
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
int proc_net_init(void);

/* Memory maps, page maps and their reset. */
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_pid_numa_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_pid_smaps_rollup_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_pagemap_operations;

/* The small control and information files of a process. */
typedef int proc_show_t(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
proc_show_t proc_pid_personality, proc_pid_limits, proc_pid_syscall, proc_pid_wchan, proc_pid_stack,
	proc_pid_schedstat, proc_oom_score, proc_tgid_io_accounting, proc_tid_io_accounting, proc_pid_patch_state,
	proc_pid_ksm_merging_pages, proc_pid_ksm_stat, proc_pid_arch_status;
extern const struct file_operations proc_pid_sched_operations;
extern const struct file_operations proc_pid_sched_autogroup_operations;
extern const struct file_operations proc_timens_offsets_operations;
extern const struct file_operations proc_pid_set_comm_operations;
extern const struct file_operations proc_pid_attr_operations;
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;
extern const struct file_operations proc_loginuid_operations;
extern const struct file_operations proc_sessionid_operations;
extern const struct file_operations proc_coredump_filter_operations;
extern const struct file_operations proc_uid_map_operations;
extern const struct file_operations proc_gid_map_operations;
extern const struct file_operations proc_projid_map_operations;
extern const struct file_operations proc_setgroups_operations;
int proc_id_map_open(struct inode *inode, struct file *file, const struct seq_operations *seq_ops);
int proc_id_map_release(struct inode *inode, struct file *file);
int proc_uid_map_open(struct inode *inode, struct file *file);
int proc_gid_map_open(struct inode *inode, struct file *file);
int proc_projid_map_open(struct inode *inode, struct file *file);
int proc_setgroups_open(struct inode *inode, struct file *file);
int proc_setgroups_release(struct inode *inode, struct file *file);
/* The ioctl of pagemap: PAGEMAP_SCAN. */
long do_pagemap_cmd(struct file *file, unsigned int cmd, unsigned long arg);
extern const struct file_operations proc_timers_operations;
extern const struct file_operations proc_pid_set_timerslack_ns_operations;

} // extern "C"

/* A process's "task" directory and a thread's own directory. */
extern "C" {
extern const struct inode_operations proc_task_inode_operations;
extern const struct file_operations proc_task_operations;
extern const struct inode_operations proc_tid_base_inode_operations;
extern const struct file_operations proc_tid_base_operations;
}
