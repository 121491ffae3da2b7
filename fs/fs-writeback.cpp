/* Inode write-back: the dirty state of inodes, the lists of each
 * write-back context, writing one inode, and the flusher that writes the
 * dirty inodes of a context: explicit work items queued by file systems
 * and sync (run first, oldest first), a pending request to write
 * everything, then periodic and background passes of its own.
 *
 * An inode is on at most one list of its context: b_dirty (dirty, newest
 * at the head, ordered by dirtied_when), b_io (chosen for the running
 * pass, taken from the tail), b_more_io (to retry after this pass) or
 * b_dirty_time (only its timestamps are dirty). WB_has_dirty_io is set
 * exactly while one of the first three is non-empty.
 *
 * Lock order: a context's list_lock, then the inode's i_lock. I_SYNC says
 * someone is writing the inode; it is set and cleared under i_lock and
 * waiters sleep on its bit. work_lock (interrupts off) guards a
 * context's work_list. Only root contexts exist: inodes attach to their
 * device's root context. A work item's writing runs inside one block plug,
 * so the requests of its pages go down together. */
#include <korvu/backing-dev.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/memcontrol.h>
#include <korvu/pagemap.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>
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
	struct wb_completion *done;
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

/* Until group write-back contexts: no group has a context of its
 * own (wb_get_create) and no inode is switched, so every inode writes
 * through its device's root context, whose group is the root; no
 * write-out has a foreign owner to vote for, and its bytes all count for
 * the attached context. */
void wbc_account_cgroup_owner(struct writeback_control *wbc, struct folio *folio, size_t bytes)
{
	if (!wbc->wb || wbc->no_cgroup_owner)
		return;
	wbc->wb_bytes += bytes;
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
	 * sees the bits a running write-back cleared, or the write-back sees
	 * the bits set here. */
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
	/* The queue and key inode_bit_waitqueue gave the waiters. */
	wake_up_var((char *)&inode->i_state + __I_SYNC);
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

/* Inodes dirtied after t are not yet due. */
static bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
	return time_after(inode->dirtied_when, t);
}

/* Moves the inodes of delaying dirtied at or before dirtied_before to
 * dispatch, oldest served first and grouped by file system so that each
 * file system is pinned once per group. Caller holds list_lock. */
static int move_expired_inodes(struct list_head *delaying, struct list_head *dispatch, unsigned long dirtied_before)
{
	LIST_HEAD(tmp);
	struct super_block *sb = nullptr;
	bool do_sb_sort = false;
	int moved = 0;

	while (!list_empty(delaying)) {
		struct inode *inode = wb_inode(delaying->prev);

		if (inode_dirtied_after(inode, dirtied_before))
			break;
		spin_lock(&inode->i_lock);
		list_move(&inode->i_io_list, &tmp);
		moved++;
		inode->i_state |= I_SYNC_QUEUED;
		spin_unlock(&inode->i_lock);
		if (sb && sb != inode->i_sb)
			do_sb_sort = true;
		sb = inode->i_sb;
	}

	if (!do_sb_sort) {
		list_splice(&tmp, dispatch);
		return moved;
	}
	while (!list_empty(&tmp)) {
		struct list_head *pos, *node;

		sb = wb_inode(tmp.prev)->i_sb;
		for (pos = tmp.prev, node = pos->prev; pos != &tmp; pos = node, node = pos->prev) {
			struct inode *inode = wb_inode(pos);
			if (inode->i_sb == sb)
				list_move(&inode->i_io_list, dispatch);
		}
	}
	return moved;
}

/* Refills b_io: what the last pass left over first, then the expired
 * inodes of b_dirty and of b_dirty_time. Caller holds list_lock. */
static void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work, unsigned long dirtied_before)
{
	unsigned long time_expire = dirtied_before;
	int moved;

	list_splice_init(&wb->b_more_io, &wb->b_io);
	moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, dirtied_before);
	/* Timestamps wait for their own interval, except for sync. */
	if (!work->for_sync)
		time_expire = jiffies - (unsigned long)dirtytime_expire_interval * HZ;
	moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, time_expire);
	if (moved)
		wb_io_lists_populated(wb);
}

/* Pages to write from one inode: all of it for integrity and tagged
 * passes, else about half a second of the device, at least 4 MiB. */
