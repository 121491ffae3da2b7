/* Until zid4's inode eviction: mounts are read-only, so an evicted inode
 * frees nothing on disk; its cached pages and buffers are let go. */
#include <korvu/pagemap.h>

#include "zid4.h"

void zid4_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	zid4_clear_inode(inode);
}
