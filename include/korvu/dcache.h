/* Directory entries: the name cache.
 *
 * One dentry for every name looked up recently: positive (bound to an
 * inode), negative (the name does not exist) or anonymous (roots and
 * disconnected aliases). Lookups under RCU take no lock and write nothing
 * shared; d_seq and rename_lock prove what they read.
 *
 * Lock order: rename_lock (write) outermost, then an inode's i_lock, then
 * a parent's d_lock before a child's, with the hash-bucket bit locks, the
 * in-lookup bucket lock and s_roots' lock innermost. */
#pragma once

#include <korvu/list.h>
#include <korvu/list_bl.h>
#include <korvu/lockref.h>
#include <korvu/rcupdate.h>
#include <korvu/seqlock.h>
#include <korvu/spinlock.h>
#include <korvu/stringhash.h>
#include <korvu/types.h>

struct ctl_table;

struct inode;
struct super_block;
struct path;
struct vfsmount;
struct file;
struct shrink_control;
struct list_lru_one;
struct wait_queue_head;

struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};

#define QSTR_INIT(n, l) {{{.hash = 0, .len = l}}, (const unsigned char *)(n)}
#define QSTR_LEN(n, l) (struct qstr) QSTR_INIT(n, l)

/* Names up to 39 bytes live in the dentry itself. */
#define DNAME_INLINE_LEN 40

struct dentry {
	u32 d_flags;
	/* Bumped around every change of name, parent, inode/type or hash
	 * membership; writers hold d_lock. */
	seqcount_t d_seq;
	/* Membership of a dentry_hashtable bucket, or of s_roots for an
	 * anonymous root; unhashed when the back pointer is null. */
	struct hlist_bl_node d_hash;
	/* The root is its own parent. */
	struct dentry *d_parent;
	struct qstr d_name;
	struct inode *d_inode;
	unsigned char d_iname[DNAME_INLINE_LEN];
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;
	void *d_fsdata;
	/* d_lock and the reference count in one word. */
	struct lockref d_lockref;
	union {
		struct list_head d_lru;
		/* Only while D_PAR_LOOKUP: the looking-up task's queue. */
		struct wait_queue_head *d_wait;
	};
	struct hlist_node d_sib;
	struct hlist_head d_children;
	union {
		struct hlist_node d_alias;
		struct hlist_bl_node d_in_lookup_hash;
		struct rcu_head d_rcu;
	} d_u;
};

#define d_lock d_lockref.lock

enum d_walk_ret {
	D_WALK_CONTINUE = 0,
	D_WALK_QUIT = 1,
	D_WALK_NORETRY = 2,
	D_WALK_SKIP = 3,
};

struct dentry_operations {
	int (*d_revalidate)(struct dentry *, unsigned int);
	int (*d_weak_revalidate)(struct dentry *, unsigned int);
	int (*d_hash)(const struct dentry *, struct qstr *);
	int (*d_compare)(const struct dentry *, unsigned int, const char *, const struct qstr *);
	int (*d_delete)(const struct dentry *);
	int (*d_init)(struct dentry *);
	void (*d_release)(struct dentry *);
	void (*d_prune)(struct dentry *);
	void (*d_iput)(struct dentry *, struct inode *);
	char *(*d_dname)(struct dentry *, char *, int);
	struct vfsmount *(*d_automount)(struct path *);
	int (*d_manage)(const struct path *, bool);
	struct dentry *(*d_real)(struct dentry *, int type);
};

/* What a stacking file system's d_real is asked for: the dentry that holds
 * the file's data, or the one that holds its metadata. */
#define D_REAL_DATA 0
#define D_REAL_METADATA 1

/* d_flags */
#define D_OP_HASH 0x1u
#define D_OP_COMPARE 0x2u
#define D_OP_REVALIDATE 0x4u
#define D_OP_DELETE 0x8u
#define D_OP_PRUNE 0x10u
#define D_DISCONNECTED 0x20u
#define D_REFERENCED 0x40u
#define D_DONTCACHE 0x80u
#define D_CANT_MOUNT 0x100u
#define D_GENOCIDE 0x200u
#define D_SHRINK_LIST 0x400u
#define D_OP_WEAK_REVALIDATE 0x800u
#define D_NFSFS_RENAMED 0x1000u
#define D_PARENT_WATCHED 0x4000u
#define D_KILLED 0x8000u
#define D_MOUNTED 0x10000u
#define D_NEED_AUTOMOUNT 0x20000u
#define D_MANAGE_TRANSIT 0x40000u
#define D_MANAGED_DENTRY (D_MOUNTED | D_NEED_AUTOMOUNT | D_MANAGE_TRANSIT)
#define D_LRU_LIST 0x80000u
#define D_ENTRY_TYPE 0x700000u
#define D_MISS_TYPE 0x000000u
#define D_DIRECTORY_TYPE 0x200000u
#define D_AUTODIR_TYPE 0x300000u
#define D_REGULAR_TYPE 0x400000u
#define D_SPECIAL_TYPE 0x500000u
#define D_SYMLINK_TYPE 0x600000u
#define D_NOKEY_NAME 0x2000000u
#define D_OP_REAL 0x4000000u
#define D_PAR_LOOKUP 0x10000000u
#define D_CURSOR 0x20000000u
#define D_NORCU 0x40000000u

