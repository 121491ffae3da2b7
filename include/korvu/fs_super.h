/* Superblocks, their operations and the file-system type registry.
 *
 * A super_block is one mounted instance of a file system. It carries two
 * counts: s_count (passive, under sb_lock) keeps the memory, s_active
 * (atomic) keeps the file system alive; the last active reference shuts the
 * instance down through its type's kill_sb. Users that must not race with
 * mounting or shutdown wait for SB_BORN or SB_DYING in s_flags before taking
 * s_umount (super_lock). */
#pragma once

#include <korvu/atomic.h>
#include <korvu/kdev_t.h>
#include <korvu/list.h>
#include <korvu/list_bl.h>
#include <korvu/list_lru.h>
#include <korvu/mutex.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/quota.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct backing_dev_info;
struct block_device;
struct dentry;
struct fsnotify_sb_info;
struct dentry_operations;
struct dquot_operations;
struct export_operations;
struct file;
struct file_system_type;
struct work_struct;
struct fs_context;
struct fs_parameter_spec;
struct inode;
struct kstatfs;
struct module;
struct quotactl_ops;
struct seq_file;
struct shrink_control;
struct shrinker;
struct super_block;
struct user_namespace;
struct workqueue_struct;
struct writeback_control;
struct xattr_handler;

/* Type flags. */
#define FS_REQUIRES_DEV 1
#define FS_BINARY_MOUNTDATA 2
#define FS_HAS_SUBTYPE 4
#define FS_USERNS_MOUNT 8
#define FS_ALLOW_IDMAP 32 /* id-mapped mounts allowed */

/* Freeze levels; each has a per-CPU read-write semaphore in s_writers. */
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

struct file_system_type {
	const char *name;
	int fs_flags;
	int (*init_fs_context)(struct fs_context *fc);
	const struct fs_parameter_spec *parameters;
	struct dentry *(*mount)(struct file_system_type *fs_type, int flags, const char *dev_name,
				void *data);
	void (*kill_sb)(struct super_block *sb);
	struct module *owner;
	struct file_system_type *next;
	/* Instances of this type, under sb_lock. */
	struct hlist_head fs_supers;
	/* The lock classes of the type's super blocks and inodes: locks of
	 * one file system order apart from another's, and a directory's
	 * inode lock apart from other inodes' (a directory's is taken
	 * before a user-buffer fault, a mapped file's under the mapping
	 * lock). Only the test builds' lock checker uses them. */
	struct lock_class_key s_umount_key;
	struct lock_class_key s_vfs_rename_key;
	struct lock_class_key s_writers_key[SB_FREEZE_LEVELS];
	struct lock_class_key i_lock_key;
	struct lock_class_key i_mutex_key;
	struct lock_class_key invalidate_lock_key;
	struct lock_class_key i_mutex_dir_key;
};

/* s_flags */
#define SB_RDONLY 0x1UL
#define SB_SYNCHRONOUS 0x10UL
#define SB_MANDLOCK 0x40UL
#define SB_DIRSYNC 0x80UL
#define SB_SILENT 0x8000UL
#define SB_POSIXACL 0x10000UL
#define SB_DEAD 0x200000UL
#define SB_I_VERSION 0x800000UL
#define SB_DYING 0x1000000UL
#define SB_LAZYTIME 0x2000000UL
#define SB_SUBMOUNT 0x4000000UL
#define SB_FORCE 0x8000000UL
#define SB_NOSEC 0x10000000UL
#define SB_BORN 0x20000000UL
#define SB_ACTIVE 0x40000000UL
#define SB_NOUSER 0x80000000UL

/* The flags a reconfiguration may change. */
#define SB_RMT_MASK (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME)

/* s_iflags */
#define SB_I_CGROUPWB 0x00000001UL /* cgroup-aware write-back */
#define SB_I_NOEXEC 0x00000002UL
#define SB_I_NODEV 0x00000004UL
#define SB_I_STABLE_WRITES 0x00000008UL
#define SB_I_USERNS_VISIBLE 0x00000010UL
#define SB_I_SKIP_SYNC 0x00000100UL /* sync(2) leaves the file system alone */
#define SB_I_PERSB_BDI 0x00000200UL
#define SB_I_TS_EXPIRY_WARNED 0x00000400UL
#define SB_I_RETIRED 0x00000800UL
#define SB_I_NOUMASK 0x00001000UL
#define SB_I_NOIDMAP 0x00002000UL /* id-mapped mounts turned off */

