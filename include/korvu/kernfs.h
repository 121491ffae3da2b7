/* kernfs: the in-memory tree of directories, attribute files and symbolic
 * links under sysfs and the other kernel-object file systems.
 *
 * A node is reachable by lookups only while it is active. Every owner
 * callback (show, store, mmap, ...) runs with an active reference held, so
 * removal deactivates a node and then waits for the running callbacks to
 * drain; after kernfs_remove() returns the owner may free its data.
 *
 * Locks: the per-root kernfs_rwsem guards the shape of the tree, the flags
 * and deactivation; kernfs_iattr_rwsem (inside it) guards iattr contents,
 * subdirs and rev; kernfs_rename_lock (global, interrupt-safe) guards
 * parent, name and ns for readers that hold no semaphore. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/idr.h>
#include <korvu/list.h>
#include <korvu/lockdep_types.h>
#include <korvu/mutex.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <korvu/wait.h>

struct dentry;
struct file;
struct fs_context;
struct iattr;
struct inode;
struct kernfs_iattrs;
struct kernfs_open_file;
struct kernfs_open_node;
struct kernfs_root;
struct poll_table_struct;
struct seq_file;
struct super_block;
struct vm_area_struct;
struct vm_operations_struct;

enum kernfs_node_type {
	KERNFS_DIR = 0x1,
	KERNFS_FILE = 0x2,
	KERNFS_LINK = 0x4,
};

#define KERNFS_TYPE_MASK 0x000f

enum kernfs_node_flag {
	KERNFS_ACTIVATED = 0x0010,
	KERNFS_NS = 0x0020,
	KERNFS_HAS_SEQ_SHOW = 0x0040,
	KERNFS_HAS_MMAP = 0x0080,
	KERNFS_LOCKDEP = 0x0100,
	KERNFS_HIDDEN = 0x0200,
	KERNFS_SUICIDAL = 0x0400,
	KERNFS_SUICIDED = 0x0800,
	KERNFS_EMPTY_DIR = 0x1000,
	KERNFS_HAS_RELEASE = 0x2000,
	KERNFS_REMOVING = 0x4000,
};

enum kernfs_root_flag {
	/* New nodes stay invisible until the owner calls kernfs_activate. */
	KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
	/* Opening needs a matching permission bit and callback, even for
	 * a privileged opener. */
	KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
	KERNFS_ROOT_SUPPORT_EXPORTOP = 0x0004,
	KERNFS_ROOT_SUPPORT_USER_XATTR = 0x0008,
};

/* Active count of a node with no users that is not active. */
#define KN_DEACTIVATED_BIAS (-2147483647)

/* Directory positions: 0 and 1 are "." and "..", this one the end. */
#define KERNFS_DIR_POS_END 2147483647

struct kernfs_elem_dir {
	unsigned long subdirs;	   /* child directories */
	struct rb_root children;   /* ordered by (hash, ns, name) */
	struct kernfs_root *root;  /* the hierarchy this directory is in */
	unsigned long rev;	   /* bumped when a child is linked or unlinked */
};

struct kernfs_elem_symlink {
	struct kernfs_node *target_kn; /* referenced by the link */
};

struct kernfs_elem_attr {
	const struct kernfs_ops *ops;
	struct kernfs_open_node *open; /* RCU-published; open-file mutex */
	loff_t size;
	struct kernfs_node *notify_next; /* pending-notification list */
};

struct kernfs_node {
	atomic_t count;
	atomic_t active;
	/* NULL only for a hierarchy's root; changed by rename under the
	 * rename lock. */
	struct kernfs_node *parent;
	const char *name;
	struct rb_node rb; /* empty (self-linked) while not in a directory */
	const void *ns;
	unsigned int hash;
	unsigned short flags;
	umode_t mode;
	union {
		struct kernfs_elem_dir dir;
		struct kernfs_elem_symlink symlink;
		struct kernfs_elem_attr attr;
	};
	u64 id;
	void *priv;
	struct kernfs_iattrs *iattr;
	struct rcu_head rcu;
};

/* Owner callbacks for directory changes made from user space and for the
 * mount text; any may be NULL. */
struct kernfs_syscall_ops {
	int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
	int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
	int (*rmdir)(struct kernfs_node *kn);
	int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
	int (*show_path)(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_root *root);
};

struct kernfs_root {
	struct kernfs_node *kn;
	unsigned int flags;
	struct idr ino_idr; /* low 32 bits of ids -> nodes; kernfs_idr_lock */
	u32 last_id_lowbits;
	u32 id_highbits;
	struct kernfs_syscall_ops *syscall_ops;
	struct list_head supers; /* kernfs_super_info.node; kernfs_supers_rwsem */
	wait_queue_head_t deactivate_waitq;
	struct rw_semaphore kernfs_rwsem;
	struct rw_semaphore kernfs_iattr_rwsem;
	struct rw_semaphore kernfs_supers_rwsem;
	struct rcu_head rcu;
};

