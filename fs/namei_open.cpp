// Opening by path: the walk's last component, creation under the
// directory lock, the checks an open makes against the object, and
// truncation on open.
//
// Creations hold the parent's i_rwsem exclusively across lookup and
// create; plain opens hold it shared, so opens of existing names in one
// directory run in parallel, and lookups racing for one missing name
// share a single in-lookup dentry. Mount write access is taken before the
// directory lock and dropped after it.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/audit.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/attr.h>
#include <korvu/fs_struct.h>

#include "mount.h"
#include "namei_internal.h"
#include "open_internal.h"

/* A file system's open asked the walk to try again. */
#define EOPENSTALE 518

// The byte after the last component tells: for "a/b/" last is "b" with length 1 and name[1] is
// "/", giving true; for "a/b" it is NUL. This works only while last points into the full path
// text.
static inline bool trailing_slash(const struct nameidata *nd) { return nd->last.name[nd->last.len] != 0; }

// Either the mount or the whole superblock can forbid device files, so both must allow them.
extern "C" bool may_open_dev(const struct path *path)
{
	return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

static bool path_noexec(const struct path *path)
{
	return path->mnt->mnt_flags & MNT_NOEXEC;
}

// Judges an object by its type first, then by permissions, then by its append-only and ownership
// rules. The flag changes made here are local, so the caller's flags keep OF_TRUNC.
extern "C" int may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, int flag)
{
	struct inode *inode = path->dentry->d_inode;
	int error;

	if (!inode)
		return -ENOENT;

	switch (inode->i_mode & S_IFMT) {
	// A symlink that gets this far was not followed by the walk, and its body can't be opened as a
	// file.
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		if (acc_mode & MAY_EXEC)
			return -EACCES;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_dev(path))
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		if (acc_mode & MAY_EXEC)
			return -EACCES;
		// Truncation has no meaning for devices, FIFOs and sockets. Dropping the flag keeps the
		// append-only test below from refusing them because of it.
		flag &= ~OF_TRUNC;
		break;
	case S_IFREG:
		if ((acc_mode & MAY_EXEC) && path_noexec(path))
			return -EACCES;
		break;
	}

	error = inode_permission(idmap, inode, MAY_OPEN | acc_mode);
	if (error)
		return error;

	/* An append-only file is written only by appending. */
	if (IS_APPEND(inode)) {
		// O_WRONLY without OF_APPEND fails here. O_RDONLY with OF_TRUNC passes this test, which
		// looks at the access mode only, and is caught by the next one.
		if ((flag & OF_ACCMODE) != O_RDONLY && !(flag & OF_APPEND))
			return -EPERM;
		if (flag & OF_TRUNC)
			return -EPERM;
	}
	if ((flag & OF_NOATIME) && !inode_owner_or_capable(idmap, inode))
		return -EPERM;
	return 0;
}