static long writeback_chunk_size(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	constexpr long MIN_WRITEBACK_PAGES = 1024;
	long pages;

	if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
		return LONG_MAX;
	pages = (long)min(wb->avg_write_bandwidth / 2, global_wb_domain.dirty_limit / 8);
	pages = min(pages, work->nr_pages);
	return round_down(pages + MIN_WRITEBACK_PAGES, MIN_WRITEBACK_PAGES);
}

/* Files an inode after its write-out. Caller holds list_lock and i_lock. */
static void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc,
			  unsigned long dirtied_before)
{
	if (inode->i_state & I_FREEING)
		return;

	/* The same integrity pass must not take it a second time. */
	if ((inode->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
		inode->dirtied_when = jiffies;

	if (wbc->pages_skipped) {
		/* Something blocked it: retry later, not in this pass. */
		if (inode->i_state & I_DIRTY_ALL)
			redirty_tail_locked(inode, wb);
		else
			inode_cgwb_move_to_attached(inode, wb);
		return;
	}

	if (mapping_tagged(inode->i_mapping, PAGECACHE_MARK_DIRTY)) {
		/* A used-up chunk gets another turn; anything else waits. */
		if (wbc->nr_to_write <= 0 && !inode_dirtied_after(inode, dirtied_before))
			requeue_io(inode, wb);
		else
			redirty_tail_locked(inode, wb);
	} else if (inode->i_state & I_DIRTY) {
		redirty_tail_locked(inode, wb);
	} else if (inode->i_state & I_DIRTY_TIME) {
		inode->dirtied_when = jiffies;
		inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
		inode->i_state &= ~I_SYNC_QUEUED;
	} else {
		inode_cgwb_move_to_attached(inode, wb);
	}
}

/* A walk returns to the work loop this often once it made progress. */
static bool walk_time_up(unsigned long start_time) { return time_after(jiffies, start_time + HZ / 10UL); }

extern "C" {

long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	struct writeback_control wbc = {
		.range_start = 0,
		.range_end = LLONG_MAX,
		.sync_mode = work->sync_mode,
		.for_kupdate = work->for_kupdate,
		.for_background = work->for_background,
		.tagged_writepages = work->tagged_writepages,
		.range_cyclic = work->range_cyclic,
		.for_sync = work->for_sync,
	};
	unsigned long start_time = jiffies;
	unsigned long dirtied_before = jiffies;
	long total_wrote = 0;

	if (work->for_kupdate)
		dirtied_before = jiffies - centisecs_to_jiffies(dirty_expire_interval);

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct bdi_writeback *tmp_wb;
		long write_chunk, wrote;

		if (inode->i_sb != sb) {
			/* An item for one file system leaves the others be. */
			if (work->sb) {
				redirty_tail(inode, wb);
				continue;
			}
			break;
		}

		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			redirty_tail_locked(inode, wb);
			spin_unlock(&inode->i_lock);
			continue;
		}
		if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
			/* Someone else is writing it: retry after this scan. */
			requeue_io(inode, wb);
			spin_unlock(&inode->i_lock);
			continue;
		}
		spin_unlock(&wb->list_lock);

		if (inode->i_state & I_SYNC) {
			/* An integrity pass waits; the inode may be gone after. */
			inode_sleep_on_writeback(inode);
			spin_lock(&wb->list_lock);
			continue;
		}
		/* I_SYNC pins the inode: eviction waits for it. */
		inode->i_state |= I_SYNC;
		wbc_attach_and_unlock_inode(&wbc, inode);

		write_chunk = writeback_chunk_size(wb, work);
		wbc.nr_to_write = write_chunk;
		wbc.pages_skipped = 0;
		__writeback_single_inode(inode, &wbc);
		wbc_detach_inode(&wbc);
		work->nr_pages -= write_chunk - wbc.nr_to_write;
		wrote = write_chunk - wbc.nr_to_write - wbc.pages_skipped;
		total_wrote += wrote > 0 ? wrote : 0;

		cond_resched();

		tmp_wb = inode_to_wb_and_lock_list(inode);
		spin_lock(&inode->i_lock);
		if (!(inode->i_state & I_DIRTY_ALL))
			total_wrote++;
		requeue_inode(inode, tmp_wb, &wbc, dirtied_before);
		inode_sync_complete(inode);
		spin_unlock(&inode->i_lock);
		if (unlikely(tmp_wb != wb)) {
			spin_unlock(&tmp_wb->list_lock);
			spin_lock(&wb->list_lock);
		}

		if (total_wrote && (walk_time_up(start_time) || work->nr_pages <= 0))
			break;
	}
	return total_wrote;
}

