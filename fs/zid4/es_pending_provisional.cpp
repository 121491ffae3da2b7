/* Until zid4's pending-reservation tree: no cluster is recorded as having
 * a delayed reservation waiting on it, so a freed cluster is never given
 * back to one. */
#include <korvu/compiler.h>
#include <korvu/fs.h>

#include "zid4.h"

__weak bool zid4_is_pending(struct inode *inode, zid4_lblk_t lblk)
{
	(void)inode;
	(void)lblk;
	return false;
}

__weak void zid4_remove_pending(struct inode *inode, zid4_lblk_t lblk)
{
	(void)inode;
	(void)lblk;
}
