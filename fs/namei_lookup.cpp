// Lookup entry points: whole paths, parents, single components and the
// preparation of a name for creation.
//
// Every whole-path lookup runs the walk up to three times: lock-free, then
// with references after -ECHILD, then trusting no cache after -ESTALE.
// The single-component lookups rely on the caller's hold of the base
// directory's i_rwsem, except the _unlocked ones, which take it shared
// only around the file system's lookup.
#include <korvu/audit.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "namei_internal.h"

extern "C" {

// Callers may pass the result of getname or getname_kernel unchecked: an error pointer comes back
// as its own error before any state is set up. The name stays the caller's to put. The path is
// audited only on success, the one case where its dentry may be read, and before restore_nameidata
// ends the use of nd.
int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path,
		    const struct path *root)
{
	struct nameidata nd = {};
	int retval;

	if (IS_ERR(name))
		return PTR_ERR(name);
	set_nameidata(&nd, dfd, name, root);
	retval = walk_with_retries(&nd, flags, [path](struct nameidata *n, unsigned int f) {
		return path_lookupat(n, f, path);
	});
	if (likely(!retval))
		audit_inode(name, path->dentry, flags & LOOKUP_MOUNTPOINT ? AUDIT_INODE_NOEVAL : 0);
	restore_nameidata();
	return retval;
}

} // extern "C"

int __filename_parentat(int dfd, struct filename *name, unsigned int flags, struct path *parent,
			struct qstr *last, int *type, const struct path *root)
{
	struct nameidata nd = {};
	int retval;

	if (IS_ERR(name))
		return PTR_ERR(name);
	set_nameidata(&nd, dfd, name, root);
	retval = walk_with_retries(&nd, flags, [parent](struct nameidata *n, unsigned int f) {
		return path_parentat(n, f, parent);
	});
	// The last component leaves the walk as a pointer and length, not as a copy of its text, so
	// *last is usable only while that text lives. On failure last, type and parent must not be
	// read.
	if (likely(!retval)) {
		*last = nd.last;
		*type = nd.last_type;
		audit_inode(name, parent->dentry, AUDIT_INODE_PARENT);
	}
	restore_nameidata();
	return retval;
}

static int filename_parentat(int dfd, struct filename *name, unsigned int flags, struct path *parent,
			     struct qstr *last, int *type)
{
	return __filename_parentat(dfd, name, flags, parent, last, type, nullptr);
}

/* A cache lookup with revalidation; NULL when not cached or invalid. */
struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = d_lookup(dir, name);

	// The reference from d_lookup passes to revalidated. Status 1 returns the dentry, 0 returns
	// NULL so that the caller goes on to a fresh lookup, and -ESTALE returns as an error pointer.
	// Callers that test only for NULL therefore pass errors on.
	return dentry ? revalidated(dentry, d_revalidate(dentry, flags)) : nullptr;
}

