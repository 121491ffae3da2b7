// In-kernel tests of write-back on a ramfs instance given a backing device
// of its own: dirty folios written through a recording writepages, write
// errors reported once per open file, the dirty-inode lists with
// write_inode_now, and the flusher writing dirty inodes when woken.
#include <arch/ptrace.h>
#include <korvu/backing-dev.h>
#include <korvu/cred.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/fadvise.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/readahead.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/workqueue.h>
#include <korvu/uio.h>
#include <korvu/writeback.h>
#include <uapi/korvu/fs.h>

#include "ramfs_fixture.h"

namespace writeback_ktest {

/* What the file system was asked to write. */
struct Record {
	pgoff_t written[64];
	unsigned int nr_written;
	unsigned int writepages_calls;
	unsigned int write_inode_calls;
	enum writeback_sync_modes last_inode_mode;
	enum writeback_sync_modes last_pages_mode;
	/* Reported for the next folio written, then cleared. */
	int inject;
	/* Direct I/O: calls, the last request, what the cache held then. */
	unsigned int dio_calls;
	loff_t dio_pos;
	size_t dio_count;
	bool dio_saw_cached;
	bool dio_saw_dirty;
	/* Bytes each direct call moves at most (0: all). */
	size_t dio_limit;
	/* Folios left under write-back instead of finished at once. */
	bool hold;
	struct folio *held[16];
	unsigned int nr_held;
};

static Record rec;

/* Writes each folio the iterator hands out at once, as a file system with
 * synchronous I/O would, recording its index. */
static int test_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct folio *folio = nullptr;
	int err = 0;

	rec.writepages_calls++;
	rec.last_pages_mode = wbc->sync_mode;
	while ((folio = writeback_iter(mapping, wbc, folio, &err))) {
		__folio_start_writeback(folio, false);
		/* Noted once under write-back: a folio seen written and neither
		 * dirty nor under write-back is finished. */
		if (rec.nr_written < ARRAY_SIZE(rec.written))
			rec.written[rec.nr_written++] = folio->index;
		folio_unlock(folio);
		if (rec.hold && rec.nr_held < ARRAY_SIZE(rec.held)) {
			/* The "device" finishes it later. */
			folio_get(folio);
			rec.held[rec.nr_held++] = folio;
			continue;
		}
		folio_end_writeback(folio);
		if (rec.inject) {
			err = rec.inject;
			rec.inject = 0;
			mapping_set_error(mapping, err);
		}
	}
	return err;
}

static int test_write_inode(struct inode *inode, struct writeback_control *wbc)
{
	rec.write_inode_calls++;
	rec.last_inode_mode = wbc->sync_mode;
	return 0;
}

/* Moves up to dio_limit bytes straight between the caller and the
 * "device" (reads give 0x77), noting whether the cache still held any
 * folio, or a dirty one, of the range at that moment. */
static ssize_t test_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	size_t count = iov_iter_count(iter);
	loff_t end = iocb->ki_pos + (loff_t)count - 1;

	rec.dio_calls++;
	rec.dio_pos = iocb->ki_pos;
	rec.dio_count = count;
	rec.dio_saw_cached = filemap_range_has_page(mapping, iocb->ki_pos, end);
	rec.dio_saw_dirty = filemap_range_has_writeback(mapping, iocb->ki_pos, end);
	if (rec.dio_limit && count > rec.dio_limit)
		count = rec.dio_limit;
	if (iov_iter_rw(iter) == WRITE) {
		iov_iter_advance(iter, count);
		return (ssize_t)count;
	}
	static unsigned char device[PAGE_SIZE];
	memset(device, 0x77, sizeof(device));
	size_t done = 0;
	while (done < count) {
		size_t n = min(count - done, sizeof(device));
		if (copy_to_iter(device, n, iter) != n)
			return done ? (ssize_t)done : -EFAULT;
		done += n;
	}
	return (ssize_t)done;
}

static struct address_space_operations test_aops;
static struct super_operations test_sops;

/* A ramfs instance with a registered backing device, one hashed regular
 * file "f" using the recording operations, unmounted at the end. */
class WbFs {
public:
	WbFs()
	{
		rec = {};
		mnt_ = ramfs_test_mount(nullptr);
		if (IS_ERR(mnt_))
			return;
		sb_ = mnt_->mnt_sb;
		if (super_setup_bdi(sb_))
			return;
		test_sops = *sb_->s_op;
		test_sops.write_inode = test_write_inode;
		saved_sops_ = sb_->s_op;
		sb_->s_op = &test_sops;

		struct dentry *d = ramfs_test_create(mnt_->mnt_root, "f");
		if (IS_ERR(d))
			return;
		dentry_ = d;
		inode_ = d->d_inode;
		test_aops = *inode_->i_mapping->a_ops;
		test_aops.writepages = test_writepages;
		test_aops.dirty_folio = filemap_dirty_folio;
		inode_->i_mapping->a_ops = &test_aops;
		/* Only hashed inodes are filed on the write-back lists. */
		insert_inode_hash(inode_);
		ok_ = true;
	}
	~WbFs()
	{
		if (IS_ERR(mnt_))
			return;
		if (inode_) {
			/* Nothing may stay dirty on a file system going away. */
			filemap_write_and_wait_range(inode_->i_mapping, 0, LLONG_MAX);
			write_inode_now(inode_, 1);
			remove_inode_hash(inode_);
		}
		if (saved_sops_)
			sb_->s_op = saved_sops_;
		kern_unmount(mnt_);
	}
	bool ok() const { return ok_; }
	struct inode *inode() const { return inode_; }
	struct address_space *mapping() const { return inode_->i_mapping; }
	struct bdi_writeback *wb() const { return &sb_->s_bdi->wb; }
	struct super_block *sb() const { return sb_; }
	struct vfsmount *mnt() const { return mnt_; }
	/* Opens "f" with flags; the file or an error pointer. */
	struct file *open(int flags) const
	{
		struct path path = {mnt_, dentry_};
		return dentry_open(&path, flags, current_cred());
	}

	/* Makes the folio at index up to date and dirty. */
	bool dirty(pgoff_t index)
	{
		struct folio *folio =
			__filemap_get_folio(mapping(), index, FGP_LOCK_FOLIO | FGP_CREATE | FGP_FOR_WRITE, GFP_KERNEL);
		if (IS_ERR(folio))
			return false;
		if (!folio_test_uptodate(folio)) {
			memset(folio_address(folio), 0x5a, folio_size(folio));
			__folio_mark_uptodate(folio);
		}
		folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put(folio);
		return true;
	}

