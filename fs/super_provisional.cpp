// Stand-ins for the services superblocks and contexts call before their
// subsystems exist; each is a weak definition that the real one replaces.
//
// - Security hooks: no security module keeps mount options or superblock
//   state yet, so every hook accepts and parameters go to the file system.
// - Write-back, notification and encryption teardown at unmount: nothing
//   is cached or watched per instance yet, so there is nothing to do.
// - Block devices: none exist yet; a name never resolves to one, and no
//   device cache has anything to write.
// - Reconfiguration: the type's reconfigure operation, then the requested
//   flag changes; freezing, read-only transitions and their checks come
//   with the remount code.
#include <korvu/blkdev.h>
#include <korvu/stdarg.h>
#include <korvu/fs.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>

extern "C" {

__weak int security_fs_context_submount(struct fs_context *fc, struct super_block *reference)
{
	return 0;
}

__weak int security_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc) { return 0; }

__weak int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	return -ENOPARAM;
}

__weak void security_free_mnt_opts(void **mnt_opts) { *mnt_opts = nullptr; }

__weak int security_sb_eat_hvk_opts(char *options, void **mnt_opts) { return 0; }

__weak int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts,
				    unsigned long kern_flags, unsigned long *set_kern_flags)
{
	return 0;
}

__weak int security_sb_alloc(struct super_block *sb) { return 0; }

__weak void security_sb_free(struct super_block *sb) {}

__weak void security_sb_delete(struct super_block *sb) {}

__weak void cgroup_writeback_umount(struct super_block *sb) {}

__weak void fscrypt_destroy_keyring(struct super_block *sb) {}

__weak int sync_blockdev(struct block_device *bdev) { return 0; }

__weak int sync_blockdev_nowait(struct block_device *bdev) { return 0; }

__weak void sync_bdevs(bool wait) {}

__weak void bdev_fput(struct file *bdev_file) {}

__weak int lookup_bdev(const char *pathname, dev_t *dev) { return -ENOTBLK; }

__weak extern const struct blk_holder_ops fs_holder_ops = {};

__weak struct file *bdev_file_open_by_dev(dev_t dev, blk_mode_t mode, void *holder,
					  const struct blk_holder_ops *hops)
{
	return static_cast<struct file *>(ERR_PTR(-ENXIO));
}

__weak struct block_device *file_bdev(struct file *bdev_file) { return nullptr; }

__weak bool bdev_read_only(struct block_device *bdev) { return false; }

__weak unsigned int bdev_logical_block_size(struct block_device *bdev) { return 512; }

__weak int sb_set_blocksize(struct super_block *sb, int size)
{
	sb->s_blocksize = size;
	sb->s_blocksize_bits = __builtin_ctz(size);
	return size;
}

__weak int reconfigure_super(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	if (fc->ops->reconfigure) {
		int ret = fc->ops->reconfigure(fc);
		if (ret)
			return ret;
	}
	sb->s_flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
	return 0;
}

} // extern "C"
