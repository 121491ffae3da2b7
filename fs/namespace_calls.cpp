// The classic mount calls: mount(2) with its flag-selected operations (new
// mount, remount, mount-only reconfiguration, bind, propagation change,
// move), umount(2) and pivot_root(2).
//
// path_mount is the common body: the system call copies its strings and
// one page of option data, resolves the directory and calls it; start-up
// code calls it with kernel strings on a path it resolved itself.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/mnt_namespace.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/nsproxy.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>

#include "call_args.h"
#include "mount.h"

namespace {

constexpr unsigned long kAtimeCallFlags = MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME;

} // namespace

/* Whether the mount's locked flags survive the change to mnt_flags. */
bool can_change_locked_flags(const struct mount *mnt, unsigned int mnt_flags)
{
	unsigned int fl = mnt->mnt.mnt_flags;

	if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return false;
	if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return false;
	if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return false;
	if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return false;
	if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return false;
	return true;
}

namespace {

/* Makes the mount read-only or writable as mnt_flags asks; -EBUSY while
 * it has writers. The caller holds mount_lock. */
int change_mount_ro_state(struct mount *mnt, unsigned int mnt_flags)
{
	bool readonly_request = mnt_flags & MNT_READONLY;

	if (readonly_request == __mnt_is_readonly(&mnt->mnt))
		return 0;
	if (readonly_request)
		return mnt_make_readonly(mnt);
	mnt->mnt.mnt_flags &= ~MNT_READONLY;
	return 0;
}

/* Replaces the user-settable flags. The caller holds mount_lock. */
void set_mount_attributes(struct mount *mnt, unsigned int mnt_flags)
{
	mnt_flags |= mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK;
	mnt->mnt.mnt_flags = mnt_flags;
	touch_mnt_namespace(mnt->mnt_ns);
}

/* The mount must be in the caller's namespace and path its root; its
 * locks must hold. */
int check_reconfigurable(const struct path *path, unsigned int mnt_flags)
{
	struct mount *mnt = real_mount(path->mnt);

	if (!check_mnt(mnt) || !path_mounted(path))
		return -EINVAL;
	if (!can_change_locked_flags(mnt, mnt_flags))
		return -EPERM;
	return 0;
}

/* MS_REMOUNT | MS_BIND: the mount's flags only, never the superblock. */
int do_reconfigure_mnt(struct path *path, unsigned int mnt_flags)
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	int ret = check_reconfigurable(path, mnt_flags);

	if (ret)
		return ret;
	down_read(&sb->s_umount);
	lock_mount_hash();
	ret = change_mount_ro_state(mnt, mnt_flags);
	if (ret == 0)
		set_mount_attributes(mnt, mnt_flags);
	unlock_mount_hash();
	up_read(&sb->s_umount);

	mnt_warn_timestamp_expiry(path, &mnt->mnt);
	return ret;
}

/* MS_REMOUNT: the superblock with the data's options, then the mount. */
int do_remount(struct path *path, unsigned int sb_flags, unsigned int mnt_flags, void *data)
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	struct fs_context *fc;
	int err = check_reconfigurable(path, mnt_flags);

	if (err)
		return err;
	fc = fs_context_for_reconfigure(path->dentry, sb_flags, MS_RMT_MASK);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->oldapi = true;

	err = parse_monolithic_mount_data(fc, data);
	if (!err) {
		down_write(&sb->s_umount);
		err = -EPERM;
		if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
			err = reconfigure_super(fc);
			if (!err) {
				lock_mount_hash();
				set_mount_attributes(mnt, mnt_flags);
				unlock_mount_hash();
			}
		}
		up_write(&sb->s_umount);
	}

	mnt_warn_timestamp_expiry(path, &mnt->mnt);
	put_fs_context(fc);
	return err;
}

