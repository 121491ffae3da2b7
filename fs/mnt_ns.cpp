// Mount namespaces: creation, copying for new tasks, release, entering
// one through its namespace file, and questions about paths relative to
// a namespace's root.
//
// ns.count counts active users (namespace proxies, openers of the
// namespace file): the last one unmounts the whole tree. passive keeps
// the record itself for lookups by sequence number. Anonymous namespaces
// (seq 0) hold detached trees and never enter mnt_ns_tree.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/init.h>
#include <korvu/mnt_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/proc_ns.h>
#include <korvu/rwlock.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>
#include <korvu/user_namespace.h>

#include "mount.h"

extern "C" {

// Manages the life of mount namespaces from allocation to teardown. alloc_mnt_ns makes an empty
// record, copy_mnt_ns fills it with a clone of the caller's tree and only then enters it in the
// tree that lookups search by sequence number. put_mnt_ns runs the other way: it unmounts, unlists
// and finally drops the record's own passive reference. The proc operations pin a task's namespace
// and switch a task into one, and the remaining functions answer reachability questions by
// following mounts up to their parents or across a namespace.
unsigned int sysctl_mount_max = 100000;

/* The initial namespace takes 2; anonymous ones keep 0. */
static atomic64_t mnt_ns_seq = ATOMIC64_INIT(1);
/* Every fully set-up namespace that is not anonymous, by seq. */
static struct rb_root mnt_ns_tree = RB_ROOT;
static DEFINE_RWLOCK(mnt_ns_tree_lock);

} // extern "C"

bool check_mnt(struct mount *mnt) { return mnt->mnt_ns == current->nsproxy->mnt_ns; }

static struct ucounts *inc_mnt_namespaces(struct user_namespace *ns)
{
	return inc_ucount(ns, current_euid(), UCOUNT_MNT_NAMESPACES);
}

static void dec_mnt_namespaces(struct ucounts *ucounts)
{
	dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
}