struct sb_writers {
	unsigned short frozen;
	int freeze_kcount;
	int freeze_ucount;
	struct percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

enum freeze_holder {
	FREEZE_HOLDER_KERNEL = 1U << 0,
	FREEZE_HOLDER_USERSPACE = 1U << 1,
	FREEZE_MAY_NEST = 1U << 2,
};

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *inode);
	void (*free_inode)(struct inode *inode);
	void (*dirty_inode)(struct inode *inode, int flags);
	int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
	int (*drop_inode)(struct inode *inode);
	void (*evict_inode)(struct inode *inode);
	void (*put_super)(struct super_block *sb);
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_super)(struct super_block *sb, enum freeze_holder who);
	int (*freeze_fs)(struct super_block *sb);
	int (*thaw_super)(struct super_block *sb, enum freeze_holder who);
	int (*unfreeze_fs)(struct super_block *sb);
	int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
	int (*remount_fs)(struct super_block *sb, int *flags, char *data);
	void (*umount_begin)(struct super_block *sb);
	int (*show_options)(struct seq_file *m, struct dentry *root);
	int (*show_devname)(struct seq_file *m, struct dentry *root);
	int (*show_path)(struct seq_file *m, struct dentry *root);
	int (*show_stats)(struct seq_file *m, struct dentry *root);
	ssize_t (*quota_read)(struct super_block *sb, int type, char *data, size_t len, loff_t off);
	ssize_t (*quota_write)(struct super_block *sb, int type, const char *data, size_t len,
			       loff_t off);
	struct dquot **(*get_dquots)(struct inode *inode);
	long (*nr_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	long (*free_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	void (*shutdown)(struct super_block *sb);
};

struct super_block {
	/* On super_blocks, in creation order, under sb_lock. */
	struct list_head s_list;
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct dquot_operations *dq_op;
	const struct quotactl_ops *s_qcop;
	const struct export_operations *s_export_op;
	unsigned long s_flags;
	unsigned long s_iflags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rw_semaphore s_umount;
	/* Passive references, under sb_lock. */
	int s_count;
	atomic_t s_active;
	void *s_security;
	const struct xattr_handler *const *s_xattr;
	const void *s_cop;
	void *s_master_keys;
	const void *s_vop;
	void *s_encoding;
	u16 s_encoding_flags;
	struct hlist_bl_head s_roots;
	struct list_head s_mounts;
	struct block_device *s_bdev;
	struct file *s_bdev_file;
	struct backing_dev_info *s_bdi;
	void *s_mtd;
	/* On the type's fs_supers, under sb_lock. */
	struct hlist_node s_instances;
	unsigned int s_quota_types;
	/* Disk quota state, under dq_state_lock and dqio_sem (fs/quota). */
	struct quota_info s_dquot;
	struct sb_writers s_writers;
	void *s_fs_info;
	u32 s_time_gran;
	s64 s_time_min;
	s64 s_time_max;
	u32 s_fsnotify_mask;
	struct fsnotify_sb_info *s_fsnotify_info;
	char s_id[32];
	u8 s_uuid[16];
	u8 s_uuid_len;
	char s_sysfs_name[37];
	unsigned int s_max_links;
	struct mutex s_vfs_rename_mutex;
	const char *s_subtype;
	const struct dentry_operations *s_d_op;
	struct shrinker *s_shrink;
	atomic_long_t s_remove_count;
	int s_readonly_remount;
	u32 s_wb_err;
	struct workqueue_struct *s_dio_done_wq;
	struct hlist_head s_pins;
	struct user_namespace *s_user_ns;
	/* Unused dentries and inodes, per node and memory cgroup; the
	 * shrinker s_shrink trims both. */
	struct list_lru s_dentry_lru;
	struct list_lru s_inode_lru;
	struct rcu_head rcu;
	struct work_struct destroy_work;
	struct mutex s_sync_lock;
	int s_stack_depth;
	spinlock_t s_inode_list_lock;
	struct list_head s_inodes;
	spinlock_t s_inode_wblist_lock;
	struct list_head s_inodes_wb;
};

/* Flags of __iterate_supers. */
#define SUPER_ITER_EXCL 1
#define SUPER_ITER_UNLOCKED 2
#define SUPER_ITER_REVERSE 4

/* Flags of get_tree_bdev_flags. */
#define GET_TREE_BDEV_QUIET_LOOKUP 1

extern "C" {
extern struct list_head super_blocks;
extern spinlock_t sb_lock;

/* File-system type registry. */
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
void get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int list_bdev_fs_names(char *buf, size_t size);
long __do_sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
int filesystems_proc_show(struct seq_file *m, void *v);

/* Superblock search, references and teardown. */
struct super_block *sget_fc(struct fs_context *fc,
			    int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *));
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data);
struct super_block *sget_dev(struct fs_context *fc, dev_t dev);
int test_keyed_super(struct super_block *sb, struct fs_context *fc);
int test_single_super(struct super_block *sb, struct fs_context *fc);
int super_s_dev_test(struct super_block *sb, struct fs_context *fc);
int super_s_dev_set(struct super_block *sb, struct fs_context *fc);
int test_bdev_super(struct super_block *sb, void *data);
int set_bdev_super(struct super_block *sb, void *data);
bool super_lock(struct super_block *sb, bool excl);
void super_unlock(struct super_block *sb, bool excl);
bool super_trylock_shared(struct super_block *sb);
void put_super(struct super_block *sb);
void __put_super(struct super_block *sb);
void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void kill_block_super(struct super_block *sb);
void retire_super(struct super_block *sb);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void __iterate_supers(void (*f)(struct super_block *, void *), void *arg, int flags);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *),
			 void *arg);
