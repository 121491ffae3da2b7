/* Attribute copies for stacked file systems, whose inodes shadow inodes of
 * a lower file system. No locks are taken: the caller serialises against
 * changes of the destination. */
#include <korvu/fs.h>

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
	dest->i_mode = src->i_mode;
	dest->i_uid = src->i_uid;
	dest->i_gid = src->i_gid;
	dest->i_rdev = src->i_rdev;
	inode_set_atime_to_ts(dest, inode_get_atime(src));
	inode_set_mtime_to_ts(dest, inode_get_mtime(src));
	inode_set_ctime_to_ts(dest, inode_get_ctime(src));
	dest->i_blkbits = src->i_blkbits;
	dest->i_flags = src->i_flags;
	set_nlink(dest, src->i_nlink);
}

/* Each value is one 64-bit store, so a reader never sees a torn size; the
 * pair is not updated together. */
void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
	WRITE_ONCE(dst->i_size, READ_ONCE(src->i_size));
	WRITE_ONCE(dst->i_blocks, READ_ONCE(src->i_blocks));
}