static inline struct mnt_namespace *to_mnt_ns(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

static inline void get_mnt_ns(struct mnt_namespace *ns) { refcount_inc(&ns->ns.count); }

/* The path of the namespace's topmost root: its root mount's root, and
 * then whatever is mounted on it, one level at a time. Counted. */
static void mnt_ns_topmost_root(struct mnt_namespace *ns, struct path *path)
{
	path->mnt = mntget(&ns->root->mnt);
	path->dentry = dget(ns->root->mnt.mnt_root);
	for (;;) {
		struct vfsmount *mounted = lookup_mnt(path);

		if (!mounted)
			break;
		// The old pair is released only after lookup_mnt has used it. The reference on the mount
		// it returned passes into path, so no extra mntget is needed.
		path_put(path);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
	}
}

extern "C" {

void mnt_ns_tree_add(struct mnt_namespace *ns)
{
	struct rb_node **link = &mnt_ns_tree.rb_node, *parent = nullptr;

	write_lock(&mnt_ns_tree_lock);
	while (*link) {
		parent = *link;
		// Smaller sequence numbers go left, the order that lookup_mnt_ns descends by and
		// __lookup_next_mnt_ns steps through.
		if (ns->seq < rb_entry(parent, struct mnt_namespace, mnt_ns_tree_node)->seq)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node(&ns->mnt_ns_tree_node, parent, link);
	rb_insert_color(&ns->mnt_ns_tree_node, &mnt_ns_tree);
	write_unlock(&mnt_ns_tree_lock);
}

struct mnt_namespace *lookup_mnt_ns(u64 mnt_ns_id)
{
	struct mnt_namespace *found = nullptr;
	struct rb_node *node;

	read_lock(&mnt_ns_tree_lock);
	node = mnt_ns_tree.rb_node;
	while (node) {
		struct mnt_namespace *ns = rb_entry(node, struct mnt_namespace, mnt_ns_tree_node);

		if (mnt_ns_id < ns->seq) {
			node = node->rb_left;
		} else if (mnt_ns_id > ns->seq) {
			node = node->rb_right;
		} else {
			// A plain increment is enough under the read lock: free_mnt_ns erases the node under
			// the write lock before it drops its own passive reference, so a namespace found here
			// still has one. The caller gives it back with mnt_ns_release.
			refcount_inc(&ns->passive);
			found = ns;
			break;
		}
	}
	read_unlock(&mnt_ns_tree_lock);
	return found;
}

struct mnt_namespace *__lookup_next_mnt_ns(struct mnt_namespace *mntns, bool previous)
{
	struct mnt_namespace *found = (struct mnt_namespace *)ERR_PTR(-ENOENT);
	struct rb_node *node;

	read_lock(&mnt_ns_tree_lock);
	// A namespace already taken out of the tree, or never added, has no neighbours to step to, so
	// the answer is -ENOENT.
	if (RB_EMPTY_NODE(&mntns->mnt_ns_tree_node))
		goto out;
	node = &mntns->mnt_ns_tree_node;
	for (;;) {
		struct mnt_namespace *ns;

		// With sequence numbers 2, 5 and 9, starting at 5 gives 9, or 2 when previous is set.
		// Namespaces the caller may not administer, or that are dying, are stepped over.
		node = previous ? rb_prev(node) : rb_next(node);
		if (!node)
			break;
		ns = rb_entry(node, struct mnt_namespace, mnt_ns_tree_node);
		if (!ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN))
			continue;
		/* A namespace whose last user is gone is being torn down. */
		if (!refcount_inc_not_zero(&ns->ns.count))
			continue;
		found = ns;
		break;
	}
out:
	read_unlock(&mnt_ns_tree_lock);
	return found;
}

void mnt_ns_release(struct mnt_namespace *ns)
{
	if (ns && refcount_dec_and_test(&ns->passive)) {
		// The user namespace stays pinned as long as the record does, since a holder of only a
		// passive reference may still look at it. A null ns is accepted.
		put_user_ns(ns->user_ns);
		kfree(ns);
	}
}

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon)
{
	struct mnt_namespace *new_ns;
	struct ucounts *ucounts;
	int ret;

	// The charge is made against the caller's limit before anything is allocated, so each later
	// failure must return it with dec_mnt_namespaces.
	ucounts = inc_mnt_namespaces(user_ns);
	if (!ucounts)
		return (struct mnt_namespace *)ERR_PTR(-ENOSPC);

	new_ns = (struct mnt_namespace *)kzalloc(sizeof(*new_ns), GFP_KERNEL_ACCOUNT);
	if (!new_ns) {
		dec_mnt_namespaces(ucounts);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	if (!anon) {
		ret = proc_alloc_inum(&new_ns->ns.inum);
		if (ret) {
			// Plain kfree is right here, because the reference on user_ns has not been taken yet.
			kfree(new_ns);
			dec_mnt_namespaces(ucounts);
			return (struct mnt_namespace *)ERR_PTR(ret);
		}
		// Anonymous namespaces skip this block and keep the zero from kzalloc, which is what
		// is_anon_ns tests.
		new_ns->seq = atomic64_inc_return(&mnt_ns_seq);
	}
	new_ns->ns.ops = &mntns_operations;
	refcount_set(&new_ns->ns.count, 1);
	refcount_set(&new_ns->passive, 1);
	new_ns->mounts = RB_ROOT;
	// A cleared node marks the namespace as not listed, so free_mnt_ns can be called on one that
	// never reached mnt_ns_tree_add.
	RB_CLEAR_NODE(&new_ns->mnt_ns_tree_node);
	init_waitqueue_head(&new_ns->poll);
	new_ns->user_ns = get_user_ns(user_ns);
	new_ns->ucounts = ucounts;
	return new_ns;
}

void free_mnt_ns(struct mnt_namespace *ns)
{
	if (!is_anon_ns(ns))
		proc_free_inum(ns->ns.inum);
	dec_mnt_namespaces(ns->ucounts);
	if (!is_anon_ns(ns) && !RB_EMPTY_NODE(&ns->mnt_ns_tree_node)) {
		write_lock(&mnt_ns_tree_lock);
		rb_erase(&ns->mnt_ns_tree_node, &mnt_ns_tree);
		RB_CLEAR_NODE(&ns->mnt_ns_tree_node);
		write_unlock(&mnt_ns_tree_lock);
	}
	mnt_ns_release(ns);
}

void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!refcount_dec_and_test(&ns->ns.count))
		return;
	namespace_lock();
	lock_mount_hash();
	// The whole tree goes, starting from the root mount. Both locks are held because unmounting
	// changes the tree as well as the mount hash.
	umount_tree(ns->root, (enum umount_tree_flags)0);
	unlock_mount_hash();
	namespace_unlock();
	free_mnt_ns(ns);
}

struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs)
{
	struct mnt_namespace *new_ns;
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount *p, *q;
	struct mount *old;
	struct mount *new_root;
	int copy_flags;

	BUG_ON(!ns);

	// Without the flag the new task shares the namespace and merely gains an active reference;
	// user_ns and new_fs are not used.
	if (likely(!(flags & CL_NEW_MNT_NS))) {
		get_mnt_ns(ns);
		return ns;
	}

	old = ns->root;

	new_ns = alloc_mnt_ns(user_ns, false);
	if (IS_ERR(new_ns))
		return new_ns;

	namespace_lock();
	copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
	/* A less privileged copy receives propagation but sends none. */
	if (user_ns != ns->user_ns)
		copy_flags |= CL_SHARED_TO_SLAVE;
	new_root = copy_tree(old, old->mnt.mnt_root, copy_flags);
	if (IS_ERR(new_root)) {
		namespace_unlock();
		free_mnt_ns(new_ns);
		return (struct mnt_namespace *)ERR_CAST(new_root);
	}
	if (user_ns != ns->user_ns) {
		lock_mount_hash();
		// Crossing into another user namespace locks the copied mounts, so that the new owner
		// cannot take them apart and uncover what they hide.
		lock_mnt_tree(new_root);
		unlock_mount_hash();
	}
	new_ns->root = new_root;

	/* Walk both trees in step; a copy leaves out whole subtrees (those
	 * rooted at mount-namespace files), which the old walk skips. */
	p = old;
	q = new_root;
	while (p) {
		mnt_add_to_ns(new_ns, q);
		new_ns->nr_mounts++;
		if (new_fs) {
			// new_fs still points at mounts of the old tree; each match is moved to the twin in
			// the copy. When root and pwd are on the same mount both tests succeed, and two
			// references are taken and later two dropped.
			if (&p->mnt == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->mnt);
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->mnt);
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, new_root);
		// The copy may run out first if the last old mounts were left out; stopping here also
		// keeps the comparison below from reading a null q.
		if (!q)
			break;
		// If the old tree is A, B, C and B was left out, then after A p is B while q is the copy
		// of C. The roots differ, so p skips B's subtree and lands on C.
		while (p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(skip_mnt_tree(p), old);
	}
	// Listing comes last, so a lookup by number cannot find a namespace whose tree is only partly
	// filled.
	mnt_ns_tree_add(new_ns);
	namespace_unlock();

	// These are the references new_fs held on the old mounts, dropped only after the namespace
	// lock has been released.
	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	return new_ns;
}

struct ns_common *from_mnt_ns(struct mnt_namespace *mnt) { return &mnt->ns; }

static struct ns_common *mntns_get(struct task_struct *task)
{
	struct ns_common *ns = nullptr;
	struct nsproxy *nsproxy;

