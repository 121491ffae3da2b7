/* Inode write-back: the dirty state of inodes, the lists of each
 * write-back context, writing one inode, and the flusher that writes the
 * dirty inodes of a context in the background.
 *
 * An inode is on at most one list of its context: b_dirty (dirty, newest
 * at the head, ordered by dirtied_when), b_io (chosen for the running
 * pass, taken from the tail), b_more_io (to retry after this pass) or
 * b_dirty_time (only its timestamps are dirty). WB_has_dirty_io is set
 * exactly while one of the first three is non-empty.
 *
 * Lock order: a context's list_lock, then the inode's i_lock. I_SYNC says
 * someone is writing the inode; it is set and cleared under i_lock and
 * waiters sleep on its bit. Only root contexts exist: inodes attach to
 * their device's root context. */
#include <korvu/backing-dev.h>
#include <korvu/bug.h>
#include <korvu/fs_super.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/pagemap.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/vmstat.h>
#include <korvu/wait_bit.h>
#include <korvu/writeback.h>

#include "inode_internal.h"

extern "C" {
unsigned int dirtytime_expire_interval = 12 * 60 * 60;
}

/* Bit number of I_SYNC in i_state, for its waiters. */
static constexpr u32 __I_SYNC = 1;

/* One pass of the flusher. */
struct wb_writeback_work {
	long nr_pages;
	struct super_block *sb;
	enum writeback_sync_modes sync_mode;
	unsigned int tagged_writepages : 1;
	unsigned int for_kupdate : 1;
	unsigned int range_cyclic : 1;
	unsigned int for_background : 1;
	unsigned int for_sync : 1;
	unsigned int auto_free : 1;
	enum wb_reason reason;
	struct list_head list;
};

static inline struct inode *wb_inode(struct list_head *head) { return list_entry(head, struct inode, i_io_list); }

static unsigned long centisecs_to_jiffies(unsigned int cs) { return (unsigned long)cs * HZ / 100; }

extern "C" {

bool wb_io_lists_populated(struct bdi_writeback *wb)
{
	if (wb_has_dirty_io(wb))
		return false;
	set_bit(WB_has_dirty_io, &wb->state);
	WARN_ON_ONCE(!wb->avg_write_bandwidth);
	atomic_long_add(wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth);
	return true;
}

void wb_io_lists_depopulated(struct bdi_writeback *wb)
{
	if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io)) {
		clear_bit(WB_has_dirty_io, &wb->state);
		WARN_ON_ONCE(atomic_long_sub_return(wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth) < 0);
	}
}

/* Caller holds wb->list_lock and inode->i_lock. */
bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head)
{
	WARN_ON_ONCE(inode->i_state & I_FREEING);
	list_move(&inode->i_io_list, head);

	/* Inodes dirty only in their timestamps are not dirty I/O yet. */
	if (head != &wb->b_dirty_time)
		return wb_io_lists_populated(wb);
	wb_io_lists_depopulated(wb);
	return false;
}

