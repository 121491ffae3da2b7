/* Until zid4's inode allocation: no inode can be allocated, so a value
 * that needs an attribute inode finds no room. */
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>

#include "zid4.h"

__weak struct inode *__zid4_new_inode(struct mnt_idmap *idmap, struct zov2_journal_handle *handle, struct inode *dir,
				      umode_t mode, const struct qstr *qstr, u32 goal, uid_t *owner, u32 i_flags,
				      int handle_type, unsigned int line_no, int nblocks)
{
	return (struct inode *)ERR_PTR(-ENOSPC);
}