/* MS_BIND: the subtree at old_name (with MS_REC its mounts too) on path. */
int do_bind(struct path *path, const char *old_name, int recurse)
{
	struct path old_path;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
	if (err)
		return err;
	/* Until the namespace-file loop checks: a bind may carry a newer
	 * mount namespace's file into an older namespace. */
	err = do_loopback(path, &old_path, recurse);
	path_put(&old_path);
	return err;
}

/* MS_MOVE: the mount at old_name onto path. */
int do_move_mount_old(struct path *path, const char *old_name)
{
	struct path old_path;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
	if (err)
		return err;
	err = do_move_mount(&old_path, path, false);
	path_put(&old_path);
	return err;
}

/* No flag chose another operation: a new mount of type fstype. */
int do_new_mount(struct path *path, const char *fstype, unsigned int sb_flags, unsigned int mnt_flags,
		 const char *name, void *data)
{
	struct file_system_type *type;
	struct fs_context *fc;
	const char *subtype = nullptr;
	int err = 0;

	if (!fstype)
		return -EINVAL;
	type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;

	if (type->fs_flags & FS_HAS_SUBTYPE) {
		subtype = strchr(fstype, '.');
		if (subtype) {
			subtype++;
			if (!*subtype) {
				put_filesystem(type);
				return -EINVAL;
			}
		}
	}

	fc = fs_context_for_mount(type, sb_flags);
	put_filesystem(type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->oldapi = true;

	if (subtype)
		err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
	if (!err && name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_mount_data(fc, data);
	if (!err && !mount_capable(fc))
		err = -EPERM;
	if (!err)
		err = do_new_mount_fc(fc, path, mnt_flags);

	put_fs_context(fc);
	return err;
}

} // namespace

void warn_mandlock(void)
{
	pr_warn_once("=======================================================\n"
		     "WARNING: The mand mount option has been deprecated and\n"
		     "         and is ignored by this kernel. Remove the mand\n"
		     "         option from the mount to silence this warning.\n"
		     "=======================================================\n");
}

namespace {

/* The mount flags a mount call asks for. */
unsigned int mnt_flags_of(unsigned long flags, const struct path *path)
{
	unsigned int mnt_flags = 0;

	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (flags & MS_NOSYMFOLLOW)
		mnt_flags |= MNT_NOSYMFOLLOW;

	/* A remount keeps the atime behaviour unless it names one. */
	if ((flags & MS_REMOUNT) && !(flags & kAtimeCallFlags)) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= path->mnt->mnt_flags & MNT_ATIME_MASK;
	}
	return mnt_flags;
}

/* Whether a mount of sb's type, showing its whole tree with flags at
 * least as permissive as *new_mnt_flags, is already in ns; if so, its
 * read-only and atime locks are added to *new_mnt_flags. */
bool mnt_already_visible(struct mnt_namespace *ns, const struct super_block *sb, int *new_mnt_flags)
{
	int new_flags = *new_mnt_flags;
	bool visible = false;

	down_read(&namespace_sem);
	for (struct rb_node *node = rb_first(&ns->mounts); node && !visible; node = rb_next(node)) {
		struct mount *mnt = rb_entry(node, struct mount, mnt_node);
		struct mount *child;
		int mnt_flags;
		bool covered = false;

		if (mnt->mnt.mnt_sb->s_type != sb->s_type)
			continue;
		/* Only a mount of the whole tree shows everything. */
		if (mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
			continue;

		mnt_flags = mnt->mnt.mnt_flags;
		if (mnt->mnt.mnt_sb->s_flags & SB_RDONLY)
			mnt_flags |= MNT_LOCK_READONLY;
		if ((mnt_flags & MNT_LOCK_READONLY) && !(new_flags & MNT_READONLY))
			continue;
		if ((mnt_flags & MNT_LOCK_ATIME) && ((mnt_flags & MNT_ATIME_MASK) != (new_flags & MNT_ATIME_MASK)))
			continue;

		/* A locked mount on top hides what is below it unless it sits
		 * on a directory that is always empty. */
		list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
			if ((child->mnt.mnt_flags & MNT_LOCKED) &&
			    !is_empty_dir_inode(child->mnt_mountpoint->d_inode)) {
				covered = true;
				break;
			}
		}
		if (covered)
			continue;

		*new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
		visible = true;
	}
	up_read(&namespace_sem);
	return visible;
}

} // namespace