	// The task lock keeps nsproxy from being replaced between reading it and taking the reference.
	// A task that has already given up its nsproxy yields null.
	task_lock(task);
	nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = &nsproxy->mnt_ns->ns;
		get_mnt_ns(to_mnt_ns(ns));
	}
	task_unlock(task);
	return ns;
}

static void mntns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

static int mntns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct fs_struct *fs = nsset->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns), *old_mnt_ns;
	struct user_namespace *user_ns = nsset->cred->user_ns;
	struct path root;

	// The caller needs administrative rights over the target namespace's owner, and both chroot
	// and administrative rights in its own user namespace, because entering also moves its root.
	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(user_ns, CAP_SYS_CHROOT) ||
	    !ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;

	if (is_anon_ns(mnt_ns))
		return -EINVAL;
	// Root and working directory are about to change, and an fs_struct shared with other tasks
	// would move theirs too.
	if (!fs || fs->users != 1)
		return -EINVAL;

	// Taking the new reference before dropping the old one matters when both are the same
	// namespace, whose count could otherwise touch zero and unmount it.
	get_mnt_ns(mnt_ns);
	old_mnt_ns = nsproxy->mnt_ns;
	nsproxy->mnt_ns = mnt_ns;

	/* "/" with everything mounted on the root crossed. */
	mnt_ns_topmost_root(mnt_ns, &root);

	put_mnt_ns(old_mnt_ns);
	// Both calls come before path_put, which drops the references that mnt_ns_topmost_root took
	// for this function.
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

static struct user_namespace *mntns_owner(struct ns_common *ns) { return to_mnt_ns(ns)->user_ns; }

const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.real_ns_name = nullptr,
	.type = CL_NEW_MNT_NS,
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
	.owner = mntns_owner,
	.get_parent = nullptr,
};

void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	spin_unlock(&fs->lock);
}

bool current_chrooted(void)
{
	struct path ns_root, fs_root;
	bool chrooted;

	// Comparing with the topmost root rather than the bare root mount keeps a task from counting
	// as chrooted just because something is mounted over "/".
	mnt_ns_topmost_root(current->nsproxy->mnt_ns, &ns_root);
	get_fs_root(current->fs, &fs_root);
	chrooted = !path_equal(&fs_root, &ns_root);
	path_put(&fs_root);
	path_put(&ns_root);
	return chrooted;
}

bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	// Each step up replaces dentry with the place where the mount is attached. For a mount at
	// /a/b, a root of /a on the parent mount ends with dentry /a/b, which is below /a, so the path
	// is reachable; a root of /c gives false.
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
	bool res;

	// Holding the lock keeps the parent links still during the climb; as this is not a write,
	// lock-free walkers need not retry.
	read_seqlock_excl(&mount_lock);
	res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	read_sequnlock_excl(&mount_lock);
	return res;
}

bool __is_local_mountpoint(struct dentry *dentry)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	struct rb_node *node;
	bool is_covered = false;

	down_read(&namespace_sem);
	// The tree is ordered by mount id, not by mountpoint, so finding a match takes a scan of the
	// namespace's mounts, with namespace_sem keeping the set stable.
	for (node = rb_first(&ns->mounts); node; node = rb_next(node)) {
		struct mount *mnt = rb_entry(node, struct mount, mnt_node);

		if (mnt->mnt_mountpoint == dentry) {
			is_covered = true;
			break;
		}
	}
	up_read(&namespace_sem);
	return is_covered;
}

/* "mount-max": at least one mount per namespace, no upper bound. */
const struct ctl_table fs_namespace_sysctls[] = {
	{
		.procname = "mount-max",
		.data = &sysctl_mount_max,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ONE,
	},
};

static int __init init_fs_namespace_sysctls(void)
{
	register_sysctl_sz("fs", fs_namespace_sysctls, ARRAY_SIZE(fs_namespace_sysctls));
	return 0;
}

} // extern "C"

fs_initcall(init_fs_namespace_sysctls);