	bool folio_dirty(pgoff_t index)
	{
		struct folio *folio = filemap_get_folio(mapping(), index);
		if (IS_ERR(folio))
			return false;
		bool dirty = folio_test_dirty(folio) || folio_test_writeback(folio);
		folio_put(folio);
		return dirty;
	}

private:
	struct vfsmount *mnt_ = static_cast<struct vfsmount *>(ERR_PTR(-EINVAL));
	struct super_block *sb_ = nullptr;
	const struct super_operations *saved_sops_ = nullptr;
	struct dentry *dentry_ = nullptr;
	struct inode *inode_ = nullptr;
	bool ok_ = false;
};

static bool written(pgoff_t index)
{
	for (unsigned int i = 0; i < rec.nr_written; i++)
		if (rec.written[i] == index)
			return true;
	return false;
}

static bool on_list(struct inode *inode, struct list_head *head)
{
	struct inode *pos;

	list_for_each_entry(pos, head, i_io_list)
		if (pos == inode)
			return true;
	return false;
}

KTEST(writeback, write_and_wait_writes_the_dirty_folios_of_a_range)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());

	static const pgoff_t dirtied[] = {0, 1, 2, 5, 9};
	for (pgoff_t index : dirtied)
		KTEST_ASSERT(t, fs.dirty(index));
	KTEST_EXPECT(t, mapping_tagged(fs.mapping(), PAGECACHE_MARK_DIRTY));
	KTEST_EXPECT_EQ(t, wb_stat_sum(fs.wb(), WB_RECLAIMABLE), 5);
	KTEST_EXPECT(t, fs.inode()->i_state & I_DIRTY_PAGES);

	/* Bytes 4096 .. 6 * 4096 - 1: pages 1 to 5. */
	KTEST_EXPECT_EQ(t, filemap_write_and_wait_range(fs.mapping(), PAGE_SIZE, 6 * PAGE_SIZE - 1), 0);
	KTEST_EXPECT_EQ(t, rec.nr_written, 3u);
	KTEST_EXPECT(t, written(1) && written(2) && written(5));
	KTEST_EXPECT(t, fs.folio_dirty(0) && fs.folio_dirty(9));
	KTEST_EXPECT(t, !fs.folio_dirty(1) && !fs.folio_dirty(5));
	KTEST_EXPECT_EQ(t, wb_stat_sum(fs.wb(), WB_RECLAIMABLE), 2);
	KTEST_EXPECT_EQ(t, wb_stat_sum(fs.wb(), WB_WRITEBACK), 0);
	KTEST_EXPECT_EQ(t, wb_stat_sum(fs.wb(), WB_WRITTEN), 3);

	/* An empty range writes nothing and reports nothing. */
	KTEST_EXPECT_EQ(t, filemap_write_and_wait_range(fs.mapping(), PAGE_SIZE, 0), 0);
	KTEST_EXPECT_EQ(t, rec.nr_written, 3u);

	KTEST_EXPECT_EQ(t, filemap_write_and_wait(fs.mapping()), 0);
	KTEST_EXPECT_EQ(t, rec.nr_written, 5u);
	KTEST_EXPECT(t, written(0) && written(9));
	KTEST_EXPECT(t, !mapping_tagged(fs.mapping(), PAGECACHE_MARK_DIRTY));
	KTEST_EXPECT(t, !mapping_tagged(fs.mapping(), PAGECACHE_MARK_WRITEBACK));
	KTEST_EXPECT_EQ(t, wb_stat_sum(fs.wb(), WB_RECLAIMABLE), 0);

	/* Dirtying a dirty folio again changes nothing. */
	KTEST_ASSERT(t, fs.dirty(3));
	struct folio *folio = filemap_get_folio(fs.mapping(), 3);
	KTEST_ASSERT(t, !IS_ERR(folio));
	KTEST_EXPECT(t, !folio_mark_dirty(folio));
	folio_put(folio);
	KTEST_EXPECT_EQ(t, wb_stat_sum(fs.wb(), WB_RECLAIMABLE), 1);
	KTEST_EXPECT_EQ(t, wb_stat_sum(fs.wb(), WB_DIRTIED), 6);
}

KTEST(writeback, cyclic_pass_resumes_after_the_last_folio_written)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());

	for (pgoff_t index = 0; index < 6; index++)
		KTEST_ASSERT(t, fs.dirty(index));

	struct writeback_control wbc = {.nr_to_write = 4, .sync_mode = WB_SYNC_NONE, .range_cyclic = 1};
	KTEST_EXPECT_EQ(t, do_writepages(fs.mapping(), &wbc), 0);
	KTEST_EXPECT_EQ(t, rec.nr_written, 4u);
	KTEST_EXPECT_EQ(t, wbc.nr_to_write, 0);
	KTEST_EXPECT_EQ(t, fs.mapping()->writeback_index, 4ul);

	/* New dirt before the resume point waits for the next round. */
	KTEST_ASSERT(t, fs.dirty(1));
	rec.nr_written = 0;
	wbc = {.nr_to_write = 100, .sync_mode = WB_SYNC_NONE, .range_cyclic = 1};
	KTEST_EXPECT_EQ(t, do_writepages(fs.mapping(), &wbc), 0);
	KTEST_EXPECT_EQ(t, rec.nr_written, 2u);
	KTEST_EXPECT(t, written(4) && written(5) && !written(1));
	/* Reaching the end of the file starts the next pass at 0. */
	KTEST_EXPECT_EQ(t, fs.mapping()->writeback_index, 0ul);
}

