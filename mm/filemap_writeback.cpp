/* Starting and waiting for write-back of a mapping's data, and reporting
 * its errors.
 *
 * Two schemes report write-back errors. The mapping's error sequence
 * (wb_err) reports each error once to every open file that has not seen
 * it; the legacy flags AS_EIO and AS_ENOSPC report it to the first caller
 * that looks. mapping_set_error feeds both. */
#include <korvu/backing-dev.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/writeback.h>

extern "C" {

void __filemap_set_wb_err(struct address_space *mapping, int err) { errseq_set(&mapping->wb_err, err); }

void mapping_record_error(struct address_space *mapping, int error)
{
	if (likely(!error))
		return;
	__filemap_set_wb_err(mapping, error);
	if (mapping->host)
		errseq_set(&mapping->host->i_sb->s_wb_err, error);
	if (error == -ENOSPC)
		set_bit(AS_ENOSPC, &mapping->flags);
	else
		set_bit(AS_EIO, &mapping->flags);
}

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;

	/* A plain read first keeps the common case free of atomics. */
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	/* An I/O error wins over a lack of space. */
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

static int filemap_check_and_keep_errors(struct address_space *mapping)
{
	if (test_bit(AS_EIO, &mapping->flags))
		return -EIO;
	if (test_bit(AS_ENOSPC, &mapping->flags))
		return -ENOSPC;
	return 0;
}

int filemap_fdatawrite_wbc(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping_can_writeback(mapping) || !mapping_tagged(mapping, PAGECACHE_MARK_DIRTY))
		return 0;

	struct inode *inode = mapping->host;
	spin_lock(&inode->i_lock);
	if (!inode->i_wb)
		__inode_attach_wb(inode, nullptr);
	wbc_attach_and_unlock_inode(wbc, inode);
	int ret = do_writepages(mapping, wbc);
	wbc_detach_inode(wbc);
	return ret;
}

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	struct writeback_control wbc = {
		.nr_to_write = LONG_MAX,
		.range_start = start,
		.range_end = end,
		.sync_mode = (enum writeback_sync_modes)sync_mode,
	};
	return filemap_fdatawrite_wbc(mapping, &wbc);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

void __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	pgoff_t index = start_byte >> PAGE_SHIFT;
	pgoff_t end = end_byte >> PAGE_SHIFT;
	struct folio_batch fbatch;

	folio_batch_init(&fbatch);
	while (index <= end) {
		unsigned int nr = filemap_get_folios_tag(mapping, &index, end, PAGECACHE_MARK_WRITEBACK, &fbatch);
		if (!nr)
			break;
		for (unsigned int i = 0; i < nr; i++)
			folio_wait_writeback(fbatch.folios[i]);
		folio_batch_release(&fbatch);
		cond_resched();
	}
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(mapping, start_byte, end_byte);
	return filemap_check_errors(mapping);
}

int filemap_fdatawait(struct address_space *mapping) { return filemap_fdatawait_range(mapping, 0, LLONG_MAX); }

int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(mapping, start_byte, end_byte);
	return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(struct address_space *mapping)
{
	return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX);
}

int file_check_and_advance_wb_err(struct file *file)
{
	int err = 0;
	errseq_t old = READ_ONCE(file->f_wb_err);
	struct address_space *mapping = file->f_mapping;

	/* Unlocked first look: nothing new, or nothing ever recorded. */
	if (errseq_check(&mapping->wb_err, old)) {
		spin_lock(&file->f_lock);
		old = file->f_wb_err;
		err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
		spin_unlock(&file->f_lock);
	}
	/* The legacy flags would report the same error a second time. */
	clear_bit(AS_EIO, &mapping->flags);
	clear_bit(AS_ENOSPC, &mapping->flags);
	return err;
}

int file_fdatawait_range(struct file *file, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(file->f_mapping, start_byte, end_byte);
	return file_check_and_advance_wb_err(file);
}

/* Starts write-back of a range and waits for it; the error of the start,
 * else none. With -EIO from the start there is nothing worth waiting
 * for. */
static int write_and_wait(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	int err = 0;

	if (mapping->nrpages) {
		err = filemap_fdatawrite_range(mapping, lstart, lend);
		if (err != -EIO)
			__filemap_fdatawait_range(mapping, lstart, lend);
	}
	return err;
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	if (lend < lstart)
		return 0;
	int err = write_and_wait(mapping, lstart, lend);
	int err2 = filemap_check_errors(mapping);
	return err ? err : err2;
}

int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend)
{
	if (lend < lstart)
		return 0;
	int err = write_and_wait(file->f_mapping, lstart, lend);
	int err2 = file_check_and_advance_wb_err(file);
	return err ? err : err2;
}

