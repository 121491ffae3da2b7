// File handles to dentries and back, through a file system's export
// operations.
//
// A decoded dentry may be "disconnected": an anonymous alias whose chain
// of parents does not reach the file system's root yet (D_DISCONNECTED).
// Before a caller can use a directory found that way, reconnect_path asks
// the file system for each missing parent, finds the child's name in it
// and looks that name up, which splices the anonymous alias into the tree.
// No global lock is taken: renames and removals race with all of this, so
// every step re-checks what it found and a directory that cannot be tied
// to the root is reported as stale.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/stat.h>
#include <korvu/string.h>

namespace {

constexpr int name_max = 255;

/* The directory-reading context of get_name: filldir_one counts every
 * entry in sequence and copies the name of the one whose inode number is
 * ino. */
struct getdents_callback {
	struct dir_context ctx;
	char *name; /* name_max + 1 bytes */
	u64 ino;
	int found;
	int sequence;
};

bool is_dot_or_dotdot(const char *name, int len)
{
	return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

struct dentry *err_dentry(long error) { return (struct dentry *)ERR_PTR(error); }

/* Clears the disconnected marks from dentry up; the caller's reference on
 * dentry is consumed. */
void clear_disconnected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		struct dentry *parent = dget_parent(dentry);

		spin_lock(&dentry->d_lock);
		dentry->d_flags &= ~DCACHE_DISCONNECTED;
		spin_unlock(&dentry->d_lock);
		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
}

/* Whether the marked ancestry of dentry reaches the root: a chain of
 * marked dentries that ends at an anonymous root is still detached. */
bool dentry_connected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		struct dentry *parent = dget_parent(dentry);

		dput(dentry);
		if (dentry == parent) {
			dput(parent);
			return false;
		}
		dentry = parent;
	}
	dput(dentry);
	return true;
}

/* The name of child in dir: the file system's own search, or a read of
 * the directory looking for the child's inode number. */
int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
	const struct export_operations *nop = dir->d_sb->s_export_op;
	struct path path = {mnt, dir};

	if (nop->get_name)
		return nop->get_name(dir, name, child);
	return get_name(&path, name, child);
}

/* One step up from a directory that is the root of its own detached tree:
 * its parent, connected by looking the directory's name up in it. Returns
 * the referenced parent to examine next, NULL when a concurrent rename
 * connected the directory, or an error. */
struct dentry *reconnect_one(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
	const struct export_operations *nop = dentry->d_sb->s_export_op;
	struct dentry *parent;
	struct dentry *tmp;
	int err;

	parent = err_dentry(-EACCES);
	inode_lock(dentry->d_inode);
	if (nop->get_parent)
		parent = nop->get_parent(dentry);
	inode_unlock(dentry->d_inode);

	if (IS_ERR(parent)) {
		pr_debug("get_parent of %lu failed, err %ld\n", dentry->d_inode->i_ino, PTR_ERR(parent));
		return parent;
	}

	pr_debug("%s: find name of %lu in %lu\n", "reconnect_one", dentry->d_inode->i_ino,
		 parent->d_inode->i_ino);
	err = exportfs_get_name(mnt, parent, nbuf, dentry);
	if (err == -ENOENT)
		goto out_reconnected;
	if (err)
		goto out_err;
	pr_debug("%s: found name: %s\n", "reconnect_one", nbuf);
	tmp = lookup_one_unlocked(mnt_idmap(mnt), nbuf, parent, strlen(nbuf));
	if (IS_ERR(tmp)) {
		pr_debug("lookup failed: %ld\n", PTR_ERR(tmp));
		err = PTR_ERR(tmp);
		goto out_err;
	}
	if (tmp != dentry) {
		/* Renamed meanwhile: the rename connected it. */
		dput(tmp);
		goto out_reconnected;
	}
	dput(tmp);
	if (IS_ROOT(dentry)) {
		err = -ESTALE;
		goto out_err;
	}
	return parent;

out_err:
	dput(parent);
	return err_dentry(err);
out_reconnected:
	dput(parent);
	/* Renamed or removed: usable only if its chain now reaches the root. */
	if (!dentry_connected(dentry))
		return err_dentry(-ESTALE);
	return nullptr;
}

} // namespace

extern "C" {

int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
	struct dentry *dentry = dget(target_dir);
	struct dentry *parent;

	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		/* The super block's root is connected by definition. */
		if (WARN_ON_ONCE(dentry == mnt->mnt_sb->s_root))
			break;

		if (IS_ROOT(dentry))
			parent = reconnect_one(mnt, dentry, nbuf);
		else
			parent = dget_parent(dentry);

		if (!parent)
			break;
		dput(dentry);
		if (IS_ERR(parent))
			return PTR_ERR(parent);
		dentry = parent;
	}
	dput(dentry);
	clear_disconnected(target_dir);
	return 0;
}

bool filldir_one(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);

	buf->sequence++;
	if (buf->ino == ino && len <= name_max && !is_dot_or_dotdot(name, len)) {
		memcpy(buf->name, name, len);
		buf->name[len] = '\0';
		buf->found = 1;
		return false;
	}
	return true;
}

