/* Buffers an inode keeps on its mapping: metadata blocks of the device's
 * cache that belong to a file (indirect blocks, directory blocks) and must
 * reach the disk when the file is synced.
 *
 * The inode mapping's i_private_list links them through b_assoc_buffers;
 * i_private_data names the device mapping whose i_private_lock guards the
 * list. A buffer is linked without the lock being seen by the dirtier
 * (mark_buffer_dirty_inode tests b_assoc_map alone), so the fsync walk
 * unlinks first, then fences, then tests the dirty bit. */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/barrier.h>
#include <korvu/pagemap.h>
#include <korvu/writeback.h>

namespace {

struct buffer_head *bh_entry(struct list_head *p) { return list_entry(p, struct buffer_head, b_assoc_buffers); }

void __remove_assoc_queue(struct buffer_head *bh)
{
	list_del_init(&bh->b_assoc_buffers);
	WARN_ON(!bh->b_assoc_map);
	bh->b_assoc_map = nullptr;
}

/* Waits, with the list's lock dropped, for the I/O of a buffer the caller
 * holds, and lets it go; false when the buffer did not come up to date. */
bool put_bh_after_io(spinlock_t *lock, struct buffer_head *bh)
{
	spin_unlock(lock);
	wait_on_buffer(bh);
	const bool ok = buffer_uptodate(bh);
	brelse(bh);
	spin_lock(lock);
	return ok;
}

/* Waits for the writes still in flight on the list's buffers. */
int osync_buffers_list(spinlock_t *lock, struct list_head *list)
{
	int err = 0;
	spin_lock(lock);
repeat:
	for (struct list_head *p = list->prev; p != list; p = p->prev) {
		struct buffer_head *bh = bh_entry(p);
		if (buffer_locked(bh)) {
			get_bh(bh);
			if (!put_bh_after_io(lock, bh))
				err = -EIO;
			goto repeat;
		}
	}
	spin_unlock(lock);
	return err;
}

} // namespace

extern "C" {

int inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_data.i_private_list); }

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
	struct address_space *mapping = inode->i_mapping;
	struct address_space *buffer_mapping = bh->b_folio->mapping;
	mark_buffer_dirty(bh);
	if (!mapping->i_private_data)
		mapping->i_private_data = buffer_mapping;
	else
		BUG_ON(mapping->i_private_data != buffer_mapping);
	if (!bh->b_assoc_map) {
		spin_lock(&buffer_mapping->i_private_lock);
		list_move_tail(&bh->b_assoc_buffers, &mapping->i_private_list);
		bh->b_assoc_map = mapping;
		spin_unlock(&buffer_mapping->i_private_lock);
	}
}

int fsync_buffers_list(spinlock_t *lock, struct list_head *list)
{
	struct list_head tmp;
	struct blk_plug plug;
	int err = 0, err2;

	INIT_LIST_HEAD(&tmp);
	blk_start_plug(&plug);
	spin_lock(lock);
	while (!list_empty(list)) {
		struct buffer_head *bh = bh_entry(list->next);
		struct address_space *mapping = bh->b_assoc_map;
		__remove_assoc_queue(bh);
		/* Pairs with the barrier of mark_buffer_dirty: a buffer
		 * dirtied now is either seen dirty or still associated. */
		smp_mb();
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->b_assoc_buffers, &tmp);
			bh->b_assoc_map = mapping;
			if (buffer_dirty(bh)) {
				get_bh(bh);
				spin_unlock(lock);
				/* Waits for a write of older contents first. */
				write_dirty_buffer(bh, REQ_SYNC);
				brelse(bh);
				spin_lock(lock);
			}
		}
	}
	spin_unlock(lock);
	blk_finish_plug(&plug);
	spin_lock(lock);

	while (!list_empty(&tmp)) {
		struct buffer_head *bh = bh_entry(tmp.prev);
		get_bh(bh);
		struct address_space *mapping = bh->b_assoc_map;
		__remove_assoc_queue(bh);
		smp_mb();
		/* Dirtied again while it was written: fsync's next turn. */
		if (buffer_dirty(bh)) {
			list_add(&bh->b_assoc_buffers, &mapping->i_private_list);
			bh->b_assoc_map = mapping;
		}
		if (!put_bh_after_io(lock, bh))
			err = -EIO;
	}
	spin_unlock(lock);
	err2 = osync_buffers_list(lock, list);
	return err ? err : err2;
}

int sync_mapping_buffers(struct address_space *mapping)
{
	auto *buffer_mapping = static_cast<struct address_space *>(mapping->i_private_data);
	if (buffer_mapping == nullptr || list_empty(&mapping->i_private_list))
		return 0;
	return fsync_buffers_list(&buffer_mapping->i_private_lock, &mapping->i_private_list);
}

int generic_buffers_fsync_noflush(struct file *file, loff_t start, loff_t end, bool datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err = file_write_and_wait_range(file, start, end);
	if (err)
		return err;
	int ret = sync_mapping_buffers(inode->i_mapping);
	if ((inode->i_state & I_DIRTY_ALL) && !(datasync && !(inode->i_state & I_DIRTY_DATASYNC))) {
		err = sync_inode_metadata(inode, 1);
		if (!ret)
			ret = err;
	}
	err = file_check_and_advance_wb_err(file);
	if (!ret)
		ret = err;
	return ret;
}

int generic_buffers_fsync(struct file *file, loff_t start, loff_t end, bool datasync)
{
	struct inode *inode = file->f_mapping->host;
	int ret = generic_buffers_fsync_noflush(file, start, end, datasync);
	if (!ret)
		ret = blkdev_issue_flush(inode->i_sb->s_bdev);
	return ret;
}

void invalidate_inode_buffers(struct inode *inode)
{
	if (!inode_has_buffers(inode))
		return;
	struct address_space *mapping = &inode->i_data;
	auto *buffer_mapping = static_cast<struct address_space *>(mapping->i_private_data);
	spin_lock(&buffer_mapping->i_private_lock);
	while (!list_empty(&mapping->i_private_list))
		__remove_assoc_queue(bh_entry(mapping->i_private_list.next));
	spin_unlock(&buffer_mapping->i_private_lock);
}

int remove_inode_buffers(struct inode *inode)
{
	int ret = 1;
	if (!inode_has_buffers(inode))
		return ret;
	struct address_space *mapping = &inode->i_data;
	auto *buffer_mapping = static_cast<struct address_space *>(mapping->i_private_data);
	spin_lock(&buffer_mapping->i_private_lock);
	while (!list_empty(&mapping->i_private_list)) {
		struct buffer_head *bh = bh_entry(mapping->i_private_list.next);
		if (buffer_dirty(bh)) {
			ret = 0;
			break;
		}
		__remove_assoc_queue(bh);
	}
	spin_unlock(&buffer_mapping->i_private_lock);
	return ret;
}

} // extern "C"
