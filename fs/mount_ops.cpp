// The operations behind the mount calls: new mounts, binds, moves,
// propagation changes and unmounting, on paths the caller has resolved.
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/mnt_namespace.h>
#include <korvu/nsproxy.h>
#include <korvu/sched.h>
#include <korvu/user_namespace.h>

#include "mount.h"

/* Unmounts every unused shrinkable submount below mnt, leaves first.
 * Caller holds namespace_sem and the mount_lock writer lock. */
static void shrink_submounts(struct mount *mnt)
{
	LIST_HEAD(graveyard);
	struct mount *m;

	// One pass can free only leaves, and unmounting them may turn their parents into leaves, so
	// the scan restarts until a pass collects nothing.
	for (;;) {
		struct mount *this_parent = mnt;
		struct list_head *next;

repeat:
		next = this_parent->mnt_mounts.next;
resume:
		while (next != &this_parent->mnt_mounts) {
			struct list_head *tmp = next;
			struct mount *child = list_entry(tmp, struct mount, mnt_child);

			next = tmp->next;
			// The subtree of a child without MNT_SHRINKABLE is skipped along with it.
			if (!(child->mnt.mnt_flags & MNT_SHRINKABLE))
				continue;
			if (!list_empty(&child->mnt_mounts)) {
				this_parent = child;
				goto repeat;
			}
			if (!propagate_mount_busy(child, 1))
				list_move_tail(&child->mnt_expire, &graveyard);
		}
		// This level is done: climb and go on with the next sibling. The mount just left had
		// children when it was entered, so this pass does not test it.
		if (this_parent != mnt) {
			next = this_parent->mnt_child.next;
			this_parent = this_parent->mnt_parent;
			goto resume;
		}
		if (list_empty(&graveyard))
			break;
		// The loop relies on umount_tree taking each mount off mnt_expire, as nothing here does.
		while (!list_empty(&graveyard)) {
			m = list_first_entry(&graveyard, struct mount, mnt_expire);
			touch_mnt_namespace(m->mnt_ns);
			umount_tree(m, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
		}
	}
}

static int do_umount(struct mount *mnt, int flags)
{
	int retval;

	namespace_lock();
	lock_mount_hash();

	retval = -EINVAL;
	// path_umount tested this flag without locks; the answer counts only here, with both held.
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out;

	event++;
	// A lazy unmount skips the busy test, and one that finds the mount already detached still
	// returns 0.
	if (flags & MNT_DETACH) {
		if (mnt_ns_attached(mnt) || !list_empty(&mnt->mnt_list))
			umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		// Goes before the busy test so that idle shrinkable submounts are gone by then.
		shrink_submounts(mnt);
		retval = -EBUSY;
		/* The parent's reference and the caller's. */
		if (!propagate_mount_busy(mnt, 2)) {
			if (mnt_ns_attached(mnt) || !list_empty(&mnt->mnt_list))
				umount_tree(mnt, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
			retval = 0;
		}
	}
out:
	unlock_mount_hash();
	namespace_unlock();
	return retval;
}

/* Remounts the superblock read-only, with no option data. */
static int umount_root_readonly(struct super_block *sb)
{
	int ret = 0;

	// A remount changes the superblock for all its mounts, so may_mount is not enough: the caller
	// needs the capability in the user namespace that owns the superblock.
	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	down_write(&sb->s_umount);
	if (!(sb->s_flags & SB_RDONLY)) {
		// The second SB_RDONLY is the mask: no other superblock flag changes.
		struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);

		if (IS_ERR(fc)) {
			ret = PTR_ERR(fc);
		} else {
			ret = parse_monolithic_mount_data(fc, nullptr);
			if (!ret)
				ret = reconfigure_super(fc);
			put_fs_context(fc);
		}
	}
	up_write(&sb->s_umount);
	return ret;
}

extern "C" {

bool may_mount(void) { return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN); }

// Uses up the caller's references on path whatever the result, so the caller must not put path
// again.
int path_umount(struct path *path, int flags)
{
	struct mount *mnt = real_mount(path->mnt);
	int ret;

	if (!may_mount())
		ret = -EPERM;
	else if (!path_mounted(path) || !check_mnt(mnt) || (mnt->mnt.mnt_flags & MNT_LOCKED))
		ret = -EINVAL;
	else if ((flags & MNT_FORCE) && !ns_capable(mnt->mnt.mnt_sb->s_user_ns, CAP_SYS_ADMIN))
		ret = -EPERM;
	else
		ret = security_sb_umount(&mnt->mnt, flags);
	// Expiry makes no sense for the caller's own root, and it excludes force and detach, which do
	// not wait for the mount to fall idle.
	if (!ret && (flags & MNT_EXPIRE) &&
	    (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH))))
		ret = -EINVAL;

	if (!ret && (flags & MNT_EXPIRE)) {
		/* A first call only marks; a second with no use between
		 * unmounts. */
		lock_mount_hash();
		// An idle mount has two references: its attachment's and the one in path. With the count
		// at 2 and the mark at 0, xchg sets the mark and the call ends in -EAGAIN; if the mark is
		// still 1 next time, the unmount goes ahead.
		if (mnt_get_count(mnt) != 2) {
			ret = -EBUSY;
		} else if (!xchg(&mnt->mnt_expiry_mark, 1)) {
			ret = -EAGAIN;
		}
		unlock_mount_hash();
	}
	if (!ret) {
		struct super_block *sb = mnt->mnt.mnt_sb;

		// Runs before do_umount takes its locks, so the file system can abort requests that keep
		// the mount busy.
		if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
			sb->s_op->umount_begin(sb);
		/* The caller's own root is not taken away: it becomes
		 * read-only instead. */
		if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH))
			ret = umount_root_readonly(sb);
		else
			ret = do_umount(mnt, flags);
	}

	dput(path->dentry);
	// Plain mntput would clear the mark set above, and a second MNT_EXPIRE call could then never
	// succeed.
	mntput_no_expire(mnt);
	return ret;
}