/* Caller holds wb->list_lock and inode->i_lock. */
void redirty_tail_locked(struct inode *inode, struct bdi_writeback *wb)
{
	inode->i_state &= ~I_SYNC_QUEUED;
	if (inode->i_state & I_FREEING) {
		list_del_init(&inode->i_io_list);
		wb_io_lists_depopulated(wb);
		return;
	}
	/* Keep b_dirty ordered: an inode older than the newest one is
	 * stamped anew, which also delays an inode that could not be
	 * written. */
	if (!list_empty(&wb->b_dirty)) {
		struct inode *tail = wb_inode(wb->b_dirty.next);
		if (time_before(inode->dirtied_when, tail->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	inode_io_list_move_locked(inode, wb, &wb->b_dirty);
}

void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
	spin_lock(&inode->i_lock);
	redirty_tail_locked(inode, wb);
	spin_unlock(&inode->i_lock);
}

void requeue_io(struct inode *inode, struct bdi_writeback *wb) { inode_io_list_move_locked(inode, wb, &wb->b_more_io); }

void inode_cgwb_move_to_attached(struct inode *inode, struct bdi_writeback *wb)
{
	WARN_ON_ONCE(inode->i_state & I_FREEING);
	inode->i_state &= ~I_SYNC_QUEUED;
	if (wb != &wb->bdi->wb)
		list_move(&inode->i_io_list, &wb->b_attached);
	else
		list_del_init(&inode->i_io_list);
	wb_io_lists_depopulated(wb);
}

/* Called with i_lock held; returns with the context's list_lock held and
 * i_lock released. The context can change while neither lock is held,
 * hence the re-check. */
struct bdi_writeback *locked_inode_to_wb_and_lock_list(struct inode *inode)
{
	for (;;) {
		struct bdi_writeback *wb = inode_to_wb(inode);

		wb_get(wb);
		spin_unlock(&inode->i_lock);
		spin_lock(&wb->list_lock);
		if (likely(wb == inode->i_wb)) {
			wb_put(wb);
			return wb;
		}
		spin_unlock(&wb->list_lock);
		wb_put(wb);
		cpu_relax();
		spin_lock(&inode->i_lock);
	}
}

struct bdi_writeback *inode_to_wb_and_lock_list(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	return locked_inode_to_wb_and_lock_list(inode);
}

void inode_io_list_del(struct inode *inode)
{
	if (!inode->i_wb)
		return;
	struct bdi_writeback *wb = inode_to_wb_and_lock_list(inode);

	spin_lock(&inode->i_lock);
	inode->i_state &= ~I_SYNC_QUEUED;
	list_del_init(&inode->i_io_list);
	wb_io_lists_depopulated(wb);
	spin_unlock(&inode->i_lock);
	spin_unlock(&wb->list_lock);
}

void __inode_attach_wb(struct inode *inode, struct folio *folio)
{
	struct bdi_writeback *wb = &inode_to_bdi(inode)->wb;

	/* Whoever publishes first wins; the root context is not counted. */
	cmpxchg(&inode->i_wb, (struct bdi_writeback *)nullptr, wb);
}

void inode_detach_wb(struct inode *inode) { inode->i_wb = nullptr; }

void wbc_attach_and_unlock_inode(struct writeback_control *wbc, struct inode *inode)
{
	wbc->wb = inode_to_wb(inode);
	wbc->inode = inode;
	wbc->wb_id = 0;
	wbc->wb_lcand_id = 0;
	wbc->wb_tcand_id = 0;
	wbc->wb_bytes = 0;
	wbc->wb_lcand_bytes = 0;
	wbc->wb_tcand_bytes = 0;
	spin_unlock(&inode->i_lock);
}

void wbc_detach_inode(struct writeback_control *wbc)
{
	wbc->wb = nullptr;
	wbc->inode = nullptr;
}

void sb_mark_inode_writeback(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned long flags;

	if (list_empty(&inode->i_wb_list)) {
		spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
		if (list_empty(&inode->i_wb_list))
			list_add_tail(&inode->i_wb_list, &sb->s_inodes_wb);
		spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
	}
}

void sb_clear_inode_writeback(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned long flags;

	if (!list_empty(&inode->i_wb_list)) {
		spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
		if (!list_empty(&inode->i_wb_list))
			list_del_init(&inode->i_wb_list);
		spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
	}
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	int dirtytime = 0;

	if (flags & I_DIRTY_INODE) {
		/* A timestamp update rides on this dirtying. */
		if (inode->i_state & I_DIRTY_TIME) {
			spin_lock(&inode->i_lock);
			if (inode->i_state & I_DIRTY_TIME) {
				inode->i_state &= ~I_DIRTY_TIME;
				flags |= I_DIRTY_TIME;
			}
			spin_unlock(&inode->i_lock);
		}
		if (sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags & (I_DIRTY_INODE | I_DIRTY_TIME));
		flags &= ~I_DIRTY_TIME;
	} else {
		WARN_ON_ONCE((flags & I_DIRTY_TIME) && (flags & ~I_DIRTY_TIME));
		if (flags & I_DIRTY_TIME) {
			flags = I_DIRTY_TIME;
			dirtytime = 1;
		}
	}

	/* Pairs with the barrier in __writeback_single_inode: either this
	 * sees the bits a running write-back cleared, or it sees ours. */
	smp_mb();

	if ((inode->i_state & flags) == (u32)flags)
		return;

	spin_lock(&inode->i_lock);
	if ((inode->i_state & flags) != (u32)flags) {
		const int was_dirty = inode->i_state & I_DIRTY;

		if (!inode->i_wb)
			__inode_attach_wb(inode, nullptr);
		inode->i_state |= flags;

		/* An inode already dirty keeps its place on its list. */
		if (was_dirty)
			goto out_unlock;

		struct bdi_writeback *wb = locked_inode_to_wb_and_lock_list(inode);
		spin_lock(&inode->i_lock);

		/* The flusher files inodes it is working on; unhashed inodes
		 * other than block-device ones are written by their owners;
		 * an inode being freed belongs to the freeing path. */
		if ((inode->i_state & I_SYNC_QUEUED) || (inode_unhashed(inode) && !S_ISBLK(inode->i_mode)) ||
		    (inode->i_state & I_FREEING)) {
			spin_unlock(&wb->list_lock);
			goto out_unlock;
		}

		inode->dirtied_when = jiffies;
		if (dirtytime)
			inode->dirtied_time_when = jiffies;

		struct list_head *dirty_list = (inode->i_state & I_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time;
		bool wakeup_bdi = inode_io_list_move_locked(inode, wb, dirty_list);

		/* The first dirty inode of an idle context arms its flusher. */
		if (wakeup_bdi && (wb->bdi->capabilities & BDI_CAP_WRITEBACK))
			wb_wakeup_delayed(wb);
		spin_unlock(&wb->list_lock);
	}
out_unlock:
	spin_unlock(&inode->i_lock);
}

/* I_SYNC waits. */

static void inode_sync_complete(struct inode *inode)
{
	inode->i_state &= ~I_SYNC;
	inode_add_lru(inode);
	/* Waiters re-test under i_lock, which orders them with this. */
	smp_mb();
	struct wait_bit_queue_entry wqe;
	wake_up_bit(&inode->i_state, __I_SYNC);
	(void)wqe;
}

void inode_wait_for_writeback(struct inode *inode)
{
	struct wait_bit_queue_entry wqe;
	struct wait_queue_head *wq_head;

	if (!(inode->i_state & I_SYNC))
		return;
	wq_head = inode_bit_waitqueue(&wqe, inode, __I_SYNC);
	for (;;) {
		prepare_to_wait_event(wq_head, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!(inode->i_state & I_SYNC))
			break;
		spin_unlock(&inode->i_lock);
		schedule();
		spin_lock(&inode->i_lock);
	}
	finish_wait(wq_head, &wqe.wq_entry);
}

void inode_sleep_on_writeback(struct inode *inode)
{
	struct wait_bit_queue_entry wqe;
	struct wait_queue_head *wq_head = inode_bit_waitqueue(&wqe, inode, __I_SYNC);
	bool sleep;

	prepare_to_wait_event(wq_head, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
	sleep = inode->i_state & I_SYNC;
	spin_unlock(&inode->i_lock);
	if (sleep)
		schedule();
	finish_wait(wq_head, &wqe.wq_entry);
}

/* Writing one inode. */

static int write_inode(struct inode *inode, struct writeback_control *wbc)
{
	if (inode->i_sb->s_op->write_inode && !is_bad_inode(inode))
		return inode->i_sb->s_op->write_inode(inode, wbc);
	return 0;
}

/* Caller has set I_SYNC. */
int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	unsigned int dirty;
	int ret;

	WARN_ON(!(inode->i_state & I_SYNC));

	ret = do_writepages(mapping, wbc);

	/* A data-integrity write of the inode itself waits for its data
	 * first; sync(2) waits for the data on its own. */
	if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
		int err = filemap_fdatawait(mapping);
		if (ret == 0)
			ret = err;
	}

	/* Expired or integrity-written timestamps become metadata dirt. */
	if ((inode->i_state & I_DIRTY_TIME) &&
	    (wbc->sync_mode == WB_SYNC_ALL ||
	     time_after(jiffies, inode->dirtied_time_when + (unsigned long)dirtytime_expire_interval * HZ)))
		mark_inode_dirty_sync(inode);

	/* Taken after writepages, which may dirty the inode again. */
	spin_lock(&inode->i_lock);
	dirty = inode->i_state & I_DIRTY;
	inode->i_state &= ~dirty;

	/* Pairs with __mark_inode_dirty: a dirtying after the clear above
	 * either sees it or is seen by the tag test below. */
	smp_mb();

	if (mapping_tagged(mapping, PAGECACHE_MARK_DIRTY))
		inode->i_state |= I_DIRTY_PAGES;
	else if (unlikely(inode->i_state & I_PINNING_NETFS_WB)) {
		if (!(inode->i_state & I_DIRTY_PAGES)) {
			inode->i_state &= ~I_PINNING_NETFS_WB;
			wbc->unpinned_netfs_wb = true;
			dirty |= I_PINNING_NETFS_WB;
		}
	}
	spin_unlock(&inode->i_lock);

	if (dirty & ~I_DIRTY_PAGES) {
		int err = write_inode(inode, wbc);
		if (ret == 0)
			ret = err;
	}
	wbc->unpinned_netfs_wb = false;
	return ret;
}

int writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct bdi_writeback *wb;
	int ret = 0;

	spin_lock(&inode->i_lock);
	if (!atomic_read(&inode->i_count))
		WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
	else
		WARN_ON(inode->i_state & I_WILL_FREE);

	if (inode->i_state & I_SYNC) {
		/* The running write-back is enough for a best-effort call. */
		if (wbc->sync_mode != WB_SYNC_ALL)
			goto out;
		inode_wait_for_writeback(inode);
	}
	WARN_ON(inode->i_state & I_SYNC);

	/* An integrity call still waits for data an earlier pass started. */
	if (!(inode->i_state & I_DIRTY_ALL) &&
	    (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_MARK_WRITEBACK)))
		goto out;
	inode->i_state |= I_SYNC;
	wbc_attach_and_unlock_inode(wbc, inode);

	ret = __writeback_single_inode(inode, wbc);

	wbc_detach_inode(wbc);

	if (!inode->i_wb) {
		spin_lock(&inode->i_lock);
		goto done;
	}
	wb = inode_to_wb_and_lock_list(inode);
	spin_lock(&inode->i_lock);
	/* The freeing path owns the list link of an inode being freed. */
	if (!(inode->i_state & I_FREEING)) {
		if (!(inode->i_state & I_DIRTY_ALL))
			inode_cgwb_move_to_attached(inode, wb);
		else if (!(inode->i_state & I_SYNC_QUEUED)) {
			if (inode->i_state & I_DIRTY)
				redirty_tail_locked(inode, wb);
			else if (inode->i_state & I_DIRTY_TIME) {
				inode->dirtied_when = jiffies;
				inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
			}
		}
	}
	spin_unlock(&wb->list_lock);
done:
	inode_sync_complete(inode);
out:
	spin_unlock(&inode->i_lock);
	return ret;
}