/* The same bits under the names the walk and mount code use. */
#define DCACHE_OP_HASH D_OP_HASH
#define DCACHE_OP_COMPARE D_OP_COMPARE
#define DCACHE_OP_REVALIDATE D_OP_REVALIDATE
#define DCACHE_OP_DELETE D_OP_DELETE
#define DCACHE_OP_PRUNE D_OP_PRUNE
#define DCACHE_DISCONNECTED D_DISCONNECTED
#define DCACHE_REFERENCED D_REFERENCED
#define DCACHE_DONTCACHE D_DONTCACHE
#define DCACHE_CANT_MOUNT D_CANT_MOUNT
#define DCACHE_GENOCIDE D_GENOCIDE
#define DCACHE_SHRINK_LIST D_SHRINK_LIST
#define DCACHE_OP_WEAK_REVALIDATE D_OP_WEAK_REVALIDATE
#define DCACHE_NFSFS_RENAMED D_NFSFS_RENAMED
#define DCACHE_DENTRY_KILLED D_KILLED
#define DCACHE_MOUNTED D_MOUNTED
#define DCACHE_NEED_AUTOMOUNT D_NEED_AUTOMOUNT
#define DCACHE_MANAGE_TRANSIT D_MANAGE_TRANSIT
#define DCACHE_MANAGED_DENTRY D_MANAGED_DENTRY
#define DCACHE_LRU_LIST D_LRU_LIST
#define DCACHE_ENTRY_TYPE D_ENTRY_TYPE
#define DCACHE_MISS_TYPE D_MISS_TYPE
#define DCACHE_DIRECTORY_TYPE D_DIRECTORY_TYPE
#define DCACHE_AUTODIR_TYPE D_AUTODIR_TYPE
#define DCACHE_REGULAR_TYPE D_REGULAR_TYPE
#define DCACHE_SPECIAL_TYPE D_SPECIAL_TYPE
#define DCACHE_SYMLINK_TYPE D_SYMLINK_TYPE
#define DCACHE_PAR_LOOKUP D_PAR_LOOKUP
#define DCACHE_DENTRY_CURSOR D_CURSOR
#define DCACHE_NORCU D_NORCU

/* The stable copy of a name that take_dentry_name_snapshot gives. */
struct name_snapshot {
	struct qstr name;
	unsigned char inline_name[DNAME_INLINE_LEN];
};

/* The "dentry-state" record. */
struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;
	long want_pages;
	long nr_negative;
	long dummy;
};

extern seqlock_t rename_lock;
extern const struct qstr slash_name;

extern "C" {
/* The "dentry-state" sysctl under "fs". */
extern const struct ctl_table fs_dcache_sysctls[];
int proc_nr_dentry(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Allocation: a dentry with one reference, or NULL when memory runs out. */
struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc_cursor(struct dentry *parent);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
unsigned int d_flags_for_inode(struct inode *inode);

/* Lookup. */
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seqp);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name);

/* References. */
void dput(struct dentry *dentry);
void dput_to_list(struct dentry *dentry, struct list_head *list);
struct dentry *dget_parent(struct dentry *dentry);

/* LRU and shrinking. */
void d_lru_add(struct dentry *dentry);
void d_lru_del(struct dentry *dentry);
void d_shrink_del(struct dentry *dentry);
void d_prune_aliases(struct inode *inode);
void shrink_dentry_list(struct list_head *list);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_sb(struct super_block *sb);
long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
void shrink_dcache_for_umount(struct super_block *sb);

/* Hashing. */
void __d_drop(struct dentry *dentry);
void ___d_drop(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void __d_rehash(struct dentry *dentry);
void d_rehash(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_invalidate(struct dentry *dentry);

/* Tree walks and small queries. */
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *));
void d_genocide(struct dentry *parent);
void d_mark_dontcache(struct inode *inode);
int d_set_mounted(struct dentry *dentry);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
ino_t d_parent_ino(struct dentry *dentry);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
int path_has_submounts(const struct path *parent);
void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry);
void release_dentry_name_snapshot(struct name_snapshot *name);