KTEST(writeback, integrity_pass_goes_on_after_an_error_and_reports_the_first)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());

	for (pgoff_t index = 0; index < 4; index++)
		KTEST_ASSERT(t, fs.dirty(index));

	rec.inject = -ENOSPC;
	struct writeback_control wbc = {.nr_to_write = 1, .range_end = LLONG_MAX, .sync_mode = WB_SYNC_ALL};
	KTEST_EXPECT_EQ(t, do_writepages(fs.mapping(), &wbc), -ENOSPC);
	/* Every folio tagged at the start, whatever the budget. */
	KTEST_EXPECT_EQ(t, rec.nr_written, 4u);
	KTEST_EXPECT_EQ(t, filemap_check_errors(fs.mapping()), -ENOSPC);
	KTEST_EXPECT_EQ(t, filemap_check_errors(fs.mapping()), 0);

	/* A best-effort pass stops at the first error. */
	for (pgoff_t index = 0; index < 4; index++)
		KTEST_ASSERT(t, fs.dirty(index));
	rec = {};
	rec.inject = -EIO;
	wbc = {.nr_to_write = 100, .range_end = LLONG_MAX, .sync_mode = WB_SYNC_NONE};
	KTEST_EXPECT_EQ(t, do_writepages(fs.mapping(), &wbc), -EIO);
	KTEST_EXPECT_EQ(t, rec.nr_written, 1u);

	/* With both flags set the I/O error wins, and both are cleared. */
	set_bit(AS_ENOSPC, &fs.mapping()->flags);
	set_bit(AS_EIO, &fs.mapping()->flags);
	KTEST_EXPECT_EQ(t, filemap_check_errors(fs.mapping()), -EIO);
	KTEST_EXPECT_EQ(t, filemap_check_errors(fs.mapping()), 0);
}

/* Just what the error reporting reads of an open file. */
static void open_file(struct file *f, struct address_space *mapping)
{
	memset(f, 0, sizeof(*f));
	spin_lock_init(&f->f_lock);
	f->f_mapping = mapping;
	f->f_wb_err = errseq_sample(&mapping->wb_err);
}

KTEST(writeback, write_error_is_reported_once_to_each_open_file)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct file f1, f2, f3;

	open_file(&f1, fs.mapping());
	open_file(&f2, fs.mapping());
	KTEST_ASSERT(t, fs.dirty(0));
	rec.inject = -EIO;

	KTEST_EXPECT_EQ(t, file_write_and_wait_range(&f1, 0, LLONG_MAX), -EIO);
	KTEST_EXPECT_EQ(t, file_write_and_wait_range(&f1, 0, LLONG_MAX), 0);

	/* Opened after f1 was told: nothing new for it. */
	open_file(&f3, fs.mapping());
	KTEST_EXPECT_EQ(t, file_write_and_wait_range(&f3, 0, LLONG_MAX), 0);

	KTEST_EXPECT_EQ(t, file_write_and_wait_range(&f2, 0, LLONG_MAX), -EIO);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&f2), 0);

	/* A new error reaches all three once more. */
	mapping_set_error(fs.mapping(), -ENOSPC);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&f1), -ENOSPC);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&f2), -ENOSPC);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&f3), -ENOSPC);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&f3), 0);
	/* The per-file report also cleared the legacy flags. */
	KTEST_EXPECT_EQ(t, filemap_check_errors(fs.mapping()), 0);
}

KTEST(writeback, dirty_inode_is_listed_and_written_by_write_inode_now)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct inode *inode = fs.inode();
	struct bdi_writeback *wb = fs.wb();

	KTEST_EXPECT(t, !wb_has_dirty_io(wb));
	mark_inode_dirty(inode);
	KTEST_EXPECT(t, inode->i_wb == wb);
	KTEST_EXPECT(t, on_list(inode, &wb->b_dirty));
	KTEST_EXPECT(t, wb_has_dirty_io(wb));
	/* The first dirty inode of an idle context arms its flusher. */
	KTEST_EXPECT(t, delayed_work_pending(&wb->dwork));

	unsigned long stamp = inode->dirtied_when;
	KTEST_ASSERT(t, fs.dirty(0));
	/* Already dirty: it keeps its place and its time. */
	KTEST_EXPECT_EQ(t, inode->dirtied_when, stamp);
	KTEST_EXPECT(t, (inode->i_state & I_DIRTY) == I_DIRTY);

	KTEST_EXPECT_EQ(t, write_inode_now(inode, 1), 0);
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);
	KTEST_EXPECT_EQ(t, rec.last_inode_mode, WB_SYNC_ALL);
	KTEST_EXPECT(t, written(0));
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, 0u);
	KTEST_EXPECT(t, list_empty(&inode->i_io_list));
	KTEST_EXPECT(t, !wb_has_dirty_io(wb));

	/* A clean inode is not written again. */
	KTEST_EXPECT_EQ(t, write_inode_now(inode, 1), 0);
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);

	/* Metadata-only: dirty pages stay dirty and the inode says so. */
	KTEST_ASSERT(t, fs.dirty(1));
	KTEST_EXPECT_EQ(t, sync_inode_metadata(inode, 0), 0);
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);
	KTEST_EXPECT(t, fs.folio_dirty(1));
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_PAGES);
	KTEST_EXPECT(t, on_list(inode, &wb->b_dirty));
}

KTEST(writeback, timestamps_only_inode_goes_on_the_dirty_time_list)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct inode *inode = fs.inode();
	struct bdi_writeback *wb = fs.wb();

	__mark_inode_dirty(inode, I_DIRTY_TIME);
	KTEST_EXPECT(t, on_list(inode, &wb->b_dirty_time));
	/* Timestamps alone are not dirty I/O. */
	KTEST_EXPECT(t, !wb_has_dirty_io(wb));

	/* Real dirt supersedes the timestamps and moves it to b_dirty. */
	mark_inode_dirty_sync(inode);
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, I_DIRTY_SYNC);
	KTEST_EXPECT(t, on_list(inode, &wb->b_dirty));
	KTEST_EXPECT(t, wb_has_dirty_io(wb));
	KTEST_EXPECT_EQ(t, sync_inode_metadata(inode, 1), 0);
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);
	KTEST_EXPECT(t, list_empty(&inode->i_io_list));
}

KTEST(writeback, flusher_writes_dirty_inodes_when_woken)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct inode *inode = fs.inode();

	KTEST_ASSERT(t, fs.dirty(0));
	KTEST_ASSERT(t, fs.dirty(7));
	mark_inode_dirty_sync(inode);
	KTEST_EXPECT(t, on_list(inode, &fs.wb()->b_dirty));

	wakeup_flusher_threads(WB_REASON_SYNC);
	/* The flusher runs on its own worker: wait for it, boundedly. */
	for (int i = 0; i < 500 && (rec.write_inode_calls == 0 || !list_empty(&inode->i_io_list)); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);
	KTEST_EXPECT(t, written(0) && written(7));
	KTEST_EXPECT(t, !fs.folio_dirty(0) && !fs.folio_dirty(7));
	KTEST_EXPECT(t, list_empty(&inode->i_io_list));
	KTEST_EXPECT(t, !(inode->i_state & I_DIRTY_ALL));
	KTEST_EXPECT(t, !wb_has_dirty_io(fs.wb()));
}

