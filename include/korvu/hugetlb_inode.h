/* The inode of the huge-page file system, which memfds made with
 * MFD_HUGETLB share with it for their seals. */
#pragma once

#include <korvu/fs.h>
#include <korvu/kernel.h>

/* The generic inode, then the memfd seal bits of the file; every inode
 * starts sealed against new seals. */
struct hugetlbfs_inode_info {
	struct inode vfs_inode;
	unsigned int seals;
};

static inline struct hugetlbfs_inode_info *HUGETLBFS_I(struct inode *inode)
{
	return container_of(inode, struct hugetlbfs_inode_info, vfs_inode);
}
