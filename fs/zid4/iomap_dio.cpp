/*
 * Direct I/O of regular files, through the iomap layer. Readers and
 * overwriting direct writers share i_rwsem; extending or allocating
 * writers hold it exclusively and complete synchronously, so that the
 * size grows only once the data is on the device. A request the
 * alignment rule refuses goes through the page cache instead.
 */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/iomap.h>
#include <korvu/pagemap.h>
#include <korvu/rwsem.h>
#include <korvu/uio.h>
#include <korvu/zov2.h>

#include "zid4.h"

namespace {

/* The alignment rule allows this request: 0 forbids direct I/O, 1
 * leaves it to the block layer, more asks position and buffer to be
 * multiples of it. */
bool dio_allowed(struct kiocb *iocb, struct iov_iter *iter)
{
	int align = zid4_dio_alignment(file_inode(iocb->ki_filp));
	if (align == 0)
		return false;
	if (align == 1)
		return true;
	return !((iocb->ki_pos | (loff_t)iov_iter_alignment(iter)) & (align - 1));
}

/* Shared or exclusive i_rwsem; under the no-wait flag only by a try. */
int lock_inode(struct inode *inode, bool shared, bool nowait)
{
	if (nowait)
		return (shared ? inode_trylock_shared(inode) : inode_trylock(inode)) ? 0 : -EAGAIN;
	if (shared)
		inode_lock_shared(inode);
	else
		inode_lock(inode);
	return 0;
}

void unlock_inode(struct inode *inode, bool shared)
{
	if (shared)
		inode_unlock_shared(inode);
	else
		inode_unlock(inode);
}

bool extending_write(struct inode *inode, loff_t pos, size_t len)
{
	return pos + (loff_t)len > i_size_read(inode) || pos + (loff_t)len > ZID4_I(inode)->i_disksize;
}

/* Within the size and mapped by one extent: unwritten unless mapped. */
bool overwrite_io(struct inode *inode, loff_t pos, size_t len, bool *unwritten)
{
	if (pos + (loff_t)len > i_size_read(inode))
		return false;
	unsigned int blkbits = inode->i_blkbits;
	struct zid4_map_blocks map = {};
	map.m_lblk = (zid4_lblk_t)(pos >> blkbits);
	map.m_len = (unsigned int)(((pos + (loff_t)len - 1) >> blkbits) - map.m_lblk + 1);
	unsigned int blklen = map.m_len;
	int err = zid4_map_blocks(nullptr, inode, &map, 0);
	if (err != (int)blklen)
		return false;
	*unwritten = !(map.m_flags & ZID4_MAP_MAPPED);
	return true;
}

} // namespace

ssize_t zid4_dio_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	int err = lock_inode(inode, true, iocb->ki_flags & KI_F_NOWAIT);
	if (err)
		return err;
	if (!dio_allowed(iocb, to)) {
		inode_unlock_shared(inode);
		iocb->ki_flags &= ~KI_F_DIRECT;
		return generic_file_read_iter(iocb, to);
	}
	ssize_t ret = iomap_dio_rw(iocb, to, &zid4_iomap_ops, nullptr, 0, nullptr, 0);
	inode_unlock_shared(inode);
	if (!(iocb->ki_filp->f_flags & O_NOATIME))
		touch_atime(&iocb->ki_filp->f_path);
	return ret;
}

void zid4_inode_extension_cleanup(struct inode *inode, bool need_trunc)
{
	if (need_trunc) {
		down_write(&inode->i_mapping->invalidate_lock);
		truncate_pagecache(inode, inode->i_size);
		/* Blocks past the size a short write left are freed here. */
		zid4_truncate(inode);
		up_write(&inode->i_mapping->invalidate_lock);
		if (inode->i_nlink)
			zid4_orphan_del(nullptr, inode);
		return;
	}
	if ((!list_empty(&ZID4_I(inode)->i_orphan) || zid4_test_inode_state(inode, ZID4_STATE_ORPHAN_FILE)) &&
	    inode->i_nlink) {
		handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, 365, 1, 2, 0, 0);
		if (IS_ERR(handle)) {
			zid4_orphan_del(nullptr, inode);
			return;
		}
		zid4_orphan_del(handle, inode);
		__zid4_journal_stop("zid4_inode_extension_cleanup", 377, handle);
	}
}