extern "C" {

bool mount_too_revealing(const struct super_block *sb, int *new_mnt_flags)
{
	const unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	unsigned long s_iflags;

	if (ns->user_ns == &init_user_ns)
		return false;
	s_iflags = sb->s_iflags;
	if (!(s_iflags & SB_I_USERNS_VISIBLE))
		return false;
	if ((s_iflags & required_iflags) != required_iflags) {
		WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
		return true;
	}
	return !mnt_already_visible(ns, sb, new_mnt_flags);
}

int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags,
	       void *data_page)
{
	unsigned int mnt_flags, sb_flags;
	int ret;

	/* The historic magic in the upper half means "no flags there". */
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;

	/* Option parsing must end within the page. */
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;

	if (flags & ~0x7fffffffUL)
		return -EINVAL;

	ret = security_sb_mount(dev_name, path, type_page, flags, data_page);
	if (ret)
		return ret;
	if (!may_mount())
		return -EPERM;
	if (flags & MS_MANDLOCK)
		warn_mandlock();

	mnt_flags = mnt_flags_of(flags, path);
	sb_flags = flags & MS_SB_FLAGS_MASK;

	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		return do_reconfigure_mnt(path, mnt_flags);
	if (flags & MS_REMOUNT)
		return do_remount(path, sb_flags, mnt_flags, data_page);
	if (flags & MS_BIND)
		return do_bind(path, dev_name, flags & MS_REC);
	if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		return do_change_type(path, flags);
	if (flags & MS_MOVE)
		return do_move_mount_old(path, dev_name);
	return do_new_mount(path, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
	      void *data_page)
{
	struct path path;
	int ret;

	ret = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &path);
	if (ret)
		return ret;
	ret = path_mount(dev_name, &path, type_page, flags, data_page);
	path_put(&path);
	return ret;
}

int path_pivot_root(struct path *new_root, struct path *put_old)
{
	struct mount *new_mnt, *root_mnt, *old_mnt, *root_parent, *ex_parent;
	struct mountpoint *old_mp, *root_mp;
	struct path root;
	int error;

	error = security_sb_pivotroot(put_old, new_root);
	if (error)
		return error;

	get_fs_root(current->fs, &root);
	/* put_old may move up to the topmost mount on it. */
	old_mp = lock_mount(put_old);
	error = PTR_ERR(old_mp);
	if (IS_ERR(old_mp))
		goto out;

	new_mnt = real_mount(new_root->mnt);
	root_mnt = real_mount(root.mnt);
	old_mnt = real_mount(put_old->mnt);
	ex_parent = new_mnt->mnt_parent;
	root_parent = root_mnt->mnt_parent;

	error = -EINVAL;
	if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_parent))
		goto out_unlock;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		goto out_unlock;
	if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out_unlock;
	error = -ENOENT;
	if (d_unlinked(new_root->dentry))
		goto out_unlock;
	error = -EBUSY;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		goto out_unlock;
	error = -EINVAL;
	if (!path_mounted(&root) || !mnt_has_parent(root_mnt))
		goto out_unlock;
	if (!path_mounted(new_root) || !mnt_has_parent(new_mnt))
		goto out_unlock;
	/* put_old must be below new_root, and new_root below the root. */
	if (!is_path_reachable(old_mnt, old_mp->m_dentry, new_root))
		goto out_unlock;
	if (!is_path_reachable(new_mnt, new_root->dentry, &root))
		goto out_unlock;

	lock_mount_hash();
	umount_mnt(new_mnt);
	root_mp = unhash_mnt(root_mnt); /* kept: new_root goes there */
	if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
		new_mnt->mnt.mnt_flags |= MNT_LOCKED;
		root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	}
	attach_mnt(root_mnt, old_mnt, old_mp, false);
	attach_mnt(new_mnt, root_parent, root_mp, false);
	mnt_add_count(root_parent, -1);
	touch_mnt_namespace(current->nsproxy->mnt_ns);
	/* A moved mount no longer expires. */
	list_del_init(&new_mnt->mnt_expire);
	put_mountpoint(root_mp);
	unlock_mount_hash();
	chroot_fs_refs(&root, new_root);
	error = 0;