long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct super_block *sb = inode->i_sb;

		/* A file system going away or not yet up is left alone. */
		if (!super_trylock_shared(sb)) {
			redirty_tail(inode, wb);
			continue;
		}
		wrote += writeback_sb_inodes(sb, wb, work);
		up_read(&sb->s_umount);

		if (wrote && (walk_time_up(start_time) || work->nr_pages <= 0))
			break;
	}
	return wrote;
}

} // extern "C"

/* Counts down the item's completion; frees a heap item. The wait queue
 * is read first: the completion lives on its issuer's stack and may be
 * gone once the count reaches 0. */
static void finish_writeback_work(struct wb_writeback_work *work)
{
	struct wb_completion *done = work->done;

	if (work->auto_free)
		kfree(work);
	if (done) {
		wait_queue_head_t *waitq = done->waitq;
		if (atomic_dec_and_test(&done->cnt))
			wake_up_all(waitq);
	}
}

static void wb_queue_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	if (work->done)
		atomic_inc(&work->done->cnt);

	spin_lock_irq(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state)) {
		list_add_tail(&work->list, &wb->work_list);
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	} else {
		finish_writeback_work(work);
	}
	spin_unlock_irq(&wb->work_lock);
}

extern "C" void wb_wait_for_completion(struct wb_completion *done)
{
	atomic_dec(&done->cnt); /* the issuer's own count */
	wait_event(*done->waitq, !atomic_read(&done->cnt));
}

/* The context of a group on a device, without making one. Until group
 * write-back contexts: only the root group has one, the device's own. */
static struct bdi_writeback *wb_lookup_of_memcg(struct backing_dev_info *bdi, struct mem_cgroup *memcg)
{
	return mem_cgroup_is_root(memcg) ? &bdi->wb : nullptr;
}

/* Asks the context of one group on one device to write most of the
 * group's dirty pages; may run where sleeping is not allowed. */
extern "C" int cgroup_writeback_by_id(u64 bdi_id, int memcg_id, enum wb_reason reason, struct wb_completion *done)
{
	struct backing_dev_info *bdi = bdi_get_by_id(bdi_id);
	struct mem_cgroup *memcg;
	struct bdi_writeback *wb;
	int ret = -ENOENT;

	if (!bdi)
		return -ENOENT;
	rcu_read_lock();
	memcg = mem_cgroup_from_id((unsigned short)memcg_id);
	if (memcg && !mem_cgroup_tryget(memcg))
		memcg = nullptr;
	rcu_read_unlock();
	if (!memcg)
		goto out_bdi;
	wb = wb_lookup_of_memcg(bdi, memcg);
	if (wb) {
		/* A quarter more than is dirty now, for what is dirtied while
		 * the work waits. */
		unsigned long pages = memcg_page_state(memcg, NR_FILE_DIRTY) * 10 / 8;
		auto *work = static_cast<struct wb_writeback_work *>(kzalloc(sizeof(struct wb_writeback_work), GFP_NOWARN_ATOMIC));

		ret = -ENOMEM;
		if (work) {
			work->nr_pages = (long)pages;
			work->sync_mode = WB_SYNC_NONE;
			work->range_cyclic = 1;
			work->auto_free = 1;
			work->reason = reason;
			work->done = done;
			wb_queue_work(wb, work);
			ret = 0;
		}
	}
	mem_cgroup_put(memcg);
out_bdi:
	bdi_put(bdi);
	return ret;
}

