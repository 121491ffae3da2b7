/* Block-device files: opening one opens its device, reads and writes go
 * through the device's page cache, file block n being device block n:
 * read and written back through buffer heads, read ahead in whole folios,
 * and written through iomap with the whole device as one extent. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/mpage.h>
#include <korvu/pagemap.h>
#include <korvu/splice.h>
#include <korvu/uio.h>
#include <korvu/writeback.h>
#include <uapi/korvu/falloc.h>
#include <uapi/korvu/fcntl.h>

namespace {

/* One to one: never allocates, never fails. */
int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	// Marks the device and block number as valid, so the buffer code can do I/O on this buffer
	// without asking again.
	set_buffer_mapped(bh);
	return 0;
}

int blkdev_read_folio(struct file *file, struct folio *folio) { return block_read_full_folio(folio, blkdev_get_block); }

int blkdev_iomap_begin(struct inode *inode, loff_t offset, loff_t length, unsigned flags, struct iomap *iomap,
		       struct iomap *srcmap)
{
	struct block_device *bdev = I_BDEV(inode);
	const loff_t isize = i_size_read(inode);
	if (offset >= isize)
		return -EIO;
	iomap->bdev = bdev;
	// Rounds down to a logical block, which is a power of two. On a 1 MiB device with 4096-byte
	// blocks, offset 5000 gives an extent from 4096 with length 1044480, reaching to the end of
	// the device whatever length was asked.
	iomap->offset = offset & ~(loff_t)(bdev_logical_block_size(bdev) - 1);
	iomap->type = IOMAP_MAPPED;
	iomap->addr = (u64)iomap->offset;
	iomap->length = (u64)(isize - iomap->offset);
	// Makes iomap keep its state in buffer heads, as the read and writeback paths here do.
	iomap->flags |= IOMAP_F_BUFFER_HEAD;
	return 0;
}

void blkdev_readahead(struct readahead_control *rac) { mpage_readahead(rac, blkdev_get_block); }

int blkdev_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct blk_plug plug;
	// Holds back the bios of this pass so that neighbouring ones can be merged before they reach
	// the device.
	blk_start_plug(&plug);
	// The last argument is handed to block_write_full_folio for each folio, hence the function
	// pointer disguised as plain data.
	int err = write_cache_pages(mapping, wbc, block_write_full_folio, reinterpret_cast<void *>(blkdev_get_block));
	blk_finish_plug(&plug);
	return err;
}

int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       struct folio **foliop, void **fsdata)
{
	return block_write_begin(mapping, pos, len, foliop, blkdev_get_block);
}

int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		     struct folio *folio, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, folio, fsdata);
	// The folio came locked and referenced from blkdev_write_begin. Unlock comes before the put,
	// because the put may drop the last reference.
	folio_unlock(folio);
	folio_put(folio);
	return ret;
}

blk_mode_t file_mode_of(struct file *file) { return file_to_blk_mode(file); }

int blkdev_open(struct inode *inode, struct file *filp)
{
	blk_mode_t mode = file_mode_of(filp);
	/* An exclusive open is held by the file itself. */
	void *holder = (mode & BLK_OPEN_EXCL) ? filp : nullptr;
	// Checked before the device is looked up, so a refused open leaves nothing to undo.
	int ret = bdev_permission(inode->i_rdev, mode, holder);
	if (ret)
		return ret;
	struct block_device *bdev = blkdev_get_no_open(inode->i_rdev);
	if (!bdev)
		return -ENXIO;
	/* Reads and writes say -EAGAIN instead of waiting when asked. */
	filp->f_mode |= FM_NOWAIT;
	// The exclusive claim travels as the holder, and the flag is removed from the mode. On failure
	// the reference from blkdev_get_no_open is still ours to drop.
	ret = bdev_open(bdev, mode & ~BLK_OPEN_EXCL, holder, nullptr, filp);
	if (ret)
		blkdev_put_no_open(bdev);
	return ret;
}

int blkdev_release(struct inode *inode, struct file *filp)
{
	bdev_release(filp);
	return 0;
}