static int may_o_create(struct mnt_idmap *idmap, const struct path *dir, struct dentry *dentry, umode_t mode)
{
	int error = security_path_mknod(dir, dentry, mode, 0);

	if (error)
		return error;
	// The new inode's owner ids must be expressible in the file system, so a caller whose ids have
	// no mapping there is refused before the directory's permissions are looked at.
	if (!fsuidgid_has_mapping(dir->dentry->d_sb, idmap))
		return -EOVERFLOW;
	error = inode_permission(idmap, dir->dentry->d_inode, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	return security_inode_create(dir->dentry->d_inode, dentry, mode);
}

/* Opening an existing object with O_CREAT in a sticky directory: with the
 * protection on, files and FIFOs another user owns are refused unless
 * the directory's owner owns them too. */
static int may_create_in_sticky(struct mnt_idmap *idmap, struct nameidata *nd, struct inode *inode)
{
	// The directory's mode and owner come from the walk's record in nd, not from a fresh read of
	// the directory.
	umode_t dir_mode = nd->dir_mode;
	vfsuid_t dir_vfsuid = nd->dir_vfsuid, i_vfsuid;

	if (likely(!(dir_mode & S_ISVTX)))
		return 0;
	if (S_ISREG(inode->i_mode) && !sysctl_protected_regular)
		return 0;
	if (S_ISFIFO(inode->i_mode) && !sysctl_protected_fifos)
		return 0;

	i_vfsuid = i_uid_into_vfsuid(idmap, inode);
	if (vfsuid_eq(i_vfsuid, dir_vfsuid))
		return 0;
	if (vfsuid_eq_kuid(i_vfsuid, current_fsuid()))
		return 0;

	// In a world-writable directory any nonzero setting refuses. A group-writable one needs the
	// setting at 2 or more: with another user's regular file, mode 1777 and setting 1 give
	// -EACCES, while mode 1770 gives 0 at setting 1 and -EACCES at 2.
	if (likely(dir_mode & 0002))
		return -EACCES;
	if (dir_mode & 0020) {
		if (sysctl_protected_fifos >= 2 && S_ISFIFO(inode->i_mode))
			return -EACCES;
		if (sysctl_protected_regular >= 2 && S_ISREG(inode->i_mode))
			return -EACCES;
	}
	return 0;
}

/* Lookup, creation and opening in one step by the file system. The
 * caller holds the directory lock. */
static struct dentry *atomic_open(struct nameidata *nd, struct dentry *dentry, struct file *file, int open_flag,
				  umode_t mode)
{
	// A marker that is neither NULL nor a real dentry. It tells a file system that never touched
	// f_path.dentry from one that set it to NULL, which means that the dentry passed in is still
	// the right one.
	struct dentry *const not_set = (struct dentry *)-1UL;
	struct inode *dir = nd->path.dentry->d_inode;
	int error;

	if (nd->flags & LOOKUP_DIRECTORY)
		open_flag |= OF_DIRECTORY;
	/* File systems see the access mode 3 as read and write. */
	if ((open_flag & OF_ACCMODE) == 3)
		open_flag = (open_flag & ~OF_ACCMODE) | O_RDWR;

	file->f_path.dentry = not_set;
	file->f_path.mnt = nd->path.mnt;
	error = dir->i_op->atomic_open(dir, dentry, file, (unsigned int)open_flag, mode);
	// Ends the in-lookup state whatever the result, so that tasks waiting for the same name can go
	// on.
	d_lookup_done(dentry);
	if (!error) {
		// In an opened file f_path.dentry belongs to the file, so the caller's copy needs a
		// reference of its own. In the unopened case below, the reference left in f_path.dentry is
		// handed to the caller without another dget.
		if (file->f_mode & FM_OPENED) {
			if (unlikely(dentry != file->f_path.dentry)) {
				dput(dentry);
				dentry = dget(file->f_path.dentry);
			}
		} else if (WARN_ON(file->f_path.dentry == not_set)) {
			error = -EIO;
		} else {
			if (file->f_path.dentry) {
				dput(dentry);
				dentry = file->f_path.dentry;
			}
			// The file system only looked the name up and found nothing. lookup_open may replace
			// this -ENOENT with the reason why creation was refused.
			if (unlikely(d_is_negative(dentry)))
				error = -ENOENT;
		}
	}
	if (error) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(error);
	}
	return dentry;
}

/* Finds, and with O_CREAT creates, the last component. The caller holds
 * the directory's i_rwsem: exclusively with O_CREAT, else shared. */
