/* Until zid4's extent conversion: unwritten extents stay unwritten after
 * the I/O into them, and the caller is told so. Weak, so that the
 * conversion's own definition replaces it. */
#include <korvu/compiler.h>
#include <korvu/errno.h>

#include "zid4.h"

__weak int zid4_convert_unwritten_extents(struct zov2_journal_handle *handle, struct inode *inode, loff_t offset,
					  ssize_t len)
{
	(void)handle;
	(void)inode;
	(void)offset;
	(void)len;
	return -EOPNOTSUPP;
}
