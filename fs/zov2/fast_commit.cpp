/* The journal's fast-commit area: exclusion between fast and full
 * commits, and the area's blocks handed out as buffers, waited for and
 * released. What the blocks hold belongs to the file system. */
#include <korvu/buffer_head.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/wait.h>
#include <korvu/zov2.h>

#include "zov2_internal.h"

int zov2_fc_begin_commit(journal_t *journal, tid_t tid)
{
	if (is_journal_aborted(journal))
		return -EIO;
	/* A fast commit only adds to what a full commit already laid down. */
	if (!journal->j_stats.ts_tid)
		return -EINVAL;

	write_lock(&journal->j_state_lock);
	if (tid_geq(journal->j_commit_sequence, tid)) {
		write_unlock(&journal->j_state_lock);
		return -EALREADY;
	}
	if (journal->j_flags & (JF_FULL_COMMIT_ONGOING | JF_FAST_COMMIT_ONGOING)) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&journal->j_fc_wait, &wait, TASK_UNINTERRUPTIBLE);
		write_unlock(&journal->j_state_lock);
		schedule();
		finish_wait(&journal->j_fc_wait, &wait);
		return -EALREADY;
	}
	journal->j_flags |= JF_FAST_COMMIT_ONGOING;
	write_unlock(&journal->j_state_lock);
	zov2_journal_lock_updates(journal);
	return 0;
}

int __zov2_fc_end_commit(journal_t *journal, tid_t tid, bool fallback)
{
	if (journal->j_fc_cleanup_callback)
		journal->j_fc_cleanup_callback(journal, 0, tid);
	/* Before any full commit, which takes the barrier itself. */
	zov2_journal_unlock_updates(journal);
	write_lock(&journal->j_state_lock);
	journal->j_flags &= ~JF_FAST_COMMIT_ONGOING;
	if (fallback)
		journal->j_flags |= JF_FULL_COMMIT_ONGOING;
	write_unlock(&journal->j_state_lock);
	wake_up(&journal->j_fc_wait);
	if (fallback)
		return zov2_complete_transaction(journal, tid);
	return 0;
}

int zov2_fc_end_commit(journal_t *journal) { return __zov2_fc_end_commit(journal, 0, false); }

int zov2_fc_end_commit_fallback(journal_t *journal)
{
	tid_t tid = 0;
	read_lock(&journal->j_state_lock);
	if (journal->j_running_transaction)
		tid = journal->j_running_transaction->t_tid;
	read_unlock(&journal->j_state_lock);
	return __zov2_fc_end_commit(journal, tid, true);
}

int zov2_fc_get_buf(journal_t *journal, struct buffer_head **bh_out)
{
	*bh_out = nullptr;
	if (journal->j_fc_first + journal->j_fc_off >= journal->j_fc_last)
		return -EINVAL;
	unsigned long i = journal->j_fc_off++;
	unsigned long long pblock;
	int ret = zov2_journal_bmap(journal, journal->j_fc_first + i, &pblock);
	if (ret)
		return ret;
	struct buffer_head *bh = bdev_getblk(journal->j_dev, pblock, journal->j_blocksize, GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return -ENOMEM;
	journal->j_fc_wbuf[i] = bh;
	*bh_out = bh;
	return 0;
}

int zov2_fc_wait_bufs(journal_t *journal, int num_blks)
{
	for (long i = (long)journal->j_fc_off - 1; i >= (long)journal->j_fc_off - num_blks; i--) {
		struct buffer_head *bh = journal->j_fc_wbuf[i];
		wait_on_buffer(bh);
		if (unlikely(!buffer_uptodate(bh))) {
			/* The release still drops every buffer not yet waited for. */
			journal->j_fc_off = (unsigned long)i + 1;
			return -EIO;
		}
		put_bh(bh);
		journal->j_fc_wbuf[i] = nullptr;
	}
	return 0;
}

void zov2_fc_release_bufs(journal_t *journal)
{
	for (long i = (long)journal->j_fc_off - 1; i >= 0; i--) {
		struct buffer_head *bh = journal->j_fc_wbuf[i];
		if (!bh)
			break;
		put_bh(bh);
		journal->j_fc_wbuf[i] = nullptr;
	}
}

/* After a full commit everything the area's records said is in the main
 * log, and the next fast commit starts again at the area's first block. A
 * head left there names a transaction older than the log's next one, which
 * some readers of the format refuse as a damaged log; the first block is
 * therefore zeroed once the commit record is on the disk, before any later
 * commit record can be. A failed write leaves the old head, which this
 * system's own replay passes over. */
void zov2_fc_wipe_head(journal_t *journal)
{
	unsigned long long pblock;
	if (zov2_journal_bmap(journal, journal->j_fc_first, &pblock))
		return;
	struct buffer_head *bh = bdev_getblk(journal->j_dev, pblock, journal->j_blocksize, GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return;
	lock_buffer(bh);
	memset(bh->b_data, 0, bh->b_size);
	set_buffer_uptodate(bh);
	mark_buffer_dirty(bh);
	unlock_buffer(bh);
	sync_dirty_buffer(bh);
	brelse(bh);
}