static struct dentry *lookup_open(struct nameidata *nd, struct file *file, const struct open_flags *op,
				  bool got_write)
{
	struct dentry *dir = nd->path.dentry;
	struct inode *dir_inode = dir->d_inode;
	struct mnt_idmap *idmap = mnt_idmap(nd->path.mnt);
	int open_flag = op->open_flag;
	umode_t mode = op->mode;
	int error, create_error = 0;
	struct wait_queue_head wq;

	// The queue lives on this stack frame, and waiters for an in-lookup dentry sleep on it. So
	// d_lookup_done has to run before this function returns such a dentry or drops it.
	init_waitqueue_head(&wq);
	if (unlikely(IS_DEADDIR(dir_inode)))
		return (struct dentry *)ERR_PTR(-ENOENT);

	// The flag must tell about this lookup alone, since open_last_lookups and do_open take it as
	// proof that the file was made by this open.
	file->f_mode &= ~FM_CREATED;
	struct dentry *dentry = d_lookup(dir, &nd->last);
	for (;;) {
		if (!dentry) {
			dentry = d_alloc_parallel(dir, &nd->last, &wq);
			if (IS_ERR(dentry))
				return dentry;
		}
		// An in-lookup dentry is new and this task has to fill it, so there is nothing to
		// revalidate. A cached one with status 0 is thrown out and the loop allocates again, which
		// may yield a dentry that another task has filled meanwhile.
		if (d_in_lookup(dentry))
			break;
		error = d_revalidate(dentry, nd->flags);
		if (likely(error > 0))
			break;
		if (error)
			goto out_dput;
		d_invalidate(dentry);
		dput(dentry);
		dentry = nullptr;
	}
	if (dentry->d_inode)
		return dentry; /* opened later, by do_open */

	if (unlikely(!got_write))
		open_flag &= ~OF_TRUNC;
	if (open_flag & OF_CREATE) {
		if (open_flag & OF_EXCL)
			open_flag &= ~OF_TRUNC;
		mode = (mode & S_IFMT) | (prepare_mode(idmap, dir_inode, mode) & S_IALLUGO);
		// The refusal is remembered, not returned, because the name may yet turn out to exist. On
		// a read-only mount, O_CREAT with O_RDONLY opens an existing file and gives -EROFS only
		// for a missing one.
		if (likely(got_write))
			create_error = may_o_create(idmap, &nd->path, dentry, mode);
		else
			create_error = -EROFS;
	}
	/* A refused creation must not hide an existing object. */
	if (create_error)
		open_flag &= ~OF_CREATE;

	if (dir_inode->i_op->atomic_open) {
		dentry = atomic_open(nd, dentry, file, open_flag, mode);
		// Only "not found" is replaced by the refusal. Other errors, and a dentry that was found,
		// are passed on.
		if (unlikely(create_error) && dentry == ERR_PTR(-ENOENT))
			dentry = (struct dentry *)ERR_PTR(create_error);
		return dentry;
	}

	if (d_in_lookup(dentry)) {
		// As in lookup_one_qstr_excl, NULL means that the dentry passed in was used, and another
		// dentry takes its place.
		struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);

		d_lookup_done(dentry);
		if (unlikely(res)) {
			if (IS_ERR(res)) {
				error = (int)PTR_ERR(res);
				goto out_dput;
			}
			dput(dentry);
			dentry = res;
		}
	}

	if (!dentry->d_inode && (open_flag & OF_CREATE)) {
		// Setting this before create has succeeded does no harm: after an error open_last_lookups
		// doesn't read it, and path_openat drops the file.
		file->f_mode |= FM_CREATED;
		if (!dir_inode->i_op->create) {
			error = -EACCES;
			goto out_dput;
		}
		error = dir_inode->i_op->create(idmap, dir_inode, dentry, mode, open_flag & OF_EXCL);
		if (error)
			goto out_dput;
	}
	if (unlikely(create_error) && !dentry->d_inode) {
		error = create_error;
		goto out_dput;
	}
	return dentry;

out_dput:
	dput(dentry);
	return (struct dentry *)ERR_PTR(error);
}

/* The cached attempt at the last component; NULL when the cache cannot
 * answer. */
static struct dentry *lookup_fast_for_open(struct nameidata *nd, int open_flag)
{
	if (open_flag & OF_CREATE) {
		// O_CREAT can't make a directory, so "name/" is refused whether or not the name exists.
		if (trailing_slash(nd))
			return (struct dentry *)ERR_PTR(-EISDIR);
		/* An exclusive creation must look under the lock. */
		if (open_flag & OF_EXCL)
			return nullptr;
	} else if (trailing_slash(nd)) {
		// A trailing slash asks for a directory, so a symlink in the last place is followed even
		// if the caller didn't ask for it.
		nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
	}

	struct dentry *dentry = lookup_fast(nd);
	if (IS_ERR_OR_NULL(dentry))
		return dentry;
	if ((open_flag & OF_CREATE) && !dentry->d_inode) {
		/* A negative entry is rechecked under the lock. */
		if (!(nd->flags & LOOKUP_RCU))
			dput(dentry);
		// Reporting a miss sends the caller to the locked path. In RCU mode no reference was taken
		// on the dentry, hence the condition on the dput above.
		dentry = nullptr;
	}
	return dentry;
}