int write_inode_now(struct inode *inode, int sync)
{
	struct writeback_control wbc = {
		.nr_to_write = LONG_MAX,
		.range_start = 0,
		.range_end = LLONG_MAX,
		.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE,
	};

	/* A device without write-back gets its metadata written only. */
	if (!mapping_can_writeback(inode->i_mapping))
		wbc.nr_to_write = 0;
	might_sleep();
	return writeback_single_inode(inode, &wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
	struct writeback_control wbc = {
		.nr_to_write = 0,
		.range_start = 0,
		.range_end = 0,
		.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE,
	};
	return writeback_single_inode(inode, &wbc);
}

/* The flusher. */

void wb_wakeup(struct bdi_writeback *wb)
{
	spin_lock_irq(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock_irq(&wb->work_lock);
}

void wb_wakeup_delayed(struct bdi_writeback *wb)
{
	unsigned long timeout = centisecs_to_jiffies(dirty_writeback_interval);

	spin_lock_irq(&wb->work_lock);
	/* An armed timer is left where it is. */
	if (test_bit(WB_registered, &wb->state))
		queue_delayed_work(bdi_wq, &wb->dwork, timeout);
	spin_unlock_irq(&wb->work_lock);
}

void wb_start_writeback(struct bdi_writeback *wb, enum wb_reason reason)
{
	if (!wb_has_dirty_io(wb))
		return;
	if (test_bit(WB_start_all, &wb->state) || test_and_set_bit(WB_start_all, &wb->state))
		return;
	wb->start_all_reason = reason;
	wb_wakeup(wb);
}

void wb_start_background_writeback(struct bdi_writeback *wb) { wb_wakeup(wb); }

void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason)
{
	struct bdi_writeback *wb;

	if (!atomic_long_read(&bdi->tot_write_bandwidth))
		return;
	rcu_read_lock();
	list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
		wb_start_writeback(wb, reason);
	rcu_read_unlock();
}

void wakeup_flusher_threads(enum wb_reason reason)
{
	struct backing_dev_info *bdi;

	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		wakeup_flusher_threads_bdi(bdi, reason);
	rcu_read_unlock();
}

} // extern "C"

