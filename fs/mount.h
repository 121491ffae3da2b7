/* Mount records inside the file-system core.
 *
 * Every mount is a struct mount with the public struct vfsmount embedded;
 * real_mount() converts back. A mount is attached to a parent through a
 * struct mountpoint (one per dentry with mounts on it) and found again
 * through the mount hash keyed by (parent, mountpoint dentry).
 *
 * Locks: namespace_sem (writer) serialises every change of a mount tree;
 * mount_lock (sequence lock) guards the hash, the parent/child links and
 * the propagation links, so that lock-free walkers can retry. Lock order:
 * the mountpoint directory's inode lock, namespace_sem, mount_lock. */
#pragma once

#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/llist.h>
#include <korvu/mount.h>
#include <korvu/ns_common.h>
#include <korvu/path.h>
#include <korvu/percpu.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rwsem.h>
#include <korvu/seqlock.h>
#include <korvu/wait.h>
#include <korvu/security.h>

struct fsnotify_mark_connector;
struct ucounts;
struct user_namespace;

struct mnt_namespace {
	struct ns_common ns;
	struct mount *root;
	struct rb_root mounts; /* by mnt_id_unique */
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	u64 seq; /* 0 for an anonymous namespace holding a detached tree */
	wait_queue_head_t poll;
	u64 event;
	unsigned int nr_mounts;
	unsigned int pending_mounts; /* reserved by a tree change in progress */
	struct rb_node mnt_ns_tree_node;
	refcount_t passive; /* keeps the record, not the mounts */
};

struct mnt_pcp {
	int mnt_count;
	int mnt_writers;
};

struct mountpoint {
	struct hlist_node m_hash;
	struct dentry *m_dentry; /* counted */
	struct hlist_head m_list; /* mounts attached here, via mnt_mp_list */
	int m_count;
};

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent; /* itself when not attached */
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	union {
		struct rb_node mnt_node; /* in mnt_ns->mounts; cleared when in none */
		struct rcu_head mnt_rcu;
		struct llist_node mnt_llist;
	};
	struct mnt_pcp __percpu *mnt_pcp;
	struct list_head mnt_mounts; /* children */
	struct list_head mnt_child;  /* in the parent's mnt_mounts */
	struct list_head mnt_instance; /* in the superblock's s_mounts */
	const char *mnt_devname;
	struct list_head mnt_list;
	struct list_head mnt_expire;
	struct list_head mnt_share;      /* ring of peers */
	struct list_head mnt_slave_list; /* slaves receiving from this mount */
	struct list_head mnt_slave;      /* in the master's mnt_slave_list */
	struct mount *mnt_master;
	struct mnt_namespace *mnt_ns;
	struct mountpoint *mnt_mp;
	union {
		struct hlist_node mnt_mp_list; /* in mnt_mp->m_list */
		struct hlist_node mnt_umount;
	};
	struct list_head mnt_umounting;
	struct fsnotify_mark_connector *mnt_fsnotify_marks;
	u32 mnt_fsnotify_mask;
	int mnt_id;
	u64 mnt_id_unique;
	int mnt_group_id;
	int mnt_expiry_mark;
	struct hlist_head mnt_pins;
	struct hlist_head mnt_stuck_children;
};

/* A long-term internal mount's mnt_ns: non-NULL keeps mntput lock-free and
 * the mount alive until kern_unmount, an error pointer keeps it out of
 * every namespace. */
#define MNT_NS_INTERNAL ((struct mnt_namespace *)ERR_PTR(-EINVAL))

/* Clone flags of clone_mnt and copy_tree. */
#define CL_EXPIRE 0x01
#define CL_SLAVE 0x02
#define CL_COPY_UNBINDABLE 0x04
#define CL_MAKE_SHARED 0x08
#define CL_PRIVATE 0x10
#define CL_SHARED_TO_SLAVE 0x20
#define CL_COPY_MNT_NS_FILE 0x40
#define CL_COPY_ALL (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

enum umount_tree_flags {
	UMOUNT_SYNC = 1,
	UMOUNT_PROPAGATE = 2,
	UMOUNT_CONNECTED = 4,
};

typedef unsigned int mnt_tree_flags_t;
#define MNT_TREE_MOVE 1U
#define MNT_TREE_BENEATH 2U

static inline struct mount *real_mount(struct vfsmount *mnt)
{
	return container_of(mnt, struct mount, mnt);
}

static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }

/* Whether path is the root of its mount. */
static inline bool path_mounted(const struct path *path) { return path->mnt->mnt_root == path->dentry; }

static inline bool is_mounted(struct vfsmount *mnt)
{
	/* Neither NULL nor MNT_NS_INTERNAL. */
	return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns);
}

static inline bool is_anon_ns(const struct mnt_namespace *ns) { return ns->seq == 0; }

static inline bool mnt_ns_attached(const struct mount *mnt) { return !RB_EMPTY_NODE(&mnt->mnt_node); }

static inline struct mount *next_peer(struct mount *p)
{
	return list_entry(p->mnt_share.next, struct mount, mnt_share);
}
static inline struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
static inline struct mount *last_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.prev, struct mount, mnt_slave);
}
static inline struct mount *next_slave(struct mount *p)
{
	return list_entry(p->mnt_slave.next, struct mount, mnt_slave);
}
static inline bool IS_MNT_SHARED(const struct mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const struct mount *m) { return m->mnt_master != nullptr; }
static inline bool IS_MNT_NEW(const struct mount *m) { return !m->mnt_ns || is_anon_ns(m->mnt_ns); }
static inline bool IS_MNT_UNBINDABLE(const struct mount *m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }
static inline bool IS_MNT_MARKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_MARKED; }
static inline bool IS_MNT_LOCKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_LOCKED; }
static inline void SET_MNT_MARK(struct mount *m) { m->mnt.mnt_flags |= MNT_MARKED; }
static inline void CLEAR_MNT_MARK(struct mount *m) { m->mnt.mnt_flags &= ~MNT_MARKED; }
static inline void set_mnt_shared(struct mount *m)
{
	m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	m->mnt.mnt_flags |= MNT_SHARED;
}
static inline bool peers(const struct mount *m1, const struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

extern "C" {
extern seqlock_t mount_lock;
}

/* Writers of the hash and the tree links: lock-free walkers retry. */
static inline void lock_mount_hash(void) { write_seqlock(&mount_lock); }
static inline void unlock_mount_hash(void) { write_sequnlock(&mount_lock); }
/* Updaters that lock-free walkers need not notice. */
static inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }

static inline void mnt_add_count(struct mount *mnt, int n)
{
	preempt_disable();
	this_cpu_add(mnt->mnt_pcp->mnt_count, n);
	preempt_enable();
}

/* Buckets of the two hashes; the caller holds mount_lock or RCU. */
struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry);
struct hlist_head *mp_hash(struct dentry *dentry);

int mnt_alloc_group_id(struct mount *mnt);
/* The record cache and the two hashes; the first call makes them. */
void mnt_init_caches(void);
/* Frees a record that was never attached or referenced elsewhere. */
void free_vfsmnt_now(struct mount *mnt);
/* Drops one use of mp, queueing its dentry on list at the last. */
void __put_mountpoint(struct mountpoint *mp, struct list_head *list);
/* Turns one mount read-only unless it has writers (-EBUSY). */
int mnt_make_readonly(struct mount *mnt);
void mnt_add_to_ns(struct mnt_namespace *ns, struct mount *mnt);
/* Takes mnt out of its namespace's tree onto list (through mnt_list). */
void move_from_ns(struct mount *mnt, struct list_head *list);
/* Advances the global event and wakes the namespace's pollers. */
void touch_mnt_namespace(struct mnt_namespace *ns);
/* True if mnt belongs to the caller's mount namespace. */
bool check_mnt(struct mount *mnt);

extern "C" {
extern struct rw_semaphore namespace_sem;
extern u64 event;

/* Records and references. */
struct mount *alloc_vfsmnt(const char *name);
void mntput_no_expire(struct mount *mnt);
int mnt_get_count(struct mount *mnt);
unsigned int mnt_get_writers(struct mount *mnt);
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
int __legitimize_mnt(struct vfsmount *bastard, unsigned seq);

/* Tree changes; the caller holds namespace_sem for writing unless noted. */
struct mountpoint *lookup_mountpoint(struct dentry *dentry);
struct mountpoint *get_mountpoint(struct dentry *dentry);
void put_mountpoint(struct mountpoint *mp);
struct mountpoint *do_lock_mount(struct path *path, bool beneath);
struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *where);
void namespace_lock(void);
void namespace_unlock(void);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt);
struct mountpoint *unhash_mnt(struct mount *mnt);
void commit_tree(struct mount *mnt);
int count_mounts(struct mnt_namespace *ns, struct mount *mnt);
int attach_recursive_mnt(struct mount *source_mnt, struct mount *top_mnt, struct mountpoint *dest_mp,
			 mnt_tree_flags_t flags);