// Returns NULL when nd->path is the object to open, the text of a symlink still to be walked, or
// an error pointer. Whatever it returns, the directory lock and the mount write access taken here
// have been released.
static const char *open_last_lookups(struct nameidata *nd, struct file *file, const struct open_flags *op)
{
	struct dentry *dir = nd->path.dentry;
	int open_flag = op->open_flag;
	bool got_write = false;
	struct dentry *dentry;
	const char *res;

	nd->flags |= op->intent;

	if (nd->last_type != LAST_NORM) {
		// The last component came from a symlink's text, which is now used up, so that link can be
		// released.
		if (nd->depth)
			put_link(nd);
		return handle_dots(nd, nd->last_type);
	}

	dentry = lookup_fast_for_open(nd, open_flag);
	if (IS_ERR(dentry))
		return (const char *)ERR_CAST(dentry);
	if (likely(dentry))
		goto finish_lookup;

	// Taking the directory lock may sleep, which RCU mode forbids. If references can't be gained
	// on the spot, -ECHILD makes open_with_retries start again with them.
	if (nd->flags & LOOKUP_RCU) {
		if (!try_to_unlazy(nd))
			return (const char *)ERR_PTR(-ECHILD);
	}

	// A failure is not an error yet: lookup_open decides, since an existing object may still be
	// opened. Access is taken before the directory lock to keep the lock order.
	if (open_flag & (OF_CREATE | OF_TRUNC | O_WRONLY | O_RDWR))
		got_write = !mnt_want_write(nd->path.mnt);
	if (open_flag & OF_CREATE) {
		audit_inode(nd->name, dir, AUDIT_INODE_PARENT);
		inode_lock(dir->d_inode);
	} else {
		inode_lock_shared(dir->d_inode);
	}
	dentry = lookup_open(nd, file, op, got_write);
	if (!IS_ERR(dentry)) {
		if (file->f_mode & FM_CREATED) {
			audit_inode_child(dir->d_inode, dentry, AUDIT_TYPE_CHILD_CREATE);
			fsnotify_create(dir->d_inode, dentry);
		}
		if (file->f_mode & FM_OPENED)
			fsnotify_open(file);
	}
	if (open_flag & OF_CREATE)
		inode_unlock(dir->d_inode);
	else
		inode_unlock_shared(dir->d_inode);
	if (got_write)
		mnt_drop_write(nd->path.mnt);

	if (IS_ERR(dentry))
		return (const char *)ERR_CAST(dentry);

	// The object was opened or created under the lock, so there is no symlink or mount to step
	// into. The dentry's reference moves into nd->path in place of the directory's, and the mount
	// stays the same.
	if (file->f_mode & (FM_OPENED | FM_CREATED)) {
		dput(nd->path.dentry);
		nd->path.dentry = dentry;
		return nullptr;
	}

finish_lookup:
	if (nd->depth)
		put_link(nd);
	res = step_into(nd, WALK_TRAILING, dentry);
	/* The open intent belongs to the symlink's target only. */
	if (unlikely(res))
		nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
	return res;
}

/* Truncation asked by O_TRUNC: the file must not be running. */
static int handle_truncate(struct mnt_idmap *idmap, struct file *filp)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	// Held only around the truncation. It fails while the file is being executed, and must be
	// paired with put_write_access even when the security check refuses.
	int error = get_write_access(inode);

	if (error)
		return error;
	error = security_file_truncate(filp);
	if (!error)
		error = do_truncate(idmap, filp->f_path.dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
	put_write_access(inode);
	return error;
}