int do_loopback(struct path *path, struct path *old_path, int recurse)
{
	struct mount *mnt = nullptr, *parent;
	struct mountpoint *mp;
	int err;

	mp = lock_mount(path);
	if (IS_ERR(mp))
		return PTR_ERR(mp);

	parent = real_mount(path->mnt);
	err = -EINVAL;
	if (!check_mnt(parent))
		goto out;

	mnt = __do_loopback(old_path, recurse);
	if (IS_ERR(mnt)) {
		err = PTR_ERR(mnt);
		goto out;
	}

	err = graft_tree(mnt, parent, mp);
	// The copy was never attached, so it is torn down here, without propagation.
	if (err) {
		lock_mount_hash();
		umount_tree(mnt, UMOUNT_SYNC);
		unlock_mount_hash();
	}
out:
	unlock_mount(mp);
	return err;
}

int do_change_type(struct path *path, int ms_flags)
{
	struct mount *m, *mnt = real_mount(path->mnt);
	int recurse = ms_flags & MS_REC;
	int type;
	int err = 0;

	if (!path_mounted(path))
		return -EINVAL;

	// Exactly one type may remain: MS_SLAVE | MS_REC leaves MS_SLAVE, while MS_SHARED | MS_PRIVATE
	// matches none and is refused.
	type = ms_flags & ~(MS_REC | MS_SILENT);
	if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE)
		return -EINVAL;

	namespace_lock();
	// Must precede the capability test, which dereferences mnt_ns.
	if (IS_ERR_OR_NULL(mnt->mnt_ns)) {
		err = -EINVAL;
		goto out_unlock;
	}
	if (!ns_capable(mnt->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out_unlock;
	}
	if (type == MS_SHARED) {
		// Allocating ids may sleep and fail, so it is done before mount_lock is taken and before
		// any mount has changed.
		err = invent_group_ids(mnt, recurse);
		if (err)
			goto out_unlock;
	}

	lock_mount_hash();
	for (m = mnt; m; m = (recurse ? next_mnt(m, mnt) : nullptr))
		change_mnt_propagation(m, type);
	unlock_mount_hash();

out_unlock:
	namespace_unlock();
	return err;
}

} // extern "C"

/* True if mnt or a mount below it roots at a mount-namespace file: a
 * namespace must never end up holding itself. */
static bool tree_has_mnt_ns_file(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		if (is_mnt_ns_file(p->mnt.mnt_root))
			return true;
	return false;
}

// Climbs from p2 towards the root. With C on B on A, (A, C) climbs to A and is true, while (C, A)
// stops at once and is false. A mount counts as its own ancestor.
static bool mount_is_ancestor(struct mount *p1, struct mount *p2)
{
	while (p2 != p1 && mnt_has_parent(p2))
		p2 = p2->mnt_parent;
	return p2 == p1;
}

static bool can_move_mount_beneath(const struct path *from, const struct path *to,
				   const struct mountpoint *mp)
{
	struct mount *mnt_from = real_mount(from->mnt), *mnt_to = real_mount(to->mnt),
		     *parent_mnt_to = mnt_to->mnt_parent;

	// Going beneath means sitting between the target and its parent, so there must be a parent.
	if (!mnt_has_parent(mnt_to))
		return false;
	if (!path_mounted(to))
		return false;
	if (IS_MNT_LOCKED(mnt_to))
		return false;
	if (path_mounted(from) && lookup_mnt(from)) {
		/* Something sits on the source itself. */
		return false;
	}
	if (&mnt_to->mnt == current->fs->root.mnt)
		return false;
	if (parent_mnt_to == current->nsproxy->mnt_ns->root)
		return false;
	// The source would otherwise become the parent of a mount it hangs below, closing a loop.
	if (mount_is_ancestor(mnt_to, mnt_from))
		return false;
	if (propagation_would_overmount(parent_mnt_to, mnt_to, mp))
		return false;
	if (propagation_would_overmount(parent_mnt_to, mnt_from, mp))
		return false;
	return true;
}