extern "C" {

// Looks the name up in the cache, then in the file system, for callers that hold base's i_rwsem
// exclusively. The result may be a negative dentry, which is how a creator learns that the name is
// free.
struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base, unsigned int flags)
{
	struct dentry *dentry = lookup_dcache(name, base, flags);
	struct dentry *old;
	struct inode *dir = base->d_inode;

	if (dentry)
		return dentry;

	// A directory may have been removed before the caller got its lock, while its dentry is still
	// referenced. Nothing new may be hung under it.
	if (unlikely(IS_DEADDIR(dir)))
		return (struct dentry *)ERR_PTR(-ENOENT);

	dentry = d_alloc(base, name);
	if (unlikely(!dentry))
		return (struct dentry *)ERR_PTR(-ENOMEM);

	// The file system returns NULL when it used the dentry it was given. Anything else, another
	// dentry or an error pointer, replaces that one, whose reference must then be dropped.
	old = dir->i_op->lookup(dir, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

// No check is needed after getname_kernel: filename_lookup returns the error of a bad name, and
// putname ignores error pointers.
int kern_path(const char *name, unsigned int flags, struct path *path)
{
	struct filename *filename = getname_kernel(name);
	int ret = filename_lookup(AT_FDCWD, filename, flags, path, nullptr);

	putname(filename);
	return ret;
}

int user_path_at(int dfd, const char __user *name, unsigned int flags, struct path *path)
{
	// The same flags steer the copy and the walk: LOOKUP_EMPTY among them lets an empty name
	// through here instead of failing with -ENOENT.
	struct filename *filename = getname_flags(name, flags);
	int ret = filename_lookup(dfd, filename, flags, path, nullptr);

	putname(filename);
	return ret;
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path)
{
	struct filename *filename = getname_kernel(name);
	// The root is built on the stack and no references are taken here, so the caller must hold mnt
	// and dentry for the whole call.
	struct path root = {mnt, dentry};
	int ret = filename_lookup(AT_FDCWD, filename, flags, path, &root);

	putname(filename);
	return ret;
}

// Succeeds only if the name ends in an ordinary component. On success the caller owns the
// reference on parent; on any error there is none left to put. The filename is not consumed in
// either case, and must outlive the use of last.
int vfs_path_parent_lookup(struct filename *filename, unsigned int flags, struct path *parent,
			   struct qstr *last, int *type, const struct path *root)
{
	int error = __filename_parentat(AT_FDCWD, filename, flags, parent, last, type, root);

	if (error)
		return error;
	if (*type != LAST_NORM) {
		path_put(parent);
		return -EINVAL;
	}
	return 0;
}

} // extern "C"

/* One-component names: the qstr is set (hashed with the base as salt)
 * before the name is judged. */
static int lookup_one_common(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len,
			     struct qstr *this_name)
{
	this_name->name = (const unsigned char *)name;
	this_name->len = (u32)len;
	this_name->hash = full_name_hash(base, name, (unsigned int)len);
	if (!len)
		return -EACCES;
	// Refuses "." (length 1) and ".." (length 2 with a second dot). Names such as ".a" and "..."
	// pass.
	if (unlikely(name[0] == '.')) {
		if (len < 2 || (len == 2 && name[1] == '.'))
			return -EACCES;
	}
	// The scan uses up name and len, which is harmless because this_name already has its own
	// copies. Rejecting "/" and NUL here means that a file system's d_hash is given single
	// components only.
	while (len--) {
		unsigned int c = *(const unsigned char *)name++;

		if (c == '/' || c == '\0')
			return -EACCES;
	}
	/* A file system with its own name rules rewrites the name and hash. */
	if (base->d_flags & DCACHE_OP_HASH) {
		int err = base->d_op->d_hash(base, this_name);

		if (err < 0)
			return err;
	}
	// Search permission comes last, so a malformed name gives -EACCES or the d_hash error whatever
	// the caller's rights are.
	return inode_permission(idmap, base->d_inode, MAY_EXEC);
}

static void warn_unlocked_base(struct dentry *base)
{
	// This shows only that somebody holds the lock, in either mode, not that the caller does. It
	// warns once and the lookup goes on.
	WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem));
}

extern "C" {

// Asks the cache alone and never calls the file system's lookup. NULL means that the cache has no
// usable entry, not that the name doesn't exist.
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr this_name;
	int err;

	warn_unlocked_base(base);
	err = lookup_one_common(&nop_mnt_idmap, name, base, len, &this_name);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_dcache(&this_name, base, 0);
}

struct dentry *lookup_one(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len)
{
	struct dentry *dentry;
	struct qstr this_name;
	int err;

	warn_unlocked_base(base);
	err = lookup_one_common(idmap, name, base, len, &this_name);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	dentry = lookup_dcache(&this_name, base, 0);
	// An error pointer from the cache lookup is not NULL, so it is returned as it is and the slow
	// lookup is skipped.
	return dentry ? dentry : __lookup_slow(&this_name, base, 0);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	return lookup_one(&nop_mnt_idmap, name, base, len);
}

struct dentry *lookup_one_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len)
{
	struct qstr this_name;
	int err;
	struct dentry *ret;