/* Takes both invalidate locks, the lower address first, so that two
 * tasks locking the same pair cannot deadlock. */
void filemap_invalidate_lock_two(struct address_space *mapping1, struct address_space *mapping2)
{
	if (mapping1 > mapping2) {
		struct address_space *tmp = mapping1;
		mapping1 = mapping2;
		mapping2 = tmp;
	}
	if (mapping1)
		down_write(&mapping1->invalidate_lock);
	if (mapping2 && mapping1 != mapping2)
		down_write_nested(&mapping2->invalidate_lock, 1);
}

void filemap_invalidate_unlock_two(struct address_space *mapping1, struct address_space *mapping2)
{
	if (mapping1)
		up_write(&mapping1->invalidate_lock);
	if (mapping2 && mapping1 != mapping2)
		up_write(&mapping2->invalidate_lock);
}

/* Around direct I/O: cached data must reach the disk before a direct
 * read looks there, and must be dropped before and after a direct write
 * so that buffered readers never see what the write replaced. */

int filemap_invalidate_inode(struct inode *inode, bool flush, loff_t start, loff_t end)
{
	struct address_space *mapping = inode->i_mapping;
	pgoff_t first = start >> PAGE_SHIFT;
	pgoff_t last = end >> PAGE_SHIFT;
	pgoff_t nr = end == LLONG_MAX ? ULONG_MAX : last - first + 1;

	if (!mapping || !mapping->nrpages || end < start)
		goto out;

	/* No new folio can enter the range while it is being dropped. */
	down_write(&mapping->invalidate_lock);
	if (mapping->nrpages)
		unmap_mapping_pages(mapping, first, nr, false);
	if (flush) {
		struct writeback_control wbc = {
			.nr_to_write = LONG_MAX,
			.range_start = start,
			.range_end = end,
			.sync_mode = WB_SYNC_ALL,
		};
		filemap_fdatawrite_wbc(mapping, &wbc);
	}
	invalidate_inode_pages2_range(mapping, start / PAGE_SIZE, end / PAGE_SIZE);
	up_write(&mapping->invalidate_lock);
out:
	return filemap_check_errors(mapping);
}

int filemap_invalidate_pages(struct address_space *mapping, loff_t pos, loff_t end, bool nowait)
{
	int ret;

	if (nowait) {
		/* Invalidating would have to wait for the folios' locks. */
		if (filemap_range_has_page(mapping, pos, end))
			return -EAGAIN;
	} else {
		ret = filemap_write_and_wait_range(mapping, pos, end);
		if (ret)
			return ret;
	}
	return invalidate_inode_pages2_range(mapping, pos >> PAGE_SHIFT, end >> PAGE_SHIFT);
}

int kiocb_write_and_wait(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	loff_t pos = iocb->ki_pos;
	loff_t end = pos + (loff_t)count - 1;

	if (iocb->ki_flags & KI_F_NOWAIT) {
		if (mapping->nrpages &&
		    (mapping_tagged(mapping, PAGECACHE_MARK_DIRTY) ||
		     mapping_tagged(mapping, PAGECACHE_MARK_WRITEBACK)) &&
		    filemap_range_has_writeback(mapping, pos, end))
			return -EAGAIN;
		return 0;
	}
	return filemap_write_and_wait_range(mapping, pos, end);
}

int kiocb_invalidate_pages(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;

	return filemap_invalidate_pages(mapping, iocb->ki_pos, iocb->ki_pos + (loff_t)count - 1,
					iocb->ki_flags & KI_F_NOWAIT);
}

void kiocb_invalidate_post_direct_write(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;

	/* A folio faulted in or read meanwhile would now hold old data. */
	if (mapping->nrpages &&
	    invalidate_inode_pages2_range(mapping, iocb->ki_pos >> PAGE_SHIFT,
					  (iocb->ki_pos + (loff_t)count - 1) >> PAGE_SHIFT))
		dio_warn_stale_pagecache(iocb->ki_filp);
}

/* One day at 250 Hz, ten messages. */
static DEFINE_RATELIMIT_STATE(stale_cache_rs, 86400 * HZ, 10);

void dio_warn_stale_pagecache(struct file *filp)
{
	char pathname[128];
	char *path;

	/* Every open file of the mapping learns of it at its next fsync. */
	errseq_set(&filp->f_mapping->wb_err, -EIO);
	if (__ratelimit(&stale_cache_rs)) {
		path = file_path(filp, pathname, sizeof(pathname));
		if (IS_ERR(path))
			path = const_cast<char *>("(unknown)");
		pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
		pr_crit("File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
	}
}

} // extern "C"