struct super_block *user_get_super(dev_t dev, bool excl);
void drop_super(struct super_block *sb);
void drop_super_exclusive(struct super_block *sb);
__printf(2, 3) int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...);
int super_setup_bdi(struct super_block *sb);
int sb_init_dio_done_wq(struct super_block *sb);
bool mount_capable(struct fs_context *fc);
extern int sysctl_vfs_cache_pressure;

/* Tree-getting helpers and anonymous device numbers. */
int vfs_get_tree(struct fs_context *fc);
int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *));
int get_tree_bdev_flags(struct fs_context *fc,
			int (*fill_super)(struct super_block *, struct fs_context *), unsigned int flags);
int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *));
int get_tree_single(struct fs_context *fc,
		    int (*fill_super)(struct super_block *, struct fs_context *));
int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *),
		   void *key);
int setup_bdev_super(struct super_block *sb, int sb_flags, struct fs_context *fc);
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name,
			  void *data, int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int));
int reconfigure_single(struct super_block *s, int flags, void *data);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int set_anon_super(struct super_block *s, void *data);
int set_anon_super_fc(struct super_block *s, struct fs_context *fc);
}
extern "C" void sb_start_write(struct super_block *sb);
extern "C" void sb_end_write(struct super_block *sb);
extern "C" void sb_start_pagefault(struct super_block *sb);
extern "C" void sb_end_pagefault(struct super_block *sb);
/* The file system's own internal writers (the last freeze level). */
extern "C" void sb_start_intwrite(struct super_block *sb);
extern "C" bool sb_start_intwrite_trylock(struct super_block *sb);
extern "C" void sb_end_intwrite(struct super_block *sb);

/* Services of neighbouring subsystems that shutdown and the tree-getting
 * helpers call. */
extern "C" {
int reconfigure_super(struct fs_context *fc);
/* Writes the whole file system and waits; the caller holds s_umount. */
int sync_filesystem(struct super_block *sb);
/* The body of sync(2). */
void ksys_sync(void);
/* Schedules a sync of everything; callable from atomic context. */
void emergency_sync(void);
/* The work of an emergency sync; frees its work item. */
void do_sync_work(struct work_struct *work);
/* iterate_supers callbacks of the syncs; sync_fs_one_sb's arg points to
 * the int wait. */
void sync_inodes_one_sb(struct super_block *sb, void *arg);
void sync_fs_one_sb(struct super_block *sb, void *arg);
void cgroup_writeback_umount(struct super_block *sb);
bool sb_start_write_trylock(struct super_block *sb);
/* Freezing a super block against writers, and thawing it: 0 or an error. */
int freeze_super(struct super_block *sb, enum freeze_holder who);
int thaw_super(struct super_block *sb, enum freeze_holder who);
/* thaw_super with s_umount held exclusively; always releases it. */
int thaw_super_locked(struct super_block *sb, enum freeze_holder who);
/* The block layer's callbacks for the device under a super block. */
void fs_bdev_mark_dead(struct block_device *bdev, bool surprise);
void fs_bdev_sync(struct block_device *bdev);
int fs_bdev_freeze(struct block_device *bdev);
int fs_bdev_thaw(struct block_device *bdev);
/* Emergency actions (SysRq): every block-backed file system read-only;
 * every freeze undone. Callable from any context. */
void emergency_remount(void);
void emergency_thaw_all(void);
}