	err = lookup_one_common(idmap, name, base, len, &this_name);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	ret = lookup_dcache(&this_name, base, 0);
	// The cache is probed without the lock, so a hit costs no locking. Another task may add the
	// name between this miss and the lock, so the miss is no proof that the name is still
	// uncached.
	if (!ret) {
		inode_lock_shared(base->d_inode);
		ret = __lookup_slow(&this_name, base, 0);
		inode_unlock_shared(base->d_inode);
	}
	return ret;
}

struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
	return lookup_one_unlocked(&nop_mnt_idmap, name, base, len);
}

struct dentry *lookup_one_positive_unlocked(struct mnt_idmap *idmap, const char *name,
					   struct dentry *base, int len)
{
	struct dentry *ret = lookup_one_unlocked(idmap, name, base, len);

	// Without the directory lock a negative dentry may turn positive at any moment. The acquire
	// load orders the caller's later reads, such as d_inode, after the flags that were judged
	// here.
	if (!IS_ERR(ret) && d_flags_negative(smp_load_acquire(&ret->d_flags))) {
		dput(ret);
		ret = (struct dentry *)ERR_PTR(-ENOENT);
	}
	return ret;
}

struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len)
{
	return lookup_one_positive_unlocked(&nop_mnt_idmap, name, base, len);
}

// Returns the last component's dentry, possibly negative, and fills *path with its parent, both
// referenced for the caller. On failure *path is left untouched, since the parent is kept in a
// local until the end. No directory lock is held on return.
struct dentry *kern_path_parent(const char *name, struct path *path)
{
	struct path parent_path;
	struct dentry *d;
	struct qstr last;
	int type, error;
	struct filename *filename = getname_kernel(name);

	error = filename_parentat(AT_FDCWD, filename, 0, &parent_path, &last, &type);
	if (error) {
		putname(filename);
		return (struct dentry *)ERR_PTR(error);
	}
	if (unlikely(type != LAST_NORM)) {
		path_put(&parent_path);
		putname(filename);
		return (struct dentry *)ERR_PTR(-EINVAL);
	}
	// This must come before putname, because last still points at text that the filename may own.
	d = lookup_one_unlocked(&nop_mnt_idmap, (const char *)last.name, parent_path.dentry, (int)last.len);
	putname(filename);
	if (IS_ERR(d)) {
		path_put(&parent_path);
		return d;
	}
	*path = parent_path;
	return d;
}

} // extern "C"

/* The parent of name, locked exclusively, and its last component looked
 * up under it (possibly negative). */
static struct dentry *__kern_path_locked(int dfd, struct filename *name, struct path *path)
{
	struct dentry *d;
	struct qstr last;
	int type, error;

	error = filename_parentat(dfd, name, 0, path, &last, &type);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (unlikely(type != LAST_NORM)) {
		path_put(path);
		return (struct dentry *)ERR_PTR(-EINVAL);
	}
	// The lock and the parent's reference are kept when this succeeds: the caller has to dput the
	// result, unlock the directory and put the path. The parent class tells lockdep that a child's
	// lock may be taken inside this one.
	inode_lock_nested(path->dentry->d_inode, I_MUTEX_PARENT);
	d = lookup_one_qstr_excl(&last, path->dentry, 0);
	if (IS_ERR(d)) {
		inode_unlock(path->dentry->d_inode);
		path_put(path);
	}
	return d;
}