// Reads up to the end of the device and returns 0 at or beyond it. A direct read that comes up
// short without an error is completed through the page cache.
ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct block_device *bdev = I_BDEV(iocb->ki_filp->f_mapping->host);
	loff_t size = bdev_nr_bytes(bdev);
	loff_t pos = iocb->ki_pos;
	size_t shorted = 0;
	if ((loff_t)(pos + iov_iter_count(to)) > size) {
		if (pos >= size)
			return 0;
		size -= pos;
		// The bytes cut off, to be given back at the end. With 4096 bytes left on the device and
		// 8192 asked for, size becomes 4096 and shorted 4096.
		shorted = iov_iter_count(to) - (size_t)size;
		iov_iter_truncate(to, (u64)size);
	}
	ssize_t ret = 0;
	if (!iov_iter_count(to))
		goto reexpand;
	if (iocb->ki_flags & KI_F_DIRECT) {
		// Dirty cached pages must reach the device first, or the direct read would return older
		// data.
		ret = kiocb_write_and_wait(iocb, iov_iter_count(to));
		if (ret < 0)
			goto reexpand;
		if (!(iocb->ki_filp->f_flags & OF_NOATIME))
			touch_atime(&iocb->ki_filp->f_path);
		size_t count = iov_iter_count(to);
		ret = blkdev_direct_IO(iocb, to);
		if (ret > 0)
			iocb->ki_pos += ret;
		// The iterator may have moved further than the data: with 8192 bytes consumed but 4096
		// read, it steps back 4096. A queued request still owns its progress and is left alone.
		if (ret != -EIOCBQUEUED)
			iov_iter_revert(to, count - iov_iter_count(to) - (ret > 0 ? (size_t)ret : 0));
		if (ret == -EIOCBQUEUED || ret < 0 || !iov_iter_count(to))
			goto reexpand;
		/* A short direct read finishes through the cache. */
	}
	{
		struct inode *inode = bdev->bd_mapping->host;
		inode_lock_shared(inode);
		// ret carries the bytes already read directly, so the result covers both parts. The shared
		// lock keeps out those who take the inode lock exclusively, such as blkdev_fallocate.
		ret = filemap_read(iocb, to, ret);
		inode_unlock_shared(inode);
	}
reexpand:
	// Restores the length hidden by the truncation, so that the caller sees how much was really
	// left unread.
	iov_iter_reexpand(to, iov_iter_count(to) + shorted);
	return ret;
}

ssize_t blkdev_buffered_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *bd_inode = iocb->ki_filp->f_mapping->host;
	inode_lock_shared(bd_inode);
	ssize_t ret = iomap_file_buffered_write(iocb, from, &blkdev_iomap_ops, nullptr);
	inode_unlock_shared(bd_inode);
	return ret;
}

/* Cached pages of the range go before the write and again after it, so
 * that no read sees what the cache held. -EBUSY sends the whole write
 * through the cache instead (reported as 0 bytes done directly). */
ssize_t blkdev_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	int err = kiocb_invalidate_pages(iocb, count);
	if (err)
		return err == -EBUSY ? 0 : err;
	ssize_t written = blkdev_direct_IO(iocb, from);
	if (written > 0) {
		kiocb_invalidate_post_direct_write(iocb, (size_t)written);
		iocb->ki_pos += written;
	}
	// Steps the iterator back over what was consumed but not written, so that a fallback resumes
	// at the first unwritten byte.
	if (written != -EIOCBQUEUED)
		iov_iter_revert(from, count - iov_iter_count(from) - (written > 0 ? (size_t)written : 0));
	return written;
}

