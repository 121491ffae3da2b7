// Forcing data to stable storage: sync(2) for every file system, syncfs(2)
// for the one of an open file, fsync(2) and fdatasync(2) for one file,
// sync_file_range(2) for a byte range of one file's data, the in-kernel
// sync_filesystem, and the emergency sync of the SysRq key and the
// power-off fallbacks.
//
// Whole-file-system syncs drive the flushers, then the file system's own
// sync_fs and its block device's cache; per-file syncs are the file's
// fsync operation. Errors of write-back stay in the mappings and in each
// superblock's error sequence until an fsync or syncfs reports them.
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/errseq.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/syscalls.h>
#include <korvu/workqueue.h>
#include <korvu/writeback.h>
#include <uapi/korvu/fs.h>

static bool sb_is_rdonly(const struct super_block *sb) { return sb->s_flags & SB_RDONLY; }

/* The file system's own flush, if it has one. */
static int call_sync_fs(struct super_block *sb, int wait)
{
	return sb->s_op->sync_fs ? sb->s_op->sync_fs(sb, wait) : 0;
}

extern "C" {

void sync_inodes_one_sb(struct super_block *sb, void *arg)
{
	if (!sb_is_rdonly(sb))
		sync_inodes_sb(sb);
}

void sync_fs_one_sb(struct super_block *sb, void *arg)
{
	if (!sb_is_rdonly(sb) && !(sb->s_iflags & SB_I_SKIP_SYNC))
		call_sync_fs(sb, *(int *)arg);
}

void ksys_sync(void)
{
	int nowait = 0, wait = 1;

	wakeup_flusher_threads(WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	/* A first pass starts every file system's flush, the second waits. */
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	sync_bdevs(false);
	sync_bdevs(true);
	if (unlikely(laptop_mode))
		laptop_sync_completion();
}

/* Caller holds s_umount. */
int sync_filesystem(struct super_block *sb)
{
	int ret;

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (sb_is_rdonly(sb))
		return 0;

	/* Best effort first, so that the integrity pass below finds little
	 * left; simple file systems only dirty buffers here. */
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	ret = call_sync_fs(sb, 0);
	if (ret)
		return ret;
	ret = sync_blockdev_nowait(sb->s_bdev);
	if (ret)
		return ret;

	sync_inodes_sb(sb);
	ret = call_sync_fs(sb, 1);
	if (ret)
		return ret;
	return sync_blockdev(sb->s_bdev);
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;

	if (!file->f_op->fsync)
		return -EINVAL;
	/* A full fsync also writes the timestamps kept only in memory. */
	if (!datasync && (inode->i_state & I_DIRTY_TIME))
		mark_inode_dirty_sync(inode);
	return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX, datasync); }

int do_fsync(unsigned int fd, int datasync)
{
	struct fd f = fdget(fd);
	int ret;

	if (fd_empty(f))
		return -EBADF;
	ret = vfs_fsync(fd_file(f), datasync);
	fdput(f);
	return ret;
}

int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags)
{
	struct address_space *mapping = file->f_mapping;
	umode_t mode = file_inode(file)->i_mode;
	loff_t endbyte;
	int ret;

	if (flags & ~SYNC_FILE_RANGE_WRITE_AND_WAIT)
		return -EINVAL;
	/* Wrapping arithmetic: a sum past the top of the range is negative. */
	endbyte = (loff_t)((u64)offset + (u64)nbytes);
	if (offset < 0 || endbyte < 0 || endbyte < offset)
		return -EINVAL;
	/* The range is inclusive; no length means up to the end. */
	endbyte = nbytes ? endbyte - 1 : LLONG_MAX;

	if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
		return -ESPIPE;

	ret = 0;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		ret = file_fdatawait_range(file, offset, endbyte);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		int sync_mode = (flags & SYNC_FILE_RANGE_WRITE_AND_WAIT) == SYNC_FILE_RANGE_WRITE_AND_WAIT
					? WB_SYNC_ALL
					: WB_SYNC_NONE;

		ret = __filemap_fdatawrite_range(mapping, offset, endbyte, sync_mode);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		ret = file_fdatawait_range(file, offset, endbyte);
	return ret;
}

int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	struct fd f = fdget((unsigned int)fd);
	int ret;

	if (fd_empty(f))
		return -EBADF;
	ret = sync_file_range(fd_file(f), offset, nbytes, flags);
	fdput(f);
	return ret;
}

/* Twice, to catch the inodes and folios that were locked the first time;
 * the file systems' own flushes and the device caches are only started. */
void do_sync_work(struct work_struct *work)
{
	int nowait = 0;

	for (int pass = 0; pass < 2; pass++) {
		iterate_supers(sync_inodes_one_sb, &nowait);
		iterate_supers(sync_fs_one_sb, &nowait);
		sync_bdevs(false);
	}
	printk("Emergency Sync complete\n");
	kfree(work);
}

void emergency_sync(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);

	/* Without memory the request is dropped: the caller may be atomic. */
	if (work) {
		INIT_WORK(work, do_sync_work);
		schedule_work(work);
	}
}

} // extern "C"

SYSCALL_DEFINE0(sync)
{
	ksys_sync();
	return 0;
}

SYSCALL_DEFINE1(syncfs, int, fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct super_block *sb;
	int ret, ret2;

	if (fd_empty(f))
		return -EBADF;
	sb = fd_file(f)->f_path.dentry->d_sb;
	down_read(&sb->s_umount);
	ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	/* Each open file sees each write-back error of its file system once. */
	ret2 = errseq_check_and_advance(&sb->s_wb_err, &fd_file(f)->f_sb_err);
	fdput(f);
	return ret ? ret : ret2;
}

SYSCALL_DEFINE1(fsync, unsigned int, fd) { return do_fsync(fd, 0); }

SYSCALL_DEFINE1(fdatasync, unsigned int, fd) { return do_fsync(fd, 1); }

SYSCALL_DEFINE4(sync_file_range, int, fd, loff_t, offset, loff_t, nbytes, unsigned int, flags)
{
	return ksys_sync_file_range(fd, offset, nbytes, flags);
}
