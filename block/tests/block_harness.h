// What the host programs over the block layer (its tests and the partition
// fuzz target) set up before their first disk.
#pragma once

#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/dcache.h>
#include <korvu/pagemap.h>
#include <korvu/radix-tree.h>

namespace block_harness {

/* The caches (the xarray nodes under the bio slab registry among them),
 * the bio sets, the inode hash (the partitions' devices are hashed) and the
 * page cache's wait table, once per process, as start-up makes them. */
inline void init_block_layer()
{
	static bool ready = [] {
		if (!radix_tree_node_cachep)
			radix_tree_init();
		if (init_bio())
			__builtin_trap();
		if (!inode_hashtable)
			vfs_caches_init_early();
		if (!blockdev_superblock)
			vfs_caches_init();
		blk_dev_init();
		pagecache_init();
		return true;
	}();
	(void)ready;
}

} // namespace block_harness