/* Moves the inodes of b_dirty (and the expired ones of b_dirty_time)
 * dirtied before dirtied_before to b_io, oldest at the tail; b_more_io
 * goes first. Caller holds list_lock. */
static int queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work, unsigned long dirtied_before)
{
	int moved = 0;

	list_splice_init(&wb->b_more_io, &wb->b_io);
	while (!list_empty(&wb->b_dirty)) {
		struct inode *inode = wb_inode(wb->b_dirty.prev);
		if (time_after(inode->dirtied_when, dirtied_before))
			break;
		spin_lock(&inode->i_lock);
		inode->i_state |= I_SYNC_QUEUED;
		list_move(&inode->i_io_list, &wb->b_io);
		spin_unlock(&inode->i_lock);
		moved++;
	}
	unsigned long time_expire = jiffies - (unsigned long)dirtytime_expire_interval * HZ;
	while (!list_empty(&wb->b_dirty_time)) {
		struct inode *inode = wb_inode(wb->b_dirty_time.prev);
		if (time_after(inode->dirtied_when, time_expire) && !work->for_sync)
			break;
		spin_lock(&inode->i_lock);
		inode->i_state |= I_SYNC_QUEUED;
		list_move(&inode->i_io_list, &wb->b_io);
		spin_unlock(&inode->i_lock);
		moved++;
	}
	if (!list_empty(&wb->b_io))
		wb_io_lists_populated(wb);
	wb_io_lists_depopulated(wb);
	return moved;
}