// Writes are cut at the end of the device, since it can't grow: starting at or past the end gives
// -ENOSPC, and an empty write returns 0 before that test.
ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	struct inode *bd_inode = bdev->bd_mapping->host;
	loff_t size = bdev_nr_bytes(bdev);
	if (bdev_read_only(bdev))
		return -EPERM;
	/* An active swap area's data is memory of running processes. */
	if (IS_SWAPFILE(bd_inode))
		return -ETXTBSY;
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_pos >= size)
		return -ENOSPC;
	// The cached path may have to wait, so a no-wait request is accepted for direct I/O alone.
	if ((iocb->ki_flags & (KI_F_NOWAIT | KI_F_DIRECT)) == KI_F_NOWAIT)
		return -EOPNOTSUPP;
	size -= iocb->ki_pos;
	size_t shorted = 0;
	if ((loff_t)iov_iter_count(from) > size) {
		// An atomic write must land whole or not at all, so it is refused rather than shortened.
		if (iocb->ki_flags & KI_F_ATOMIC)
			return -EINVAL;
		shorted = iov_iter_count(from) - (size_t)size;
		iov_iter_truncate(from, (u64)size);
	}
	ssize_t ret = file_update_time(file);
	if (ret)
		return ret;
	if (iocb->ki_flags & KI_F_DIRECT) {
		ret = blkdev_direct_write(iocb, from);
		// The completion handler will report the result. The sync step below is skipped; for
		// data-sync writes the bios already carry REQ_FUA.
		if (ret == -EIOCBQUEUED)
			goto reexpand;
		// The buffered write of the remainder runs first, as an argument; the helper then combines
		// its result with the direct part.
		if (ret >= 0 && iov_iter_count(from))
			ret = direct_write_fallback(iocb, from, ret, blkdev_buffered_write(iocb, from));
	} else {
		ret = blkdev_buffered_write(iocb, from);
	}
	if (ret > 0 && ((iocb->ki_flags & (KI_F_DSYNC | KI_F_SYNC)) || IS_SYNC(bd_inode))) {
		// ki_pos has already advanced, so the range lies behind it: 4096 bytes ending at 12288
		// sync 8192 to 12287. The last argument is 1 for data only, 0 when a full sync was asked.
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
					  (iocb->ki_flags & KI_F_SYNC) ? 0 : 1);
		if (err < 0)
			ret = err;
	}
reexpand:
	iov_iter_reexpand(from, iov_iter_count(from) + shorted);
	return ret;
}

loff_t blkdev_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *bd_inode = file->f_mapping->host;
	inode_lock(bd_inode);
	loff_t retval = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
	inode_unlock(bd_inode);
	return retval;
}

int blkdev_mmap(struct file *file, struct vm_area_struct *vma)
{
	// A read-only device refuses shared mappings that could become writable.
	if (bdev_read_only(I_BDEV(file->f_mapping->host)))
		return generic_file_readonly_mmap(file, vma);
	return generic_file_mmap(file, vma);
}

int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
	struct block_device *bdev = I_BDEV(filp->f_mapping->host);
	// Cached pages must be on the device before its volatile cache is flushed, or the flush would
	// miss them.
	int error = file_write_and_wait_range(filp, start, end);
	if (error)
		return error;
	/* A device without a volatile cache has nothing to flush. */
	error = blkdev_issue_flush(bdev);
	if (error == -EOPNOTSUPP)
		error = 0;
	return error;
}

// A first filter on single bits; the switch in blkdev_fallocate then accepts just three
// combinations. KEEP_SIZE alone, for instance, passes here and still ends in -EOPNOTSUPP.
#define BLKDEV_FALLOC_FL_SUPPORTED (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)

