// Anonymous device numbers for instances without a device, and the
// ready-made ways a file system turns a context (or, for old types, mount
// flags and an option string) into a superblock and its root: one instance
// per mount, one shared instance, one per key, one per block device.
//
// Every helper returns with the instance's s_umount held exclusively and
// one active reference, owned by the context's root (or by the returned
// dentry for the old helpers); a failure drops the instance, which shuts it
// down through its type's kill_sb.
#include <korvu/backing-dev.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/idr.h>
#include <korvu/kdev_t.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>

/* Minors of major 0; 0 itself is never handed out. */
static DEFINE_IDA(unnamed_dev_ida);

extern "C" {

int get_anon_bdev(dev_t *p)
{
	/* Callers hold sb_lock: no sleeping allocation. */
	int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
	if (dev == -ENOSPC)
		dev = -EMFILE;
	if (dev < 0)
		return dev;
	*p = MKDEV(0, dev);
	return 0;
}

void free_anon_bdev(dev_t dev) { ida_free(&unnamed_dev_ida, MINOR(dev)); }

int set_anon_super(struct super_block *s, void *data) { return get_anon_bdev(&s->s_dev); }

int set_anon_super_fc(struct super_block *s, struct fs_context *fc)
{
	return set_anon_super(s, nullptr);
}

} // extern "C"

/* The shared body of the anonymous-device helpers: a new instance is
 * filled, an existing one reused as it is. */
static int vfs_get_super(struct fs_context *fc,
			 int (*test)(struct super_block *, struct fs_context *),
			 int (*fill_super)(struct super_block *, struct fs_context *))
{
	struct super_block *sb = sget_fc(fc, test, set_anon_super_fc);
	if (IS_ERR(sb))
		return PTR_ERR(sb);

	if (!sb->s_root) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

extern "C" {

int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, nullptr, fill_super);
}

int get_tree_single(struct fs_context *fc,
		    int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, test_single_super, fill_super);
}

int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *),
		   void *key)
{
	fc->s_fs_info = key;
	return vfs_get_super(fc, test_keyed_super, fill_super);
}

int setup_bdev_super(struct super_block *sb, int sb_flags, struct fs_context *fc)
{
	blk_mode_t mode = BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES;
	if (!(sb_flags & SB_RDONLY))
		mode |= BLK_OPEN_WRITE;

	struct file *bdev_file = bdev_file_open_by_dev(sb->s_dev, mode, sb, &fs_holder_ops);
	if (IS_ERR(bdev_file)) {
		if (fc)
			errorf(fc, "%s: Can't open blockdev", fc->source);
		return PTR_ERR(bdev_file);
	}
	struct block_device *bdev = file_bdev(bdev_file);

	if ((mode & BLK_OPEN_WRITE) && bdev_read_only(bdev)) {
		bdev_fput(bdev_file);
		return -EACCES;
	}

	spin_lock(&sb_lock);
	sb->s_bdev_file = bdev_file;
	sb->s_bdev = bdev;
	/* Read-ahead windows and write-back follow the disk's own. */
	sb->s_bdi = bdi_get(bdev->bd_disk->bdi);
	spin_unlock(&sb_lock);

	snprintf(sb->s_id, sizeof(sb->s_id), "%pg", bdev);
	sb_set_blocksize(sb, bdev_logical_block_size(bdev));
	return 0;
}

int get_tree_bdev_flags(struct fs_context *fc,
			int (*fill_super)(struct super_block *, struct fs_context *), unsigned int flags)
{
	dev_t dev;

	if (!fc->source)
		return invalf(fc, "No source specified");

	int error = lookup_bdev(fc->source, &dev);
	if (error) {
		if (!(flags & GET_TREE_BDEV_QUIET_LOOKUP))
			errorf(fc, "%s: Can't lookup blockdev", fc->source);
		return error;
	}

	fc->sb_flags |= SB_NOSEC;
	struct super_block *s = sget_dev(fc, dev);
	if (IS_ERR(s))
		return PTR_ERR(s);

	if (s->s_root) {
		if ((fc->sb_flags ^ s->s_flags) & SB_RDONLY) {
			warnf(fc, "%pg: Can't mount, would change RO state", s->s_bdev);
			deactivate_locked_super(s);
			return -EBUSY;
		}
	} else {
		error = setup_bdev_super(s, fc->sb_flags, fc);
		if (!error)
			error = fill_super(s, fc);
		if (error) {
			deactivate_locked_super(s);
			return error;
		}
		s->s_flags |= SB_ACTIVE;
	}

	BUG_ON(fc->root);
	fc->root = dget(s->s_root);
	return 0;
}

int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	return get_tree_bdev_flags(fc, fill_super, 0);
}

} // extern "C"

static struct dentry *dentry_err(long err) { return static_cast<struct dentry *>(ERR_PTR(err)); }

/* The old helpers' common end: fill a new instance, or drop it on error. */
static struct dentry *fill_new_super(struct super_block *s, int flags, void *data,
				     int (*fill_super)(struct super_block *, void *, int))
{
	int error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return dentry_err(error);
	}
	s->s_flags |= SB_ACTIVE;
	return dget(s->s_root);
}

static int compare_single(struct super_block *s, void *p) { return 1; }

extern "C" {

struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name,
			  void *data, int (*fill_super)(struct super_block *, void *, int))
{
	dev_t dev;
	int error = lookup_bdev(dev_name, &dev);
	if (error)
		return dentry_err(error);

	flags |= SB_NOSEC;
	struct super_block *s = sget(fs_type, test_bdev_super, set_bdev_super, flags, &dev);
	if (IS_ERR(s))
		return reinterpret_cast<struct dentry *>(s);

	if (s->s_root) {
		if ((flags ^ s->s_flags) & SB_RDONLY) {
			deactivate_locked_super(s);
			return dentry_err(-EBUSY);
		}
		return dget(s->s_root);
	}
	error = setup_bdev_super(s, flags, nullptr);
	if (error) {
		deactivate_locked_super(s);
		return dentry_err(error);
	}
	return fill_new_super(s, flags, data, fill_super);
}

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return reinterpret_cast<struct dentry *>(s);
	return fill_new_super(s, flags, data, fill_super);
}

int reconfigure_single(struct super_block *s, int flags, void *data)
{
	struct fs_context *fc = fs_context_for_reconfigure(s->s_root, flags, SB_RMT_MASK);
	if (IS_ERR(fc))
		return PTR_ERR(fc);

	int ret = parse_monolithic_mount_data(fc, data);
	if (ret >= 0)
		ret = reconfigure_super(fc);
	put_fs_context(fc);
	return ret;
}

struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return reinterpret_cast<struct dentry *>(s);
	if (!s->s_root)
		return fill_new_super(s, flags, data, fill_super);

	int error = reconfigure_single(s, flags, data);
	if (unlikely(error)) {
		deactivate_locked_super(s);
		return dentry_err(error);
	}
	return dget(s->s_root);
}

} // extern "C"