/* Writes the inodes of b_io from the tail; returns the pages written.
 * Caller holds list_lock, which is dropped around each inode. */
static long writeback_inodes(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	long wrote = 0;

	while (!list_empty(&wb->b_io) && work->nr_pages > 0) {
		struct inode *inode = wb_inode(wb->b_io.prev);

		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			redirty_tail_locked(inode, wb);
			spin_unlock(&inode->i_lock);
			continue;
		}
		if (inode->i_state & I_SYNC) {
			/* Someone else is writing it: retry after this pass. */
			requeue_io(inode, wb);
			spin_unlock(&inode->i_lock);
			continue;
		}
		/* i_lock is held and the inode is not being freed. */
		atomic_inc(&inode->i_count);
		inode->i_state |= I_SYNC;
		struct writeback_control wbc = {
			.nr_to_write = work->nr_pages,
			.sync_mode = work->sync_mode,
			.for_kupdate = work->for_kupdate,
			.for_background = work->for_background,
			.tagged_writepages = work->tagged_writepages,
			.range_cyclic = work->range_cyclic,
			.for_sync = work->for_sync,
		};
		if (!wbc.range_cyclic)
			wbc.range_end = LLONG_MAX;
		wbc_attach_and_unlock_inode(&wbc, inode);
		spin_unlock(&wb->list_lock);

		long before = wbc.nr_to_write;
		__writeback_single_inode(inode, &wbc);
		wbc_detach_inode(&wbc);
		long written = before - wbc.nr_to_write;
		work->nr_pages -= written;
		wrote += written;

		spin_lock(&wb->list_lock);
		spin_lock(&inode->i_lock);
		inode->i_state &= ~I_SYNC_QUEUED;
		if (!(inode->i_state & I_FREEING)) {
			if (!(inode->i_state & I_DIRTY_ALL))
				inode_cgwb_move_to_attached(inode, wb);
			else if (inode->i_state & I_DIRTY)
				redirty_tail_locked(inode, wb);
			else
				inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
		}
		inode_sync_complete(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		iput(inode);
		cond_resched();
		spin_lock(&wb->list_lock);
	}
	return wrote;
}

