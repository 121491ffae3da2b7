/*
 * A regular file's write side: the checks every write makes, the
 * buffered write through the page cache, the completion of a direct
 * write (converting what it wrote and growing the sizes), the size growth
 * itself, and the fault handler of DAX mappings.
 */
#include <korvu/dax.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/iomap.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pagemap.h>
#include <korvu/rwsem.h>
#include <korvu/uio.h>
#include <korvu/zov2.h>

#include "mballoc.h"
#include "zid4.h"

ssize_t zid4_generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	if (unlikely(IS_IMMUTABLE(inode)))
		return -EPERM;
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret <= 0)
		return ret;
	/* A block-mapped file ends where its map can reach. */
	if (!zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS)) {
		loff_t limit = ZID4_SB(inode->i_sb)->s_bitmap_maxbytes;
		if (iocb->ki_pos >= limit)
			return -EFBIG;
		iov_iter_truncate(from, (size_t)(limit - iocb->ki_pos));
	}
	return (ssize_t)iov_iter_count(from);
}

static ssize_t zid4_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	ssize_t count = zid4_generic_write_checks(iocb, from);
	if (count <= 0)
		return count;
	int ret = file_modified(iocb->ki_filp);
	return ret ? ret : count;
}

/* Flushes a synchronous write's range; its error replaces the count. */
static ssize_t zid4_write_sync(struct kiocb *iocb, ssize_t count)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	if (count > 0 && ((iocb->ki_flags & KI_F_DSYNC) || IS_SYNC(inode))) {
		int err = vfs_fsync_range(iocb->ki_filp, iocb->ki_pos - count, iocb->ki_pos - 1,
					  (iocb->ki_flags & KI_F_SYNC) ? 0 : 1);
		if (err)
			return err;
	}
	return count;
}

ssize_t zid4_buffered_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	ssize_t ret;
	if (iocb->ki_flags & KI_F_NOWAIT)
		return -EOPNOTSUPP;
	inode_lock(inode);
	inode_dio_wait(inode);
	ret = zid4_write_checks(iocb, from);
	if (ret > 0) {
		/* Until zid4's buffered write path: the page-cache operations
		 * have no write_begin to copy into, so nothing is written. */
		if (!inode->i_mapping->a_ops->write_begin)
			ret = -EOPNOTSUPP;
		else
			ret = generic_perform_write(iocb, from);
	}
	inode_unlock(inode);
	return zid4_write_sync(iocb, ret);
}

ssize_t zid4_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	if (ZID4_SB(inode->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	/* Until DAX: no device offers direct access, so no inode is a DAX
	 * inode. */
	if (iocb->ki_flags & KI_F_DIRECT)
		return zid4_dio_write_iter(iocb, from);
	return zid4_buffered_write_iter(iocb, from);
}

ssize_t zid4_handle_inode_extension(struct inode *inode, loff_t offset, ssize_t written, ssize_t count)
{
	bool dirty = false;
	handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, 1, 2, 0, 0);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	if (offset + written > i_size_read(inode)) {
		i_size_write(inode, offset + written);
		dirty = true;
	}
	if (offset + written > ZID4_I(inode)->i_disksize) {
		down_write(&ZID4_I(inode)->i_data_sem);
		if (offset + written > ZID4_I(inode)->i_disksize)
			ZID4_I(inode)->i_disksize = offset + written;
		up_write(&ZID4_I(inode)->i_data_sem);
		dirty = true;
	}
	if (dirty) {
		int err = zid4_mark_inode_dirty(handle, inode);
		if (err) {
			__zid4_journal_stop(__func__, __LINE__, handle);
			return err;
		}
	}
	/* The whole request landed: nothing is left to trim after a crash. */
	if (written == count && inode->i_nlink)
		zid4_orphan_del(handle, inode);
	__zid4_journal_stop(__func__, __LINE__, handle);
	return written;
}

int zid4_dio_write_end_io(struct kiocb *iocb, ssize_t size, int error, unsigned int flags)
{
	loff_t pos = iocb->ki_pos;
	struct inode *inode = file_inode(iocb->ki_filp);
	if (!error && size && (flags & DIO_CONVERT_UNWRITTEN))
		error = zid4_convert_unwritten_extents(nullptr, inode, pos, size);
	if (error)
		return error;
	if (pos + size > i_size_read(inode) || pos + size > ZID4_I(inode)->i_disksize)
		return (int)zid4_handle_inode_extension(inode, pos, size, size);
	return (int)size;
}

vm_fault_t zid4_dax_huge_fault(struct vm_fault *vmf, unsigned int order)
{
	struct inode *inode = file_inode(vmf->vma->vm_file);
	struct super_block *sb = inode->i_sb;
	bool write = (vmf->flags & FAULT_FLAG_WRITE) && (vmf->vma->vm_flags & VM_SHARED);
	vm_fault_t result;
	unsigned long pfn = 0;
	int error = 0, retries = 0;

	if (write) {
		sb_start_pagefault(sb);
		file_update_time(vmf->vma->vm_file);
		down_read(&inode->i_mapping->invalidate_lock);
	retry:
		handle_t *handle = __zid4_journal_start_sb(inode, sb, __LINE__, 2, (int)ZID4_DATA_TRANS_BLOCKS(sb), 0, 0);
		if (IS_ERR(handle)) {
			up_read(&inode->i_mapping->invalidate_lock);
			sb_end_pagefault(sb);
			return VM_FAULT_SIGBUS;
		}
		result = dax_iomap_fault(vmf, order, &pfn, &error, &zid4_iomap_ops);
		__zid4_journal_stop(__func__, __LINE__, handle);
		if ((result & VM_FAULT_ERROR) && error == -ENOSPC && zid4_should_retry_alloc(sb, &retries))
			goto retry;
		if (result & VM_FAULT_NEEDDSYNC)
			result = dax_finish_sync_fault(vmf, order, pfn);
		up_read(&inode->i_mapping->invalidate_lock);
		sb_end_pagefault(sb);
	} else {
		down_read(&inode->i_mapping->invalidate_lock);
		result = dax_iomap_fault(vmf, order, &pfn, &error, &zid4_iomap_ops);
		up_read(&inode->i_mapping->invalidate_lock);
	}
	return result;
}

vm_fault_t zid4_dax_fault(struct vm_fault *vmf) { return zid4_dax_huge_fault(vmf, 0); }

const struct vm_operations_struct zid4_dax_vm_ops = {
	.fault = zid4_dax_fault,
	.huge_fault = zid4_dax_huge_fault,
	.page_mkwrite = zid4_dax_fault,
	.pfn_mkwrite = zid4_dax_fault,
};

const struct iomap_dio_ops zid4_dio_write_ops = {
	.end_io = zid4_dio_write_end_io,
};