ssize_t zid4_dio_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	const bool nowait = iocb->ki_flags & KI_F_NOWAIT;
	loff_t offset = iocb->ki_pos;
	size_t count = iov_iter_count(from);
	bool shared = offset + (loff_t)count <= i_size_read(inode);
	bool extend = false, unaligned = false, unwritten = false;
	unsigned int dio_flags = 0;
	const struct iomap_ops *ops = &zid4_iomap_ops;
	ssize_t ret;

	ret = lock_inode(inode, shared, nowait);
	if (ret)
		return ret;
	if (!dio_allowed(iocb, from)) {
		unlock_inode(inode, shared);
		iocb->ki_flags &= ~KI_F_DIRECT;
		return zid4_buffered_write_iter(iocb, from);
	}
	zid4_clear_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);

	for (;;) {
		ret = zid4_generic_write_checks(iocb, from);
		if (ret <= 0) {
			unlock_inode(inode, shared);
			return ret;
		}
		offset = iocb->ki_pos;
		count = (size_t)ret;
		unaligned = ((offset | (loff_t)iov_iter_alignment(from)) & (i_blocksize(inode) - 1)) != 0;
		extend = extending_write(inode, offset, count);
		unwritten = false;
		bool overwrite = overwrite_io(inode, offset, count, &unwritten);
		if (shared && (!IS_NOSEC(inode) || extend || !overwrite || (unaligned && unwritten))) {
			if (nowait) {
				unlock_inode(inode, shared);
				return -EAGAIN;
			}
			inode_unlock_shared(inode);
			inode_lock(inode);
			shared = false;
			continue;
		}
		if (!shared && (unaligned || extend)) {
			if (nowait) {
				unlock_inode(inode, shared);
				return -EAGAIN;
			}
			if (unaligned && (!overwrite || unwritten))
				inode_dio_wait(inode);
			dio_flags |= IOMAP_DIO_FORCE_WAIT;
		}
		break;
	}

	ret = file_modified(iocb->ki_filp);
	if (ret < 0) {
		unlock_inode(inode, shared);
		return ret;
	}
	if (extend) {
		handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, 1, 2, 0, 0);
		if (IS_ERR(handle)) {
			unlock_inode(inode, shared);
			return PTR_ERR(handle);
		}
		/* A crash before the size is set leaves the blocks to trim. */
		int err = zid4_orphan_add(handle, inode);
		__zid4_journal_stop("zid4_dio_write_iter", __LINE__, handle);
		if (err) {
			unlock_inode(inode, shared);
			return err;
		}
	}
	if (shared && !unwritten)
		ops = &zid4_iomap_overwrite_ops;
	ret = iomap_dio_rw(iocb, from, ops, &zid4_dio_write_ops, dio_flags, nullptr, 0);
	if (ret == -ENOTBLK)
		ret = 0;
	if (extend)
		zid4_inode_extension_cleanup(inode, ret < (ssize_t)count);
	unlock_inode(inode, shared);

	if (ret >= 0 && iov_iter_count(from)) {
		/* What direct I/O left is written through the page cache, then
		 * pushed out and dropped from it, as a direct write would leave
		 * no cached copy. */
		loff_t pos = iocb->ki_pos;
		iocb->ki_flags &= ~KI_F_DIRECT;
		ssize_t buffered = zid4_buffered_write_iter(iocb, from);
		if (buffered < 0)
			return buffered;
		ret += buffered;
		loff_t end = pos + buffered - 1;
		int err = filemap_write_and_wait_range(iocb->ki_filp->f_mapping, pos, end);
		if (!err)
			invalidate_mapping_pages(iocb->ki_filp->f_mapping, (pgoff_t)(pos >> PAGE_SHIFT),
						 (pgoff_t)(end >> PAGE_SHIFT));
	}
	return ret;
}
