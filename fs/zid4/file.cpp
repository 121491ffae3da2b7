/* A regular file's own operations: reads through the page cache or, for
 * direct requests, through iomap; seeking by data and holes through the block
 * mapping, and mappings served by the page cache's fault handlers. */
#include <korvu/blkdev.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/splice.h>
#include <korvu/stat.h>
#include <korvu/uio.h>
#include <korvu/zov2.h>
#include <korvu/quotaops.h>
#include <uapi/korvu/fs.h>

#include "zid4.h"

static bool zid4_forced_shutdown(struct super_block *sb)
{
	return ZID4_SB(sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN;
}

int zid4_dio_alignment(struct inode *inode)
{
	if (inode->i_flags & S_VERITY)
		return 0;
	if (zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE)
		return 0;
	if (zid4_has_inline_data(inode))
		return 0;
	if (inode->i_flags & S_ENCRYPTED)
		return S_ISREG(inode->i_mode) ? 0 : (int)i_blocksize(inode);
	return 1;
}

ssize_t zid4_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	if (zid4_forced_shutdown(inode->i_sb))
		return -EIO;
	if (!iov_iter_count(to))
		return 0;
	/* Until DAX: no device offers direct access, so no inode is a DAX
	 * inode. */
	if (iocb->ki_flags & KI_F_DIRECT)
		return zid4_dio_read_iter(iocb, to);
	return generic_file_read_iter(iocb, to);
}

ssize_t zid4_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			      unsigned int flags)
{
	if (zid4_forced_shutdown(file_inode(in)->i_sb))
		return -EIO;
	return filemap_splice_read(in, ppos, pipe, len, flags);
}

const struct vm_operations_struct zid4_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = zid4_page_mkwrite,
};

int zid4_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	if (zid4_forced_shutdown(inode->i_sb))
		return -EIO;
	/* A synchronous mapping needs DAX, which no device offers here. */
	if (vma->vm_flags & VM_SYNC)
		return -EOPNOTSUPP;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = &zid4_file_vm_ops;
	return 0;
}

int zid4_file_open(struct inode *inode, struct file *filp)
{
	if (zid4_forced_shutdown(inode->i_sb))
		return -EIO;
	/* Until zid4's read-write mounts: where the file system is mounted
	 * is not recorded. */
	/* Data written through this file is ordered before the commits that
	 * allocate its blocks. */
	if (filp->f_mode & FM_WRITE) {
		int ret = zid4_inode_attach_jinode(inode);
		if (ret < 0)
			return ret;
	}
	filp->f_mode |= FM_NOWAIT | FM_CAN_ODIRECT;
	return dquot_file_open(inode, filp);
}

int zid4_release_file(struct inode *inode, struct file *filp)
{
	/* A file truncated to 0 and rewritten gets its data on close. */
	if (zid4_test_inode_state(inode, ZID4_STATE_DA_ALLOC_CLOSE)) {
		zid4_alloc_da_blocks(inode);
		zid4_clear_inode_state(inode, ZID4_STATE_DA_ALLOC_CLOSE);
	}
	/* The last writer gives back unused preallocated blocks. */
	if ((filp->f_mode & FM_WRITE) && atomic_read(&inode->i_writecount) == 1 &&
	    !ZID4_I(inode)->i_reserved_data_blocks) {
		down_write(&ZID4_I(inode)->i_data_sem);
		zid4_discard_preallocations(inode);
		up_write(&ZID4_I(inode)->i_data_sem);
	}
	/* Readdir state of a hashed directory opened as a file. */
	if (ZID4_HAS_COMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_COMPAT_DIR_INDEX) &&
	    zid4_test_inode_flag(inode, ZID4_INODE_INDEX) && filp->private_data)
		zid4_htree_free_dir_info((struct dir_private_info *)filp->private_data);
	return 0;
}

