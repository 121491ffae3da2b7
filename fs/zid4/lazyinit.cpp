/*
 * Lazy initialisation: one kernel thread, "zid4lazyinit", serves one
 * request per writable mount in the background. It first reads ahead
 * the block bitmaps (so the allocator's group records are ready), then
 * zeroes the inode tables of groups not yet flagged zeroed, one group at
 * a time, waiting between two tables a multiple of the time one took, so
 * that the zeroing uses only a share of the device.
 *
 * Lock order: zid4_li_mtx before li_list_mtx. The thread never works on a
 * file system holding li_list_mtx: it holds that file system's s_umount
 * for reading and its write-freeze protection instead, both taken
 * without waiting, so that unmount and freeze are never held up by it.
 */
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/zov2.h>

#include "mballoc.h"
#include "zid4.h"

// Keeps one list of requests and the single thread that works through it. zid4_register_li_request
// links a mount's request, creating the shared state and the thread when there are none. The
// thread calls run_li_request for each entry that is due, and that in turn calls
// zid4_init_inode_table once the request is in its table phase. When the list runs empty the
// thread frees zid4_li_info, nulls both globals and returns, so a later registration starts
// afresh. The globals change only under zid4_li_mtx, the list only under li_list_mtx.
DEFINE_MUTEX(zid4_li_mtx);
struct zid4_lazy_init *zid4_li_info;
struct task_struct *zid4_lazyinit_task;

namespace {

constexpr unsigned long LI_STATE_QUIT = 0x1;
constexpr unsigned long LI_STATE_THREAD = 0x2;
/* Requests start, and skipped ones come back, within 5 s. */
constexpr u32 LI_RANDOM_DELAY = 5 * HZ;

unsigned long random_delay() { return get_random_u32_below(LI_RANDOM_DELAY); }

/* One step of a request; true when the request is done. */
bool run_li_request(struct zid4_li_request *elr)
{
	struct super_block *sb = elr->lr_super;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_group_t ngroups = sbi->s_groups_count;

	// Prefetch steps leave lr_next_sched alone, so a request in this mode stays due and the thread
	// comes back to it without sleeping.
	if (elr->lr_mode == ZID4_LI_MODE_PREFETCH_BBITMAP) {
		zid4_group_t from = elr->lr_next_group;
		zid4_group_t group = zid4_mb_prefetch(sb, from, sbi->s_mb_prefetch, nullptr);
		zid4_mb_prefetch_fini(sb, group, sbi->s_mb_prefetch);
		elr->lr_next_group = group;
		// A cursor that moved forward means more groups may follow; one that did not ends the
		// prefetch pass.
		if (group > from)
			return false;
		// An lr_first_not_zeroed equal to the group count means no table needs zeroing. The mount
		// flags and option are read again here because they may have changed since the request was
		// registered.
		if (elr->lr_first_not_zeroed != ngroups && !(sb->s_flags & SB_RDONLY) &&
		    (sbi->s_mount_opt & ZID4_MOUNT_INIT_INODE_TABLE)) {
			elr->lr_next_group = elr->lr_first_not_zeroed;
			elr->lr_mode = ZID4_LI_MODE_ITABLE;
			return false;
		}
		return true;
	}

	zid4_group_t group = elr->lr_next_group;
	for (; group < ngroups; group++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, group, nullptr);
		if (!gdp)
			return true;
		if (!(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED)))
			break;
	}
	// The cursor may already stand past the last group: after the last table one more step runs,
	// finds nothing and ends the request.
	if (group >= ngroups)
		return true;
	unsigned long start = jiffies;
	// While lr_timeout is still 0 the table is written with a flush, so the time measured includes
	// that flush.
	int ret = zid4_init_inode_table(sb, group, elr->lr_timeout ? 0 : 1);
	// Sets the pace once: a table that took 20 jiffies with a multiplier of 10 gives a wait of
	// 200. If it took less than a jiffy the result stays 0, and the next table is measured again.
	if (elr->lr_timeout == 0)
		elr->lr_timeout = (jiffies - start) * sbi->s_li_wait_mult;
	elr->lr_next_sched = jiffies + elr->lr_timeout;
	elr->lr_next_group = group + 1;
	// An error ends the whole request; the groups after this one keep their flags clear and are
	// left to a later request.
	return ret != 0;
}

