// Mounts the kernel makes for itself: mounts from a file-system context,
// kernel mounts of a type, long-term internal mounts that live until
// kern_unmount, and private clones. None is attached to a tree.
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/mnt_namespace.h>
#include <korvu/namei.h>
#include <korvu/nsproxy.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/user_namespace.h>

#include "mount.h"

extern "C" {

struct vfsmount *vfs_create_mount(struct fs_context *fc)
{
	struct mount *mnt;

	if (!fc->root)
		return (struct vfsmount *)ERR_PTR(-EINVAL);

	mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);

	if (fc->sb_flags & SB_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;

	atomic_inc(&fc->root->d_sb->s_active);
	mnt->mnt.mnt_sb = fc->root->d_sb;
	mnt->mnt.mnt_root = dget(fc->root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;

	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
	unlock_mount_hash();
	return &mnt->mnt;
}

struct vfsmount *fc_mount(struct fs_context *fc)
{
	int err = vfs_get_tree(fc);

	if (err)
		return (struct vfsmount *)ERR_PTR(err);
	/* The tree comes back with s_umount held. */
	up_write(&fc->root->d_sb->s_umount);
	return vfs_create_mount(fc);
}

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
	struct fs_context *fc;
	struct vfsmount *mnt;
	int ret = 0;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-EINVAL);

	fc = fs_context_for_mount(type, flags);
	if (IS_ERR(fc))
		return (struct vfsmount *)ERR_CAST(fc);

	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret)
		ret = parse_monolithic_mount_data(fc, data);
	if (!ret)
		mnt = fc_mount(fc);
	else
		mnt = (struct vfsmount *)ERR_PTR(ret);

	put_fs_context(fc);
	return mnt;
}

struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type,
			      const char *name, void *data)
{
	/* Submounts are not supported below mounts made by unprivileged users. */
	if (mountpoint->d_sb->s_user_ns != &init_user_ns)
		return (struct vfsmount *)ERR_PTR(-EPERM);
	return vfs_kern_mount(type, SB_SUBMOUNT, name, data);
}

struct vfsmount *kern_mount(struct file_system_type *type)
{
	struct vfsmount *mnt;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
	if (!IS_ERR(mnt)) {
		/* Held until kern_unmount: no mntput pair of a user ends it. */
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	}
	return mnt;
}

void mnt_make_shortterm(struct vfsmount *mnt)
{
	if (mnt)
		real_mount(mnt)->mnt_ns = nullptr;
}

void kern_unmount(struct vfsmount *mnt)
{
	if (IS_ERR(mnt))
		return;
	mnt_make_shortterm(mnt);
	/* Lock-free mntput callers that still see MNT_NS_INTERNAL finish
	 * before the last reference is dropped. */
	synchronize_rcu();
	mntput(mnt);
}

void kern_unmount_array(struct vfsmount *mnt[], unsigned int num)
{
	unsigned int i;

	for (i = 0; i < num; i++)
		mnt_make_shortterm(mnt[i]);
	synchronize_rcu_expedited();
	for (i = 0; i < num; i++)
		mntput(mnt[i]);
}

struct vfsmount *mnt_clone_internal(const struct path *path)
{
	struct mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);

	if (IS_ERR(p))
		return (struct vfsmount *)ERR_CAST(p);
	p->mnt.mnt_flags |= MNT_INTERNAL;
	return &p->mnt;
}

struct vfsmount *clone_private_mount(const struct path *path)
{
	struct mount *old_mnt = real_mount(path->mnt);
	struct mount *new_mnt;

	down_read(&namespace_sem);
	if (IS_MNT_UNBINDABLE(old_mnt) || !check_mnt(old_mnt))
		goto invalid;
	if (!ns_capable(old_mnt->mnt_ns->user_ns, CAP_SYS_ADMIN)) {
		up_read(&namespace_sem);
		return (struct vfsmount *)ERR_PTR(-EPERM);
	}
	/* The clone would reveal what a locked child covers. */
	if (has_locked_children(old_mnt, path->dentry))
		goto invalid;

	new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
	up_read(&namespace_sem);
	if (IS_ERR(new_mnt))
		return (struct vfsmount *)ERR_CAST(new_mnt);

	new_mnt->mnt_ns = MNT_NS_INTERNAL;
	return &new_mnt->mnt;

invalid:
	up_read(&namespace_sem);
	return (struct vfsmount *)ERR_PTR(-EINVAL);
}

} // extern "C"

extern "C" struct dentry *mount_subtree(struct vfsmount *m, const char *name)
{
	struct mount *mnt = real_mount(m);
	struct mnt_namespace *ns;
	struct super_block *s;
	struct path path;
	int err;

	/* A namespace of its own, so the walk may cross and trigger mounts
	 * below m. */
	ns = alloc_mnt_ns(&init_user_ns, true);
	if (IS_ERR(ns)) {
		mntput(m);
		return (struct dentry *)ERR_CAST(ns);
	}
	ns->root = mnt;
	ns->nr_mounts++;
	mnt_add_to_ns(ns, mnt);

	err = vfs_path_lookup(m->mnt_root, m, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);

	put_mnt_ns(ns);

	if (err)
		return (struct dentry *)ERR_PTR(err);

	s = path.mnt->mnt_sb;
	atomic_inc(&s->s_active);
	mntput(path.mnt);
	down_write(&s->s_umount);
	return path.dentry;
}
