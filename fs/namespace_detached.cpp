// The descriptor-based mount calls: open_tree hands out a path or a
// detached copy of a subtree, fsmount turns a created context into a
// detached mount, move_mount attaches or moves one (or copies peer-group
// membership), and mount_setattr changes the flags, propagation and id
// mapping of a mount or a whole tree.
//
// A detached tree lives in an anonymous mount namespace of its own and is
// referred to by an O_PATH file carrying FM_NEED_UNMOUNT; the last close
// of that file dissolves the tree unless it was attached meanwhile.
//
// Lock order as for every tree change: the mountpoint's inode lock,
// namespace_sem, mount_lock.
#include <korvu/bitops.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mnt_namespace.h>
#include <korvu/namei.h>
#include <korvu/nsproxy.h>
#include <korvu/printk.h>
#include <korvu/proc_ns.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mount.h>

#include "call_args.h"
#include "mount.h"

/* The attributes fsmount takes, and those mount_setattr takes. */
constexpr u64 FSMOUNT_VALID_FLAGS = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC |
				    MOUNT_ATTR__ATIME | MOUNT_ATTR_NODIRATIME | MOUNT_ATTR_NOSYMFOLLOW;
constexpr u64 MOUNT_SETATTR_VALID_FLAGS = FSMOUNT_VALID_FLAGS | MOUNT_ATTR_IDMAP;
constexpr u64 MOUNT_SETATTR_PROPAGATION_FLAGS = MS_UNBINDABLE | MS_PRIVATE | MS_SLAVE | MS_SHARED;
static_assert(FSMOUNT_VALID_FLAGS == 0x2000ff && MOUNT_SETATTR_VALID_FLAGS == 0x3000ff);

/* mount_setattr's request in kernel form. */
struct mount_kattr {
	unsigned int attr_set;
	unsigned int attr_clr;
	unsigned int propagation;
	unsigned int lookup_flags;
	bool recurse;
	struct user_namespace *mnt_userns;
	struct mnt_idmap *mnt_idmap;
};

