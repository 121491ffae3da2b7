/* kernfs internals shared by the files of fs/kernfs. */
#pragma once

#include <korvu/fs.h>
#include <korvu/kernfs.h>
#include <korvu/rwlock.h>
#include <korvu/spinlock.h>
#include <korvu/time64.h>
#include <korvu/xattr.h>
#include <korvu/security.h>

struct delayed_call;
struct export_operations;
struct kstat;
struct kstatfs;
struct mnt_idmap;
struct path;
struct xattr_handler;

/* Ownership, times and extended attributes of a node; allocated on first
 * need and kept until the node is freed. */
struct kernfs_iattrs {
	kuid_t ia_uid;
	kgid_t ia_gid;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct simple_xattrs xattrs;
	atomic_t nr_user_xattrs;
	atomic_t user_xattr_size;
};

/* Limits of "user." extended attributes per node. */
#define KERNFS_MAX_USER_XATTRS 128
#define KERNFS_USER_XATTR_SIZE_LIMIT (128 << 10)

/* The private data of a kernfs superblock. */
struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node; /* kernfs_root.supers */
};

/* Per open file of a kernfs node: the node's open-file list and counters. */
struct kernfs_open_node {
	struct rcu_head rcu_head;
	atomic_t event;
	wait_queue_head_t poll;
	struct list_head files; /* kernfs_open_file.list, in open order */
	unsigned int nr_mmapped;
	unsigned int nr_to_release;
};

#define NR_KERNFS_LOCK_BITS 10
#define NR_KERNFS_LOCKS (1 << NR_KERNFS_LOCK_BITS)

/* The shared open-file mutexes, one chosen per node by address. */
struct kernfs_global_locks {
	struct mutex open_file_mutex[NR_KERNFS_LOCKS];
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return (struct kernfs_super_info *)sb->s_fs_info;
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
	return (struct kernfs_node *)d_inode(dentry)->i_private;
}

/* The hierarchy a node belongs to. */
static inline struct kernfs_root *kernfs_root_of(const struct kernfs_node *kn)
{
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}

static inline bool kernfs_active(const struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

static inline struct rw_semaphore *kernfs_rwsem_of(const struct kernfs_node *kn)
{
	return &kernfs_root_of(kn)->kernfs_rwsem;
}

extern "C" {
extern struct kmem_cache *kernfs_node_cache;
extern struct kmem_cache *kernfs_iattrs_cache;
extern rwlock_t kernfs_rename_lock;
extern struct kernfs_global_locks *kernfs_locks;
extern const struct super_operations kernfs_sops;
extern const struct xattr_handler *const kernfs_xattr_handlers[];
extern const struct export_operations kernfs_export_ops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct inode_operations kernfs_iops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct file_operations kernfs_dir_fops;
extern const struct file_operations kernfs_file_fops;
extern const struct dentry_operations kernfs_dops;

/* Tree internals. */
void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of);
bool kernfs_unlink_sibling(struct kernfs_node *kn);
int kernfs_link_sibling(struct kernfs_node *kn);

/* Inodes and attributes. */
int kernfs_iop_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int kernfs_iop_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		       u32 request_mask, unsigned int query_flags);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
void kernfs_evict_inode(struct inode *inode);
int kernfs_statfs(struct dentry *dentry, struct kstatfs *buf);
int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry);
int kernfs_sop_show_path(struct seq_file *sf, struct dentry *dentry);
const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
struct kernfs_iattrs *kernfs_iattrs_noalloc(struct kernfs_node *kn);
void kernfs_free_iattrs(struct kernfs_iattrs *attrs);

/* Directory operations. */
int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags);
}

/* Services of other subsystems that kernfs calls. */
extern "C" {
void kernfs_lock_init(void);
}

struct fid;
/* The export operations of kernfs mounts: file handles of nodes. */
extern "C" {
int kernfs_encode_fh(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
struct dentry *kernfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
struct dentry *kernfs_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
struct dentry *kernfs_get_parent_dentry(struct dentry *child);
}
