// "ktestfs": directories and empty regular files kept in the dentry cache,
// for the in-kernel tests of mounting and the path walk.
//
// Each instance is a fresh tree (get_tree_nodev). Made entries are pinned
// by an extra dentry reference, dropped when the instance is killed
// (kill_litter_super); lookups of names not made yet are negative.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/string.h>

#include "testfs.h"

#define KTESTFS_MAGIC 0x6b746673

static const struct file_operations testfs_file_operations = {};
static const struct file_operations testfs_dir_operations = {};

static struct dentry *testfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static int testfs_mkdir_op(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
static int testfs_create_op(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
			    bool excl);

static const struct inode_operations testfs_dir_inode_operations = {
	.lookup = testfs_lookup,
	.create = testfs_create_op,
	.mkdir = testfs_mkdir_op,
};

static struct inode *testfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	if (S_ISDIR(mode)) {
		inode->i_op = &testfs_dir_inode_operations;
		inode->i_fop = &testfs_dir_operations;
		/* "." and the entry in the parent. */
		inc_nlink(inode);
	} else {
		inode->i_fop = &testfs_file_operations;
	}
	return inode;
}

static struct dentry *testfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	/* Everything that exists is in the cache already. */
	d_add(dentry, nullptr);
	return nullptr;
}

static int testfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = testfs_get_inode(dir->i_sb, dir, mode);

	if (!inode)
		return -ENOMEM;
	d_instantiate(dentry, inode);
	dget(dentry); /* the tree's pin */
	if (S_ISDIR(mode))
		inc_nlink(dir);
	return 0;
}

static int testfs_mkdir_op(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return testfs_mknod(idmap, dir, dentry, mode | S_IFDIR);
}

static int testfs_create_op(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
			    bool excl)
{
	return testfs_mknod(idmap, dir, dentry, mode | S_IFREG);
}

static const struct super_operations testfs_ops = {
	.drop_inode = generic_delete_inode,
};

static int testfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct inode *inode;

	sb->s_magic = KTESTFS_MAGIC;
	sb->s_op = &testfs_ops;
	sb->s_time_gran = 1;
	inode = testfs_get_inode(sb, nullptr, S_IFDIR | 0755);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

static int testfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, testfs_fill_super); }

static const struct fs_context_operations testfs_context_ops = {
	.get_tree = testfs_get_tree,
};

static int testfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &testfs_context_ops;
	return 0;
}

struct file_system_type testfs_fs_type = {
	.name = "ktestfs",
	.init_fs_context = testfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

int testfs_register(void)
{
	static bool registered;
	int err;

	if (registered)
		return 0;
	err = register_filesystem(&testfs_fs_type);
	if (!err)
		registered = true;
	return err;
}

struct vfsmount *testfs_kern_mount(void)
{
	int err = testfs_register();

	if (err)
		return (struct vfsmount *)ERR_PTR(err);
	return vfs_kern_mount(&testfs_fs_type, 0, "ktestfs", nullptr);
}

/* Makes name in parent through the parent's own directory operations,
 * so that it works on any directory that can make one. */
static struct dentry *testfs_make(struct dentry *parent, const char *name, umode_t mode)
{
	struct inode *dir = parent->d_inode;
	struct dentry *dentry;
	int err;

	inode_lock(dir);
	dentry = lookup_one_len(name, parent, strlen(name));
	if (IS_ERR(dentry))
		goto out;
	if (d_really_is_positive(dentry)) {
		err = -EEXIST;
	} else if (S_ISDIR(mode)) {
		err = dir->i_op->mkdir ? dir->i_op->mkdir(&nop_mnt_idmap, dir, dentry, mode) : -EPERM;
	} else {
		err = dir->i_op->create ? dir->i_op->create(&nop_mnt_idmap, dir, dentry, mode, true) : -EPERM;
	}
	dput(dentry);
	if (err)
		dentry = (struct dentry *)ERR_PTR(err);
out:
	inode_unlock(dir);
	return dentry;
}

struct dentry *testfs_mkdir(struct dentry *parent, const char *name)
{
	return testfs_make(parent, name, S_IFDIR | 0755);
}

struct dentry *testfs_create(struct dentry *parent, const char *name)
{
	return testfs_make(parent, name, S_IFREG | 0644);
}
