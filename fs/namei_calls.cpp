/* The name-changing calls: mknod, mkdir, rmdir, unlink, symlink, link and
 * rename, relative to a directory descriptor.
 *
 * Each driver holds, in order, its names, the parent path(s), write access
 * to the mount, the directory lock(s) and the looked-up dentries, and lets
 * them go in reverse order. A whole operation that fails with -ESTALE is
 * repeated once with LOOKUP_REVAL, so that every cached dentry on the way
 * is checked by its file system. A delegation met on the way is broken
 * with no lock held, then the locked part is tried again. The drivers
 * always consume the names they are given. */
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/kdev_t.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <arch/ptrace.h>

#include "call_args.h"
#include "namei_internal.h"
#include "nsops_internal.h"

namespace {

/* Whether a failed operation gets its one repeat with revalidation. */
bool retry_estale(int error, unsigned int flags) { return error == -ESTALE && !(flags & LOOKUP_REVAL); }

/* The mode the path hooks see: without the umask where the file system
 * does not apply it itself. */
umode_t hook_mode(const struct path *path, umode_t mode)
{
	struct super_block *sb = path->dentry->d_sb;
	if (!(sb->s_flags & SB_POSIXACL) && !(sb->s_iflags & SB_I_NOUMASK))
		mode &= ~current_umask();
	return mode;
}

/* Whether the text after the last component holds a trailing slash. */
bool trailing_slash(const struct qstr &last) { return last.name[last.len] != '\0'; }

int may_mknod(umode_t mode)
{
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

/* Prepares name for creation, lets make create it, and ends the
 * creation; repeated once with revalidation when the whole of it failed
 * with -ESTALE. */
template <typename Make>
int create_retrying(int dfd, struct filename *name, unsigned int lookup_flags, Make make)
{
	int error;

	for (;;) {
		struct path path;
		struct dentry *dentry = filename_create(dfd, name, &path, lookup_flags);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
		error = make(&path, dentry);
		done_path_create(&path, dentry);
		if (!retry_estale(error, lookup_flags))
			return error;
		lookup_flags |= LOOKUP_REVAL;
	}
}

} // namespace

extern "C" {

int do_mknodat(int dfd, struct filename *name, umode_t mode, unsigned int dev)
{
	int error = may_mknod(mode);

	if (!error)
		error = create_retrying(dfd, name, 0, [=](const struct path *path, struct dentry *dentry) {
			int err = security_path_mknod(path, dentry, hook_mode(path, mode), dev);
			if (err)
				return err;

			struct mnt_idmap *idmap = mnt_idmap(path->mnt);
			struct inode *dir = path->dentry->d_inode;
			switch (mode & S_IFMT) {
			case 0:
			case S_IFREG:
				err = vfs_create(idmap, dir, dentry, mode, true);
				if (!err)
					security_path_post_mknod(idmap, dentry);
				return err;
			case S_IFCHR:
			case S_IFBLK:
				return vfs_mknod(idmap, dir, dentry, mode, new_decode_dev(dev));
			default: /* FIFO or socket */
				return vfs_mknod(idmap, dir, dentry, mode, 0);
			}
		});
	putname(name);
	return error;
}

int do_mkdirat(int dfd, struct filename *name, umode_t mode)
{
	int error = create_retrying(dfd, name, LOOKUP_DIRECTORY, [=](const struct path *path, struct dentry *dentry) {
		int err = security_path_mkdir(path, dentry, hook_mode(path, mode));
		if (err)
			return err;
		return vfs_mkdir(mnt_idmap(path->mnt), path->dentry->d_inode, dentry, mode);
	});
	putname(name);
	return error;
}

int do_rmdir(int dfd, struct filename *name)
{
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type;
	unsigned int lookup_flags = 0;
	int error;

retry:
	error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
	if (error)
		goto exit;

	switch (type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit_path;
	case LAST_DOT:
		error = -EINVAL;
		goto exit_path;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit_path;
	}

	error = mnt_want_write(path.mnt);
	if (error)
		goto exit_path;

	inode_lock_nested(path.dentry->d_inode, I_MUTEX_PARENT);
	dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
	error = PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto exit_unlock;
	if (d_is_negative(dentry))
		error = -ENOENT;
	else {
		error = security_path_rmdir(&path, dentry);
		if (!error)
			error = vfs_rmdir(mnt_idmap(path.mnt), path.dentry->d_inode, dentry);
	}
	dput(dentry);
exit_unlock:
	inode_unlock(path.dentry->d_inode);
	mnt_drop_write(path.mnt);
exit_path:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
exit:
	putname(name);
	return error;
}

int do_unlinkat(int dfd, struct filename *name)
{
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type;
	struct inode *inode;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0;
	int error;

retry:
	error = __filename_parentat(dfd, name, lookup_flags, &path, &last, &type, nullptr);
	if (error)
		goto exit;

	error = -EISDIR;
	if (type != LAST_NORM)
		goto exit_path;

	error = mnt_want_write(path.mnt);
	if (error)
		goto exit_path;
retry_deleg:
	inode = nullptr;
	inode_lock_nested(path.dentry->d_inode, I_MUTEX_PARENT);
	dentry = lookup_one_qstr_excl(&last, path.dentry, lookup_flags);
	error = PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		if (trailing_slash(last) || d_is_negative(dentry)) {
			/* "name/" unlinks nothing: say why. */
			if (d_is_negative(dentry))
				error = -ENOENT;
			else if (d_is_dir(dentry))
				error = -EISDIR;
			else
				error = -ENOTDIR;
		} else {
			/* The last reference may go only once the directory
			 * is unlocked: the file's release can take long. */
			inode = dentry->d_inode;
			ihold(inode);
			error = security_path_unlink(&path, dentry);
			if (!error)
				error = vfs_unlink(mnt_idmap(path.mnt), path.dentry->d_inode, dentry,
						   &delegated_inode);
		}
		dput(dentry);
	}
	inode_unlock(path.dentry->d_inode);
	if (inode)
		iput(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path.mnt);
exit_path:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
exit:
	putname(name);
	return error;
}

int do_symlinkat(struct filename *from, int newdfd, struct filename *to)
{
	int error;

	if (IS_ERR(from))
		error = PTR_ERR(from);
	else
		error = create_retrying(newdfd, to, 0, [=](const struct path *path, struct dentry *dentry) {
			int err = security_path_symlink(path, dentry, from->name);
			if (err)
				return err;
			return vfs_symlink(mnt_idmap(path->mnt), path->dentry->d_inode, dentry, from->name);
		});
	putname(to);
	putname(from);
	return error;
}

int do_linkat(int olddfd, struct filename *old, int newdfd, struct filename *new_name, int flags)
{
	struct mnt_idmap *idmap;
	struct dentry *new_dentry;
	struct path old_path, new_path;
	struct inode *delegated_inode = nullptr;
	unsigned int how = 0;
	int error;

	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0) {
		error = -EINVAL;
		goto out_putnames;
	}
	/* An empty source names an open file: the walk then checks that the
	 * caller may link it. */
	if (flags & AT_EMPTY_PATH)
		how |= LOOKUP_LINKAT_EMPTY;
	if (flags & AT_SYMLINK_FOLLOW)
		how |= LOOKUP_FOLLOW;
retry:
	error = filename_lookup(olddfd, old, how, &old_path, nullptr);
	if (error)
		goto out_putnames;