// Makes the final checks on nd->path and opens it, unless the file system has already done so. The
// type and sticky-directory checks run before any truncation, so a refused open leaves the
// contents alone.
static int do_open(struct nameidata *nd, struct file *file, const struct open_flags *op)
{
	struct mnt_idmap *idmap;
	int open_flag = op->open_flag;
	bool do_truncate_on_open = false;
	int acc_mode;
	int error;

	// An object opened or created by lookup_open was reached after RCU mode had been left, so only
	// the other cases still need the walk completed.
	if (!(file->f_mode & (FM_OPENED | FM_CREATED))) {
		error = complete_walk(nd);
		if (error)
			return error;
	}
	if (!(file->f_mode & FM_CREATED))
		audit_inode(nd->name, nd->path.dentry, 0);
	idmap = mnt_idmap(nd->path.mnt);
	if (open_flag & OF_CREATE) {
		// Without FM_CREATED the object was there before this open, which an exclusive creation
		// must not accept.
		if ((open_flag & OF_EXCL) && !(file->f_mode & FM_CREATED))
			return -EEXIST;
		if (d_is_dir(nd->path.dentry))
			return -EISDIR;
		error = may_create_in_sticky(idmap, nd, d_backing_inode(nd->path.dentry));
		if (unlikely(error))
			return error;
	}
	if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		return -ENOTDIR;

	acc_mode = op->acc_mode;
	if (file->f_mode & FM_CREATED) {
		/* The creator may open what it made, whatever its mode. */
		open_flag &= ~OF_TRUNC;
		acc_mode = 0;
	} else if (d_is_reg(nd->path.dentry) && (open_flag & OF_TRUNC)) {
		// The write access taken for the lookup is already dropped, so truncation takes its own
		// and keeps it until after handle_truncate. Even O_RDONLY with O_TRUNC needs it.
		error = mnt_want_write(nd->path.mnt);
		if (error)
			return error;
		do_truncate_on_open = true;
	}
	error = may_open(idmap, &nd->path, acc_mode, open_flag);
	if (!error && !(file->f_mode & FM_OPENED))
		error = vfs_open(&nd->path, file);
	// The hook gets the access mode that was asked for, not the local one, which is 0 for a new
	// file.
	if (!error)
		error = security_file_post_open(file, op->acc_mode);
	if (!error && do_truncate_on_open)
		error = handle_truncate(idmap, file);
	// A positive value would not count as an error once packed into a pointer, and the caller
	// would take it for a file.
	if (unlikely(error > 0)) {
		WARN_ON(1);
		error = -EINVAL;
	}
	if (do_truncate_on_open)
		mnt_drop_write(nd->path.mnt);
	return error;
}

