// Bad inodes: an inode its file system could not read or found
// corrupted stays cached while referenced, but every operation on it
// fails with -EIO, so no file-system method ever runs on inconsistent
// data. It is taken out of the inode hash so that the next lookup of the
// same number reads the inode afresh.
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>

// Makes an inode fail by swapping its method tables instead of testing a flag in each caller.
// make_bad_inode points the inode at two constant tables whose handlers ignore their arguments and
// return -EIO, as a number or as an error pointer, to suit the return type. The address of the
// inode table doubles as the mark that is_bad_inode tests, so no separate state is kept.
// iget_failed marks the inode before unlocking it, so that whoever waits for the lock finds the
// tables already in place, and drops the reference last.
static int bad_file_open(struct inode *inode, struct file *filp) { return -EIO; }

static struct dentry *bad_inode_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	// The error travels inside the pointer, where IS_ERR finds it; a null would not count as an
	// error.
	return (struct dentry *)ERR_PTR(-EIO);
}

static const char *bad_inode_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return (const char *)ERR_PTR(-EIO);
}

static int bad_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask) { return -EIO; }

static struct posix_acl *bad_inode_get_acl(struct inode *inode, int type, bool rcu)
{
	return (struct posix_acl *)ERR_PTR(-EIO);
}

static int bad_inode_readlink(struct dentry *dentry, char *buffer, int buflen) { return -EIO; }

static int bad_inode_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
			    bool excl)
{
	return -EIO;
}

static int bad_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) { return -EIO; }

static int bad_inode_unlink(struct inode *dir, struct dentry *dentry) { return -EIO; }

static int bad_inode_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			     const char *symname)
{
	return -EIO;
}

static int bad_inode_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return -EIO;
}

static int bad_inode_rmdir(struct inode *dir, struct dentry *dentry) { return -EIO; }

static int bad_inode_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
			   dev_t rdev)
{
	return -EIO;
}

static int bad_inode_rename2(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
			     struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	return -EIO;
}

static int bad_inode_setattr(struct mnt_idmap *idmap, struct dentry *direntry, struct iattr *attrs) { return -EIO; }

// The caller's stat is left unfilled, so its contents mean nothing after this call.
static int bad_inode_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			     u32 request_mask, unsigned int query_flags)
{
	return -EIO;
}

static ssize_t bad_inode_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size) { return -EIO; }

static int bad_inode_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	return -EIO;
}

static int bad_inode_update_time(struct inode *inode, int flags) { return -EIO; }

static int bad_inode_atomic_open(struct inode *inode, struct dentry *dentry, struct file *file,
				 unsigned int open_flag, umode_t create_mode)
{
	return -EIO;
}

static int bad_inode_tmpfile(struct mnt_idmap *idmap, struct inode *inode, struct file *file, umode_t mode)
{
	return -EIO;
}

static int bad_inode_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	return -EIO;
}

extern "C" {

// Code compares this table's address, so a copy with the same entries would not be recognised as
// bad.
const struct inode_operations bad_inode_ops = {
	.lookup = bad_inode_lookup,
	.get_link = bad_inode_get_link,
	.permission = bad_inode_permission,
	.get_inode_acl = bad_inode_get_acl,
	.readlink = bad_inode_readlink,
	.create = bad_inode_create,
	.link = bad_inode_link,
	.unlink = bad_inode_unlink,
	.symlink = bad_inode_symlink,
	.mkdir = bad_inode_mkdir,
	.rmdir = bad_inode_rmdir,
	.mknod = bad_inode_mknod,
	.rename = bad_inode_rename2,
	.setattr = bad_inode_setattr,
	.getattr = bad_inode_getattr,
	.listxattr = bad_inode_listxattr,
	.fiemap = bad_inode_fiemap,
	.update_time = bad_inode_update_time,
	.atomic_open = bad_inode_atomic_open,
	.tmpfile = bad_inode_tmpfile,
	.set_acl = bad_inode_set_acl,
};

// Opening fails, so no file comes into use through this table and the other entries can stay null.
const struct file_operations bad_file_ops = {
	.open = bad_file_open,
};

// Neither unlocks the inode nor drops a reference; both stay with the caller, as iget_failed
// shows.
void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);
	// Replaces type and permission bits together: a directory with mode 040755 becomes 0100000, a
	// regular file without permissions.
	inode->i_mode = S_IFREG;
	// A failed read may have left the timestamps unset.
	simple_inode_init_ts(inode);
	inode->i_op = &bad_inode_ops;
	// This flag sits in the inode itself, so changing i_op alone would leave it set; the other
	// flags are kept.
	inode->i_opflags &= ~IOP_XATTR;
	inode->i_fop = &bad_file_ops;
}

// Compares the pointer only, so an inode whose i_op is null is not bad.
bool is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

/* For a new, locked inode whose read failed: waiters see a bad inode,
 * and the caller's reference goes. */
void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}

} // extern "C"
