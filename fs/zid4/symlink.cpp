/* Symbolic links: a short target lives in the inode itself, a long one in
 * the file's first block, which stays referenced while the caller uses it. */
#include <korvu/buffer_head.h>
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/fs.h>

#include "zid4.h"

void zid4_free_link(void *bh)
{
	brelse((struct buffer_head *)bh);
}

const char *zid4_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	struct buffer_head *bh;
	if (zid4_has_inline_data(inode)) {
		/* The copy is allocated: a walk under RCU must not wait. */
		if (!dentry)
			return (const char *)ERR_PTR(-ECHILD);
		void *link = zid4_read_inline_link(inode);
		if (!IS_ERR(link))
			set_delayed_call(callback, kfree_link, link);
		return (const char *)link;
	}
	if (!dentry) {
		/* A path walk under RCU must not sleep: only a cached block will do. */
		bh = zid4_getblk(nullptr, inode, 0, ZID4_GET_BLOCKS_CACHED_ONLY);
		if (IS_ERR(bh) || !bh)
			return (const char *)ERR_PTR(-ECHILD);
		if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
			set_buffer_uptodate(bh);
		if (!buffer_uptodate(bh)) {
			brelse(bh);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		bh = zid4_bread(nullptr, inode, 0, 0);
		if (IS_ERR(bh))
			return (const char *)bh;
		if (!bh) {
			__zid4_error_inode(inode, "zid4_get_link", __LINE__, 0, 0, "bad symlink.");
			return (const char *)ERR_PTR(-EFSCORRUPTED);
		}
	}
	set_delayed_call(callback, zid4_free_link, bh);
	loff_t end = inode->i_size < (loff_t)inode->i_sb->s_blocksize - 1 ? inode->i_size
									 : (loff_t)inode->i_sb->s_blocksize - 1;
	bh->b_data[end] = '\0';
	return bh->b_data;
}

const struct inode_operations zid4_symlink_inode_operations = {
	.get_link = zid4_get_link,
	.setattr = zid4_setattr,
	.getattr = zid4_getattr,
	.listxattr = zid4_listxattr,
};

const struct inode_operations zid4_fast_symlink_inode_operations = {
	.get_link = simple_get_link,
	.setattr = zid4_setattr,
	.getattr = zid4_getattr,
	.listxattr = zid4_listxattr,
};

const struct inode_operations zid4_special_inode_operations = {
	.get_inode_acl = zid4_get_acl,
	.setattr = zid4_setattr,
	.getattr = zid4_getattr,
	.listxattr = zid4_listxattr,
	.set_acl = zid4_set_acl,
};