/* Binding, splicing, moving and parallel lookup. */
void d_instantiate(struct dentry *dentry, struct inode *inode);
void __d_instantiate(struct dentry *dentry, struct inode *inode);
void d_instantiate_new(struct dentry *dentry, struct inode *inode);
struct dentry *d_make_root(struct inode *root_inode);
void d_add(struct dentry *dentry, struct inode *inode);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
struct dentry *d_find_alias_rcu(struct inode *inode);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
void d_mark_tmpfile(struct file *file, struct inode *inode);
void d_tmpfile(struct file *file, struct inode *inode);
void d_move(struct dentry *dentry, struct dentry *target);
void __d_move(struct dentry *dentry, struct dentry *target, bool exchange);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name,
				struct wait_queue_head *wq);
struct wait_queue_head *__d_lookup_unhash(struct dentry *dentry);
void __d_lookup_unhash_wake(struct dentry *dentry);

/* The d_dname of pseudo dentries without super-block operations. */
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);

/* Start-up. */
void vfs_caches_init_early(void);
void vfs_caches_init(void);
}

/* Path names, built backwards at the end of a caller's buffer. */
struct pt_regs;
struct prepend_buffer {
	char *buf;
	int len;
};

extern "C" {
/* NULL when path is not reachable from root. */
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
/* ERR_PTR(-EINVAL) when path is in no attached mount tree. */
char *d_absolute_path(const struct path *path, char *buf, int buflen);
/* From the root of the dentry's file system. */
char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen);
char *dentry_path(const struct dentry *dentry, char *buf, int buflen);
char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...) __printf(3, 4);
bool prepend_copy(void *dst, const void *src, int len);
bool prepend(struct prepend_buffer *p, const char *str, int namelen);
/* 0 reached root, 1 a namespace's root, 2 a detached tree's, 3 an
 * escaped dentry. */
int prepend_path(const struct path *path, const struct path *root, struct prepend_buffer *p);
/* getcwd(2): the length written with its NUL, or a negative error. */
long __do_sys_getcwd(char __user *buf, unsigned long size);
long __x64_sys_getcwd(const struct pt_regs *regs);
long __ia32_sys_getcwd(const struct pt_regs *regs);
}

static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }

static inline bool d_unhashed(const struct dentry *d) { return hlist_bl_unhashed(&d->d_hash); }
static inline bool d_unlinked(const struct dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
static inline bool d_mountpoint(const struct dentry *d) { return READ_ONCE(d->d_flags) & D_MOUNTED; }
static inline bool d_managed(const struct dentry *d) { return READ_ONCE(d->d_flags) & D_MANAGED_DENTRY; }
static inline bool d_in_lookup(const struct dentry *d) { return d->d_flags & D_PAR_LOOKUP; }
/* Ends an in-lookup state the caller did not end by adding the dentry. */
static inline void d_lookup_done(struct dentry *dentry)
{
	if (unlikely(d_in_lookup(dentry)))
		__d_lookup_unhash_wake(dentry);
}
static inline bool cant_mount(const struct dentry *d) { return d->d_flags & D_CANT_MOUNT; }

static inline unsigned int __d_entry_type(const struct dentry *d) { return READ_ONCE(d->d_flags) & D_ENTRY_TYPE; }
static inline bool d_is_miss(const struct dentry *d) { return __d_entry_type(d) == D_MISS_TYPE; }
static inline bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == D_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const struct dentry *d) { return __d_entry_type(d) == D_AUTODIR_TYPE; }
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == D_SYMLINK_TYPE; }
static inline bool d_is_reg(const struct dentry *d) { return __d_entry_type(d) == D_REGULAR_TYPE; }
static inline bool d_is_special(const struct dentry *d) { return __d_entry_type(d) == D_SPECIAL_TYPE; }
static inline bool d_is_file(const struct dentry *d) { return d_is_reg(d) || d_is_special(d); }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline bool d_flags_negative(unsigned int flags) { return (flags & D_ENTRY_TYPE) == D_MISS_TYPE; }
static inline bool d_really_is_negative(const struct dentry *d) { return d->d_inode == nullptr; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode != nullptr; }

static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
static inline struct inode *d_inode_rcu(const struct dentry *d) { return READ_ONCE(d->d_inode); }
static inline struct inode *d_backing_inode(const struct dentry *d) { return d->d_inode; }

/* A reference on a dentry the caller already holds or has locked. */
static inline struct dentry *dget_dlock(struct dentry *d)
{
	d->d_lockref.count++;
	return d;
}

static inline struct dentry *dget(struct dentry *d)
{
	if (d)
		lockref_get(&d->d_lockref);
	return d;
}

static inline unsigned int d_count(const struct dentry *d) { return d->d_lockref.count; }

static inline void dont_mount(struct dentry *d)
{
	spin_lock(&d->d_lock);
	d->d_flags |= D_CANT_MOUNT;
	spin_unlock(&d->d_lock);
}