KTEST(writeback, direct_write_writes_and_drops_the_cached_range)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct inode *inode = fs.inode();
	test_aops.direct_IO = test_direct_IO;

	for (pgoff_t index = 0; index < 4; index++)
		KTEST_ASSERT(t, fs.dirty(index));
	i_size_write(inode, 4 * PAGE_SIZE);
	struct file *file = fs.open(O_RDWR | O_DIRECT);
	KTEST_ASSERT(t, !IS_ERR(file));

	/* Pages 1 and 2: written out and gone from the cache before the
	 * device sees the request; the pages around them stay dirty. */
	static unsigned char buf[3 * PAGE_SIZE];
	loff_t pos = PAGE_SIZE;
	KTEST_EXPECT_EQ(t, kernel_write(file, buf, 2 * PAGE_SIZE, &pos), (ssize_t)(2 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, pos, (loff_t)(3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, rec.dio_calls, 1u);
	KTEST_EXPECT_EQ(t, rec.dio_pos, (loff_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rec.dio_count, (size_t)(2 * PAGE_SIZE));
	KTEST_EXPECT(t, !rec.dio_saw_cached);
	KTEST_EXPECT(t, written(1) && written(2));
	KTEST_EXPECT(t, !written(0) && !written(3));
	KTEST_EXPECT(t, fs.folio_dirty(0) && fs.folio_dirty(3));
	KTEST_EXPECT(t, !filemap_range_has_page(fs.mapping(), PAGE_SIZE, 3 * PAGE_SIZE - 1));
	KTEST_EXPECT_EQ(t, i_size_read(inode), (loff_t)(4 * PAGE_SIZE));

	/* A direct write past the end sets the size. */
	pos = 5 * PAGE_SIZE;
	KTEST_EXPECT_EQ(t, kernel_write(file, buf, 100, &pos), 100);
	KTEST_EXPECT_EQ(t, i_size_read(inode), (loff_t)(5 * PAGE_SIZE + 100));

	/* A short direct write goes on through the cache; the buffered tail
	 * is written and dropped as well, and the sum is returned. */
	rec.dio_limit = 1000;
	pos = 0;
	unsigned int before = rec.nr_written;
	KTEST_EXPECT_EQ(t, kernel_write(file, buf, 3 * PAGE_SIZE, &pos), (ssize_t)(3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, pos, (loff_t)(3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, rec.dio_pos, 0);
	KTEST_EXPECT(t, written(0));
	KTEST_EXPECT_GT(t, rec.nr_written, before + 1);
	KTEST_EXPECT(t, !filemap_range_has_page(fs.mapping(), 0, 3 * PAGE_SIZE - 1));
	KTEST_EXPECT(t, fs.folio_dirty(3));
	__fput_sync(file);
}

KTEST(writeback, direct_read_writes_dirty_cache_first_and_finishes_through_it)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	test_aops.direct_IO = test_direct_IO;

	KTEST_ASSERT(t, fs.dirty(0));
	i_size_write(fs.inode(), PAGE_SIZE);
	struct file *file = fs.open(O_RDONLY | O_DIRECT);
	KTEST_ASSERT(t, !IS_ERR(file));

	static unsigned char buf[2 * PAGE_SIZE];
	memset(buf, 0, sizeof(buf));
	rec.dio_limit = 100;
	loff_t pos = 0;
	/* 100 bytes from the device, the rest of the file from the cache
	 * (0x5a), nothing past the end. */
	KTEST_EXPECT_EQ(t, kernel_read(file, buf, sizeof(buf), &pos), (ssize_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, pos, (loff_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rec.dio_calls, 1u);
	KTEST_EXPECT(t, written(0));
	KTEST_EXPECT(t, rec.dio_saw_cached && !rec.dio_saw_dirty);
	KTEST_EXPECT_EQ(t, buf[0], 0x77);
	KTEST_EXPECT_EQ(t, buf[99], 0x77);
	KTEST_EXPECT_EQ(t, buf[100], 0x5a);
	KTEST_EXPECT_EQ(t, buf[PAGE_SIZE - 1], 0x5a);
	KTEST_EXPECT_EQ(t, buf[PAGE_SIZE], 0);
	__fput_sync(file);
}

KTEST(writeback, direct_open_needs_direct_io)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());

	test_aops.direct_IO = nullptr;
	struct file *file = fs.open(O_RDWR | O_DIRECT);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(file), -EINVAL);
	if (!IS_ERR(file))
		__fput_sync(file);
	test_aops.direct_IO = test_direct_IO;
	file = fs.open(O_RDWR | O_DIRECT);
	KTEST_EXPECT(t, !IS_ERR(file));
	if (!IS_ERR(file))
		__fput_sync(file);
}

/* Reads every folio handed to it, noting the pages asked for. */
static unsigned int ra_pages_read;
static void test_readahead(struct readahead_control *ractl)
{
	struct folio *folio;

	while ((folio = readahead_folio(ractl))) {
		ra_pages_read += folio_nr_pages(folio);
		memset(folio_address(folio), 0, folio_size(folio));
		folio_end_read(folio, true);
	}
}

static bool cached(struct address_space *mapping, pgoff_t index)
{
	return filemap_range_has_page(mapping, (loff_t)index << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) + 1);
}

KTEST(writeback, invalidation_helpers_write_and_drop_only_their_range)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct address_space *m = fs.mapping();
	for (pgoff_t index = 0; index < 4; index++)
		KTEST_ASSERT(t, fs.dirty(index));
	KTEST_ASSERT_EQ(t, filemap_write_and_wait_range(m, PAGE_SIZE, 2 * PAGE_SIZE - 1), 0);
	rec.nr_written = 0;

	struct file *file = fs.open(O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(file));
	struct kiocb iocb;
	init_sync_kiocb(&iocb, file);

	/* Without waiting: page 1 is clean, so a direct read may go on even
	 * though pages 0, 2 and 3 are dirty; page 2 needs write-back. */
	iocb.ki_flags |= KI_F_NOWAIT;
	iocb.ki_pos = PAGE_SIZE;
	KTEST_EXPECT_EQ(t, kiocb_write_and_wait(&iocb, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, kiocb_write_and_wait(&iocb, 2 * PAGE_SIZE), -EAGAIN);
	/* Dropping cached pages would wait for their locks. */
	KTEST_EXPECT_EQ(t, kiocb_invalidate_pages(&iocb, PAGE_SIZE), -EAGAIN);
	KTEST_EXPECT_EQ(t, rec.nr_written, 0u);
	KTEST_EXPECT(t, cached(m, 1));

	/* Pages 2 and 3 written and dropped, the others untouched. */
	KTEST_EXPECT_EQ(t, filemap_invalidate_inode(fs.inode(), true, 2 * PAGE_SIZE, 4 * PAGE_SIZE - 1), 0);
	KTEST_EXPECT(t, written(2) && written(3) && !written(0));
	KTEST_EXPECT(t, !cached(m, 2) && !cached(m, 3));
	KTEST_EXPECT(t, cached(m, 0) && fs.folio_dirty(0) && cached(m, 1));
	/* An empty range does nothing but report errors. */
	mapping_set_error(m, -EIO);
	KTEST_EXPECT_EQ(t, filemap_invalidate_inode(fs.inode(), true, PAGE_SIZE, 0), -EIO);
	KTEST_EXPECT(t, cached(m, 0) && cached(m, 1));
	__fput_sync(file);
}

KTEST(fadvise, modes_change_the_files_readahead)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct file *file = fs.open(O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(file));
	unsigned int ra_pages = fs.sb()->s_bdi->ra_pages;
	KTEST_ASSERT(t, ra_pages > 0);

	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
	KTEST_EXPECT_EQ(t, file->f_ra.ra_pages, 2 * ra_pages);
	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, 0, POSIX_FADV_RANDOM), 0);
	KTEST_EXPECT(t, file->f_mode & FM_RANDOM);
	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, 0, POSIX_FADV_NOREUSE), 0);
	KTEST_EXPECT(t, file->f_mode & FM_NOREUSE);
	/* Sequential ends random access but not no-reuse. */
	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
	KTEST_EXPECT(t, !(file->f_mode & FM_RANDOM) && (file->f_mode & FM_NOREUSE));
	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, 0, POSIX_FADV_RANDOM), 0);
	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, 0, POSIX_FADV_NORMAL), 0);
	KTEST_EXPECT_EQ(t, file->f_ra.ra_pages, ra_pages);
	KTEST_EXPECT(t, !(file->f_mode & (FM_RANDOM | FM_NOREUSE)));

	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, 0, 6), -EINVAL);
	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, -1, POSIX_FADV_NORMAL), -EINVAL);
	__fput_sync(file);
}

