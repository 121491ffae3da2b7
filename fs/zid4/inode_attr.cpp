/* What stat(2) reports of an inode beyond the generic fields, and the
 * page-cache operations a regular file's mapping uses. */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/migrate.h>
#include <korvu/pagemap.h>
#include <korvu/stat.h>

#include "zid4.h"

// Supplies the inode details that stat reports beyond the generic ones, and chooses the page-cache
// operations for an inode's mapping. The stat path adds birth time and direct I/O alignment when
// the request mask asks for them, then the attribute flags, and lastly the generic fields. Small
// helpers expose the project ID and the reserved quota counter kept in the filesystem's own inode
// structure. The operation tables share most handlers, and zid4_set_aops picks one by the inode's
// journal mode first and the delayed allocation mount option second.
int zid4_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		 unsigned int query_flags)
{
	(void)query_flags;
	struct inode *inode = d_inode(path->dentry);
	struct zid4_inode_info *ei = ZID4_I(inode);

	// Birth time is reported only if the inode's extra space reaches i_crtime; otherwise the
	// result bit stays clear and the caller can tell that the value is absent.
	if ((request_mask & STATX_BTIME) && ZID4_FITS_IN_INODE((struct zid4_inode *)nullptr, ei, i_crtime)) {
		stat->result_mask |= STATX_BTIME;
		stat->btime.tv_sec = ei->i_crtime_sec;
		stat->btime.tv_nsec = ei->i_crtime_nsec;
	}
	if ((request_mask & STATX_DIOALIGN) && S_ISREG(inode->i_mode)) {
		int align = zid4_dio_alignment(inode);
		stat->result_mask |= STATX_DIOALIGN;
		// An alignment of 1 means the block device's own limits apply. The queue's dma_alignment
		// is a mask, so 511 becomes 512. Any other value is used for both fields, and 0 thus
		// reports that direct I/O is not supported.
		if (align == 1) {
			struct block_device *bdev = inode->i_sb->s_bdev;
			stat->dio_mem_align = bdev_get_queue(bdev)->limits.dma_alignment + 1;
			stat->dio_offset_align = bdev_logical_block_size(bdev);
		} else {
			stat->dio_mem_align = (u32)align;
			stat->dio_offset_align = (u32)align;
		}
	}

	static const struct {
		int flag;
		u64 attr;
	} attrs[] = {
		{ZID4_INODE_APPEND, STATX_ATTR_APPEND},	      {ZID4_INODE_COMPR, STATX_ATTR_COMPRESSED},
		{ZID4_INODE_ENCRYPT, STATX_ATTR_ENCRYPTED},   {ZID4_INODE_IMMUTABLE, STATX_ATTR_IMMUTABLE},
		{ZID4_INODE_NODUMP, STATX_ATTR_NODUMP},	      {ZID4_INODE_VERITY, STATX_ATTR_VERITY},
	};
	for (const auto &a : attrs) {
		if (zid4_test_inode_flag(inode, a.flag))
			stat->attributes |= a.attr;
		// The mask bit is set even when the flag is clear, so that user space can tell "not set"
		// from "not supported".
		stat->attributes_mask |= a.attr;
	}
	generic_fillattr(idmap, request_mask, inode, stat);
	return 0;
}

int zid4_get_projid(struct inode *inode, kprojid_t *projid)
{
	if (!ZID4_HAS_RO_COMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_RO_COMPAT_PROJECT))
		return -EOPNOTSUPP;
	*projid = ZID4_I(inode)->i_projid;
	return 0;
}

s64 *zid4_get_reserved_space(struct inode *inode)
{
	// The caller gets a pointer into the inode itself, so it is valid only while the inode is
	// held.
	return &ZID4_I(inode)->i_reserved_quota;
}

/* The page-cache operations of regular files, one table per data mode. */
const struct address_space_operations zid4_aops = {
	.read_folio = zid4_read_folio,
	.writepages = zid4_writepages,
	.dirty_folio = zid4_dirty_folio,
	.readahead = zid4_readahead,
	.write_begin = zid4_write_begin,
	.write_end = zid4_write_end,
	.bmap = zid4_bmap,
	.invalidate_folio = zid4_invalidate_folio,
	.release_folio = zid4_release_folio,
	.migrate_folio = buffer_migrate_folio,
	.is_partially_uptodate = block_is_partially_uptodate,
	.error_remove_folio = generic_error_remove_folio,
	.swap_activate = zid4_iomap_swap_activate,
};

// Differs from zid4_aops only in write_begin and write_end, which must be switched as a pair.
const struct address_space_operations zid4_da_aops = {
	.read_folio = zid4_read_folio,
	.writepages = zid4_writepages,
	.dirty_folio = zid4_dirty_folio,
	.readahead = zid4_readahead,
	.write_begin = zid4_da_write_begin,
	.write_end = zid4_da_write_end,
	.bmap = zid4_bmap,
	.invalidate_folio = zid4_invalidate_folio,
	.release_folio = zid4_release_folio,
	.migrate_folio = buffer_migrate_folio,
	.is_partially_uptodate = block_is_partially_uptodate,
	.error_remove_folio = generic_error_remove_folio,
	.swap_activate = zid4_iomap_swap_activate,
};

// Keeps the plain write_begin, but replaces the dirty, write_end, invalidate and migrate handlers.
const struct address_space_operations zid4_journalled_aops = {
	.read_folio = zid4_read_folio,
	.writepages = zid4_writepages,
	.dirty_folio = zid4_journalled_dirty_folio,
	.readahead = zid4_readahead,
	.write_begin = zid4_write_begin,
	.write_end = zid4_journalled_write_end,
	.bmap = zid4_bmap,
	.invalidate_folio = zid4_journalled_invalidate_folio,
	.release_folio = zid4_release_folio,
	.migrate_folio = buffer_migrate_folio_norefs,
	.is_partially_uptodate = block_is_partially_uptodate,
	.error_remove_folio = generic_error_remove_folio,
	.swap_activate = zid4_iomap_swap_activate,
};

void zid4_set_aops(struct inode *inode)
{
	switch (zid4_inode_journal_mode(inode)) {
	case ZID4_INODE_ORDERED_DATA_MODE:
	case ZID4_INODE_WRITEBACK_DATA_MODE:
		break;
	case ZID4_INODE_JOURNAL_DATA_MODE:
		inode->i_mapping->a_ops = &zid4_journalled_aops;
		// Returning here keeps the delayed allocation check below from replacing the journalled
		// table.
		return;
	default:
		BUG();
	}
	/* Until DAX: no device offers direct access, so no inode is DAX. */
	if (ZID4_SB(inode->i_sb)->s_mount_opt & ZID4_MOUNT_DELALLOC)
		inode->i_mapping->a_ops = &zid4_da_aops;
	else
		inode->i_mapping->a_ops = &zid4_aops;
}