static long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	long nr_pages = work->nr_pages;
	unsigned long dirtied_before = jiffies;
	bool queued = false;
	struct blk_plug plug;

	blk_start_plug(&plug);
	while (work->nr_pages > 0) {
		/* Queued work goes first; the next cycle comes back here. */
		if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
			break;
		if (work->for_background && !wb_over_bg_thresh(wb))
			break;

		spin_lock(&wb->list_lock);
		if (list_empty(&wb->b_io)) {
			if (work->for_kupdate)
				dirtied_before = jiffies - centisecs_to_jiffies(dirty_expire_interval);
			else if (work->for_background)
				dirtied_before = jiffies;
			queue_io(wb, work, dirtied_before);
			queued = true;
		}
		long progress = work->sb ? writeback_sb_inodes(work->sb, wb, work) : __writeback_inodes_wb(wb, work);

		if (progress || !queued) {
			spin_unlock(&wb->list_lock);
			continue;
		}
		if (list_empty(&wb->b_more_io)) {
			spin_unlock(&wb->list_lock);
			break;
		}
		/* Every inode left is being written by someone else: wait for
		 * one of them rather than spin. */
		struct inode *inode = wb_inode(wb->b_more_io.prev);
		spin_lock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		inode_sleep_on_writeback(inode);
	}
	blk_finish_plug(&plug);
	return nr_pages - work->nr_pages;
}

static struct wb_writeback_work *get_next_work_item(struct bdi_writeback *wb)
{
	struct wb_writeback_work *work = nullptr;

	spin_lock_irq(&wb->work_lock);
	if (!list_empty(&wb->work_list)) {
		work = list_entry(wb->work_list.next, struct wb_writeback_work, list);
		list_del_init(&work->list);
	}
	spin_unlock_irq(&wb->work_lock);
	return work;
}

static long get_nr_dirty_pages(void)
{
	long dirty = (long)global_node_page_state(NR_FILE_DIRTY);
	return (dirty > 0 ? dirty : 0) + get_nr_dirty_inodes();
}

/* The share of a device-wide page budget for one of its contexts, in
 * proportion to its write bandwidth. */
static long wb_split_bdi_pages(struct bdi_writeback *wb, long nr_pages)
{
	unsigned long this_bw = wb->avg_write_bandwidth;
	unsigned long tot_bw = (unsigned long)atomic_long_read(&wb->bdi->tot_write_bandwidth);

	if (nr_pages == LONG_MAX)
		return LONG_MAX;
	if (!tot_bw || this_bw >= tot_bw)
		return nr_pages;
	return (long)DIV_ROUND_UP((u64)nr_pages * this_bw, (u64)tot_bw);
}

static long wb_check_start_all(struct bdi_writeback *wb)
{
	long nr_pages;

	if (!test_bit(WB_start_all, &wb->state))
		return 0;
	nr_pages = get_nr_dirty_pages();
	if (nr_pages) {
		struct wb_writeback_work work = {
			.nr_pages = wb_split_bdi_pages(wb, nr_pages),
			.sync_mode = WB_SYNC_NONE,
			.range_cyclic = 1,
			.reason = wb->start_all_reason,
		};
		nr_pages = wb_writeback(wb, &work);
	}
	clear_bit(WB_start_all, &wb->state);
	return nr_pages;
}

static long wb_check_old_data_flush(struct bdi_writeback *wb)
{
	unsigned long expired;
	long nr_pages;

	if (!dirty_writeback_interval)
		return 0;
	expired = wb->last_old_flush + centisecs_to_jiffies(dirty_writeback_interval);
	if (time_before(jiffies, expired))
		return 0;
	wb->last_old_flush = jiffies;
	nr_pages = get_nr_dirty_pages();
	if (nr_pages) {
		struct wb_writeback_work work = {
			.nr_pages = nr_pages,
			.sync_mode = WB_SYNC_NONE,
			.for_kupdate = 1,
			.range_cyclic = 1,
			.reason = WB_REASON_PERIODIC,
		};
		return wb_writeback(wb, &work);
	}
	return 0;
}

static long wb_check_background_flush(struct bdi_writeback *wb)
{
	if (!wb_over_bg_thresh(wb))
		return 0;
	struct wb_writeback_work work = {
		.nr_pages = LONG_MAX,
		.sync_mode = WB_SYNC_NONE,
		.range_cyclic = 1,
		.for_background = 1,
		.reason = WB_REASON_BACKGROUND,
	};
	return wb_writeback(wb, &work);
}

static long wb_do_writeback(struct bdi_writeback *wb)
{
	struct wb_writeback_work *work;
	long wrote = 0;

	set_bit(WB_writeback_running, &wb->state);
	while ((work = get_next_work_item(wb)) != nullptr) {
		wrote += wb_writeback(wb, work);
		finish_writeback_work(work);
	}
	wrote += wb_check_start_all(wb);
	wrote += wb_check_old_data_flush(wb);
	wrote += wb_check_background_flush(wb);
	clear_bit(WB_writeback_running, &wb->state);
	return wrote;
}