// The caller holds li_list_mtx. Clearing s_li_request lets the mount register again, as
// registration takes a non-null pointer for a live request.
void remove_li_request(struct zid4_li_request *elr)
{
	list_del(&elr->lr_request);
	ZID4_SB(elr->lr_super)->s_li_request = nullptr;
	kfree(elr);
}

} // namespace

// Needs a non-null zid4_li_info and must be called without li_list_mtx, which it takes itself.
void zid4_clear_request_list(void)
{
	Guard<struct mutex> g(&zid4_li_info->li_list_mtx);
	struct zid4_li_request *elr, *next;
	list_for_each_entry_safe(elr, next, &zid4_li_info->li_request_list, lr_request)
		remove_li_request(elr);
}

int zid4_lazyinit_thread(void *arg)
{
	auto *eli = (struct zid4_lazy_init *)arg;
	set_freezable();
	for (;;) {
		unsigned long next_wakeup = MAX_JIFFY_OFFSET;
		mutex_lock(&eli->li_list_mtx);
		if (list_empty(&eli->li_request_list)) {
			mutex_unlock(&eli->li_list_mtx);
			goto exit_thread;
		}
		{
			struct zid4_li_request *elr, *n;
			list_for_each_entry_safe(elr, n, &eli->li_request_list, lr_request)
			{
				if (time_before(jiffies, elr->lr_next_sched)) {
					if (time_before(elr->lr_next_sched, next_wakeup))
						next_wakeup = elr->lr_next_sched;
					continue;
				}
				struct super_block *sb = elr->lr_super;
				bool taken = down_read_trylock(&sb->s_umount);
				if (taken && !sb_start_write_trylock(sb)) {
					up_read(&sb->s_umount);
					taken = false;
				}
				if (!taken) {
					/* Being unmounted or frozen: come back later. */
					elr->lr_next_sched = jiffies + random_delay();
					if (time_before(elr->lr_next_sched, next_wakeup))
						next_wakeup = elr->lr_next_sched;
					continue;
				}
				// The list lock is dropped for the slow device work so that other mounts can
				// register meanwhile; s_umount stays held until the lock is back.
				mutex_unlock(&eli->li_list_mtx);
				bool done = run_li_request(elr);
				sb_end_write(sb);
				mutex_lock(&eli->li_list_mtx);
				up_read(&sb->s_umount);
				if (done) {
					remove_li_request(elr);
					continue;
				}
				if (time_before(elr->lr_next_sched, next_wakeup))
					next_wakeup = elr->lr_next_sched;
			}
		}
		mutex_unlock(&eli->li_list_mtx);
		try_to_freeze();

		// MAX_JIFFY_OFFSET left over means no request gave a wake-up time, for example because the
		// last one finished; the next turn then finds the list empty and exits. A time already
		// reached means work is due now.
		if (next_wakeup == MAX_JIFFY_OFFSET || time_before_eq(next_wakeup, jiffies))
			continue;
		schedule_timeout_interruptible((long)(next_wakeup - jiffies));
		// kthread_stop wakes the sleep above. The list must be emptied first, or the exit path
		// would find requests and go back to work.
		if (kthread_should_stop()) {
			zid4_clear_request_list();
			goto exit_thread;
		}
		continue;

	exit_thread:
		// The list lock had to be released before taking this one, so the list is checked again.
		// Registration holds zid4_li_mtx throughout, so nothing can be added between this check
		// and the clearing of the globals.
		mutex_lock(&zid4_li_mtx);
		mutex_lock(&eli->li_list_mtx);
		if (!list_empty(&eli->li_request_list)) {
			/* A request came in while the list looked empty. */
			mutex_unlock(&eli->li_list_mtx);
			mutex_unlock(&zid4_li_mtx);
			continue;
		}
		mutex_unlock(&eli->li_list_mtx);
		kfree(zid4_li_info);
		zid4_li_info = nullptr;
		zid4_lazyinit_task = nullptr;
		mutex_unlock(&zid4_li_mtx);
		return 0;
	}
}