extern "C" {

unsigned int attr_flags_to_mnt_flags(u64 attr_flags)
{
	unsigned int mnt_flags = 0;

	if (attr_flags & MOUNT_ATTR_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (attr_flags & MOUNT_ATTR_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (attr_flags & MOUNT_ATTR_NODEV)
		mnt_flags |= MNT_NODEV;
	if (attr_flags & MOUNT_ATTR_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (attr_flags & MOUNT_ATTR_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (attr_flags & MOUNT_ATTR_NOSYMFOLLOW)
		mnt_flags |= MNT_NOSYMFOLLOW;
	return mnt_flags;
}

void dissolve_on_fput(struct vfsmount *mnt)
{
	struct mnt_namespace *ns;

	namespace_lock();
	lock_mount_hash();
	ns = real_mount(mnt)->mnt_ns;
	if (ns) {
		/* Attached meanwhile: the tree is somebody's now. */
		if (is_anon_ns(ns))
			umount_tree(real_mount(mnt), UMOUNT_CONNECTED);
		else
			ns = nullptr;
	}
	unlock_mount_hash();
	namespace_unlock();
	if (ns)
		free_mnt_ns(ns);
}

struct file *open_detached_copy(struct path *path, bool recursive)
{
	struct user_namespace *user_ns = current->nsproxy->mnt_ns->user_ns;
	struct mnt_namespace *ns = alloc_mnt_ns(user_ns, true);
	struct mount *mnt, *p;
	struct file *file;

	if (IS_ERR(ns))
		return static_cast<struct file *>(ERR_CAST(ns));

	namespace_lock();
	mnt = __do_loopback(path, recursive);
	if (IS_ERR(mnt)) {
		namespace_unlock();
		free_mnt_ns(ns);
		return static_cast<struct file *>(ERR_CAST(mnt));
	}
	lock_mount_hash();
	for (p = mnt; p; p = next_mnt(p, mnt)) {
		mnt_add_to_ns(ns, p);
		ns->nr_mounts++;
	}
	ns->root = mnt;
	mntget(&mnt->mnt);
	unlock_mount_hash();
	namespace_unlock();

	mntput(path->mnt);
	path->mnt = &mnt->mnt;
	file = dentry_open(path, O_PATH, current_cred());
	if (IS_ERR(file))
		dissolve_on_fput(path->mnt);
	else
		file->f_mode |= FM_NEED_UNMOUNT;
	return file;
}

} // extern "C"

/* The path walk's flags for the AT_ flags of open_tree and mount_setattr. */
static unsigned int at_lookup_flags(unsigned int flags)
{
	unsigned int lookup_flags = LOOKUP_AUTOMOUNT | LOOKUP_FOLLOW;

	if (flags & AT_NO_AUTOMOUNT)
		lookup_flags &= ~LOOKUP_AUTOMOUNT;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	return lookup_flags;
}

static long do_open_tree(int dfd, const char __user *filename, unsigned int flags)
{
	bool detached = flags & OPEN_TREE_CLONE;
	struct file *file;
	struct path path;
	int error, fd;

	if (flags & ~(AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | OPEN_TREE_CLONE |
		      OPEN_TREE_CLOEXEC))
		return -EINVAL;
	if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
		return -EINVAL;
	if (detached && !may_mount())
		return -EPERM;

	fd = get_unused_fd_flags(flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	error = user_path_at(dfd, filename, at_lookup_flags(flags), &path);
	if (unlikely(error)) {
		file = static_cast<struct file *>(ERR_PTR(error));
	} else {
		if (detached)
			file = open_detached_copy(&path, flags & AT_RECURSIVE);
		else
			file = dentry_open(&path, O_PATH, current_cred());
		path_put(&path);
	}
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

static long do_fsmount(int fs_fd, unsigned int flags, unsigned int attr_flags)
{
	struct mnt_namespace *ns;
	struct fs_context *fc;
	struct file *file, *ctx_file;
	struct path newmount;
	struct mount *mnt;
	unsigned int mnt_flags;
	long ret;

	if (!may_mount())
		return -EPERM;
	if (flags & ~FSMOUNT_CLOEXEC)
		return -EINVAL;
	if (attr_flags & ~FSMOUNT_VALID_FLAGS)
		return -EINVAL;

	mnt_flags = attr_flags_to_mnt_flags(attr_flags);
	switch (attr_flags & MOUNT_ATTR__ATIME) {
	case MOUNT_ATTR_STRICTATIME:
		break;
	case MOUNT_ATTR_NOATIME:
		mnt_flags |= MNT_NOATIME;
		break;
	case MOUNT_ATTR_RELATIME:
		mnt_flags |= MNT_RELATIME;
		break;
	default:
		return -EINVAL;
	}

	if (fs_fd < 0)
		return -EBADF;
	ctx_file = fget((unsigned int)fs_fd);
	if (!ctx_file)
		return -EBADF;
	ret = -EINVAL;
	if (ctx_file->f_op != &fscontext_fops)
		goto err_fsfd;
	fc = static_cast<struct fs_context *>(ctx_file->private_data);

	/* Concurrent fsconfig calls on the context wait for this one. */
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret < 0)
		goto err_fsfd;

	ret = -EINVAL;
	if (!fc->root)
		goto err_unlock;
	ret = -EPERM;
	if (mount_too_revealing(fc->root->d_sb, (int *)&mnt_flags)) {
		pr_warn("VFS: Mount too revealing\n");
		goto err_unlock;
	}
	ret = -EBUSY;
	if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
		goto err_unlock;
	if (fc->sb_flags & SB_MANDLOCK)
		warn_mandlock();

	newmount.mnt = vfs_create_mount(fc);
	if (IS_ERR(newmount.mnt)) {
		ret = PTR_ERR(newmount.mnt);
		goto err_unlock;
	}
	if (newmount.mnt->mnt_sb->s_flags & SB_NOUSER) {
		mntput(newmount.mnt);
		ret = -EINVAL;
		goto err_unlock;
	}
	newmount.dentry = dget(fc->root);
	newmount.mnt->mnt_flags = (int)mnt_flags;

	/* The context can now only reconfigure. */
	vfs_clean_context(fc);

	ns = alloc_mnt_ns(current->nsproxy->mnt_ns->user_ns, true);
	if (IS_ERR(ns)) {
		ret = PTR_ERR(ns);
		goto err_path;
	}
	mnt = real_mount(newmount.mnt);
	ns->root = mnt;
	ns->nr_mounts = 1;
	mnt_add_to_ns(ns, mnt);
	mntget(newmount.mnt);

	file = dentry_open(&newmount, O_PATH, fc->cred);
	if (IS_ERR(file)) {
		dissolve_on_fput(newmount.mnt);
		ret = PTR_ERR(file);
		goto err_path;
	}
	file->f_mode |= FM_NEED_UNMOUNT;

	ret = get_unused_fd_flags(flags & FSMOUNT_CLOEXEC ? O_CLOEXEC : 0);
	if (ret >= 0)
		fd_install((unsigned int)ret, file);
	else
		fput(file);

err_path:
	path_put(&newmount);
err_unlock:
	mutex_unlock(&fc->uapi_mutex);
err_fsfd:
	fput(ctx_file);
	return ret;
}

/* Copies the source's propagation membership to the target. */
static int do_set_group(struct path *from_path, struct path *to_path)
{
	struct mount *from = real_mount(from_path->mnt), *to = real_mount(to_path->mnt);
	int err;

	namespace_lock();
	err = -EINVAL;
	if (!is_mounted(&from->mnt) || !is_mounted(&to->mnt))
		goto out;
	err = -EPERM;
	if (!ns_capable(from->mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(to->mnt_ns->user_ns, CAP_SYS_ADMIN))
		goto out;
	err = -EINVAL;
	if (!path_mounted(from_path) || !path_mounted(to_path))
		goto out;
	if (from->mnt.mnt_sb != to->mnt.mnt_sb)
		goto out;
	/* The target must not see more than the source. */
	if (!is_subdir(to->mnt.mnt_root, from->mnt.mnt_root))
		goto out;
	if (has_locked_children(from, to->mnt.mnt_root))
		goto out;
	if (IS_MNT_SHARED(to) || IS_MNT_SLAVE(to))
		goto out;
	if (!IS_MNT_SHARED(from) && !IS_MNT_SLAVE(from))
		goto out;

	if (IS_MNT_SLAVE(from)) {
		list_add(&to->mnt_slave, &from->mnt_slave);
		to->mnt_master = from->mnt_master;
	}
	if (IS_MNT_SHARED(from)) {
		to->mnt_group_id = from->mnt_group_id;
		list_add(&to->mnt_share, &from->mnt_share);
		lock_mount_hash();
		set_mnt_shared(to);
		unlock_mount_hash();
	}
	err = 0;
out:
	namespace_unlock();
	return err;
}

static long do_move_mount_call(int from_dfd, const char __user *from_pathname, int to_dfd,
			       const char __user *to_pathname, unsigned int flags)
{
	struct path from_path, to_path;
	unsigned int lflags;
	int ret;

	if (!may_mount())
		return -EPERM;
	if (flags & ~MOVE_MOUNT__MASK)
		return -EINVAL;
	if ((flags & (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP)) == (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP))
		return -EINVAL;

	lflags = 0;
	if (flags & MOVE_MOUNT_F_SYMLINKS)
		lflags |= LOOKUP_FOLLOW;
	if (flags & MOVE_MOUNT_F_AUTOMOUNTS)
		lflags |= LOOKUP_AUTOMOUNT;
	if (flags & MOVE_MOUNT_F_EMPTY_PATH)
		lflags |= LOOKUP_EMPTY;
	ret = user_path_at(from_dfd, from_pathname, lflags, &from_path);
	if (ret < 0)
		return ret;

	lflags = 0;
	if (flags & MOVE_MOUNT_T_SYMLINKS)
		lflags |= LOOKUP_FOLLOW;
	if (flags & MOVE_MOUNT_T_AUTOMOUNTS)
		lflags |= LOOKUP_AUTOMOUNT;
	if (flags & MOVE_MOUNT_T_EMPTY_PATH)
		lflags |= LOOKUP_EMPTY;
	ret = user_path_at(to_dfd, to_pathname, lflags, &to_path);
	if (ret < 0)
		goto out_from;

	ret = security_move_mount(&from_path, &to_path);
	if (ret < 0)
		goto out_to;
	if (flags & MOVE_MOUNT_SET_GROUP)
		ret = do_set_group(&from_path, &to_path);
	else
		ret = do_move_mount(&from_path, &to_path, flags & MOVE_MOUNT_BENEATH);

out_to:
	path_put(&to_path);
out_from:
	path_put(&from_path);
	return ret;
}

/* ---- mount_setattr ---- */

static unsigned int recalc_flags(const struct mount_kattr *kattr, const struct mount *mnt)
{
	unsigned int flags = mnt->mnt.mnt_flags;

	flags &= ~kattr->attr_clr;
	flags |= kattr->attr_set;
	return flags;
}

static int can_idmap_mount(const struct mount_kattr *kattr, struct mount *mnt)
{
	struct vfsmount *m = &mnt->mnt;
	struct user_namespace *fs_userns = m->mnt_sb->s_user_ns;

	if (!kattr->mnt_idmap)
		return 0;
	/* Mapping to the superblock's own namespace would be the identity. */
	if (kattr->mnt_userns == fs_userns)
		return -EINVAL;
	/* A mapping is attached once. */
	if (mnt_idmap(m) != &nop_mnt_idmap)
		return -EPERM;
	if (!(m->mnt_sb->s_type->fs_flags & FS_ALLOW_IDMAP))
		return -EINVAL;
	if (m->mnt_sb->s_iflags & SB_I_NOIDMAP)
		return -EINVAL;
	if (!ns_capable(fs_userns, CAP_SYS_ADMIN))
		return -EPERM;
	/* Only before the mount is attached anywhere. */
	if (!is_anon_ns(mnt->mnt_ns))
		return -EINVAL;
	return 0;
}

/* Whether writers may stay while the change is made. */
static bool mnt_allow_writers(const struct mount_kattr *kattr, const struct mount *mnt)
{
	return (!(kattr->attr_set & MNT_READONLY) || (mnt->mnt.mnt_flags & MNT_READONLY)) && !kattr->mnt_idmap;
}

/* Holds off new writers; -EBUSY if there are some. The hold stays set
 * either way, for the caller to release. Caller holds mount_lock. */
static int mnt_hold_writers(struct mount *mnt)
{
	mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
	/* Writers increment, then read MNT_WRITE_HOLD: after this barrier
	 * every writer that missed the flag is in the sum. */
	smp_mb();
	if (mnt_get_writers(mnt) > 0)
		return -EBUSY;
	return 0;
}

static void mnt_unhold_writers(struct mount *mnt)
{
	/* The new flags before the hold goes. */
	smp_wmb();
	mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
}

/* Checks every mount the change covers; on a failure releases the holds
 * taken so far. Caller holds mount_lock. */
static int mount_setattr_prepare(struct mount_kattr *kattr, struct mount *mnt)
{
	struct mount *m;
	int err = 0;

	for (m = mnt; m; m = next_mnt(m, mnt)) {
		if (!can_change_locked_flags(m, recalc_flags(kattr, m))) {
			err = -EPERM;
			break;
		}
		err = can_idmap_mount(kattr, m);
		if (err)
			break;
		if (!mnt_allow_writers(kattr, m)) {
			err = mnt_hold_writers(m);
			if (err)
				break;
		}
		if (!kattr->recurse)
			return 0;
	}
	if (err) {
		for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
			if (p->mnt.mnt_flags & MNT_WRITE_HOLD)
				mnt_unhold_writers(p);
			if (p == m)
				break;
		}
	}
	return err;
}

static void do_idmap_mount(const struct mount_kattr *kattr, struct mount *mnt)
{
	if (!kattr->mnt_idmap)
		return;
	/* The identity mapping it replaces is not counted. */
	smp_store_release(&mnt->mnt.mnt_idmap, mnt_idmap_get(kattr->mnt_idmap));
}

static void mount_setattr_commit(struct mount_kattr *kattr, struct mount *mnt)
{
	for (struct mount *m = mnt; m; m = next_mnt(m, mnt)) {
		do_idmap_mount(kattr, m);
		WRITE_ONCE(m->mnt.mnt_flags, (int)recalc_flags(kattr, m));
		if (m->mnt.mnt_flags & MNT_WRITE_HOLD)
			mnt_unhold_writers(m);
		if (kattr->propagation)
			change_mnt_propagation(m, (int)kattr->propagation);
		if (!kattr->recurse)
			break;
	}
	touch_mnt_namespace(mnt->mnt_ns);
}

static int do_mount_setattr(struct path *path, struct mount_kattr *kattr)
{
	struct mount *mnt = real_mount(path->mnt);
	int err;

	if (!path_mounted(path))
		return -EINVAL;
	if (kattr->mnt_userns) {
		struct mnt_idmap *mnt_idmap = alloc_mnt_idmap(kattr->mnt_userns);

		if (IS_ERR(mnt_idmap))
			return (int)PTR_ERR(mnt_idmap);
		kattr->mnt_idmap = mnt_idmap;
	}

	if (kattr->propagation) {
		namespace_lock();
		if (kattr->propagation == MS_SHARED) {
			err = invent_group_ids(mnt, kattr->recurse);
			if (err) {
				namespace_unlock();
				return err;
			}
		}
	}

	err = -EINVAL;
	lock_mount_hash();
	if (!is_mounted(&mnt->mnt))
		goto out;
	/* An attached mount, or one in a namespace of its own that is not a
	 * detached tree, must be the caller's. */
	if ((mnt_has_parent(mnt) || !is_anon_ns(mnt->mnt_ns)) && !check_mnt(mnt))
		goto out;
	err = mount_setattr_prepare(kattr, mnt);
	if (!err)
		mount_setattr_commit(kattr, mnt);
out:
	unlock_mount_hash();
	if (kattr->propagation) {
		if (err)
			cleanup_group_ids(mnt, nullptr);
		namespace_unlock();
	}
	return err;
}

static int build_mount_idmapped(const struct mount_attr *attr, struct mount_kattr *kattr)
{
	struct user_namespace *mnt_userns;
	struct ns_common *ns;
	struct file *file;
	int err = 0;

	if (!((attr->attr_set | attr->attr_clr) & MOUNT_ATTR_IDMAP))
		return 0;
	if (attr->attr_clr & MOUNT_ATTR_IDMAP)
		return -EINVAL;
	if (attr->userns_fd > INT_MAX)
		return -EINVAL;

	file = fget((unsigned int)attr->userns_fd);
	if (!file)
		return -EBADF;
	if (!proc_ns_file(file)) {
		err = -EINVAL;
		goto out;
	}
	ns = get_proc_ns(file_inode(file));
	if (ns->ops != &userns_operations) {
		err = -EINVAL;
		goto out;
	}
	mnt_userns = container_of(ns, struct user_namespace, ns);
	/* The initial namespace's mapping is the identity. */
	if (mnt_userns == &init_user_ns) {
		err = -EPERM;
		goto out;
	}
	if (!ns_capable(mnt_userns, CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out;
	}
	kattr->mnt_userns = get_user_ns(mnt_userns);
out:
	fput(file);
	return err;
}

static int build_mount_kattr(const struct mount_attr *attr, struct mount_kattr *kattr)
{
	if (attr->propagation & ~MOUNT_SETATTR_PROPAGATION_FLAGS)
		return -EINVAL;
	if (hweight32((unsigned int)attr->propagation) > 1)
		return -EINVAL;
	kattr->propagation = (unsigned int)attr->propagation;

	if ((attr->attr_set | attr->attr_clr) & ~MOUNT_SETATTR_VALID_FLAGS)
		return -EINVAL;
	kattr->attr_set = attr_flags_to_mnt_flags(attr->attr_set);
	kattr->attr_clr = attr_flags_to_mnt_flags(attr->attr_clr);

	/* The atime field changes as a whole: clearing it clears all three
	 * bits, and only then may a new value be set. */
	if (attr->attr_clr & MOUNT_ATTR__ATIME) {
		if ((attr->attr_clr & MOUNT_ATTR__ATIME) != MOUNT_ATTR__ATIME)
			return -EINVAL;
		kattr->attr_clr |= MNT_RELATIME | MNT_NOATIME;
		switch (attr->attr_set & MOUNT_ATTR__ATIME) {
		case MOUNT_ATTR_RELATIME:
			kattr->attr_set |= MNT_RELATIME;
			break;
		case MOUNT_ATTR_NOATIME:
			kattr->attr_set |= MNT_NOATIME;
			break;
		case MOUNT_ATTR_STRICTATIME:
			break;
		default:
			return -EINVAL;
		}
	} else if (attr->attr_set & MOUNT_ATTR__ATIME) {
		return -EINVAL;
	}
	return build_mount_idmapped(attr, kattr);
}

static void finish_mount_kattr(struct mount_kattr *kattr)
{
	if (kattr->mnt_userns)
		put_user_ns(kattr->mnt_userns);
	if (kattr->mnt_idmap)
		mnt_idmap_put(kattr->mnt_idmap);
}

static long do_mount_setattr_call(int dfd, const char __user *path, unsigned int flags,
				  struct mount_attr __user *uattr, size_t usize)
{
	struct mount_kattr kattr = {};
	struct mount_attr attr;
	struct path target;
	int err;

	if (flags & ~(AT_EMPTY_PATH | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT))
		return -EINVAL;
	if (unlikely(usize > PAGE_SIZE))
		return -E2BIG;
	if (unlikely(usize < MOUNT_ATTR_SIZE_VER0))
		return -EINVAL;
	if (!may_mount())
		return -EPERM;

	err = copy_struct_from_user(&attr, sizeof(attr), uattr, usize);
	if (err)
		return err;
	/* Nothing to change: the path is not even resolved. */
	if (attr.attr_set == 0 && attr.attr_clr == 0 && attr.propagation == 0)
		return 0;

	kattr.lookup_flags = at_lookup_flags(flags);
	kattr.recurse = flags & AT_RECURSIVE;
	err = build_mount_kattr(&attr, &kattr);
	if (err)
		goto out;

	err = user_path_at(dfd, path, kattr.lookup_flags, &target);
	if (!err) {
		err = do_mount_setattr(&target, &kattr);
		path_put(&target);
	}
out:
	finish_mount_kattr(&kattr);
	return err;
}

CALL_ENTRIES(open_tree, {
	return do_open_tree((int)arg(regs, 0), user_ptr<const char __user>(arg(regs, 1)), (unsigned int)arg(regs, 2));
})
CALL_ENTRIES(fsmount, {
	return do_fsmount((int)arg(regs, 0), (unsigned int)arg(regs, 1), (unsigned int)arg(regs, 2));
})
CALL_ENTRIES(move_mount, {
	return do_move_mount_call((int)arg(regs, 0), user_ptr<const char __user>(arg(regs, 1)), (int)arg(regs, 2),
				  user_ptr<const char __user>(arg(regs, 3)), (unsigned int)arg(regs, 4));
})
CALL_ENTRIES(mount_setattr, {
	return do_mount_setattr_call((int)arg(regs, 0), user_ptr<const char __user>(arg(regs, 1)),
				     (unsigned int)arg(regs, 2), user_ptr<struct mount_attr __user>(arg(regs, 3)),
				     (size_t)arg(regs, 4));
})