	new_dentry = filename_create(newdfd, new_name, &new_path, how & LOOKUP_REVAL);
	error = PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out_putpath;

	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto out_dput;
	idmap = mnt_idmap(new_path.mnt);
	error = may_linkat(idmap, &old_path);
	if (error)
		goto out_dput;
	error = security_path_link(old_path.dentry, &new_path, new_dentry);
	if (error)
		goto out_dput;
	error = vfs_link(old_path.dentry, idmap, new_path.dentry->d_inode, new_dentry, &delegated_inode);
out_dput:
	done_path_create(&new_path, new_dentry);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error) {
			path_put(&old_path);
			goto retry;
		}
	}
	if (retry_estale(error, how)) {
		path_put(&old_path);
		how |= LOOKUP_REVAL;
		goto retry;
	}
out_putpath:
	path_put(&old_path);
out_putnames:
	putname(old);
	putname(new_name);
	return error;
}

int do_renameat2(int olddfd, struct filename *from, int newdfd, struct filename *to, unsigned int flags)
{
	struct renamedata rd;
	struct dentry *old_dentry, *new_dentry;
	struct dentry *trap;
	struct path old_path, new_path;
	struct qstr old_last, new_last;
	int old_type, new_type;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0, target_flags = LOOKUP_RENAME_TARGET;
	bool should_retry = false;
	int error = -EINVAL;

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		goto put_names;
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		goto put_names;
	/* An exchange needs an existing target, not a place for a new one. */
	if (flags & RENAME_EXCHANGE)
		target_flags = 0;

retry:
	error = __filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last, &old_type, nullptr);
	if (error)
		goto put_names;
	error = __filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type, nullptr);
	if (error)
		goto exit1;

	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != LAST_NORM)
		goto exit2;
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != LAST_NORM)
		goto exit2;

	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;