static long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	long nr_pages = work->nr_pages;
	unsigned long dirtied_before = jiffies;

	while (work->nr_pages > 0) {
		if (work->for_background && !wb_over_bg_thresh(wb))
			break;
		spin_lock(&wb->list_lock);
		if (list_empty(&wb->b_io)) {
			if (work->for_kupdate)
				dirtied_before = jiffies - centisecs_to_jiffies(dirty_expire_interval);
			else if (work->for_background)
				dirtied_before = jiffies;
			queue_io(wb, work, dirtied_before);
		}
		long progress = writeback_inodes(wb, work);
		bool more = !list_empty(&wb->b_io);
		spin_unlock(&wb->list_lock);
		/* Stop when a pass wrote nothing and nothing is left queued:
		 * what remains is busy or not yet old enough. */
		if (!progress && !more)
			break;
	}
	return nr_pages - work->nr_pages;
}

static long get_nr_dirty_pages(void) { return global_node_page_state(NR_FILE_DIRTY) + get_nr_dirty_inodes(); }

/* What a flusher pass of its own is for. */
enum class WbPass { all, periodic, background };

/* One best-effort, cyclic pass of the given kind. */
static long wb_pass(struct bdi_writeback *wb, long nr_pages, WbPass kind, enum wb_reason reason)
{
	struct wb_writeback_work work = {
		.nr_pages = nr_pages,
		.sync_mode = WB_SYNC_NONE,
		.for_kupdate = kind == WbPass::periodic,
		.range_cyclic = 1,
		.for_background = kind == WbPass::background,
		.reason = reason,
	};
	return wb_writeback(wb, &work);
}

static long wb_do_writeback(struct bdi_writeback *wb)
{
	long wrote = 0;

	set_bit(WB_writeback_running, &wb->state);

	/* A request to write everything. */
	if (test_bit(WB_start_all, &wb->state)) {
		long nr_pages = get_nr_dirty_pages();
		if (nr_pages)
			wrote += wb_pass(wb, nr_pages, WbPass::all, wb->start_all_reason);
		clear_bit(WB_start_all, &wb->state);
	}

	/* Periodic write-back of inodes dirtied long ago. */
	unsigned long interval = centisecs_to_jiffies(dirty_writeback_interval);
	if (dirty_writeback_interval && (long)(jiffies - (wb->last_old_flush + interval)) >= 0) {
		wb->last_old_flush = jiffies;
		long nr_pages = get_nr_dirty_pages();
		if (nr_pages)
			wrote += wb_pass(wb, nr_pages, WbPass::periodic, WB_REASON_PERIODIC);
	}

	if (wb_over_bg_thresh(wb))
		wrote += wb_pass(wb, LONG_MAX, WbPass::background, WB_REASON_BACKGROUND);

	clear_bit(WB_writeback_running, &wb->state);
	return wrote;
}

extern "C" void wb_workfn(struct work_struct *work)
{
	auto *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);

	wb_do_writeback(wb);

	if (!list_empty(&wb->work_list))
		wb_wakeup(wb);
	else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
		wb_wakeup_delayed(wb);
}
