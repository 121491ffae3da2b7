// Syncing one file's data to its backing store.
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/writeback.h>

extern "C" {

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

} // extern "C"