long blkdev_fallocate(struct file *file, int mode, loff_t start, loff_t len)
{
	struct inode *inode = file->f_mapping->host;
	struct block_device *bdev = I_BDEV(inode);
	// Inclusive: start 4096 and len 8192 give end 12287.
	loff_t end = start + len - 1;
	loff_t isize;
	int error;
	if (mode & ~BLKDEV_FALLOC_FL_SUPPORTED)
		return -EOPNOTSUPP;
	isize = bdev_nr_bytes(bdev);
	if (start >= isize)
		return -EINVAL;
	if (end >= isize) {
		if (!(mode & FALLOC_FL_KEEP_SIZE))
			return -EINVAL;
		// With KEEP_SIZE a range past the end is clipped to the device; without it the request
		// would mean growth and is refused.
		len = isize - start;
		end = start + len - 1;
	}
	// One test covers both values, since a low bit set in either survives the OR.
	if ((start | len) & (bdev_logical_block_size(bdev) - 1))
		return -EINVAL;
	inode_lock(inode);
	// Keeps page faults and reads from refilling the cache between its removal and the zeroing.
	// Taken after the inode lock and released before it.
	down_write(&inode->i_mapping->invalidate_lock);
	blk_mode_t bmode = file_to_blk_mode(file);
	switch (mode) {
	case FALLOC_FL_ZERO_RANGE:
	case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
		// The cache goes first: a dirty page left behind could later be written over the zeros.
		error = truncate_bdev_range(bdev, bmode, start, end);
		if (!error)
			error = blkdev_issue_zeroout(bdev, (sector_t)start >> 9, (sector_t)len >> 9, GFP_KERNEL,
						     BLKDEV_ZERO_NOUNMAP);
		break;
	case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
		// Punching a hole differs in its flag: a device without a zeroing command gets an error
		// instead of a slow write of zeros, while ZERO_RANGE allows that write but keeps the
		// blocks allocated. The shift by 9 turns bytes into 512-byte sectors, so 4096 is 8.
		error = truncate_bdev_range(bdev, bmode, start, end);
		if (!error)
			error = blkdev_issue_zeroout(bdev, (sector_t)start >> 9, (sector_t)len >> 9, GFP_KERNEL,
						     BLKDEV_ZERO_NOFALLBACK);
		break;
	default:
		error = -EOPNOTSUPP;
	}
	up_write(&inode->i_mapping->invalidate_lock);
	inode_unlock(inode);
	return error;
}

} // namespace

extern "C" {

// Builds the block layer's open mode from the file. It serves at open time and again later, as in
// blkdev_fallocate, so exclusiveness is read from private_data first and from the O_EXCL flag
// otherwise.
blk_mode_t file_to_blk_mode(struct file *file)
{
	blk_mode_t mode = 0;
	if (file->f_mode & FM_READ)
		mode |= BLK_OPEN_READ;
	if (file->f_mode & FM_WRITE)
		mode |= BLK_OPEN_WRITE;
	/* A file opened by the kernel carries its holder. */
	if (file->private_data)
		mode |= BLK_OPEN_EXCL;
	else if (file->f_flags & O_EXCL)
		mode |= BLK_OPEN_EXCL;
	if (file->f_flags & O_NDELAY)
		mode |= BLK_OPEN_NDELAY;
	// An access mode of 3 is none of read-only, write-only or read-write, and gets a flag of its
	// own.
	if ((file->f_flags & O_ACCMODE) == 3)
		mode |= BLK_OPEN_WRITE_IOCTL;
	return mode;
}

/* The whole device as one extent whose blocks buffer heads carry. */
const struct iomap_ops blkdev_iomap_ops = {
	.iomap_begin = blkdev_iomap_begin,
};

// Dirtying and invalidation use the buffer-head versions because cached folios carry buffer heads
// whether they were filled by a read or by an iomap write.
const struct address_space_operations def_blk_aops = {
	.read_folio = blkdev_read_folio,
	.writepages = blkdev_writepages,
	.dirty_folio = block_dirty_folio,
	.readahead = blkdev_readahead,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.invalidate_folio = block_invalidate_folio,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

// Polling relies on blkdev_direct_IO_async, which leaves its bio in the iocb for iocb_bio_iopoll
// to find.
const struct file_operations def_blk_fops = {
	.llseek = blkdev_llseek,
	.read_iter = blkdev_read_iter,
	.write_iter = blkdev_write_iter,
	.iopoll = iocb_bio_iopoll,
	.unlocked_ioctl = blkdev_ioctl,
	.compat_ioctl = compat_blkdev_ioctl,
	.mmap = blkdev_mmap,
	.open = blkdev_open,
	.release = blkdev_release,
	.fsync = blkdev_fsync,
	.splice_read = filemap_splice_read,
	.splice_write = iter_file_splice_write,
	.fallocate = blkdev_fallocate,
	.uring_cmd = blkdev_uring_cmd,
};

} // extern "C"