int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp);
int do_add_mount(struct mount *newmnt, struct mountpoint *mp, const struct path *path, int mnt_flags);
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
struct mount *copy_tree(struct mount *src_root, struct dentry *dentry, int flag);
struct mount *__do_loopback(const struct path *old_path, int recurse);
void lock_mnt_tree(struct mount *mnt);
bool has_locked_children(struct mount *mnt, struct dentry *dentry);
void umount_tree(struct mount *mnt, enum umount_tree_flags how);
void __detach_mounts(struct dentry *dentry);
bool may_mount(void);
/* Unmounts the mount at path (which must be its root); consumes the
 * path's references. */
int path_umount(struct path *path, int flags);
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mount *skip_mnt_tree(struct mount *p);
/* Moves the mount at old_path onto new_path. */
int do_move_mount(struct path *old_path, struct path *new_path, bool beneath);
/* Binds old_path (recursively or not) onto path. */
int do_loopback(struct path *path, struct path *old_path, int recurse);
/* Mounts fc's tree on mountpoint with the given mount flags. */
int do_new_mount_fc(struct fs_context *fc, struct path *mountpoint, unsigned int mnt_flags);
int do_change_type(struct path *path, int ms_flags);

/* Propagation. */
int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);
void mnt_release_group_id(struct mount *mnt);
void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list);
bool propagation_would_overmount(const struct mount *from, const struct mount *to,
				 const struct mountpoint *mp);
int propagate_mount_busy(struct mount *mnt, int refcnt);
void propagate_mount_unlock(struct mount *mnt);
int propagate_umount(struct list_head *list);
int get_dominating_id(struct mount *mnt, const struct path *root);
struct mount *propagation_next(struct mount *m, struct mount *origin);


/* Namespaces. */
struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon);
void free_mnt_ns(struct mnt_namespace *ns);
void mnt_ns_release(struct mnt_namespace *ns);
void mnt_ns_tree_add(struct mnt_namespace *ns);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
/* The namespace with that sequence number, with a passive reference;
 * NULL if there is none. */
struct mnt_namespace *lookup_mnt_ns(u64 mnt_ns_id);
/* The next (or previous) namespace by sequence number that the caller
 * administers, with an active reference; -ENOENT at the end. */
struct mnt_namespace *__lookup_next_mnt_ns(struct mnt_namespace *mntns, bool previous);

bool __is_local_mountpoint(struct dentry *dentry);
}

/* Whether the mount's locked flags survive a change to mnt_flags. */
bool can_change_locked_flags(const struct mount *mnt, unsigned int mnt_flags);
/* The deprecation banner of the "mand" option, once per boot. */
void warn_mandlock(void);
/* A file of a mount namespace (copies of a tree leave such mounts out). */
bool is_mnt_ns_file(struct dentry *dentry);

/* Mount listing by unique ID, shared with the /proc mount tables. */
struct kstatmount;
struct mnt_id_req;
struct seq_file;

extern "C" {
/* The first mount of ns with an ID at or above mnt_id, or NULL; the
 * caller holds namespace_sem. */
struct mount *mnt_find_id_at(struct mnt_namespace *ns, u64 mnt_id);
/* The path of root inside its file system, escaped for the text tables. */
int show_path(struct seq_file *m, struct dentry *root);
int copy_mnt_id_req(const struct mnt_id_req __user *req, struct mnt_id_req *kreq);
/* The namespace a request names, with a passive reference. */
struct mnt_namespace *grab_requested_mnt_ns(const struct mnt_id_req *kreq);
/* The root paths are relative to; the caller holds namespace_sem. */
int grab_requested_root(struct mnt_namespace *ns, struct path *root);
int statmount_string(struct kstatmount *s, u64 flag);
}

/* The mount calls and what they share with the rest of the tree code. */
struct fs_struct;

/* Links mnt below parent at mp; the caller holds mount_lock. */
void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp, bool beneath);
/* Unlinks mnt from its parent and drops its mountpoint. */
void umount_mnt(struct mount *mnt);

extern "C" {
/* The caller's root, counted; under fs->lock. */
void get_fs_root(struct fs_struct *fs, struct path *root);
/* Exchanges the caller's root mount with new_root's, putting the old
 * root at put_old; both resolved. */
int path_pivot_root(struct path *new_root, struct path *put_old);

}