KTEST(fadvise, willneed_reads_the_range_into_the_cache)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	test_aops.readahead = test_readahead;
	ra_pages_read = 0;
	i_size_write(fs.inode(), 10 * PAGE_SIZE + 1);
	struct file *file = fs.open(O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(file));

	/* Bytes 4097 .. 3 * 4096: both partial pages are read. */
	KTEST_EXPECT_EQ(t, vfs_fadvise(file, PAGE_SIZE + 1, 2 * PAGE_SIZE, POSIX_FADV_WILLNEED), 0);
	KTEST_EXPECT_EQ(t, ra_pages_read, 3u);
	KTEST_EXPECT(t, !cached(fs.mapping(), 0) && cached(fs.mapping(), 1) && cached(fs.mapping(), 3));
	KTEST_EXPECT(t, !cached(fs.mapping(), 4));

	/* Length 0: to the end of the file (page 10), cached pages skipped. */
	KTEST_EXPECT_EQ(t, vfs_fadvise(file, 0, 0, POSIX_FADV_WILLNEED), 0);
	KTEST_EXPECT_EQ(t, ra_pages_read, 11u);
	KTEST_EXPECT(t, cached(fs.mapping(), 0) && cached(fs.mapping(), 10));
	KTEST_EXPECT(t, !cached(fs.mapping(), 11));
	__fput_sync(file);
}

KTEST(fadvise, dontneed_starts_write_back_and_drops_whole_clean_pages)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct address_space *m = fs.mapping();
	struct file *file = fs.open(O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(file));

	const struct {
		loff_t size, offset, len;
		bool dropped0, dropped1;
	} cases[] = {
		/* The only page is partial: kept. */
		{2 * PAGE_SIZE, 0, PAGE_SIZE - 1, false, false},
		{2 * PAGE_SIZE, 0, PAGE_SIZE, true, false},
		/* Ending at the last byte of the file counts as whole. */
		{PAGE_SIZE - 1, 0, PAGE_SIZE - 1, true, false},
		/* A partial first page is kept. */
		{2 * PAGE_SIZE, 1, 2 * PAGE_SIZE, false, true},
		/* Length 0 reaches the end, partial last page included. */
		{PAGE_SIZE + 10, 0, 0, true, true},
	};
	for (const auto &c : cases) {
		i_size_write(fs.inode(), c.size);
		/* Page 0 dirty (written back by the advice), page 1 clean. */
		KTEST_ASSERT(t, fs.dirty(0) && fs.dirty(1));
		KTEST_ASSERT_EQ(t, filemap_write_and_wait_range(m, PAGE_SIZE, 2 * PAGE_SIZE - 1), 0);
		rec.nr_written = 0;
		KTEST_EXPECT_EQ(t, vfs_fadvise(file, c.offset, c.len, POSIX_FADV_DONTNEED), 0);
		KTEST_EXPECT(t, written(0));
		KTEST_EXPECT_EQ(t, !cached(m, 0), c.dropped0);
		KTEST_EXPECT_EQ(t, !cached(m, 1), c.dropped1);
		truncate_inode_pages(m, 0);
	}
	__fput_sync(file);
}

