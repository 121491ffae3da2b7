/* Until block-device files and opening: a block-device node cannot be
 * opened (-ENXIO), a name is never one (-ENOTBLK), the device's page cache
 * has no operations, and syncing one has nothing to do. */
#include <korvu/blkdev.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>

extern "C" {

extern __weak const struct file_operations def_blk_fops = {.open = no_open};

extern __weak const struct address_space_operations def_blk_aops = {};

__weak int sync_blockdev(struct block_device *bdev) { return 0; }

__weak int sync_blockdev_nowait(struct block_device *bdev) { return 0; }

__weak void sync_bdevs(bool wait) {}

__weak void bdev_fput(struct file *bdev_file) {}

__weak int lookup_bdev(const char *pathname, dev_t *dev) { return -ENOTBLK; }

__weak struct file *bdev_file_open_by_dev(dev_t dev, blk_mode_t mode, void *holder,
					  const struct blk_holder_ops *hops)
{
	return static_cast<struct file *>(ERR_PTR(-ENXIO));
}

__weak struct block_device *file_bdev(struct file *bdev_file) { return nullptr; }

__weak bool bdev_read_only(struct block_device *bdev) { return false; }

/* Without a device, the size is the super block's alone to keep. */
__weak int sb_set_blocksize(struct super_block *sb, int size)
{
	sb->s_blocksize = size;
	sb->s_blocksize_bits = __builtin_ctz(size);
	return size;
}

} // extern "C"
