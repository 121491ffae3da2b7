// ramfs: inodes, directories, the superblock and the "ramfs" type.
//
// Every name is a dentry pinned by the extra reference its creation took;
// unlink (or the instance's teardown, kill_litter_super) drops the pin.
// There is no backing store: file data would live in unevictable
// page-cache folios, and the instance is gone with its last mount.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/init.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/pagemap.h>
#include <korvu/ramfs.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

static constexpr umode_t ramfs_default_mode = 0755;
/* The permission bits a "mode" option may set. */
static constexpr umode_t ramfs_mode_mask = 07777;
/* Files may grow to the largest offset a file position holds. */
static constexpr loff_t ramfs_max_bytes = LLONG_MAX;

enum ramfs_param {
	Opt_mode,
};

extern "C" {

const struct fs_parameter_spec ramfs_fs_parameters[] = {
	fsparam_u32oct("mode", Opt_mode),
	{},
};

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	inode->i_mapping->a_ops = &ram_aops;
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	/* Nothing backs the folios: reclaim could only lose them. */
	mapping_set_unevictable(inode->i_mapping);
	simple_inode_init_ts(inode);
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		/* Its "." entry; the parent's entry is the other link. */
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &simple_symlink_inode_operations;
		break;
	default:
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

/* Binds a new inode to its name, pins the name until unlink, and stamps
 * the directory. */
static void ramfs_instantiate(struct inode *dir, struct dentry *dentry, struct inode *inode)
{
	d_instantiate(dentry, inode);
	dget(dentry);
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
}

int ramfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);

	if (!inode)
		return -ENOSPC;
	ramfs_instantiate(dir, dentry, inode);
	return 0;
}

int ramfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return ramfs_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

int ramfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int err = ramfs_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);

	if (!err)
		inc_nlink(dir); /* the new directory's ".." */
	return err;
}

int ramfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
	size_t len = strlen(symname) + 1;
	char *body;

	if (!inode)
		return -ENOSPC;
	/* The target with its terminating NUL. */
	body = (char *)kmemdup(symname, len, GFP_KERNEL);
	if (!body) {
		iput(inode);
		return -ENOMEM;
	}
	inode->i_link = body;
	inode->i_size = len - 1;
	ramfs_instantiate(dir, dentry, inode);
	return 0;
}

/* An unnamed file: it lives as long as it is open, or until linked in. */
int ramfs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, 0);

	if (!inode)
		return -ENOSPC;
	d_tmpfile(file, inode);
	return finish_open(file, file->f_path.dentry, nullptr);
}

const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
	.tmpfile = ramfs_tmpfile,
};

/* Symlink bodies are held by the inode; they go with it. */
static void ramfs_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree_link(inode->i_link);
	free_inode_nonrcu(inode);
}

int ramfs_show_options(struct seq_file *m, struct dentry *root)
{
	struct ramfs_fs_info *fsi = (struct ramfs_fs_info *)root->d_sb->s_fs_info;

	if (fsi->mode != ramfs_default_mode)
		seq_printf(m, ",mode=%o", fsi->mode);
	return 0;
}

static const struct super_operations ramfs_ops = {
	.free_inode = ramfs_free_inode,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct ramfs_fs_info *fsi = (struct ramfs_fs_info *)fc->s_fs_info;
	struct fs_parse_result result;
	int opt;

	opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
	if (opt == -ENOPARAM) {
		opt = vfs_parse_fs_param_source(fc, param);
		/* Options ramfs does not have never fail a mount. */
		return opt == -ENOPARAM ? 0 : opt;
	}
	if (opt < 0)
		return opt;
	if (opt == Opt_mode)
		fsi->mode = result.uint_32 & ramfs_mode_mask;
	return 0;
}

static int ramfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct ramfs_fs_info *fsi = (struct ramfs_fs_info *)sb->s_fs_info;
	struct inode *inode;

	sb->s_maxbytes = ramfs_max_bytes;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;

	inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mode, 0);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

static void ramfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

static const struct fs_context_operations ramfs_context_ops = {
	.free = ramfs_free_fc,
	.parse_param = ramfs_parse_param,
	.get_tree = ramfs_get_tree,
};

int ramfs_init_fs_context(struct fs_context *fc)
{
	struct ramfs_fs_info *fsi = (struct ramfs_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);

	if (!fsi)
		return -ENOMEM;
	fsi->mode = ramfs_default_mode;
	fc->s_fs_info = fsi;
	fc->ops = &ramfs_context_ops;
	return 0;
}

void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

static struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = ramfs_init_fs_context,
	.parameters = ramfs_fs_parameters,
	.kill_sb = ramfs_kill_sb,
};

int __init init_ramfs_fs(void) { return register_filesystem(&ramfs_fs_type); }

} // extern "C"

fs_initcall(init_ramfs_fs);