// Makes a file without a name in parentpath's directory. It takes no mount write access itself;
// do_tmpfile holds that around the call.
extern "C" int vfs_tmpfile(struct mnt_idmap *idmap, const struct path *parentpath, struct file *file, umode_t mode)
{
	static const struct qstr slash_name = QSTR_INIT("/", 1);
	struct inode *dir = d_inode(parentpath->dentry);
	/* The open clears the creation flags from the file: read them first. */
	unsigned int open_flag = file->f_flags;
	int error;

	if (!fsuidgid_has_mapping(dir->i_sb, idmap))
		return -EOVERFLOW;
	error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	if (!dir->i_op->tmpfile)
		return -EOPNOTSUPP;
	struct dentry *child = d_alloc(parentpath->dentry, &slash_name);
	if (unlikely(!child))
		return -ENOMEM;
	file->f_path.mnt = parentpath->mnt;
	file->f_path.dentry = child;
	// The type bits are kept from the caller and the rest comes from prepare_mode: S_IFREG with
	// 0666 and a umask of 022 becomes S_IFREG with 0644, if the umask is applied there.
	mode = (mode & S_IFMT) | (prepare_mode(idmap, dir, mode) & S_IALLUGO);
	error = dir->i_op->tmpfile(idmap, dir, file, mode);
	dput(child);
	if (file->f_mode & FM_OPENED)
		fsnotify_open(file);
	if (error)
		return error;
	/* The file holds its own references now. */
	error = may_open(idmap, &file->f_path, 0, (int)file->f_flags);
	if (error)
		return error;
	struct inode *inode = file_inode(file);
	security_inode_post_create_tmpfile(idmap, inode);
	// O_EXCL means that the file must never get a name. Otherwise the flag allows a later link to
	// it, although its link count is zero.
	if (!(open_flag & OF_EXCL)) {
		spin_lock(&inode->i_lock);
		inode->i_state |= I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	return 0;
}

extern "C" struct file *kernel_tmpfile_open(struct mnt_idmap *idmap, const struct path *parentpath, umode_t mode,
					    int open_flag, const struct cred *cred)
{
	struct file *file = alloc_empty_file_noaccount(open_flag, cred);
	if (IS_ERR(file))
		return file;
	int error = vfs_tmpfile(idmap, parentpath, file, mode);
	if (error) {
		fput(file);
		return (struct file *)ERR_PTR(error);
	}
	return file;
}

static int do_tmpfile(struct nameidata *nd, unsigned int flags, const struct open_flags *op, struct file *file)
{
	struct path path;
	// From here on path holds references of its own, which are put below whether or not the file
	// was made.
	int error = path_lookupat(nd, flags | LOOKUP_DIRECTORY, &path);

	if (unlikely(error))
		return error;
	error = mnt_want_write(path.mnt);
	if (!error) {
		error = vfs_tmpfile(mnt_idmap(path.mnt), &path, file, op->mode);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return error;
}

// Looks up the whole path and opens the result directly, so the checks of do_open and may_open are
// not made.
static int do_o_path(struct nameidata *nd, unsigned int flags, struct file *file)
{
	struct path path;
	int error = path_lookupat(nd, flags, &path);

	if (!error) {
		error = vfs_open(&path, file);
		path_put(&path);
	}
	return error;
}

/* One attempt at an open: RCU mode, reference mode or revalidating, as
 * flags say. */
static struct file *path_openat(struct nameidata *nd, const struct open_flags *op, unsigned int flags)
{
	// Each attempt gets a new file, so mode bits set by a failed attempt can't leak into the next
	// one.
	struct file *file = alloc_empty_file(op->open_flag, current_cred());
	int error;

	if (IS_ERR(file))
		return file;

	if (unlikely(file->f_flags & __O_TMPFILE)) {
		error = do_tmpfile(nd, flags, op, file);
	} else if (unlikely(file->f_flags & OF_PATH)) {
		error = do_o_path(nd, flags, file);
	} else {
		const char *s = path_init(nd, flags);

		// Walks up to the last component, then handles that one, until no symlink text is left.
		// For "a/l" with l linking to "b", the first round returns "b", the second walks it and
		// returns NULL. Error pointers also go round, so link_path_walk has to turn them into
		// errors.
		while (!(error = link_path_walk(s, nd)) && (s = open_last_lookups(nd, file, op)) != nullptr)
			;
		if (!error)
			error = do_open(nd, file, op);
		terminate_walk(nd);
	}
	if (likely(!error)) {
		if (likely(file->f_mode & FM_OPENED))
			return file;
		WARN_ON(1);
		error = -EINVAL;
	}
	fput(file);
	// The private code must not reach callers. It becomes the error that makes open_with_retries
	// choose the next stricter attempt.
	if (error == -EOPENSTALE)
		error = (flags & LOOKUP_RCU) ? -ECHILD : -ESTALE;
	return (struct file *)ERR_PTR(error);
}

/* Lock-free first, then with references, then trusting no cache. */
static struct file *open_with_retries(struct nameidata *nd, const struct open_flags *op)
{
	unsigned int flags = (unsigned int)op->lookup_flags;
	struct file *filp = path_openat(nd, op, flags | LOOKUP_RCU);

	// The tests are in sequence, not exclusive: -ECHILD and then -ESTALE leads to three attempts,
	// while -ESTALE from the first goes straight to the last. An -ESTALE from the last is
	// returned.
	if (unlikely(filp == ERR_PTR(-ECHILD)))
		filp = path_openat(nd, op, flags);
	if (unlikely(filp == ERR_PTR(-ESTALE)))
		filp = path_openat(nd, op, flags | LOOKUP_REVAL);
	return filp;
}

extern "C" struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
	struct nameidata nd;

	set_nameidata(&nd, dfd, pathname, nullptr);
	struct file *filp = open_with_retries(&nd, op);
	restore_nameidata();
	return filp;
}

extern "C" struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op)
{
	struct nameidata nd;

	// The root is where the walk starts, so a symlink there would not be followed and can't be
	// opened as a file.
	if (d_is_symlink(root->dentry) && (op->intent & LOOKUP_OPEN))
		return (struct file *)ERR_PTR(-ELOOP);
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)ERR_CAST(filename);
	// The start is given by root, so no directory descriptor is passed. The filename must stay
	// alive until restore_nameidata, and is put only after it.
	set_nameidata(&nd, -1, filename, root);
	struct file *file = open_with_retries(&nd, op);
	restore_nameidata();
	putname(filename);
	return file;
}
