/* Until zid4's extended attributes and ACLs: a new inode gets no ACL or
 * security attribute, and setting one attribute is costed at the base
 * credits of an attribute change (7, 10 with quotas). */
#include <korvu/compiler.h>
#include <korvu/fs.h>

#include "zid4.h"

__weak int __zid4_xattr_set_credits(struct super_block *sb, struct inode *inode, struct buffer_head *block_bh,
				    size_t value_len, bool is_create)
{
	(void)inode;
	(void)block_bh;
	(void)value_len;
	(void)is_create;
	return zid4_quota_in_use(sb) ? 10 : 7;
}

__weak int zid4_init_acl(struct zov2_journal_handle *handle, struct inode *inode, struct inode *dir)
{
	(void)handle;
	(void)inode;
	(void)dir;
	return 0;
}

__weak int zid4_init_security(struct zov2_journal_handle *handle, struct inode *inode, struct inode *dir,
			      const struct qstr *qstr)
{
	(void)handle;
	(void)inode;
	(void)dir;
	(void)qstr;
	return 0;
}
