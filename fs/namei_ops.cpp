/* Name-space operations: one change to the name space on dentries the
 * caller has looked up.
 *
 * Every operation runs its gate first (the name free or present as
 * needed, the directory alive, the caller's ids representable, write and
 * search permission on the directory, the security hooks), then calls the
 * directory inode's operation, and touches the dentry cache and sends
 * notifications only when that succeeded: a failed check changes nothing.
 *
 * Locking: the caller holds the parent's i_rwsem exclusively (both
 * parents, through lock_rename, for a rename). Children are locked inside
 * their parents; for rename, subdirectories before non-directories, and
 * two non-directories in address order. Cross-directory renames of one
 * super block are serialised by its s_vfs_rename_mutex, which keeps the
 * ancestry test of lock_rename stable. */
#include <korvu/atomic.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/audit.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/init.h>
#include <korvu/mount.h>
#include <korvu/mutex.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/sysctl.h>

#include "inode_internal.h"
#include "mount.h"
#include "namei_internal.h"
#include "nsops_internal.h"

/* The file system moves the dentries itself in its rename. */
#ifndef FS_RENAME_DOES_D_MOVE
#define FS_RENAME_DOES_D_MOVE 0x8000
#endif

/* Device-number split of mknod: 12-bit major, 20-bit minor. */
#define WHITEOUT_DEV 0

extern "C" {
int sysctl_protected_symlinks = 1;
int sysctl_protected_hardlinks = 1;
int sysctl_protected_fifos;
int sysctl_protected_regular;

/* The protected-link settings under "fs". */
const struct ctl_table namei_sysctls[] = {
	{
		.procname = "protected_symlinks",
		.data = &sysctl_protected_symlinks,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "protected_hardlinks",
		.data = &sysctl_protected_hardlinks,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
	{
		.procname = "protected_fifos",
		.data = &sysctl_protected_fifos,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
	{
		.procname = "protected_regular",
		.data = &sysctl_protected_regular,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
};

static int __init init_fs_namei_sysctls(void)
{
	register_sysctl_sz("fs", namei_sysctls, ARRAY_SIZE(namei_sysctls));
	return 0;
}
}

fs_initcall(init_fs_namei_sysctls);

namespace {

bool is_local_mountpoint(struct dentry *dentry)
{
	return d_mountpoint(dentry) && __is_local_mountpoint(dentry);
}

bool is_whiteout(umode_t mode, dev_t dev) { return S_ISCHR(mode) && dev == WHITEOUT_DEV; }

u32 dir_marker(const struct inode *inode) { return S_ISDIR(inode->i_mode) ? FSN_ISDIR : 0; }

/* A create, delete or attribute report on a name in dir. */
void notify_name(u32 mask, struct inode *dir, struct dentry *dentry, struct inode *inode)
{
	if (mask & FSN_CREATE)
		audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	fsnotify(mask, inode, FSNOTIFY_EVENT_INODE, dir, &dentry->d_name, nullptr, 0);
}

void notify_inode(u32 mask, struct inode *inode)
{
	fsnotify(mask, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
}

/* Breaks a write delegation without waiting; with -EWOULDBLOCK the
 * caller's slot gets the inode (referenced) so that it can wait for the
 * holder unlocked and try again. */
int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
	if (!inode->i_flctx)
		return 0;
	int ret = __break_lease(inode, O_WRONLY | O_NONBLOCK, FL_DELEG);
	if (ret == -EWOULDBLOCK && delegated_inode) {
		*delegated_inode = inode;
		ihold(inode);
	}
	return ret;
}

bool owner_and_group_mapped(struct mnt_idmap *idmap, const struct inode *inode)
{
	return vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) && vfsgid_valid(i_gid_into_vfsgid(idmap, inode));
}

int may_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *child)
{
	if (d_really_is_positive(child))
		return -EEXIST;
	if (IS_DEADDIR(dir))
		return -ENOENT;
	if (!fsuidgid_has_mapping(dir->i_sb, idmap))
		return -EOVERFLOW;
	return inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
}

/* Whether victim may be removed from dir (or renamed away). The caller
 * guarantees that a positive victim is a child of dir. */
int may_delete(struct mnt_idmap *idmap, struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = d_backing_inode(victim);

	if (d_is_negative(victim))
		return -ENOENT;
	BUG_ON(!inode);
	BUG_ON(victim->d_parent->d_inode != dir);
	/* Recorded while the name still leads to its inode. */
	audit_inode_child(dir, victim, AUDIT_TYPE_CHILD_DELETE);

	if (!owner_and_group_mapped(idmap, inode))
		return -EOVERFLOW;

	int error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (IS_APPEND(dir))
		return -EPERM;
	if (__check_sticky(idmap, dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode) || IS_SWAPFILE(inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (IS_DEADDIR(dir))
		return -ENOENT;
	if (victim->d_flags & DCACHE_NFSFS_RENAMED)
		return -EBUSY;
	return 0;
}

/* The dentry at the top of d's tree. */
struct dentry *tree_root(struct dentry *d)
{
	while (!IS_ROOT(d))
		d = d->d_parent;
	return d;
}

/* Locks two different directories of one super block; the caller holds
 * its rename mutex, which lock_two_directories drops on -EXDEV. */
struct dentry *lock_two_directories(struct dentry *p1, struct dentry *p2)
{
	struct dentry *p = d_ancestor(p2, p1);
	if (p) {
		inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
		inode_lock_nested(p1->d_inode, I_MUTEX_PARENT2);
		return p;
	}
	p = d_ancestor(p1, p2);
	if (p) {
		inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
		inode_lock_nested(p2->d_inode, I_MUTEX_PARENT2);
		return p;
	}
	if (tree_root(p1) != tree_root(p2)) {
		mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
		return (struct dentry *)ERR_PTR(-EXDEV);
	}
	inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
	inode_lock_nested(p2->d_inode, I_MUTEX_PARENT2);
	return nullptr;
}

} // namespace

/* Whether the caller's fs ids have a mapping in dir's file system. */
bool fsuidgid_has_mapping(struct super_block *sb, struct mnt_idmap *idmap)
{
	struct user_namespace *fs_userns = sb->s_user_ns;
	kuid_t kuid = from_vfsuid(idmap, fs_userns, VFSUIDT_INIT(current_fsuid()));
	kgid_t kgid = from_vfsgid(idmap, fs_userns, VFSGIDT_INIT(current_fsgid()));

	return kuid_has_mapping(fs_userns, kuid) && kgid_has_mapping(fs_userns, kgid);
}

/* The mode a new inode gets: set-group-ID only where the caller is
 * entitled to it, and the umask unless the file system applies it. */
umode_t prepare_mode(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode)
{
	mode = mode_strip_sgid(idmap, dir, mode);
	if (!(dir->i_sb->s_flags & SB_POSIXACL) && !(dir->i_sb->s_iflags & SB_I_NOUMASK))
		mode &= ~current_umask();
	return mode;
}

extern "C" {

bool __check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode)
{
	kuid_t fsuid = current_fsuid();

	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), fsuid))
		return false;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, dir), fsuid))
		return false;
	return !capable_over_inode(idmap, inode, CAP_FOWNER);
}

