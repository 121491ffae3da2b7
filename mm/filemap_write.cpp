/* Generic file write: copying a caller's data into page-cache folios.
 *
 * The data goes in chunks that never cross a boundary of the mapping's
 * largest folio. Each chunk holds exactly one folio locked, between the
 * file system's write_begin and write_end; nothing is locked while the
 * source is faulted in or while the writer is throttled against the
 * dirty limits. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/uio.h>
#include <korvu/writeback.h>

extern "C" ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	size_t chunk = PAGE_SIZE << mapping_max_folio_order(mapping);
	loff_t pos = iocb->ki_pos;
	ssize_t written = 0;
	long status = 0;

	while (iov_iter_count(from)) {
		struct folio *folio;
		void *fsdata = nullptr;
		size_t bytes = iov_iter_count(from);
		size_t offset, copied;

retry:
		offset = (size_t)pos & (chunk - 1);
		bytes = min(chunk - offset, bytes);
		balance_dirty_pages_ratelimited(mapping);

		/* Fault the source in before any folio is locked: a fault
		 * with the folio locked could need that very folio. */
		if (unlikely(fault_in_iov_iter_readable(from, bytes) == bytes)) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}

		status = a_ops->write_begin(file, mapping, pos, (unsigned int)bytes, &folio, &fsdata);
		if (unlikely(status < 0))
			break;

		offset = (size_t)(pos - folio_pos(folio));
		if (bytes > folio_size(folio) - offset)
			bytes = folio_size(folio) - offset;

		copied = copy_page_from_iter_atomic(&folio->page, offset, bytes, from);

		status = a_ops->write_end(file, mapping, pos, (unsigned int)bytes, (unsigned int)copied, folio, fsdata);
		if (unlikely(status != (long)copied)) {
			/* Give back to the iterator what was not accepted. */
			iov_iter_revert(from, copied - (size_t)max(status, 0L));
			if (unlikely(status < 0))
				break;
		}
		cond_resched();

		if (unlikely(status == 0)) {
			/* A short copy into a folio that was not up to date was
			 * refused: ask for smaller pieces, and for no more
			 * than could be copied. */
			if (chunk > PAGE_SIZE)
				chunk /= 2;
			if (copied) {
				bytes = copied;
				goto retry;
			}
		} else {
			pos += status;
			written += status;
		}
	}

	if (!written)
		return status;
	iocb->ki_pos += written;
	return written;
}

extern "C" ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	size_t write_len = iov_iter_count(from);
	loff_t pos = iocb->ki_pos;
	ssize_t written;

	written = kiocb_invalidate_pages(iocb, write_len);
	if (written) {
		/* A folio that could not be dropped: write through the cache. */
		if (written == -EBUSY)
			return 0;
		return written;
	}

	written = mapping->a_ops->direct_IO(iocb, from);

	if (written > 0) {
		/* Readers may have brought the old data back meanwhile. */
		kiocb_invalidate_post_direct_write(iocb, (size_t)written);
		pos += written;
		write_len -= (size_t)written;
		if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
			i_size_write(inode, pos);
			mark_inode_dirty(inode);
		}
		iocb->ki_pos = pos;
	}
	/* The iterator has advanced by exactly what was written. */
	if (written != -EIOCBQUEUED)
		iov_iter_revert(from, write_len - iov_iter_count(from));
	return written;
}

extern "C" ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	int ret;

	ret = file_remove_privs(file);
	if (ret)
		return ret;
	ret = file_update_time(file);
	if (ret)
		return ret;
	if (!(iocb->ki_flags & KI_F_DIRECT))
		return generic_perform_write(iocb, from);

	ssize_t written = generic_file_direct_write(iocb, from);
	/* What the direct write left over goes through the cache, which is
	 * then written and dropped so the request keeps direct semantics. */
	if (written < 0 || !iov_iter_count(from) || (file->f_mapping->host->i_flags & S_DAX))
		return written;
	return direct_write_fallback(iocb, from, written, generic_perform_write(iocb, from));
}

extern "C" ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	ssize_t ret;

	inode_lock(inode);
	ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(inode);

	if (ret > 0 && ((iocb->ki_flags & KI_F_DSYNC) || IS_SYNC(inode))) {
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
					  (iocb->ki_flags & KI_F_SYNC) ? 0 : 1);
		if (err < 0)
			ret = err;
	}
	return ret;
}