KTEST(fadvise, calls_by_descriptor_report_bad_ones)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	test_aops.readahead = test_readahead;
	ra_pages_read = 0;
	i_size_write(fs.inode(), 4 * PAGE_SIZE);

	struct file *rd = fs.open(O_RDONLY);
	struct file *wr = fs.open(O_WRONLY);
	struct path root = {fs.mnt(), fs.mnt()->mnt_root};
	struct file *dir = dentry_open(&root, O_RDONLY | O_DIRECTORY, current_cred());
	KTEST_ASSERT(t, !IS_ERR(rd) && !IS_ERR(wr) && !IS_ERR(dir));
	int rfd = get_unused_fd_flags(0), wfd = get_unused_fd_flags(0), dfd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, rfd >= 0 && wfd >= 0 && dfd >= 0);
	fd_install((unsigned int)rfd, rd);
	fd_install((unsigned int)wfd, wr);
	fd_install((unsigned int)dfd, dir);

	KTEST_EXPECT_EQ(t, ksys_readahead(rfd, 0, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, ra_pages_read, 2u);
	KTEST_EXPECT_EQ(t, ksys_readahead(wfd, 0, PAGE_SIZE), -EBADF);
	KTEST_EXPECT_EQ(t, ksys_readahead(dfd, 0, PAGE_SIZE), -EINVAL);
	KTEST_EXPECT_EQ(t, ksys_readahead(-1, 0, PAGE_SIZE), -EBADF);
	KTEST_EXPECT_EQ(t, ksys_readahead(4000, 0, PAGE_SIZE), -EBADF);
	KTEST_EXPECT_EQ(t, ra_pages_read, 2u);

	KTEST_EXPECT_EQ(t, ksys_fadvise64_64(rfd, 0, 0, POSIX_FADV_RANDOM), 0);
	KTEST_EXPECT(t, rd->f_mode & FM_RANDOM);
	KTEST_EXPECT_EQ(t, ksys_fadvise64_64(wfd, 0, 0, 42), -EINVAL);
	KTEST_EXPECT_EQ(t, ksys_fadvise64_64(4000, 0, 0, POSIX_FADV_NORMAL), -EBADF);

	KTEST_EXPECT_EQ(t, close_fd((unsigned int)rfd), 0);
	KTEST_EXPECT_EQ(t, close_fd((unsigned int)wfd), 0);
	KTEST_EXPECT_EQ(t, close_fd((unsigned int)dfd), 0);
	flush_delayed_fput();
}

/* Finishes the held write-back from a worker, some time later, once
 * held_wanted folios are held. Each folio is counted before it is ended:
 * a waiter woken by the last end sees them all, without racing the
 * worker's own return. */
static unsigned int held_wanted;
static unsigned int held_ending;
static void end_held_writeback(struct work_struct *);
static DECLARE_DELAYED_WORK(end_held_work, end_held_writeback);
static void end_held_writeback(struct work_struct *)
{
	if (READ_ONCE(rec.nr_held) < held_wanted) {
		schedule_delayed_work(&end_held_work, 1);
		return;
	}
	for (unsigned int i = 0; i < rec.nr_held; i++) {
		WRITE_ONCE(held_ending, i + 1);
		folio_end_writeback(rec.held[i]);
		folio_put(rec.held[i]);
	}
	rec.nr_held = 0;
}

/* Puts the periodic write-back interval back however a case ends. */
struct SavedInterval {
	unsigned int interval = dirty_writeback_interval;
	~SavedInterval() { dirty_writeback_interval = interval; }
};

KTEST(writeback, writeback_inodes_sb_writes_one_file_system_and_waits)
{
	/* No periodic pass during the case: the trying form skips a flusher
	 * inside a pass, so only the passes the case asks for may run. */
	SavedInterval saved;
	dirty_writeback_interval = 360000;
	WbFs other;
	KTEST_ASSERT(t, other.ok());
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct super_block *sb = fs.sb();

	KTEST_ASSERT(t, other.dirty(0));
	KTEST_ASSERT(t, fs.dirty(0) && fs.dirty(3));
	mark_inode_dirty_sync(fs.inode());

	down_read(&sb->s_umount);
	writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
	up_read(&sb->s_umount);

	/* Done by the time it returns, and only this file system's. */
	KTEST_EXPECT(t, written(0) && written(3));
	KTEST_EXPECT(t, !fs.folio_dirty(0) && !fs.folio_dirty(3));
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);
	KTEST_EXPECT_EQ(t, rec.last_inode_mode, WB_SYNC_NONE);
	KTEST_EXPECT(t, !(fs.inode()->i_state & I_DIRTY_ALL));
	KTEST_EXPECT(t, other.folio_dirty(0));
	KTEST_EXPECT(t, other.inode()->i_state & I_DIRTY_PAGES);

	/* Busy being unmounted or remounted: the trying form leaves it. */
	KTEST_ASSERT(t, fs.dirty(5));
	down_write(&sb->s_umount);
	try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
	up_write(&sb->s_umount);
	KTEST_EXPECT(t, !written(5) && fs.folio_dirty(5));
	/* The waiter of the first pass is woken before its flusher leaves
	 * the pass; until then the trying form may skip the busy context. */
	for (int i = 0; i < 3000 && writeback_in_progress(fs.wb()); i++)
		msleep(10);
	KTEST_ASSERT(t, !writeback_in_progress(fs.wb()));
	try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
	KTEST_EXPECT(t, written(5) && !fs.folio_dirty(5));
}

KTEST(writeback, sync_inodes_sb_writes_timestamps_and_waits_for_the_data)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct super_block *sb = fs.sb();
	struct inode *inode = fs.inode();

	/* Timestamps alone are no dirty I/O: best effort skips them. */
	__mark_inode_dirty(inode, I_DIRTY_TIME);
	down_read(&sb->s_umount);
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 0u);

	KTEST_ASSERT(t, fs.dirty(1) && fs.dirty(2));
	rec.hold = true;
	held_wanted = 2;
	held_ending = 0;
	schedule_delayed_work(&end_held_work, HZ / 5);
	sync_inodes_sb(sb);
	up_read(&sb->s_umount);

	/* The data went out and was waited for; the timestamps were
	 * written as metadata of an integrity pass. */
	KTEST_EXPECT(t, written(1) && written(2));
	KTEST_EXPECT_EQ(t, READ_ONCE(held_ending), 2u);
	KTEST_EXPECT(t, !mapping_tagged(fs.mapping(), PAGECACHE_MARK_WRITEBACK));
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);
	KTEST_EXPECT_EQ(t, rec.last_inode_mode, WB_SYNC_ALL);
	KTEST_EXPECT(t, !(inode->i_state & I_DIRTY_ALL));
	KTEST_EXPECT(t, list_empty(&inode->i_io_list));
	rec.hold = false;
	cancel_delayed_work_sync(&end_held_work);
}