extern "C" {

long writeback_inodes_wb(struct bdi_writeback *wb, long nr_pages, enum wb_reason reason)
{
	struct wb_writeback_work work = {
		.nr_pages = nr_pages,
		.sync_mode = WB_SYNC_NONE,
		.range_cyclic = 1,
		.reason = reason,
	};

	spin_lock(&wb->list_lock);
	if (list_empty(&wb->b_io))
		queue_io(wb, &work, jiffies);
	__writeback_inodes_wb(wb, &work);
	spin_unlock(&wb->list_lock);
	return nr_pages - work.nr_pages;
}

void wb_workfn(struct work_struct *work)
{
	auto *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);

	set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));

	if (likely(!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state))) {
		/* Work queued while a cycle ran is served before leaving. */
		do
			wb_do_writeback(wb);
		while (!list_empty(&wb->work_list));
	} else {
		/* Short of workers: a bounded pass, queued items stay for a
		 * normal worker. */
		writeback_inodes_wb(wb, 1024, WB_REASON_FORKER_THREAD);
	}

	if (!list_empty(&wb->work_list))
		wb_wakeup(wb);
	else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
		wb_wakeup_delayed(wb);
}

} // extern "C"

/* Queues a copy of base_work to every context of the device that has
 * something to do. A copy that cannot be allocated is run from the stack,
 * synchronously, and the walk resumes after its context. */
static void bdi_split_work_to_wbs(struct backing_dev_info *bdi, struct wb_writeback_work *base_work,
				  bool skip_if_busy)
{
	struct bdi_writeback *last_wb = nullptr;
	struct list_head *pos = &bdi->wb_list;

	might_sleep();
restart:
	rcu_read_lock();
	for (pos = READ_ONCE(pos->next); pos != &bdi->wb_list; pos = READ_ONCE(pos->next)) {
		struct bdi_writeback *wb = list_entry(pos, struct bdi_writeback, bdi_node);
		struct wb_writeback_work fallback_work;
		struct wb_completion fallback_done = WB_COMPLETION_INIT(bdi);
		struct wb_writeback_work *work;
		long nr_pages;

		if (last_wb) {
			wb_put(last_wb);
			last_wb = nullptr;
		}
		/* Integrity passes also write inodes dirty only in time. */
		if (!wb_has_dirty_io(wb) &&
		    (base_work->sync_mode == WB_SYNC_NONE || list_empty(&wb->b_dirty_time)))
			continue;
		if (skip_if_busy && writeback_in_progress(wb))
			continue;

		nr_pages = wb_split_bdi_pages(wb, base_work->nr_pages);
		work = static_cast<struct wb_writeback_work *>(kmalloc(sizeof(*work), GFP_ATOMIC));
		if (work) {
			*work = *base_work;
			work->nr_pages = nr_pages;
			work->auto_free = 1;
			wb_queue_work(wb, work);
			continue;
		}

		if (!wb_tryget(wb))
			continue;
		work = &fallback_work;
		*work = *base_work;
		work->nr_pages = nr_pages;
		work->auto_free = 0;
		work->done = &fallback_done;
		wb_queue_work(wb, work);
		/* The reference keeps wb on the list to resume from. */
		last_wb = wb;
		rcu_read_unlock();
		wb_wait_for_completion(&fallback_done);
		goto restart;
	}
	rcu_read_unlock();
	if (last_wb)
		wb_put(last_wb);
}

static bool bdi_has_dirty_io(struct backing_dev_info *bdi) { return atomic_long_read(&bdi->tot_write_bandwidth); }

static void __writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason,
				     bool skip_if_busy)
{
	struct backing_dev_info *bdi = sb->s_bdi;
	struct wb_completion done = WB_COMPLETION_INIT(bdi);
	struct wb_writeback_work work = {
		.nr_pages = (long)nr,
		.sb = sb,
		.sync_mode = WB_SYNC_NONE,
		.tagged_writepages = 1,
		.reason = reason,
		.done = &done,
	};

	if (!bdi_has_dirty_io(bdi) || bdi == &noop_backing_dev_info)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	bdi_split_work_to_wbs(bdi, &work, skip_if_busy);
	wb_wait_for_completion(&done);
}