/* One per open file of an attribute node. */
struct kernfs_open_file {
	struct kernfs_node *kn; /* no reference: drained before the node goes */
	struct file *file;
	struct seq_file *seq_file;
	void *priv;
	struct mutex mutex;	     /* serialises the owner's callbacks */
	struct mutex prealloc_mutex; /* guards prealloc_buf */
	int event;
	struct list_head list; /* kernfs_open_node.files */
	char *prealloc_buf;
	size_t atomic_write_len;
	bool mmapped : 1;
	bool released : 1;
	const struct vm_operations_struct *vm_ops;
};

/* The owner's file operations of an attribute node. */
struct kernfs_ops {
	int (*open)(struct kernfs_open_file *of);
	void (*release)(struct kernfs_open_file *of);
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	/* 0: writes are cut to a page; else the largest write accepted. */
	size_t atomic_write_len;
	bool prealloc;
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	unsigned int (*poll)(struct kernfs_open_file *of, struct poll_table_struct *pt);
	int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
	loff_t (*llseek)(struct kernfs_open_file *of, loff_t offset, int whence);
};

/* Filled by the mounting file system before kernfs_get_tree. */
struct kernfs_fs_context {
	struct kernfs_root *root;
	void *ns_tag;	       /* taken over (and cleared) by a new superblock */
	unsigned long magic;
	bool new_sb_created;
};

/* File-handle type carrying a node's 64-bit id. */
#define FILEID_KERNFS 0xfe

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
	return (enum kernfs_node_type)(kn->flags & KERNFS_TYPE_MASK);
}

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn)
{
	return kn->flags & KERNFS_NS;
}

/* Tags a directory as holding namespace-tagged children; call before any
 * child is added. */
static inline void kernfs_enable_ns(struct kernfs_node *kn)
{
	kn->flags |= KERNFS_NS;
}

static inline ino_t kernfs_id_ino(u64 id) { return (ino_t)id; }
static inline u32 kernfs_id_gen(u64 id) { return (u32)(id >> 32); }
static inline ino_t kernfs_ino(const struct kernfs_node *kn) { return kernfs_id_ino(kn->id); }

extern "C" {
/* Node tree. */
unsigned int kernfs_name_hash(const char *name, const void *ns);
struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, struct kernfs_node *parent, const char *name,
				      umode_t mode, kuid_t uid, kgid_t gid, unsigned int flags);
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
				    kgid_t gid, unsigned int flags);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
int kernfs_add_one(struct kernfs_node *kn);
void kernfs_activate(struct kernfs_node *kn);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, void *priv, const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root);

void kernfs_remove(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(struct kernfs_node *kn);
void kernfs_show(struct kernfs_node *kn, bool show);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns);

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_find_and_get_node_by_id(struct kernfs_root *root, u64 id);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);

/* Names, paths and directories. */
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns);
int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);

/* Attribute files. */
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, loff_t size, const struct kernfs_ops *ops,
					 void *priv, const void *ns, struct lock_class_key *key);
void kernfs_notify(struct kernfs_node *kn);
unsigned int kernfs_generic_poll(struct kernfs_open_file *of, struct poll_table_struct *pt);
void kernfs_drain_open_files(struct kernfs_node *kn);
bool kernfs_should_drain_open_files(struct kernfs_node *kn);

/* Inodes, attributes and extended attributes. */
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
int kernfs_xattr_get(struct kernfs_node *kn, const char *name, void *value, size_t size);
int kernfs_xattr_set(struct kernfs_node *kn, const char *name, const void *value, size_t size, int flags);

/* Symbolic links. */
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target);

/* Mounting. */
int kernfs_get_tree(struct fs_context *fc);
void kernfs_free_fs_context(struct fs_context *fc);
void kernfs_kill_sb(struct super_block *sb);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
const void *kernfs_super_ns(struct super_block *sb);
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);

/* Start-up: the node and attribute caches and the open-file locks. */
void kernfs_init(void);
}

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
	return kernfs_find_and_get_ns(kn, name, nullptr);
}

static inline struct kernfs_node *kernfs_walk_and_get(struct kernfs_node *kn, const char *path)
{
	return kernfs_walk_and_get_ns(kn, path, nullptr);
}

static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name, umode_t mode,
						    void *priv)
{
	return kernfs_create_dir_ns(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, priv, nullptr);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
	return kernfs_remove_by_name_ns(parent, name, nullptr);
}

static inline int kernfs_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
	return kernfs_rename_ns(kn, new_parent, new_name, nullptr);
}