int zid4_register_li_request(struct super_block *sb, zid4_group_t first_not_zeroed)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	Guard<struct mutex> g(&zid4_li_mtx);

	if (sbi->s_li_request) {
		/* Measure the pace again. */
		sbi->s_li_request->lr_timeout = 0;
		return 0;
	}
	// No request is made when neither phase would have work: prefetching is turned off, and either
	// all tables are zeroed or zeroing is not wanted.
	if ((sb->s_flags & SB_RDONLY) ||
	    ((sbi->s_mount_opt & ZID4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS) &&
	     (first_not_zeroed == sbi->s_groups_count || !(sbi->s_mount_opt & ZID4_MOUNT_INIT_INODE_TABLE))))
		return 0;

	auto *elr = (struct zid4_li_request *)kzalloc(sizeof(struct zid4_li_request), GFP_KERNEL);
	if (!elr)
		return -ENOMEM;
	elr->lr_super = sb;
	elr->lr_first_not_zeroed = first_not_zeroed;
	// Without prefetching the request starts in the table phase, at the first group not yet
	// zeroed.
	if (sbi->s_mount_opt & ZID4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS) {
		elr->lr_mode = ZID4_LI_MODE_ITABLE;
		elr->lr_next_group = first_not_zeroed;
	} else {
		elr->lr_mode = ZID4_LI_MODE_PREFETCH_BBITMAP;
		elr->lr_next_group = 0;
	}
	elr->lr_next_sched = jiffies + random_delay();

	if (!zid4_li_info) {
		auto *eli = (struct zid4_lazy_init *)kzalloc(sizeof(struct zid4_lazy_init), GFP_KERNEL);
		if (!eli) {
			kfree(elr);
			return -ENOMEM;
		}
		INIT_LIST_HEAD(&eli->li_request_list);
		mutex_init(&eli->li_list_mtx);
		eli->li_state |= LI_STATE_QUIT;
		zid4_li_info = eli;
	}
	{
		// The inner block releases the list lock before the thread is started;
		// zid4_clear_request_list on the failure path takes it again.
		Guard<struct mutex> l(&zid4_li_info->li_list_mtx);
		list_add(&elr->lr_request, &zid4_li_info->li_request_list);
	}
	sbi->s_li_request = elr;

	if (!(zid4_li_info->li_state & LI_STATE_THREAD) || !zid4_lazyinit_task) {
		struct task_struct *task = kthread_run(zid4_lazyinit_thread, zid4_li_info, "zid4lazyinit");
		if (IS_ERR(task)) {
			int err = (int)PTR_ERR(task);
			// Must come before the kfree, since the list and its lock live inside zid4_li_info. It
			// also frees elr and resets s_li_request.
			zid4_clear_request_list();
			kfree(zid4_li_info);
			zid4_li_info = nullptr;
			printk(KERN_CRIT "ZID4-fs: error %d creating inode table initialization thread\n", err);
			return err;
		}
		// The new thread may already be running, but its exit path needs zid4_li_mtx, held here,
		// so it cannot null this pointer before it is set.
		zid4_lazyinit_task = task;
		zid4_li_info->li_state |= LI_STATE_THREAD;
	}
	return 0;
}

/* Module exit: a running thread is stopped; it clears what is left. */
void zid4_destroy_lazyinit_thread(void)
{
	struct task_struct *task;
	{
		Guard<struct mutex> g(&zid4_li_mtx);
		task = zid4_lazyinit_task;
		if (!task)
			return;
		// The reference keeps the task structure valid if the thread exits by itself before
		// kthread_stop. The mutex is not held across that call, because the exiting thread takes
		// it and both would wait forever.
		get_task_struct(task);
	}
	kthread_stop(task);
	put_task_struct(task);
}