/* Writes text to a sysctl entry through its handler. */
static int sysctl_write(const struct ctl_table *table, const char *text)
{
	char buf[32];
	size_t len = strscpy(buf, text, sizeof(buf));
	loff_t pos = 0;
	return table->proc_handler(table, 1, buf, &len, &pos);
}

KTEST(writeback, timestamps_are_written_once_their_interval_expires)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct inode *inode = fs.inode();
	unsigned int saved = dirtytime_expire_interval;

	KTEST_ASSERT_EQ(t, sysctl_write(&dirtytime_sysctls[0], "-1"), -EINVAL);
	KTEST_EXPECT_EQ(t, dirtytime_expire_interval, saved);
	__mark_inode_dirty(inode, I_DIRTY_TIME);
	/* A new interval takes effect at once and re-arms the expiry work. */
	KTEST_ASSERT_EQ(t, sysctl_write(&dirtytime_sysctls[0], "1"), 0);
	KTEST_EXPECT_EQ(t, dirtytime_expire_interval, 1u);

	msleep(300);
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 0u);
	KTEST_EXPECT(t, on_list(inode, &fs.wb()->b_dirty_time));

	/* Written and filed by the flusher within a few intervals. */
	for (int i = 0; i < 500 && (!READ_ONCE(rec.write_inode_calls) || !list_empty(&inode->i_io_list)); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);
	KTEST_EXPECT(t, !(inode->i_state & I_DIRTY_ALL));
	KTEST_EXPECT(t, list_empty(&inode->i_io_list));

	char text[16];
	snprintf(text, sizeof(text), "%u", saved);
	KTEST_EXPECT_EQ(t, sysctl_write(&dirtytime_sysctls[0], text), 0);
}

KTEST(writeback, laptop_timer_flushes_the_device_after_io_goes_quiet)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct backing_dev_info *bdi = fs.sb()->s_bdi;
	int saved = laptop_mode;
	unsigned int saved_interval = dirty_writeback_interval;

	KTEST_ASSERT(t, fs.dirty(4));
	/* With the periodic pass off only the laptop timer can write the
	 * page, so the case may wait as long as a loaded machine needs. */
	dirty_writeback_interval = 0;
	laptop_mode = HZ / 10;
	/* Each completion pushes the flush out; a sync cancels it. */
	laptop_io_completion(bdi);
	KTEST_EXPECT(t, timer_pending(&bdi->laptop_mode_wb_timer));
	laptop_sync_completion();
	KTEST_EXPECT(t, !timer_pending(&bdi->laptop_mode_wb_timer));
	msleep(200);
	KTEST_EXPECT(t, fs.folio_dirty(4));

	laptop_io_completion(bdi);
	/* The flusher takes the dirty mark off before writepages sees the
	 * folio: clean alone does not mean written yet. */
	for (int i = 0; i < 1000 && (!written(4) || fs.folio_dirty(4)); i++)
		msleep(10);
	KTEST_EXPECT(t, written(4) && !fs.folio_dirty(4));
	laptop_mode = saved;
	dirty_writeback_interval = saved_interval;
}

} // namespace writeback_ktest

namespace writeback_ktest {

/* A device allocated and registered for one case, released at the end. */
struct TestBdi {
	struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);

	~TestBdi()
	{
		if (!bdi)
			return;
		bdi_unregister(bdi);
		bdi_put(bdi);
	}
};

KTEST(bdi, shares_are_checked_against_each_other)
{
	TestBdi a, b;
	KTEST_ASSERT(t, a.bdi && b.bdi);

	/* Guaranteed shares must sum to below the whole. */
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(a.bdi, 60), 0);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(b.bdi, 50), -EINVAL);
	KTEST_EXPECT_EQ(t, b.bdi->min_ratio, 0u);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(b.bdi, 30), 0);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(a.bdi, 10), 0);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(b.bdi, 80), 0);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(b.bdi, 101), -EINVAL);

	/* A maximum below the minimum is refused and changes nothing. */
	KTEST_EXPECT_EQ(t, bdi_set_max_ratio(a.bdi, 5), -EINVAL);
	KTEST_EXPECT_EQ(t, a.bdi->max_ratio, (unsigned int)MAX_BDI_RATIO);
	KTEST_EXPECT_EQ(t, bdi_set_max_ratio(a.bdi, 50), 0);
	KTEST_EXPECT_EQ(t, a.bdi->max_prop_frac, 512u);
	KTEST_EXPECT_EQ(t, bdi_set_max_ratio_no_scale(a.bdi, MAX_BDI_RATIO + 1), -EINVAL);

	KTEST_EXPECT_EQ(t, bdi_set_strict_limit(a.bdi, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, bdi_set_strict_limit(a.bdi, 1), 0);
	KTEST_EXPECT(t, a.bdi->capabilities & BDI_CAP_STRICTLIMIT);
	KTEST_EXPECT_EQ(t, bdi_set_strict_limit(a.bdi, 0), 0);
	KTEST_EXPECT(t, !(a.bdi->capabilities & BDI_CAP_STRICTLIMIT));

	/* Unregistering gives the guaranteed share back. */
	unsigned int before = bdi_min_ratio;
	bdi_unregister(b.bdi);
	KTEST_EXPECT_EQ(t, bdi_min_ratio, before - 80 * BDI_RATIO_SCALE);
	bdi_set_min_ratio(a.bdi, 0);
}

KTEST(bdi, registration_names_and_ids)
{
	TestBdi a;
	KTEST_ASSERT(t, a.bdi);
	KTEST_EXPECT_STREQ(t, bdi_dev_name(a.bdi), "(unknown)");

	KTEST_ASSERT_EQ(t, bdi_register(a.bdi, "wbtest-%d", 1), 0);
	/* Registering again is harmless and keeps the name. */
	KTEST_EXPECT_EQ(t, bdi_register(a.bdi, "other"), 0);
	KTEST_EXPECT_STREQ(t, bdi_dev_name(a.bdi), "wbtest-1");
	KTEST_EXPECT(t, test_bit(WB_registered, &a.bdi->wb.state));

	u64 id = a.bdi->id;
	struct backing_dev_info *found = bdi_get_by_id(id);
	KTEST_EXPECT(t, found == a.bdi);
	if (found)
		bdi_put(found);

	TestBdi b;
	KTEST_ASSERT(t, b.bdi);
	KTEST_ASSERT_EQ(t, bdi_register(b.bdi, "wbtest-2"), 0);
	KTEST_EXPECT_GT(t, b.bdi->id, id);

	/* An unregistered id is gone for good. */
	bdi_unregister(a.bdi);
	KTEST_EXPECT(t, bdi_get_by_id(id) == nullptr);
	KTEST_EXPECT(t, !test_bit(WB_registered, &a.bdi->wb.state));
	KTEST_EXPECT_STREQ(t, bdi_dev_name(a.bdi), "(unknown)");
}