int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create(idmap, dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;

	mode = (prepare_mode(idmap, dir, mode) & S_IALLUGO) | S_IFREG;
	error = security_inode_create(dir, dentry, mode);
	if (error)
		return error;
	error = dir->i_op->create(idmap, dir, dentry, mode, want_excl);
	if (!error)
		notify_name(FSN_CREATE, dir, dentry, d_inode(dentry));
	return error;
}

int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *), void *arg)
{
	struct inode *dir = dentry->d_parent->d_inode;
	int error = may_create(&nop_mnt_idmap, dir, dentry);
	if (error)
		return error;

	mode = (mode & S_IALLUGO) | S_IFREG;
	error = security_inode_create(dir, dentry, mode);
	if (error)
		return error;
	error = f(dentry, mode, arg);
	if (!error)
		notify_name(FSN_CREATE, dir, dentry, d_inode(dentry));
	return error;
}

int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	bool is_dev = (S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout(mode, dev);
	int error = may_create(idmap, dir, dentry);
	if (error)
		return error;
	if (is_dev && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;

	mode = (mode & S_IFMT) | (prepare_mode(idmap, dir, mode) & ~S_IFMT);
	if (is_dev) {
		error = devcgroup_check_permission(S_ISBLK(mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR, MAJOR(dev),
						   MINOR(dev), DEVCG_ACC_MKNOD);
		if (error)
			return error;
	}
	error = security_inode_mknod(dir, dentry, mode, dev);
	if (error)
		return error;
	error = dir->i_op->mknod(idmap, dir, dentry, mode, dev);
	if (!error)
		notify_name(FSN_CREATE, dir, dentry, d_inode(dentry));
	return error;
}

int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	unsigned int max_links = dir->i_sb->s_max_links;
	int error = may_create(idmap, dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;

	mode = prepare_mode(idmap, dir, mode) & (S_IRWXUGO | S_ISVTX);
	error = security_inode_mkdir(dir, dentry, mode);
	if (error)
		return error;
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(idmap, dir, dentry, mode);
	if (!error)
		notify_name(FSN_CREATE | FSN_ISDIR, dir, dentry, d_inode(dentry));
	return error;
}

int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create(idmap, dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = security_inode_symlink(dir, dentry, oldname);
	if (error)
		return error;
	error = dir->i_op->symlink(idmap, dir, dentry, oldname);
	if (!error)
		notify_name(FSN_CREATE, dir, dentry, d_inode(dentry));
	return error;
}

int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode)
{
	struct inode *inode = old_dentry->d_inode;
	unsigned int max_links = dir->i_sb->s_max_links;

	if (!inode)
		return -ENOENT;
	int error = may_create(idmap, dir, new_dentry);
	if (error)
		return error;
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	/* An append-only or immutable file keeps the names it has. */
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	/* A new name would carry an owner the file system cannot store. */
	if (!owner_and_group_mapped(idmap, inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	error = security_inode_link(old_dentry, dir, new_dentry);
	if (error)
		return error;

	inode_lock(inode);
	if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else {
		error = try_break_deleg(inode, delegated_inode);
		if (!error)
			error = dir->i_op->link(old_dentry, dir, new_dentry);
	}
	if (!error && (inode->i_state & I_LINKABLE)) {
		spin_lock(&inode->i_lock);
		inode->i_state &= ~I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	inode_unlock(inode);
	if (!error) {
		notify_inode(FSN_ATTRIB | dir_marker(inode), inode);
		notify_name(FSN_CREATE, dir, new_dentry, inode);
	}
	return error;
}

int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(idmap, dir, dentry, false);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	inode_lock(target);
	if (IS_SWAPFILE(target))
		error = -EPERM;
	else if (is_local_mountpoint(dentry))
		error = -EBUSY;
	else {
		error = security_inode_unlink(dir, dentry);
		if (!error) {
			error = try_break_deleg(target, delegated_inode);
			if (!error)
				error = dir->i_op->unlink(dir, dentry);
			if (!error) {
				dont_mount(dentry);
				__detach_mounts(dentry);
			}
		}
	}
	inode_unlock(target);
	if (error)
		return error;

	/* A name the file system keeps after a silly rename stays cached. */
	if (dentry->d_flags & DCACHE_NFSFS_RENAMED) {
		notify_name(FSN_DELETE, dir, dentry, nullptr);
		return 0;
	}
	notify_inode(FSN_ATTRIB, target);
	/* d_delete may drop the dentry's hold on the inode. */
	ihold(target);
	d_delete(dentry);
	notify_name(FSN_DELETE, dir, dentry, target);
	iput(target);
	return 0;
}

int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(idmap, dir, dentry, true);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	dget(dentry);
	inode_lock(dentry->d_inode);
	if (is_local_mountpoint(dentry) || (dentry->d_inode->i_flags & S_KERNEL_FILE))
		error = -EBUSY;
	else {
		error = security_inode_rmdir(dir, dentry);
		if (!error)
			error = dir->i_op->rmdir(dir, dentry);
		if (!error) {
			shrink_dcache_parent(dentry);
			dentry->d_inode->i_flags |= S_DEAD;
			dont_mount(dentry);
			__detach_mounts(dentry);
		}
	}
	inode_unlock(dentry->d_inode);
	dput(dentry);
	if (!error) {
		d_delete(dentry);
		notify_name(FSN_DELETE | FSN_ISDIR, dir, dentry, nullptr);
	}
	return error;
}

int vfs_rename(struct renamedata *rd)
{
	struct inode *old_dir = rd->old_dir, *new_dir = rd->new_dir;
	struct dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
	struct inode **delegated_inode = rd->delegated_inode;
	unsigned int flags = rd->flags;
	bool is_dir = d_is_dir(old_dentry);
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool new_is_dir = false;
	unsigned int max_links = new_dir->i_sb->s_max_links;
	struct name_snapshot old_name;
	bool lock_old_subdir, lock_new_subdir;
	int error;

	/* Two names of one file: nothing to do. */
	if (source == target)
		return 0;

	error = may_delete(rd->old_mnt_idmap, old_dir, old_dentry, is_dir);
	if (error)
		return error;

	if (!target) {
		error = may_create(rd->new_mnt_idmap, new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir(new_dentry);
		if (!(flags & RENAME_EXCHANGE))
			error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, is_dir);
		else
			error = may_delete(rd->new_mnt_idmap, new_dir, new_dentry, new_is_dir);
	}
	if (error)
		return error;

	if (!old_dir->i_op->rename)
		return -EPERM;

	/* A directory moving to another parent rewrites its "..". */
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(rd->old_mnt_idmap, source, MAY_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_EXCHANGE) && new_is_dir) {
			error = inode_permission(rd->new_mnt_idmap, target, MAY_WRITE);
			if (error)
				return error;
		}
	}

	error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		return error;

	take_dentry_name_snapshot(&old_name, old_dentry);
	dget(new_dentry);

	/* Subdirectories are locked before non-directories; within one
	 * parent a plain rename need not lock the moved directory. */
	lock_old_subdir = new_dir != old_dir;
	lock_new_subdir = new_dir != old_dir || !(flags & RENAME_EXCHANGE);
	if (is_dir) {
		if (lock_old_subdir)
			inode_lock(source);
		if (target && (!new_is_dir || lock_new_subdir))
			inode_lock_nested(target, I_MUTEX_NONDIR2);
	} else if (new_is_dir) {
		if (lock_new_subdir)
			inode_lock(target);
		inode_lock_nested(source, I_MUTEX_NONDIR2);
	} else {
		lock_two_nondirectories(source, target);
	}

	error = -EPERM;
	if (IS_SWAPFILE(source) || (target && IS_SWAPFILE(target)))
		goto out;
	error = -EBUSY;
	if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry))
		goto out;

	if (max_links && new_dir != old_dir) {
		error = -EMLINK;
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
			goto out;
		if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
			goto out;
	}
	if (!is_dir) {
		error = try_break_deleg(source, delegated_inode);
		if (error)
			goto out;
	}
	if (target && !new_is_dir) {
		error = try_break_deleg(target, delegated_inode);
		if (error)
			goto out;
	}
	error = old_dir->i_op->rename(rd->new_mnt_idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		goto out;

	if (!(flags & RENAME_EXCHANGE) && target) {
		if (is_dir) {
			shrink_dcache_parent(new_dentry);
			target->i_flags |= S_DEAD;
		}
		dont_mount(new_dentry);
		__detach_mounts(new_dentry);
	}
	if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
		if (!(flags & RENAME_EXCHANGE))
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
out:
	if (!is_dir || lock_old_subdir)
		inode_unlock(source);
	if (target && (!new_is_dir || lock_new_subdir))
		inode_unlock(target);
	dput(new_dentry);
	if (!error) {
		fsnotify_move(old_dir, new_dir, &old_name.name, is_dir, !(flags & RENAME_EXCHANGE) ? target : nullptr,
			      old_dentry);
		if (flags & RENAME_EXCHANGE)
			fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
	}
	release_dentry_name_snapshot(&old_name);
	return error;
}

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	if (p1 == p2) {
		inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
		return nullptr;
	}
	mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
	return lock_two_directories(p1, p2);
}

struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2)
{
	if (READ_ONCE(c1->d_parent) == p2) {
		/* Nobody can move c1 out of p2 while p2 is locked. */
		inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
		if (likely(c1->d_parent == p2))
			return nullptr;
		inode_unlock(p2->d_inode);
	}
	mutex_lock(&c1->d_sb->s_vfs_rename_mutex);
	/* Under the rename mutex, c1's parent is stable. */
	if (likely(c1->d_parent != p2))
		return lock_two_directories(c1->d_parent, p2);
	inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
	mutex_unlock(&c1->d_sb->s_vfs_rename_mutex);
	return nullptr;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	inode_unlock(p1->d_inode);
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
	}
}

int may_linkat(struct mnt_idmap *idmap, const struct path *link)
{
	struct inode *inode = link->dentry->d_inode;

	if (!owner_and_group_mapped(idmap, inode))
		return -EOVERFLOW;
	if (!sysctl_protected_hardlinks)
		return 0;

	/* A regular file without set-ID execution that the caller may read
	 * and write is a safe source; otherwise only its owner may link. */
	umode_t mode = inode->i_mode;
	bool safe = S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
		    !inode_permission(idmap, inode, MAY_READ | MAY_WRITE);
	if (safe || inode_owner_or_capable(idmap, inode))
		return 0;
	return -EPERM;
}

} // extern "C"