/* --- zeroing one group's inode table --- */

int zid4_init_inode_table(struct super_block *sb, zid4_group_t group, int barrier)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_group_info *grp = zid4_get_group_info(sb, group);
	struct buffer_head *group_desc_bh;
	struct zid4_group_desc *gdp = zid4_get_group_desc(sb, group, &group_desc_bh);
	int ret = 0;

	if (!gdp || !grp || (gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED)))
		return 0;

	handle_t *handle =
		__zid4_journal_start_sb(nullptr, sb, __LINE__, 0, 1, 0, (int)(8 * sbi->s_cluster_ratio));
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);

	// The used count and the zeroing belong together: an inode placed in the table between them
	// would be wiped.
	down_write(&grp->alloc_sem);
	long used_blks = 0;
	if (!(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))) {
		u32 unused = zid4_itable_unused_count(sb, gdp);
		long used_inos = (long)sbi->s_inodes_per_group - (long)unused;
		// Rounds up so that a partly used block is kept. With 8192 inodes per group, 7999 unused
		// and 16 per block, 193 are used: (193 + 15) / 16 = 13 blocks stay and zeroing starts at
		// the 14th. A group flagged INODE_UNINIT keeps used_blks at 0 and has its whole table
		// zeroed.
		used_blks = (used_inos + (long)sbi->s_inodes_per_block - 1) / (long)sbi->s_inodes_per_block;
		if (used_blks < 0 || used_blks > (long)sbi->s_itb_per_group) {
			__zid4_error(sb, "zid4_init_inode_table", __LINE__, false, 0, 0,
				     "Something is wrong with group %u: used itable blocks: %d; itable unused count: %u",
				     group, (int)used_blks, unused);
			ret = 1;
			goto err_out;
		}
		used_inos += (long)group * (long)sbi->s_inodes_per_group;
		// used_inos now counts from the first inode of the file system. A count below s_first_ino
		// would put reserved inodes in the range to be zeroed.
		if (used_blks != (long)sbi->s_itb_per_group && used_inos < sbi->s_first_ino) {
			__zid4_error(sb, "zid4_init_inode_table", __LINE__, false, 0, 0,
				     "Something is wrong with group %u: itable unused count: %u; itables initialized count: %ld",
				     group, unused, used_inos);
			ret = 1;
			goto err_out;
		}
	}
	{
		zid4_fsblk_t blk = zid4_inode_table(sb, gdp) + (zid4_fsblk_t)used_blks;
		long num = (long)sbi->s_itb_per_group - used_blks;
		ret = __zid4_journal_get_write_access("zid4_init_inode_table", __LINE__, handle, sb, group_desc_bh,
						      ZID4_JTR_NONE);
		if (ret)
			goto err_out;
		// A fully used table has nothing to zero but is still flagged below, so later scans skip
		// it.
		if (num > 0) {
			// Turns blocks into 512-byte sectors: with 4 KiB blocks the shift is 3, and block 100
			// becomes sector 800.
			unsigned int shift = sb->s_blocksize_bits - 9;
			ret = blkdev_issue_zeroout(sb->s_bdev, (sector_t)blk << shift, (sector_t)num << shift, GFP_NOFS,
						   0);
			if (ret < 0)
				goto err_out;
			if (barrier)
				blkdev_issue_flush(sb->s_bdev);
		}
		// The flag is set only after zeroing returned without error, and the checksum is computed
		// after the flag because it must cover the new value.
		zid4_lock_group(sb, group);
		gdp->bg_flags |= cpu_to_le16(ZID4_BG_INODE_ZEROED);
		zid4_group_desc_csum_set(sb, group, gdp);
		zid4_unlock_group(sb, group);
		ret = __zid4_handle_dirty_metadata("zid4_init_inode_table", __LINE__, handle, nullptr, group_desc_bh);
	}
err_out:
	up_write(&grp->alloc_sem);
	__zid4_journal_stop("zid4_init_inode_table", __LINE__, handle);
	return ret;
}