/* Waits for the folios that were under write-back when it started. */
static void wait_sb_inodes(struct super_block *sb)
{
	LIST_HEAD(sync_list);

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	mutex_lock(&sb->s_sync_lock);

	/* Write-back started after this point is not waited for. */
	rcu_read_lock();
	spin_lock_irq(&sb->s_inode_wblist_lock);
	list_splice_init(&sb->s_inodes_wb, &sync_list);

	while (!list_empty(&sync_list)) {
		struct inode *inode = list_first_entry(&sync_list, struct inode, i_wb_list);
		struct address_space *mapping = inode->i_mapping;

		/* Completion unlinks from whichever list the inode is on. */
		list_move_tail(&inode->i_wb_list, &sb->s_inodes_wb);
		if (!mapping_tagged(mapping, PAGECACHE_MARK_WRITEBACK))
			continue;
		spin_unlock_irq(&sb->s_inode_wblist_lock);

		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) {
			spin_unlock(&inode->i_lock);
			spin_lock_irq(&sb->s_inode_wblist_lock);
			continue;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		rcu_read_unlock();

		/* The errors stay for the next fsync to report. */
		filemap_fdatawait_keep_errors(mapping);
		cond_resched();
		iput(inode);

		rcu_read_lock();
		spin_lock_irq(&sb->s_inode_wblist_lock);
	}
	spin_unlock_irq(&sb->s_inode_wblist_lock);
	rcu_read_unlock();
	mutex_unlock(&sb->s_sync_lock);
}

extern "C" {

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	__writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	/* Busy being remounted or unmounted: not now. */
	if (!down_read_trylock(&sb->s_umount))
		return;
	__writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason, true);
	up_read(&sb->s_umount);
}

void sync_inodes_sb(struct super_block *sb)
{
	struct backing_dev_info *bdi = sb->s_bdi;
	struct wb_completion done = WB_COMPLETION_INIT(bdi);
	struct wb_writeback_work work = {
		.nr_pages = LONG_MAX,
		.sb = sb,
		.sync_mode = WB_SYNC_ALL,
		.range_cyclic = 0,
		.for_sync = 1,
		.reason = WB_REASON_SYNC,
		.done = &done,
	};

	/* Not only when dirty: inodes already under write-back and inodes
	 * dirty only in time must still be handled. */
	if (bdi == &noop_backing_dev_info)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	/* No inode may change contexts while the sync is split and run. */
	down_write(&bdi->wb_switch_rwsem);
	bdi_split_work_to_wbs(bdi, &work, false);
	wb_wait_for_completion(&done);
	up_write(&bdi->wb_switch_rwsem);

	wait_sb_inodes(sb);
}

} // extern "C"

/* Dirty-time expiry: inodes dirty only in their timestamps are written
 * once they have been so for dirtytime_expire_interval seconds. This
 * work wakes the flushers that hold such inodes; their next refill takes
 * the expired ones. */
static DECLARE_DELAYED_WORK(dirtytime_work, wakeup_dirtytime_writeback);

extern "C" void wakeup_dirtytime_writeback(struct work_struct *w)
{
	struct backing_dev_info *bdi;
	struct bdi_writeback *wb;

	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
			if (!list_empty(&wb->b_dirty_time))
				wb_wakeup(wb);
	}
	rcu_read_unlock();
	if (dirtytime_expire_interval)
		schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
}

extern "C" int dirtytime_interval_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (ret == 0 && write) {
		if (dirtytime_expire_interval)
			mod_delayed_work(system_wq, &dirtytime_work, 0);
		else
			cancel_delayed_work_sync(&dirtytime_work);
	}
	return ret;
}

extern "C" const struct ctl_table dirtytime_sysctls[] = {
	{
		.procname = "dirtytime_expire_seconds",
		.data = &dirtytime_expire_interval,
		.maxlen = sizeof(dirtytime_expire_interval),
		.mode = 0644,
		.proc_handler = dirtytime_interval_handler,
		.extra1 = SYSCTL_ZERO,
	},
};

extern "C" int start_dirtytime_writeback(void)
{
	if (dirtytime_expire_interval)
		schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
	register_sysctl_sz("vm", dirtytime_sysctls, ARRAY_SIZE(dirtytime_sysctls));
	return 0;
}
device_initcall(start_dirtytime_writeback);