retry_deleg:
	trap = lock_rename(new_path.dentry, old_path.dentry);
	if (IS_ERR(trap)) {
		error = PTR_ERR(trap);
		goto exit_lock_rename;
	}

	old_dentry = lookup_one_qstr_excl(&old_last, old_path.dentry, lookup_flags);
	error = PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
	new_dentry = lookup_one_qstr_excl(&new_last, new_path.dentry, lookup_flags | target_flags);
	error = PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto exit4;
	error = -EEXIST;
	if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
		goto exit5;
	if (flags & RENAME_EXCHANGE) {
		error = -ENOENT;
		if (d_is_negative(new_dentry))
			goto exit5;
		if (!d_is_dir(new_dentry)) {
			error = -ENOTDIR;
			if (trailing_slash(new_last))
				goto exit5;
		}
	}
	/* "name/" must name a directory on either side. */
	if (!d_is_dir(old_dentry)) {
		error = -ENOTDIR;
		if (trailing_slash(old_last))
			goto exit5;
		if (!(flags & RENAME_EXCHANGE) && trailing_slash(new_last))
			goto exit5;
	}
	/* The source must not be an ancestor of the target... */
	error = -EINVAL;
	if (old_dentry == trap)
		goto exit5;
	/* ...nor the target an ancestor of the source. */
	if (!(flags & RENAME_EXCHANGE))
		error = -ENOTEMPTY;
	if (new_dentry == trap)
		goto exit5;

	error = security_path_rename(&old_path, old_dentry, &new_path, new_dentry, flags);
	if (error)
		goto exit5;

	rd.old_mnt_idmap = mnt_idmap(old_path.mnt);
	rd.old_dir = old_path.dentry->d_inode;
	rd.old_dentry = old_dentry;
	rd.new_mnt_idmap = mnt_idmap(new_path.mnt);
	rd.new_dir = new_path.dentry->d_inode;
	rd.new_dentry = new_dentry;
	rd.delegated_inode = &delegated_inode;
	rd.flags = flags;
	error = vfs_rename(&rd);
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	unlock_rename(new_path.dentry, old_path.dentry);
exit_lock_rename:
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(old_path.mnt);
exit2:
	if (retry_estale(error, lookup_flags))
		should_retry = true;
	path_put(&new_path);
exit1:
	path_put(&old_path);
	if (should_retry) {
		should_retry = false;
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
put_names:
	putname(from);
	putname(to);
	return error;
}

} // extern "C"

/* ---- system-call entries ----
 *
 * Each call has a 64-bit and a 32-bit entry with the same arguments. */

namespace {

struct filename *user_name(unsigned long ptr, int flags = 0)
{
	return getname_flags((const char __user *)ptr, flags);
}

int dfd_arg(unsigned long v) { return (int)v; }

} // namespace

#define NAME_CALL CALL_ENTRIES

NAME_CALL(mknodat, {
	return do_mknodat(dfd_arg(arg(regs, 0)), user_name(arg(regs, 1)), (umode_t)arg(regs, 2), (unsigned int)arg(regs, 3));
})
NAME_CALL(mknod, {
	return do_mknodat(AT_FDCWD, user_name(arg(regs, 0)), (umode_t)arg(regs, 1), (unsigned int)arg(regs, 2));
})
NAME_CALL(mkdirat, { return do_mkdirat(dfd_arg(arg(regs, 0)), user_name(arg(regs, 1)), (umode_t)arg(regs, 2)); })
NAME_CALL(mkdir, { return do_mkdirat(AT_FDCWD, user_name(arg(regs, 0)), (umode_t)arg(regs, 1)); })
NAME_CALL(rmdir, { return do_rmdir(AT_FDCWD, user_name(arg(regs, 0))); })
NAME_CALL(unlinkat, {
	int dfd = dfd_arg(arg(regs, 0));
	int flag = (int)arg(regs, 2);
	if (flag & ~AT_REMOVEDIR)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, user_name(arg(regs, 1)));
	return do_unlinkat(dfd, user_name(arg(regs, 1)));
})
NAME_CALL(unlink, { return do_unlinkat(AT_FDCWD, user_name(arg(regs, 0))); })
NAME_CALL(symlinkat, {
	return do_symlinkat(user_name(arg(regs, 0)), dfd_arg(arg(regs, 1)), user_name(arg(regs, 2)));
})
NAME_CALL(symlink, { return do_symlinkat(user_name(arg(regs, 0)), AT_FDCWD, user_name(arg(regs, 1))); })
NAME_CALL(linkat, {
	int flags = (int)arg(regs, 4);
	/* An empty source name is accepted only when asked for. */
	return do_linkat(dfd_arg(arg(regs, 0)), user_name(arg(regs, 1), (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0),
			 dfd_arg(arg(regs, 2)), user_name(arg(regs, 3)), flags);
})
NAME_CALL(link, { return do_linkat(AT_FDCWD, user_name(arg(regs, 0)), AT_FDCWD, user_name(arg(regs, 1)), 0); })
NAME_CALL(renameat2, {
	return do_renameat2(dfd_arg(arg(regs, 0)), user_name(arg(regs, 1)), dfd_arg(arg(regs, 2)),
			    user_name(arg(regs, 3)), (unsigned int)arg(regs, 4));
})
NAME_CALL(renameat, {
	return do_renameat2(dfd_arg(arg(regs, 0)), user_name(arg(regs, 1)), dfd_arg(arg(regs, 2)),
			    user_name(arg(regs, 3)), 0);
})
NAME_CALL(rename, {
	return do_renameat2(AT_FDCWD, user_name(arg(regs, 0)), AT_FDCWD, user_name(arg(regs, 1)), 0);
})
