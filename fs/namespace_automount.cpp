// Automounts and their expiry. The path walk grafts the mount a file
// system's automount operation made (finish_automount) as a shrinkable
// child of the automount point; file systems that want such mounts to go
// when unused keep them on an expiry list of their own and run the
// two-pass expiry over it: the first pass marks, any use of the mount
// clears the mark (mntput), and the second pass unmounts what is still
// marked and unused. The list is guarded by namespace_sem.
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mount.h>
#include <korvu/seqlock.h>

#include "mount.h"

/* Whether something is already mounted on path. Lock-free first, then
 * under mount_lock if a writer moved the sequence meanwhile. */
static bool path_overmounted(const struct path *path)
{
	unsigned int seq = read_seqbegin(&mount_lock);
	bool no_child;

	rcu_read_lock();
	no_child = !__lookup_mnt(path->mnt, path->dentry);
	rcu_read_unlock();
	if (read_seqretry(&mount_lock, seq)) {
		read_seqlock_excl(&mount_lock);
		no_child = !__lookup_mnt(path->mnt, path->dentry);
		read_sequnlock_excl(&mount_lock);
	}
	return unlikely(!no_child);
}

extern "C" {

int finish_automount(struct vfsmount *m, const struct path *path)
{
	struct dentry *dentry = path->dentry;
	struct mountpoint *mp;
	struct mount *mnt;
	int err;

	if (!m)
		return 0;
	if (IS_ERR(m))
		return (int)PTR_ERR(m);

	mnt = real_mount(m);
	/* The creator's reference and the one this call consumes. */
	BUG_ON(mnt_get_count(mnt) < 2);

	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == dentry) {
		err = -ELOOP;
		goto discard;
	}

	/* Not lock_mount: something already mounted on the point means
	 * dropping the new mount, not mounting on top of it. */
	inode_lock(dentry->d_inode);
	namespace_lock();
	if (unlikely(cant_mount(dentry))) {
		err = -ENOENT;
		goto discard_locked;
	}
	if (path_overmounted(path)) {
		err = 0;
		goto discard_locked;
	}
	mp = get_mountpoint(dentry);
	if (IS_ERR(mp)) {
		err = (int)PTR_ERR(mp);
		goto discard_locked;
	}
	err = do_add_mount(mnt, mp, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
	unlock_mount(mp);
	if (unlikely(err))
		goto discard;
	mntput(m);
	return 0;

discard_locked:
	namespace_unlock();
	inode_unlock(dentry->d_inode);
discard:
	if (!list_empty(&mnt->mnt_expire)) {
		namespace_lock();
		list_del_init(&mnt->mnt_expire);
		namespace_unlock();
	}
	mntput(m);
	mntput(m);
	return err;
}

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
	namespace_lock();
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	namespace_unlock();
}

void mark_mounts_for_expiry(struct list_head *mounts)
{
	struct mount *mnt, *next;
	LIST_HEAD(graveyard);

	if (list_empty(mounts))
		return;

	namespace_lock();
	lock_mount_hash();
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		/* Marked now, or in use beyond its parent's reference. */
		if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
		touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, (enum umount_tree_flags)(UMOUNT_PROPAGATE | UMOUNT_SYNC));
	}
	unlock_mount_hash();
	namespace_unlock();
}

int may_umount_tree(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int actual_refs = 0, minimum_refs = 0;

	BUG_ON(!m);
	/* Each mount is referenced by its parent and by its own tree. */
	lock_mount_hash();
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += mnt_get_count(p);
		minimum_refs += 2;
	}
	unlock_mount_hash();
	return actual_refs <= minimum_refs;
}

int may_umount(struct vfsmount *mnt)
{
	int ret = 1;

	down_read(&namespace_sem);
	lock_mount_hash();
	if (propagate_mount_busy(real_mount(mnt), 2))
		ret = 0;
	unlock_mount_hash();
	up_read(&namespace_sem);
	return ret;
}

} // extern "C"
