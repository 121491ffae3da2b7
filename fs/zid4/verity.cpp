/* zid4's half of enabling fs-verity on a file: the hooks called around
 * building a file's Merkle tree. */
#include <korvu/errno.h>
#include <korvu/fs.h>

#include "zid4.h"

/* Until fsverity: there is no service to build and check a Merkle tree,
 * so no file may start or finish enabling verity; both hooks refuse with
 * -EOPNOTSUPP and leave the file untouched. */
int zid4_begin_enable_verity(struct file *filp)
{
	__zid4_warning_inode(file_inode(filp), __func__, __LINE__, "verity is not supported");
	return -EOPNOTSUPP;
}

int zid4_end_enable_verity(struct file *filp, const void *desc, size_t desc_size, u64 merkle_tree_size)
{
	(void)desc;
	(void)desc_size;
	(void)merkle_tree_size;
	__zid4_warning_inode(file_inode(filp), __func__, __LINE__, "verity is not supported");
	return -EOPNOTSUPP;
}
