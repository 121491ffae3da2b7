/* The legacy block query: which disk block holds a file's block. The
 * journal asks it for the first block of a journal kept in a file. */
#include <korvu/fs.h>
#include <korvu/pagemap.h>

#include "zid4.h"

sector_t zid4_bmap(struct address_space *mapping, sector_t block)
{
	struct inode *inode = mapping->host;
	inode_lock_shared(inode);
	sector_t ret = 0;
	if (!zid4_has_inline_data(inode)) {
		/* Blocks still waiting for allocation or in the journal have no
		 * home yet: write them out first. */
		if (mapping_tagged(mapping, PAGECACHE_MARK_DIRTY) &&
		    ((ZID4_SB(inode->i_sb)->s_mount_opt & ZID4_MOUNT_DELALLOC) ||
		     zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE))
			filemap_write_and_wait(mapping);
		/* Until zid4's iomap operations: the mapping is asked directly,
		 * which answers the same for a query. */
		struct zid4_map_blocks map = {};
		map.m_lblk = (zid4_lblk_t)block;
		map.m_len = 1;
		if (block <= ZID4_MAX_LOGICAL_BLOCK && zid4_map_blocks(nullptr, inode, &map, 0) > 0 &&
		    (map.m_flags & ZID4_MAP_MAPPED))
			ret = map.m_pblk;
	}
	inode_unlock_shared(inode);
	return ret;
}