extern "C" {

int do_move_mount(struct path *old_path, struct path *new_path, bool beneath)
{
	struct mnt_namespace *ns;
	struct mount *p, *old, *parent;
	struct mountpoint *mp, *old_mp;
	bool attached;
	int err;
	mnt_tree_flags_t flags = 0;

	mp = do_lock_mount(new_path, beneath);
	if (IS_ERR(mp))
		return PTR_ERR(mp);

	old = real_mount(old_path->mnt);
	p = real_mount(new_path->mnt);
	parent = old->mnt_parent;
	attached = mnt_has_parent(old);
	if (attached)
		flags |= MNT_TREE_MOVE;
	// Saved now because attaching rewrites these fields, and the old values are still to be
	// released at the end.
	old_mp = old->mnt_mp;
	ns = old->mnt_ns;

	err = -EINVAL;
	if (!check_mnt(p))
		goto out;
	if (!is_mounted(&old->mnt))
		goto out;
	/* Attached in the caller's namespace, or the root of a detached
	 * tree. */
	if (!(attached ? check_mnt(old) : is_anon_ns(ns)))
		goto out;
	if (old->mnt.mnt_flags & MNT_LOCKED)
		goto out;
	if (!path_mounted(old_path))
		goto out;
	if (d_is_dir(new_path->dentry) != d_is_dir(old_path->dentry))
		goto out;
	// Taking a mount off a shared parent would have to be propagated to that parent's peers, which
	// a move does not do.
	if (attached && IS_MNT_SHARED(parent))
		goto out;

	if (beneath) {
		if (!can_move_mount_beneath(old_path, new_path, mp))
			goto out;
		// From here p is the mount that will really be the new parent, so the sharing and loop
		// tests below apply to it.
		p = p->mnt_parent;
		flags |= MNT_TREE_BENEATH;
	}

	// A shared parent propagates copies of the tree, and an unbindable mount must not be copied.
	if (IS_MNT_SHARED(p)) {
		struct mount *q;

		for (q = old; q; q = next_mnt(q, old))
			if (IS_MNT_UNBINDABLE(q))
				goto out;
	}

	err = -ELOOP;
	if (tree_has_mnt_ns_file(old))
		goto out;
	// Also true when old and p are the same mount, which refuses a move onto itself.
	if (mount_is_ancestor(old, p))
		goto out;

	err = attach_recursive_mnt(old, real_mount(new_path->mnt), mp, flags);
	if (err)
		goto out;

	/* A moved mount no longer expires. */
	list_del_init(&old->mnt_expire);
	if (attached) {
		// Excludes other holders of mount_lock without advancing the sequence, so lock-free
		// walkers need not retry.
		read_seqlock_excl(&mount_lock);
		put_mountpoint(old_mp);
		read_sequnlock_excl(&mount_lock);
	}
out:
	unlock_mount(mp);
	// Done after unlock_mount, since a final release may sleep. An attached source gives up the
	// reference on its old parent; a detached one leaves an empty anonymous namespace to free.
	if (!err) {
		if (attached)
			mntput_no_expire(parent);
		else
			free_mnt_ns(ns);
	}
	return err;
}

int do_new_mount_fc(struct fs_context *fc, struct path *mountpoint, unsigned int mnt_flags)
{
	struct super_block *sb;
	struct vfsmount *mnt;
	struct mountpoint *mp;
	int error;

	error = vfs_get_tree(fc);
	if (error)
		return error;
	sb = fc->root->d_sb;
	error = security_sb_kern_mount(sb);
	// Takes the address of mnt_flags and so may alter them; it has to run before do_add_mount uses
	// them.
	if (!error && mount_too_revealing(sb, (int *)&mnt_flags))
		error = -EPERM;
	if (error) {
		// vfs_get_tree returned with s_umount held, so this exit must release the lock as well as
		// the superblock.
		fc_drop_locked(fc);
		return error;
	}
	up_write(&sb->s_umount);
	mnt = vfs_create_mount(fc);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);

	// The mount is not attached yet, so is_mounted is false and the warning says "mounted", not
	// "remounted".
	mnt_warn_timestamp_expiry(mountpoint, mnt);

	mp = lock_mount(mountpoint);
	if (IS_ERR(mp)) {
		mntput(mnt);
		return PTR_ERR(mp);
	}
	error = do_add_mount(real_mount(mnt), mp, mountpoint, mnt_flags);
	unlock_mount(mp);
	// On failure the new mount's only reference is still ours to drop; on success it belongs to
	// the attachment.
	if (error < 0)
		mntput(mnt);
	return error;
}

} // extern "C"