KTEST(sync, sync_file_range_writes_the_range_its_flags_ask_for)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	static const pgoff_t dirtied[] = {0, 1, 2, 5};
	for (pgoff_t index : dirtied)
		KTEST_ASSERT(t, fs.dirty(index));
	struct file *f = fs.open(O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));

	static const struct {
		loff_t offset, nbytes;
		unsigned int flags;
	} refused[] = {
		{0, 0, 8},		      /* an unknown flag */
		{-1, 0, SYNC_FILE_RANGE_WRITE}, /* a negative offset */
		{LLONG_MAX, 1, SYNC_FILE_RANGE_WRITE}, /* the end wraps */
		{PAGE_SIZE, -(loff_t)PAGE_SIZE, SYNC_FILE_RANGE_WRITE}, /* ends before it starts */
	};
	for (const auto &c : refused)
		KTEST_EXPECT_EQ(t, sync_file_range(f, c.offset, c.nbytes, c.flags), -EINVAL);
	/* No flag: a valid range and nothing done. */
	KTEST_EXPECT_EQ(t, sync_file_range(f, 0, PAGE_SIZE, 0), 0);
	KTEST_EXPECT_EQ(t, rec.nr_written, 0u);

	/* No length: from the offset to the end of the file. */
	KTEST_EXPECT_EQ(t, sync_file_range(f, PAGE_SIZE, 0, SYNC_FILE_RANGE_WRITE), 0);
	KTEST_EXPECT(t, written(1) && written(2) && written(5) && !written(0));
	KTEST_EXPECT_EQ(t, rec.last_pages_mode, WB_SYNC_NONE);
	/* All three flags: a data-integrity write of the inclusive range. */
	KTEST_EXPECT_EQ(t, sync_file_range(f, 0, PAGE_SIZE, SYNC_FILE_RANGE_WRITE_AND_WAIT), 0);
	KTEST_EXPECT(t, written(0) && !fs.folio_dirty(0));
	KTEST_EXPECT_EQ(t, rec.last_pages_mode, WB_SYNC_ALL);
	KTEST_EXPECT_EQ(t, rec.nr_written, 4u);
	__fput_sync(f);
}

KTEST(sync, fsync_turns_lazy_timestamps_into_inode_dirt)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct inode *inode = fs.inode();
	struct file *f = fs.open(O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));

	__mark_inode_dirty(inode, I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, vfs_fsync(f, 1), 0);
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
	KTEST_EXPECT(t, !(inode->i_state & I_DIRTY_TIME));
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_SYNC);
	__fput_sync(f);
	write_inode_now(inode, 1);
}


static long call_syncfs(long fd)
{
	struct pt_regs regs = {};

	regs.di = (unsigned long)fd;
	return __x64_sys_syncfs(&regs);
}

KTEST(sync, syncfs_reports_a_write_error_once_per_open_file)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct file *a = fs.open(O_RDWR), *b = fs.open(O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	int afd = get_unused_fd_flags(0), bfd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, afd >= 0 && bfd >= 0);
	fd_install((unsigned int)afd, a);
	fd_install((unsigned int)bfd, b);

	KTEST_EXPECT_EQ(t, call_syncfs(afd), 0);
	KTEST_ASSERT(t, fs.dirty(0) && fs.dirty(4));
	rec.inject = -EIO;
	KTEST_EXPECT_EQ(t, call_syncfs(afd), (long)-EIO);
	KTEST_EXPECT(t, written(0) && written(4) && !fs.folio_dirty(4));
	KTEST_EXPECT_EQ(t, call_syncfs(afd), 0);
	KTEST_EXPECT_EQ(t, call_syncfs(bfd), (long)-EIO);
	KTEST_EXPECT_EQ(t, call_syncfs(bfd), 0);
	KTEST_EXPECT_EQ(t, call_syncfs(-1), (long)-EBADF);
	KTEST_EXPECT_EQ(t, do_fsync(4000, 0), -EBADF);
	KTEST_EXPECT_EQ(t, ksys_sync_file_range(4000, 0, 0, 0), -EBADF);

	KTEST_EXPECT_EQ(t, close_fd((unsigned int)afd), 0);
	KTEST_EXPECT_EQ(t, close_fd((unsigned int)bfd), 0);
	flush_delayed_fput();
}

KTEST(sync, sync_and_emergency_sync_write_every_file_system)
{
	WbFs fs;
	KTEST_ASSERT(t, fs.ok());

	KTEST_ASSERT(t, fs.dirty(3));
	mark_inode_dirty_sync(fs.inode());
	ksys_sync();
	/* The flushers woken first may have written it already: either way
	 * nothing is left dirty when sync returns. */
	KTEST_EXPECT(t, written(3) && !fs.folio_dirty(3));
	KTEST_EXPECT_EQ(t, rec.write_inode_calls, 1u);
	KTEST_EXPECT(t, !(fs.inode()->i_state & I_DIRTY_ALL));

	/* The emergency form runs later, on the system queue. */
	KTEST_ASSERT(t, fs.dirty(6));
	emergency_sync();
	flush_workqueue(system_percpu_wq);
	KTEST_EXPECT(t, written(6));
	/* Read-only file systems are left alone (the flushers are not woken
	 * here, so nothing else writes the folio meanwhile). */
	KTEST_ASSERT(t, fs.dirty(7));
	fs.sb()->s_flags |= SB_RDONLY;
	down_read(&fs.sb()->s_umount);
	sync_inodes_one_sb(fs.sb(), nullptr);
	KTEST_EXPECT_EQ(t, sync_filesystem(fs.sb()), 0);
	up_read(&fs.sb()->s_umount);
	fs.sb()->s_flags &= ~SB_RDONLY;
	KTEST_EXPECT(t, !written(7) && fs.folio_dirty(7));
}

} // namespace writeback_ktest
