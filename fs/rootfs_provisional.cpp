// The root file system of the initial mount namespace.
//
// Provisional: stands in for the tmpfs- or ramfs-backed "rootfs" until
// those file systems exist. It holds directories only, kept in the dentry
// cache: lookups of names not made yet are negative, and mkdir makes a
// directory pinned by the tree. No regular files, no removal, no
// renaming; the initramfs cannot be unpacked into it.
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/init.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>

#define ROOTFS_MAGIC 0x858458f6

static const struct file_operations rootfs_dir_operations = {};

static struct dentry *rootfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static int rootfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);

static const struct inode_operations rootfs_dir_inode_operations = {
	.lookup = rootfs_lookup,
	.mkdir = rootfs_mkdir,
};

static struct inode *rootfs_get_dir_inode(struct super_block *sb, const struct inode *dir, umode_t mode)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, S_IFDIR | (mode & 07777));
	inode->i_op = &rootfs_dir_inode_operations;
	inode->i_fop = &rootfs_dir_operations;
	inc_nlink(inode); /* "." */
	return inode;
}

static struct dentry *rootfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	d_add(dentry, nullptr);
	return nullptr;
}

static int rootfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = rootfs_get_dir_inode(dir->i_sb, dir, mode);

	if (!inode)
		return -ENOMEM;
	d_instantiate(dentry, inode);
	dget(dentry); /* pinned until the superblock dies */
	inc_nlink(dir);
	return 0;
}

static const struct super_operations rootfs_ops = {
	.drop_inode = generic_delete_inode,
};

static int rootfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	sb->s_magic = ROOTFS_MAGIC;
	sb->s_op = &rootfs_ops;
	sb->s_time_gran = 1;
	sb->s_root = d_make_root(rootfs_get_dir_inode(sb, nullptr, 0755));
	return sb->s_root ? 0 : -ENOMEM;
}

static int rootfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, rootfs_fill_super); }

static const struct fs_context_operations rootfs_context_ops = {
	.get_tree = rootfs_get_tree,
};

extern "C" {

int rootfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &rootfs_context_ops;
	return 0;
}

struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.init_fs_context = rootfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

void __init init_rootfs(void) { register_filesystem(&rootfs_fs_type); }

} // extern "C"