out_unlock:
	unlock_mount(old_mp);
	if (!error)
		mntput_no_expire(ex_parent);
out:
	path_put(&root);
	return error;
}

int ksys_umount(char __user *name, int flags)
{
	int lookup_flags = LOOKUP_MOUNTPOINT;
	struct path path;
	int ret;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	ret = user_path_at(AT_FDCWD, name, lookup_flags, &path);
	if (ret)
		return ret;
	return path_umount(&path, flags);
}

} // extern "C"

/* ---- system calls ---- */

/* One page of option data: as much of it as can be read, but at least
 * its first byte. */
static void *copy_mount_options(const void __user *data)
{
	char *copy;
	unsigned long left, offset;

	if (!data)
		return nullptr;
	copy = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!copy)
		return ERR_PTR(-ENOMEM);

	left = copy_from_user(copy, data, PAGE_SIZE);
	/* The bulk copy may stop short of a fault: take what is readable
	 * byte by byte. */
	offset = PAGE_SIZE - left;
	while (left) {
		char c;

		if (get_user(c, (char __user *)data + offset))
			break;
		copy[offset] = c;
		left--;
		offset++;
	}
	if (left == PAGE_SIZE) {
		kfree(copy);
		return ERR_PTR(-EFAULT);
	}
	return copy;
}

static char *copy_mount_string(const void __user *data)
{
	return data ? strndup_user((const char __user *)data, PATH_MAX) : nullptr;
}

static long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type, unsigned long flags,
		      void __user *data)
{
	char *kernel_type, *kernel_dev;
	void *options;
	long ret;

	kernel_type = copy_mount_string(type);
	ret = PTR_ERR(kernel_type);
	if (IS_ERR(kernel_type))
		goto out_type;
	kernel_dev = copy_mount_string(dev_name);
	ret = PTR_ERR(kernel_dev);
	if (IS_ERR(kernel_dev))
		goto out_dev;
	options = copy_mount_options(data);
	ret = PTR_ERR(options);
	if (IS_ERR(options))
		goto out_data;

	ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);

	kfree(options);
out_data:
	kfree(kernel_dev);
out_dev:
	kfree(kernel_type);
out_type:
	return ret;
}

static long sys_pivot_root(const char __user *new_root, const char __user *put_old)
{
	struct path new_path, old_path;
	int error;

	if (!may_mount())
		return -EPERM;
	error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_path);
	if (error)
		return error;
	error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old_path);
	if (!error) {
		error = path_pivot_root(&new_path, &old_path);
		path_put(&old_path);
	}
	path_put(&new_path);
	return error;
}

CALL_ENTRIES(mount, {
	return sys_mount(user_ptr<char __user>(arg(regs, 0)), user_ptr<char __user>(arg(regs, 1)),
			 user_ptr<char __user>(arg(regs, 2)), arg(regs, 3), user_ptr<void __user>(arg(regs, 4)));
})
CALL_ENTRIES(umount, { return ksys_umount(user_ptr<char __user>(arg(regs, 0)), (int)arg(regs, 1)); })
CALL_ENTRIES(oldumount, { return ksys_umount(user_ptr<char __user>(arg(regs, 0)), 0); })
CALL_ENTRIES(pivot_root, {
	return sys_pivot_root(user_ptr<const char __user>(arg(regs, 0)), user_ptr<const char __user>(arg(regs, 1)));
})