extern "C" {

struct dentry *kern_path_locked(const char *name, struct path *path)
{
	struct filename *filename = getname_kernel(name);
	struct dentry *res = __kern_path_locked(AT_FDCWD, filename, path);

	putname(filename);
	return res;
}

struct dentry *user_path_locked_at(int dfd, const char __user *name, struct path *path)
{
	struct filename *filename = getname(name);
	struct dentry *res = __kern_path_locked(dfd, filename, path);

	putname(filename);
	return res;
}

// On success returns a negative dentry with the parent locked, write access to the mount held and
// path referenced. done_path_create must release all of these. On failure nothing is held.
struct dentry *filename_create(int dfd, struct filename *name, struct path *path, unsigned int lookup_flags)
{
	struct dentry *dentry = (struct dentry *)ERR_PTR(-EEXIST);
	struct qstr last;
	bool want_dir = lookup_flags & LOOKUP_DIRECTORY;
	unsigned int reval_flag = lookup_flags & LOOKUP_REVAL;
	unsigned int create_flags = LOOKUP_CREATE | LOOKUP_EXCL;
	int type;
	int err2;
	int error;

	error = filename_parentat(dfd, name, reval_flag, path, &last, &type);
	if (error)
		return (struct dentry *)ERR_PTR(error);

	/* Names ending in "." or "..", and the root, exist already. */
	if (unlikely(type != LAST_NORM))
		goto out;

	/* A read-only mount is reported only after the other errors. */
	err2 = mnt_want_write(path->mnt);
	/* "name/" creates only a directory; for anything else the name
	 * must then exist, so it is not a creation. */
	if (last.name[last.len] && !want_dir)
		create_flags = 0;
	inode_lock_nested(path->dentry->d_inode, I_MUTEX_PARENT);
	dentry = lookup_one_qstr_excl(&last, path->dentry, reval_flag | create_flags);
	if (IS_ERR(dentry))
		goto unlock;

	// An existing name wins over the other failures, so making an existing directory on a
	// read-only mount gives -EEXIST.
	error = -EEXIST;
	if (d_is_positive(dentry))
		goto fail;

	// For "a/b/" without LOOKUP_DIRECTORY, last is "b" and the byte after it is "/", so
	// create_flags is 0. If b exists the answer was -EEXIST above; if it is missing, -ENOENT here.
	if (unlikely(!create_flags)) {
		error = -ENOENT;
		goto fail;
	}
	if (unlikely(err2)) {
		error = err2;
		goto fail;
	}
	return dentry;
fail:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
unlock:
	inode_unlock(path->dentry->d_inode);
	// A nonzero err2 means that write access was never obtained, so there is none to drop. It goes
	// after the directory lock, the reverse of the order of taking.
	if (!err2)
		mnt_drop_write(path->mnt);
out:
	path_put(path);
	return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
	struct filename *filename = getname_kernel(pathname);
	struct dentry *res = filename_create(dfd, filename, path, lookup_flags);

	putname(filename);
	return res;
}

struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path,
				unsigned int lookup_flags)
{
	struct filename *filename = getname(pathname);
	struct dentry *res = filename_create(dfd, filename, path, lookup_flags);

	putname(filename);
	return res;
}

// Undoes filename_create in reverse. The path must be put last, since its dentry and mount are
// still used by the steps before.
void done_path_create(struct path *path, struct dentry *dentry)
{
	dput(dentry);
	inode_unlock(path->dentry->d_inode);
	mnt_drop_write(path->mnt);
	path_put(path);
}

// Moves path from its dentry to the sibling named "pts", and then down onto whatever is mounted
// there.
int path_pts(struct path *path)
{
	struct dentry *parent = dget_parent(path->dentry);
	struct dentry *child;
	struct qstr this_name = QSTR_INIT("pts", 3);

	// When the mount shows only a subtree of its file system, the parent may lie outside that
	// subtree and must not be reached. A mount of the whole file system can skip the ancestry
	// test.
	if (path->mnt->mnt_root != path->mnt->mnt_sb->s_root && !is_subdir(parent, path->mnt->mnt_root)) {
		dput(parent);
		return -ENOENT;
	}
	// The reference from dget_parent takes the place of the old one in path. If "pts" is then not
	// found, path holds the parent, so it stays valid for the caller to put.
	dput(path->dentry);
	path->dentry = parent;
	child = d_hash_and_lookup(parent, &this_name);
	if (IS_ERR_OR_NULL(child))
		return -ENOENT;

	path->dentry = child;
	dput(parent);
	follow_down(path, 0);
	return 0;
}

} // extern "C"