int get_name(const struct path *path, char *name, struct dentry *child)
{
	const struct cred *cred = current_cred();
	struct inode *dir = path->dentry->d_inode;
	struct getdents_callback buffer = {};
	struct path child_path = {path->mnt, child};
	struct kstat stat;
	struct file *file;
	int error;

	if (!dir || !S_ISDIR(dir->i_mode))
		return -ENOTDIR;
	if (!dir->i_fop)
		return -EINVAL;

	/* The number the directory lists, which may differ from i_ino on
	 * file systems that report another one. */
	error = vfs_getattr_nosec(&child_path, &stat, STATX_INO, AT_STATX_SYNC_AS_STAT);
	if (error)
		return error;
	buffer.ino = stat.ino;

	file = dentry_open(path, O_RDONLY, cred);
	if (IS_ERR(file))
		return PTR_ERR(file);

	error = -EINVAL;
	if (!file->f_op->iterate_shared)
		goto out_close;

	buffer.ctx.actor = filldir_one;
	buffer.name = name;
	for (;;) {
		int old_seq = buffer.sequence;

		error = iterate_dir(file, &buffer.ctx);
		if (buffer.found) {
			error = 0;
			break;
		}
		if (error < 0)
			break;
		error = -ENOENT;
		if (old_seq == buffer.sequence)
			break;
	}

out_close:
	fput(file);
	return error;
}

struct dentry *find_acceptable_alias(struct dentry *result, int (*acceptable)(void *context, struct dentry *dentry),
				     void *context)
{
	struct dentry *dentry;
	struct dentry *toput = nullptr;
	struct inode *inode;

	if (acceptable(context, result))
		return result;

	inode = result->d_inode;
	spin_lock(&inode->i_lock);
	hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
		dget(dentry);
		spin_unlock(&inode->i_lock);
		if (toput)
			dput(toput);
		if (dentry != result && acceptable(context, dentry)) {
			dput(result);
			return dentry;
		}
		spin_lock(&inode->i_lock);
		toput = dentry;
	}
	spin_unlock(&inode->i_lock);

	if (toput)
		dput(toput);
	return nullptr;
}

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent, int flags)
{
	const struct export_operations *nop = inode->i_sb->s_export_op;

	if (!(flags & FH_FID)) {
		if (!nop || !nop->fh_to_dentry)
			return -EOPNOTSUPP;
		return nop->encode_fh(inode, fid->raw, max_len, parent);
	}
	if (nop) {
		if (!nop->encode_fh)
			return -EOPNOTSUPP;
		return nop->encode_fh(inode, fid->raw, max_len, parent);
	}

	/* An identifier only: the 64-bit inode number and the generation. */
	if (*max_len < 3) {
		*max_len = 3;
		return FILEID_INVALID;
	}
	fid->i64.ino = inode->i_ino;
	fid->i64.gen = inode->i_generation;
	*max_len = 3;
	return FILEID_INO64_GEN;
}

int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int flags)
{
	struct inode *inode = dentry->d_inode;
	struct dentry *p = nullptr;
	int error;

	if ((flags & FH_CONNECTABLE) && !S_ISDIR(inode->i_mode))
		p = dget_parent(dentry);
	error = exportfs_encode_inode_fh(inode, fid, max_len, p ? p->d_inode : nullptr, flags);
	dput(p);
	return error;
}

struct dentry *exportfs_decode_fh_raw(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				      unsigned int flags, int (*acceptable)(void *, struct dentry *), void *context)
{
	const struct export_operations *nop = mnt->mnt_sb->s_export_op;
	struct dentry *result, *alias;
	struct dentry *target_dir;
	struct dentry *nresult;
	char nbuf[name_max + 1];
	int err;

	if (!nop || !nop->fh_to_dentry)
		return err_dentry(-ESTALE);
	result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (IS_ERR_OR_NULL(result))
		return result;

	if ((flags & FH_DIR_ONLY) && !d_is_dir(result)) {
		err = -ENOTDIR;
		goto err_result;
	}

	/* Without a test the caller takes whatever the file system found. */
	if (!acceptable)
		return result;

	if (d_is_dir(result)) {
		/* A directory has one dentry: connect it, then test it. */
		if (result->d_flags & DCACHE_DISCONNECTED) {
			err = reconnect_path(mnt, result, nbuf);
			if (err)
				goto err_result;
		}
		if (!acceptable(context, result)) {
			err = -EACCES;
			goto err_result;
		}
		return result;
	}

	/* A file may have several aliases; one the caller accepts serves. */
	alias = find_acceptable_alias(result, acceptable, context);
	if (alias)
		return alias;

	/* Otherwise find it through its parent, named by the handle. */
	err = -ESTALE;
	if (!nop->fh_to_parent)
		goto err_result;
	target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (!target_dir)
		goto err_result;
	err = PTR_ERR(target_dir);
	if (IS_ERR(target_dir))
		goto err_result;

	err = reconnect_path(mnt, target_dir, nbuf);
	if (err) {
		dput(target_dir);
		goto err_result;
	}

	err = exportfs_get_name(mnt, target_dir, nbuf, result);
	if (err) {
		dput(target_dir);
		goto err_result;
	}

	inode_lock(target_dir->d_inode);
	nresult = lookup_one(mnt_idmap(mnt), nbuf, target_dir, strlen(nbuf));
	if (!IS_ERR(nresult)) {
		if (unlikely(nresult->d_inode != result->d_inode)) {
			dput(nresult);
			nresult = err_dentry(-ESTALE);
		}
	}
	inode_unlock(target_dir->d_inode);
	dput(target_dir);
	if (IS_ERR(nresult)) {
		err = PTR_ERR(nresult);
		goto err_result;
	}

	/* The name found may be a different alias; use it from here on. */
	dput(result);
	result = nresult;

	alias = find_acceptable_alias(result, acceptable, context);
	if (!alias) {
		err = -EACCES;
		goto err_result;
	}
	return alias;

err_result:
	dput(result);
	return err_dentry(err);
}

struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				  int (*acceptable)(void *, struct dentry *), void *context)
{
	struct dentry *ret = exportfs_decode_fh_raw(mnt, fid, fh_len, fileid_type, 0, acceptable, context);

	if (IS_ERR_OR_NULL(ret) && PTR_ERR(ret) != -ENOMEM)
		return err_dentry(-ESTALE);
	return ret;
}

} // extern "C"