void zid4_set_iomap(struct inode *inode, struct iomap *iomap, struct zid4_map_blocks *map, loff_t offset,
		    loff_t length, unsigned int flags)
{
	const u8 blkbits = inode->i_blkbits;
	journal_t *journal = ZID4_SB(inode->i_sb)->s_journal;
	iomap->flags = 0;
	if (offset + length > i_size_read(inode))
		iomap->flags |= IOMAP_F_DIRTY;
	else if (journal ? !zov2_transaction_committed(journal, ZID4_I(inode)->i_datasync_tid)
			 : (!list_empty(&inode->i_data.i_private_list) || (inode->i_state & I_DIRTY_DATASYNC)))
		iomap->flags |= IOMAP_F_DIRTY;
	if (map->m_flags & ZID4_MAP_NEW)
		iomap->flags |= IOMAP_F_NEW;
	iomap->dax_dev = nullptr;
	iomap->bdev = inode->i_sb->s_bdev;
	iomap->offset = (loff_t)map->m_lblk << blkbits;
	iomap->length = (u64)map->m_len << blkbits;
	if ((map->m_flags & ZID4_MAP_MAPPED) && !zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		iomap->flags |= IOMAP_F_MERGED;
	if (map->m_flags & ZID4_MAP_UNWRITTEN) {
		iomap->type = IOMAP_UNWRITTEN;
		iomap->addr = (u64)map->m_pblk << blkbits;
	} else if (map->m_flags & ZID4_MAP_MAPPED) {
		iomap->type = IOMAP_MAPPED;
		iomap->addr = (u64)map->m_pblk << blkbits;
	} else {
		iomap->type = (map->m_flags & ZID4_MAP_DELAYED) ? IOMAP_DELALLOC : IOMAP_HOLE;
		iomap->addr = IOMAP_NULL_ADDR;
	}
	(void)flags;
}

static int zid4_iomap_begin_report(struct inode *inode, loff_t offset, loff_t length, unsigned int flags,
				   struct iomap *iomap, struct iomap *srcmap)
{
	(void)srcmap;
	const u8 blkbits = inode->i_blkbits;
	if ((offset >> blkbits) > ZID4_MAX_LOGICAL_BLOCK - 1)
		return -EINVAL;
	if (zid4_has_inline_data(inode)) {
		int ret = zid4_inline_data_iomap(inode, iomap);
		if (ret != -EAGAIN) {
			if (!ret && offset >= (loff_t)iomap->length)
				ret = -ENOENT;
			return ret;
		}
	}
	struct zid4_map_blocks map = {};
	map.m_lblk = (zid4_lblk_t)(offset >> blkbits);
	loff_t last = (offset + length - 1) >> blkbits;
	if (last > (loff_t)ZID4_MAX_LOGICAL_BLOCK - 1)
		last = (loff_t)ZID4_MAX_LOGICAL_BLOCK - 1;
	map.m_len = (unsigned int)(last - map.m_lblk + 1);
	/* A block map cannot reach so far: all hole, nothing to look up. */
	if (!zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) && offset >= ZID4_SB(inode->i_sb)->s_bitmap_maxbytes) {
		map.m_flags = 0;
	} else {
		int ret = zid4_map_blocks(nullptr, inode, &map, 0);
		if (ret < 0)
			return ret;
	}
	zid4_set_iomap(inode, iomap, &map, offset, length, flags);
	return 0;
}

const struct iomap_ops zid4_iomap_report_ops = {
	.iomap_begin = zid4_iomap_begin_report,
	.iomap_end = nullptr,
};

loff_t zid4_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	loff_t maxbytes = zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) ? inode->i_sb->s_maxbytes
									  : ZID4_SB(inode->i_sb)->s_bitmap_maxbytes;
	if (whence == SEEK_DATA || whence == SEEK_HOLE) {
		inode_lock_shared(inode);
		offset = whence == SEEK_DATA ? iomap_seek_data(inode, offset, &zid4_iomap_report_ops)
					     : iomap_seek_hole(inode, offset, &zid4_iomap_report_ops);
		inode_unlock_shared(inode);
		if (offset < 0)
			return offset;
		return vfs_setpos(file, offset, maxbytes);
	}
	return generic_file_llseek_size(file, offset, whence, maxbytes, i_size_read(inode));
}

int zid4_file_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	zid4_getattr(idmap, path, stat, request_mask, query_flags);
	/* Inline data counts as the sectors it would fill, so the file does
	 * not look sparse; blocks reserved for delayed data count already. */
	if (unlikely(zid4_has_inline_data(inode)))
		stat->blocks += (u64)(stat->size + 511) >> 9;
	const u64 delayed = READ_ONCE(ZID4_I(inode)->i_reserved_data_blocks);
	if (delayed)
		stat->blocks += (delayed << ZID4_SB(inode->i_sb)->s_cluster_bits) << (inode->i_sb->s_blocksize_bits - 9);
	return 0;
}

const struct file_operations zid4_file_operations = {
	.llseek = zid4_llseek,
	.read_iter = zid4_file_read_iter,
	.write_iter = zid4_file_write_iter,
	.unlocked_ioctl = zid4_ioctl,
	.compat_ioctl = zid4_compat_ioctl,
	.mmap = zid4_file_mmap,
	.open = zid4_file_open,
	.release = zid4_release_file,
	.fsync = zid4_sync_file,
	.splice_read = zid4_file_splice_read,
	.splice_write = iter_file_splice_write,
	.fallocate = zid4_fallocate,
	.fop_flags = 0xD,
};

const struct inode_operations zid4_file_inode_operations = {
	.get_inode_acl = zid4_get_acl,
	.setattr = zid4_setattr,
	.getattr = zid4_file_getattr,
	.listxattr = zid4_listxattr,
	.fiemap = zid4_fiemap,
	.set_acl = zid4_set_acl,
	.fileattr_set = zid4_fileattr_set,
	.fileattr_get = zid4_fileattr_get,
};
